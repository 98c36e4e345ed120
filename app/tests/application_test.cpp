#include <gtest/gtest.h>

#include "application.h"
#include "shell/fake.h"
#include "state_fixture.h"

namespace vantor::application {
namespace {

using shell::FakeShell;
using shell::IconEvent;

TEST(Application, OnlyAReleasedLeftClickOnTheIconShowsTheWindow) {
  using K = IconEvent::Kind;
  using B = IconEvent::Button;
  using S = IconEvent::State;
  struct Case {
    IconEvent event;
    bool shows;
  };
  const Case cases[] = {
      {{K::Click, B::Left, S::Released}, true},
      {{K::Click, B::Left, S::Pressed}, false},
      {{K::Click, B::Right, S::Released}, false},
      {{K::Click, B::Middle, S::Released}, false},
      {{K::DoubleClick, B::Left, S::Released}, false},
      {{K::Enter, B::Left, S::Released}, false},
      {{K::Move, B::Left, S::Released}, false},
      {{K::Leave, B::Left, S::Released}, false},
  };
  for (const Case& c : cases) {
    FakeShell fake;
    on_menu_bar_icon_event(fake, c.event);
    EXPECT_EQ(fake.log(), c.shows ? std::vector<std::string>{"show"} : std::vector<std::string>{})
        << static_cast<int>(c.event.kind) << " " << static_cast<int>(c.event.button) << " "
        << static_cast<int>(c.event.state);
  }
}

TEST(Application, MenuChoicesByExactId) {
  struct Case {
    std::string_view id;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {"open_main", {"show"}},
      {"quit_app", {"exit 0"}},
      {"Open_main", {}},
      {"quit_app ", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    FakeShell fake;
    on_menu_event(fake, c.id);
    EXPECT_EQ(fake.log(), c.log) << c.id;
  }
}

TEST(Application, ALinkShowsTheWindowOnlyWhenItsPayloadIsAListOfUrls) {
  struct Case {
    std::string_view payload;
    bool shows;
  };
  const Case cases[] = {
      {"[]", true},
      {R"(["vantor://open"])", true},
      {R"(["vantor://a", "https://example.com/x"])", true},
      {"not json", false},
      {"[1]", false},
      {R"(["no scheme"])", false},
      {R"(["vantor://a", "relative/path"])", false},
      {"{}", false},
      {R"("vantor://a")", false},
      {"", false},
  };
  for (const Case& c : cases) {
    FakeShell fake;
    on_deep_link_opened(fake, c.payload);
    EXPECT_EQ(fake.log(), c.shows ? std::vector<std::string>{"show"} : std::vector<std::string>{}) << c.payload;
  }
}

TEST(Application, ASecondLaunchShowsTheWindowAndClosingMainOnlyHidesIt) {
  FakeShell fake;
  on_second_instance(fake, {"--x", "vantor://y"}, "/somewhere");
  EXPECT_TRUE(on_run_event(fake, {RunEvent::Kind::CloseRequested, "main"}));
  EXPECT_FALSE(on_run_event(fake, {RunEvent::Kind::CloseRequested, "other"}));
  EXPECT_FALSE(on_run_event(fake, {RunEvent::Kind::Other, "main"}));
  EXPECT_EQ(fake.log(), (std::vector<std::string>{"show", "hide"}));
}

struct Started {
  std::vector<std::string> tasks;
  BackgroundTasks recorders() {
    return {[this](App) { tasks.push_back("disk_monitor"); }, [this](App) { tasks.push_back("scheduled_scan"); }};
  }
};

TEST(Application, SetupMakesTheIconAsTheSettingSaysThenStartsTheTasks) {
  for (bool enabled : {true, false}) {
    testing::Harness h;
    FakeShell& fake = h.fake;
    Started started;
    ASSERT_TRUE(setup_application(h.app(), enabled, started.recorders()).ok());
    EXPECT_EQ(fake.log(),
              (std::vector<std::string>{"tray-create van-tor-tray Vantor open_main=Open Vantor "
                                        "quit_app=Quit Vantor",
                                        enabled ? "tray true" : "tray false"}));
    EXPECT_EQ(started.tasks, (std::vector<std::string>{"disk_monitor", "scheduled_scan"}));

    // The icon's own handlers are this module's.
    auto tray = fake.tray();
    ASSERT_TRUE(tray);
    fake.clear_log();
    tray->on_menu("open_main");
    tray->on_icon({IconEvent::Kind::Click, IconEvent::Button::Left, IconEvent::State::Released});
    tray->on_menu("quit_app");
    EXPECT_EQ(fake.log(), (std::vector<std::string>{"show", "show", "exit 0"}));
  }
}

TEST(Application, AFailingIconEndsSetupBeforeAnyTaskStarts) {
  for (const char* op : {"tray-create", "tray"}) {
    testing::Harness h;
    h.fake.fail(op, "no icon here");
    Started started;
    auto result = setup_application(h.app(), true, started.recorders());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), "no icon here");
    EXPECT_TRUE(started.tasks.empty()) << op;
  }
}

}  // namespace
}  // namespace vantor::application
