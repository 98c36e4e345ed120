/*
 * Drives the scripted shell double through its direct calls and its seams, then reads the log back
 * to see what was recorded. The first test scripts answers before asking for them, so success,
 * scripted failure and unscripted requests all appear in one run. The second needs a real thread,
 * because a held emit blocks its caller.
 */
#include <gtest/gtest.h>

#include <thread>

#include "shell/fake.h"

namespace vantor::shell {
namespace {

TEST(FakeShell, LogsEveryRequestInOrderAndAnswersAsScripted) {
  FakeShell fake(100);
  Seams seams = fake.seams();
  fake.set_mounts({"/", "/home"});
  fake.set_volume("/home", DiskSnapshot{.available_bytes = 5, .total_bytes = 10});
  fake.fail("notify", "no bus");

  EXPECT_TRUE(fake.emit("a:b", "{}").ok());
  EXPECT_FALSE(fake.notify("T", "B").ok());
  seams.sleep(std::chrono::seconds(3));
  EXPECT_EQ(seams.mount_points().value(), (std::vector<std::string>{"/", "/home"}));
  EXPECT_EQ(seams.measure("/home").value(), (DiskSnapshot{5, 10}));
  // The root is a listed mount without a volume set, so measuring it fails, yet the request is
  // still logged.
  EXPECT_FALSE(seams.measure("/").ok());
  fake.script_panel(PanelResult(std::optional<std::string>("/x")));
  std::vector<PanelResult> panels;
  // One answer was scripted for two requests: the first takes it and the second gets no path.
  for (bool file : {true, false}) fake.start_panel(file, [&panels](PanelResult answer) { panels.push_back(answer); });
  ASSERT_EQ(panels.size(), 2u);
  EXPECT_EQ(panels[0].value(), std::optional<std::string>("/x"));
  EXPECT_EQ(panels[1].value(), std::nullopt);

  EXPECT_EQ(fake.log(),
            (std::vector<std::string>{"emit a:b {}",
                                      "notify T | B",
                                      "sleep 3000000000ns",
                                      "mounts",
                                      "measure /home",
                                      "measure /",
                                      "panel file",
                                      "panel folder"}));
  // 100 at the start plus the 3 slept gives 103.
  EXPECT_EQ(seams.clocks.wall(), std::chrono::system_clock::time_point(std::chrono::seconds(103)));
}

TEST(FakeShell, HoldsAnEmittingThreadAtTheNamedEvent) {
  FakeShell fake;
  fake.hold_at("x");
  std::thread emitter([&] { (void)fake.emit("x", "1"); });
  ASSERT_TRUE(fake.wait_held(std::chrono::seconds(5)));
  EXPECT_TRUE(fake.log().empty());
  fake.release_held();
  emitter.join();
  EXPECT_EQ(fake.log(), std::vector<std::string>{"emit x 1"});
}

}  // namespace
}  // namespace vantor::shell
