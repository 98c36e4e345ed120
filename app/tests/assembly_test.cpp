/*
 * Checks the assembled application as a page sees it: events go out to the page, window calls
 * reach the shell, and other commands reach the command layer, with or without a probe in front.
 * Calls enter through the bridge and may be answered on other threads, so the helper keeps running
 * the fake shell's main-loop work until an answer arrives.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bridge_fakes.h"
#include "command/opener.h"
#include "startup/assembly.h"
#include "state_fixture.h"

namespace vantor::startup {
namespace {

using bridge::testing::RecordingSink;
using Texts = std::vector<std::string>;

// Answers "probe" itself; every other call goes on to the layer.
class ProbeFront final : public bridge::Handler {
 public:
  // Keeps a reference, so the command layer must outlive this front.
  explicit ProbeFront(bridge::Handler& commands) : commands_(commands) {}
  void accept(bridge::Call call) override {
    if (call.cmd == "probe") {
      // The answer is JSON text, hence the inner quotes.
      call.reply.ok("\"probed\"");
    } else {
      commands_.accept(std::move(call));
    }
  }

 private:
  bridge::Handler& commands_;
};

// The application assembled over the fake shell, whose main-loop work the
// test runs; one page attached to the bridge.
struct Assembled {
  explicit Assembled(Probes probes = {}) {
    // The posting function captures `this`, so the object must stay where it was built.
    assembly = assemble(
        home.state(),
        Wiring{
            .shell = fake,
            .post = [this](std::function<void()> task) { return fake.run_on_main(std::move(task)).ok(); },
            .permissions = bridge::testing::page_permissions(),
            .platform = std::make_shared<command::FixedPlatform>(orlo::platform::FullDiskAccessStatus::Granted),
            .opener = std::make_shared<command::SpawnOpener>(),
            .updater = nullptr,
            .web_hosts = {},
            .restart_program = "/nonexistent/vantor",
            .restart_arguments = {"vantor"},
            .probes = std::move(probes),
        });
    page = assembly->bridge().attach(bridge::Caller{"main", true}, sink);
  }
  // Clears the sink first, so the result holds what arrived after this message. With no answer it
  // gives up after 2000 rounds of 5 ms, about ten seconds, and returns an empty list that fails
  // the caller's comparison.
  Texts receive(std::string_view text) {
    sink->clear();
    (void)assembly->bridge().receive(page, text);
    // The layer answers on its own threads; the answer reaches the page
    // through the main loop.
    for (int i = 0; i < 2000 && sink->texts().empty(); ++i) {
      fake.run_main_tasks();
      if (sink->texts().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return sink->texts();
  }

  // Declared before the assembly, as the shell is, so that both are destroyed after the assembly
  // that uses them.
  testing::Home home;
  shell::FakeShell fake;
  std::unique_ptr<Assembly> assembly;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  bridge::PageId page = 0;
};

TEST(Assembly, TheAppsEventsGoToThePagesAndTheShellAnswersTheWindowCalls) {
  Assembled a;
  ASSERT_TRUE(a.assembly->app().events.emit("x:y", R"({"n":1})").ok());
  // One run is enough here: the event was queued on this thread, with no worker to wait for.
  a.fake.run_main_tasks();
  EXPECT_EQ(a.sink->texts(), Texts{R"({"event":"x:y","payload":{"n":1}})"});
  // Straight to the bridge: the shell is not asked to send it.
  EXPECT_TRUE(a.fake.log_of("emit").empty());
  EXPECT_EQ(a.receive(R"({"id":1,"cmd":"plugin:window|is_maximized","args":{"label":"main"}})"),
            Texts{R"({"id":1,"ok":true,"value":false})"});
  EXPECT_EQ(a.receive(R"({"id":2,"cmd":"no_such_command"})"),
            Texts{R"({"id":2,"ok":false,"error":"Command no_such_command not found"})"});
}

// The front must answer "probe" alone; the unknown command shows that other calls still get the
// layer's own error.
TEST(Assembly, AProbesFrontAnswersItsOwnCallsAndHandsTheRestToTheLayer) {
  Probes probes;
  probes.front = [](bridge::Handler& commands) -> std::unique_ptr<bridge::Handler> {
    return std::make_unique<ProbeFront>(commands);
  };
  Assembled a(std::move(probes));
  EXPECT_EQ(a.receive(R"({"id":1,"cmd":"probe"})"), Texts{R"({"id":1,"ok":true,"value":"probed"})"});
  EXPECT_EQ(a.receive(R"({"id":2,"cmd":"no_such_command"})"),
            Texts{R"({"id":2,"ok":false,"error":"Command no_such_command not found"})"});
}

}  // namespace
}  // namespace vantor::startup
