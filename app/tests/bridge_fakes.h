#pragma once

// Stand-ins for what a backend gives the bridge: a main loop the test pumps,
// page sinks and a window that record what reached them, a handler that keeps
// its calls, and the small synchronisation kit the threaded cases share.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bridge/bridge.h"
#include "manifest/permissions.h"
#include "shell/fake.h"

namespace vantor::bridge::testing {

// Long enough never to fire on a working run; only there to catch a hang.
inline constexpr std::chrono::seconds kHang{20};

// The main loop is the fake shell's: tasks posted to it wait until the test
// pumps them on its own thread.
class TestLoop {
 public:
  PostToMain poster() {
    return [this](std::function<void()> task) { return shell_.run_on_main(std::move(task)).ok(); };
  }
  // Runs tasks, those they post included, until none is left; how many ran.
  std::size_t pump() {
    const std::size_t ran = shell_.run_main_tasks();
    ran_ += ran;
    return ran;
  }
  // Posted and not yet run.
  std::size_t pending() const { return shell_.log_of("run_on_main").size() - ran_; }
  void refuse() { shell_.fail("run_on_main", "the main loop has ended"); }

 private:
  shell::FakeShell shell_;
  std::size_t ran_ = 0;
};

class RecordingSink final : public PageSink {
 public:
  void deliver(const std::string& text) override {
    std::lock_guard lock(mu_);
    texts_.push_back(text);
    threads_.push_back(std::this_thread::get_id());
  }
  void cut_off() override {
    std::lock_guard lock(mu_);
    ++cut_offs_;
  }
  std::vector<std::string> texts() const {
    std::lock_guard lock(mu_);
    return texts_;
  }
  std::vector<std::thread::id> threads() const {
    std::lock_guard lock(mu_);
    return threads_;
  }
  int cut_offs() const {
    std::lock_guard lock(mu_);
    return cut_offs_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    texts_.clear();
    threads_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> texts_;
  std::vector<std::thread::id> threads_;
  int cut_offs_ = 0;
};

class RecordingWindow final : public WindowOps {
 public:
  orlo::Result<void> start_dragging() override { return note("start_dragging"); }
  orlo::Result<bool> is_maximized() override {
    ORLO_CHECK(note("is_maximized"));
    return maximized;
  }
  orlo::Result<void> unmaximize() override { return note("unmaximize"); }
  orlo::Result<void> center() override { return note("center"); }
  orlo::Result<void> set_fullscreen(bool fullscreen) override {
    return note(fmt::format("set_fullscreen {}", fullscreen));
  }
  orlo::Result<void> set_size(double width, double height) override {
    return note(fmt::format("set_size {}x{}", width, height));
  }

  bool maximized = false;
  std::string failure;  // when set, every operation fails with it
  std::vector<std::string> calls;
  std::vector<std::thread::id> threads;

 private:
  orlo::Result<void> note(std::string call) {
    calls.push_back(std::move(call));
    threads.push_back(std::this_thread::get_id());
    if (!failure.empty()) return orlo::Error::message(failure);
    return orlo::ok();
  }
};

// Keeps every call; the test answers them (or lets them go).
class KeepingHandler final : public Handler {
 public:
  void accept(Call call) override {
    if (on_accept) on_accept(call);
    calls.push_back(std::move(call));
  }
  std::function<void(Call&)> on_accept;
  std::vector<Call> calls;
};

// A door the test opens once; everyone waiting goes through.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kHang, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A count others wait on.
class Counter {
 public:
  void add() {
    {
      std::lock_guard lock(mu_);
      ++n_;
    }
    cv_.notify_all();
  }
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kHang, [&] { return n_ >= n; });
  }
  std::size_t value() {
    std::lock_guard lock(mu_);
    return n_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t n_ = 0;
};

// Polls `done` until it holds; false after kHang.
inline bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + kHang;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The application's own page permissions, resolved once for the suite.
inline const manifest::PagePermissions& page_permissions() {
  static const manifest::PagePermissions built = std::move(manifest::page_permissions()).value();
  return built;
}

// A bridge on a test loop, with the main window's local page attached.
struct Harness {
  explicit Harness(Handler& handler) : bridge(loop.poster(), window, handler, page_permissions()) {
    page = bridge.attach(Caller{"main", true}, sink);
  }

  TestLoop loop;
  RecordingWindow window;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  Bridge bridge;
  PageId page = 0;
};

}  // namespace vantor::bridge::testing
