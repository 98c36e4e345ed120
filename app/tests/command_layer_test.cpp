#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "bridge_fakes.h"
#include "command/layer.h"
#include "command_fixture.h"

namespace vantor::testing {
namespace {

TEST(CommandLayer, NamesMatchExactly) {
  CommandHarness h;
  for (const char* name : {"Scan", "scan ", "", "config_read\n", "plugin:app|version", "SCHEDULED_SCAN_HISTORY"}) {
    EXPECT_EQ(error_of(h.run(name)), fmt::format("Command {} not found", name)) << name;
  }
  EXPECT_EQ(value_of(h.run("scheduled_scan_history")), R"({"entries":[]})");
}

// The cancels answer before accept() returns, on the thread that received
// them, even while every other kind of command waits; the settings commands
// share one worker thread; everything else leaves the receiving thread.
TEST(CommandLayer, EachCommandRunsWhereItMust) {
  CommandHarness h;
  bridge::testing::Gate gate;
  std::atomic<int> held{0};
  h.hooks.before_settings = [&](std::string_view) {
    if (held++ == 0) gate.wait();
  };
  auto blocked = h.start("config_read");
  ASSERT_TRUE(bridge::testing::eventually([&] { return held.load() == 1; }));

  const auto me = std::this_thread::get_id();
  const std::pair<const char*, const char*> cancels[] = {
      {"cancel_scan", "null"},
      {"cancel_development_cache_scan", "null"},
      {"cancel_cleanup", "No cleanup in progress"},
  };
  for (const auto& [cancel, answer] : cancels) {
    auto pending = h.start(cancel, R"({"request":{"ignored":true}})");
    ASSERT_TRUE(pending->answered()) << cancel;
    EXPECT_EQ(pending->answered_on(), me) << cancel;
    const auto given = pending->wait();
    EXPECT_EQ(given.ok() ? *given : given.error().message(), answer) << cancel;
  }
  EXPECT_TRUE(AppStateAccess::scan_cancel_requested(*h.state).load());
  EXPECT_TRUE(AppStateAccess::development_scan_cancel_requested(*h.state).load());

  // Queued behind the held one, in order.
  auto second = h.start("config_read");
  auto history = h.start("scheduled_scan_history");
  (void)history->wait();
  EXPECT_NE(history->answered_on(), me);
  EXPECT_FALSE(blocked->answered());
  EXPECT_FALSE(second->answered());
  gate.open();
  (void)blocked->wait();
  (void)second->wait();
  EXPECT_EQ(blocked->answered_on(), second->answered_on());
  EXPECT_NE(blocked->answered_on(), me);
  EXPECT_NE(blocked->answered_on(), history->answered_on());
}

// A command whose body throws still answers, with its job's text, and the
// next call works.
TEST(CommandLayer, AThrowingSettingsHookAnswersAndTheWorkerGoesOn) {
  CommandHarness h;
  int calls = 0;
  h.hooks.before_settings = [&](std::string_view) {
    if (calls++ == 0) throw std::runtime_error("worker fault");
  };
  EXPECT_EQ(error_of(h.run("config_read")), "worker fault");
  auto next = h.run("config_read");
  EXPECT_TRUE(next.ok() || next.error().message() != "worker fault");
}

}  // namespace
}  // namespace vantor::testing
