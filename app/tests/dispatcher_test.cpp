#include "bridge/dispatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge.h"
#include "bridge_fakes.h"

namespace vantor::bridge {
namespace {

using testing::Counter;
using testing::eventually;
using testing::Gate;
using testing::KeepingHandler;

using Texts = std::vector<std::string>;

TEST(DispatcherPool, GrowsWhileAllAreBusyAndReusesIdleThreads) {
  Gate gate;
  Counter started;
  Counter finished;
  Counter more;
  DispatcherPool pool;
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(pool.submit([&] {
                      started.add();
                      gate.wait();
                      finished.add();
                    })
                    .ok());
  }
  ASSERT_TRUE(started.wait_for(5));
  EXPECT_EQ(pool.threads(), 5U);
  gate.open();
  ASSERT_TRUE(finished.wait_for(5));
  ASSERT_TRUE(eventually([&] { return pool.idle_threads() == 5; }));

  // Idle threads take new work; none is started for it.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.submit([&] { more.add(); }).ok());
  ASSERT_TRUE(more.wait_for(5));
  EXPECT_EQ(pool.threads(), 5U);
}

TEST(DispatcherPool, AtTheCapJobsWaitAndStartInArrivalOrder) {
  constexpr std::size_t kCap = 4;
  constexpr std::size_t kQueued = 12;
  std::vector<std::unique_ptr<Gate>> gates;
  for (std::size_t i = 0; i < kCap + kQueued; ++i) gates.push_back(std::make_unique<Gate>());
  std::mutex mu;
  std::vector<std::size_t> order;
  Counter started;
  DispatcherPool pool(DispatcherPool::Options{kCap, std::chrono::milliseconds(10'000)});
  // The first kCap jobs hold every thread; the rest queue behind them. Each
  // job notes when it starts and then waits for its own gate.
  for (std::size_t i = 0; i < kCap + kQueued; ++i) {
    ASSERT_TRUE(pool.submit([&, i] {
                      {
                        std::lock_guard lock(mu);
                        order.push_back(i);
                      }
                      started.add();
                      gates[i]->wait();
                    })
                    .ok());
  }
  ASSERT_TRUE(started.wait_for(kCap));
  EXPECT_EQ(pool.threads(), kCap);
  EXPECT_EQ(started.value(), kCap);
  // Freeing one thread at a time lets exactly the oldest waiting job start.
  for (std::size_t i = 0; i < kQueued; ++i) {
    gates[i]->open();
    ASSERT_TRUE(started.wait_for(kCap + i + 1));
  }
  for (std::size_t i = kQueued; i < gates.size(); ++i) gates[i]->open();
  std::lock_guard lock(mu);
  std::vector<std::size_t> expected;
  for (std::size_t i = 0; i < kCap + kQueued; ++i) expected.push_back(i);
  // The first kCap began side by side, in any order among themselves.
  std::sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(kCap));
  EXPECT_EQ(order, expected);
}

TEST(DispatcherPool, IdleThreadsRetire) {
  Gate gate;
  Counter started;
  Counter ran;
  DispatcherPool pool(DispatcherPool::Options{64, std::chrono::milliseconds(20)});
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(pool.submit([&] {
                      started.add();
                      gate.wait();
                    })
                    .ok());
  }
  ASSERT_TRUE(started.wait_for(3));
  EXPECT_EQ(pool.threads(), 3U);
  gate.open();
  ASSERT_TRUE(eventually([&] { return pool.threads() == 0; }));
  // A quiet pool still takes work: it starts a thread again.
  ASSERT_TRUE(pool.submit([&] { ran.add(); }).ok());
  ASSERT_TRUE(ran.wait_for(1));
}

TEST(DispatcherPool, FailingJobsAndShutdown) {
  Counter ran;
  Gate gate;
  {
    DispatcherPool pool(DispatcherPool::Options{1, std::chrono::milliseconds(10'000)});
    ASSERT_TRUE(pool.submit([] { throw std::runtime_error("job failed"); }).ok());
    ASSERT_TRUE(pool.submit([&] { gate.wait(); }).ok());
    // Queued behind the held thread when the pool goes: still run.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.submit([&] { ran.add(); }).ok());
    EXPECT_EQ(pool.threads(), 1U);
    gate.open();
  }
  EXPECT_EQ(ran.value(), 5U);
}

// Stands for the command layer: "hold" works on the pool until released,
// "cancel" answers at once inside accept, as the cancel commands do.
class HoldingHandler final : public Handler {
 public:
  HoldingHandler() = default;
  void accept(Call call) override {
    if (call.cmd == "cancel") {
      call.reply.ok("\"cancelled\"");
      return;
    }
    Reply reply = call.reply;
    auto submitted = pool_.submit([this, reply] {
      started.add();
      release.wait();
      reply.ok("\"done\"");
    });
    if (!submitted) reply.fail(submitted.error().message());
  }
  Counter started;
  Gate release;
  // Last: destroyed first, joining its jobs before what they touch goes.
  DispatcherPool pool_;
};

TEST(DispatcherPool, ImmediateAnswerWhileEveryThreadIsHeld) {
  HoldingHandler handler;
  DispatcherPool& pool = handler.pool_;
  testing::Harness h(handler);
  auto& [loop, window, sink, bridge, page] = h;

  for (int id = 1; id <= 64; ++id) {
    ASSERT_EQ(bridge.receive(page, fmt::format(R"({{"id":{},"cmd":"hold"}})", id)), ReceiveStatus::Taken);
  }
  ASSERT_TRUE(handler.started.wait_for(64));
  EXPECT_EQ(pool.threads(), 64U);
  // One more waits: the pool is at its cap.
  ASSERT_EQ(bridge.receive(page, R"({"id":65,"cmd":"hold"})"), ReceiveStatus::Taken);
  ASSERT_EQ(bridge.receive(page, R"({"id":66,"cmd":"cancel"})"), ReceiveStatus::Taken);
  loop.pump();
  EXPECT_EQ(sink->texts(), Texts{R"({"id":66,"ok":true,"value":"cancelled"})"});
  EXPECT_EQ(pool.threads(), 64U);
  EXPECT_EQ(handler.started.value(), 64U);

  handler.release.open();
  ASSERT_TRUE(handler.started.wait_for(65));
  ASSERT_TRUE(eventually([&pumped = loop, &answers = sink] {
    pumped.pump();
    return answers->texts().size() == 66;
  }));
}

}  // namespace
}  // namespace vantor::bridge
