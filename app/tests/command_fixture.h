#pragma once

// What the command suites share: a fresh home and temporary folders with the
// state built in them, the fake shell, a recording opener, and a way to run
// one command through the command layer as the page would, waiting for its
// answer.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/dispatcher.h"
#include "command/context.h"
#include "command/layer.h"
#include "command/support.h"
#include "platform/platform.h"
#include "state_fixture.h"

namespace vantor::testing {

using command::FixedPlatform;

// What a poisoned lock's text says after "failed to lock …: ".
inline constexpr std::string_view kPoisoned = orlo::kPoisonedLockMessage;

// Long enough never to fire on a working run; only there to catch a hang.
inline constexpr std::chrono::seconds kCommandHang{30};

// Records each argument handed to the system's opener and answers as scripted.
class RecordingOpener final : public command::Opener {
 public:
  orlo::Result<void> open(const std::string& argument) const override {
    std::lock_guard lock(mu_);
    opened_.push_back(argument);
    if (failure_) return orlo::Error::message(*failure_);
    return orlo::ok();
  }
  std::vector<std::string> opened() const {
    std::lock_guard lock(mu_);
    return opened_;
  }
  void fail_with(std::string text) {
    std::lock_guard lock(mu_);
    failure_ = std::move(text);
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<std::string> opened_;
  std::optional<std::string> failure_;
};

// A home with its state and fake shell, and the command layer over them.
// Set `hooks`, `platform`, `web_hosts`, `updater` or `pool_options` before
// the first run().
struct CommandHarness : Harness {
  // Work left for the main loop is dropped first, so a command waiting on it
  // ends before the pool is joined, even when a test stopped early.
  ~CommandHarness() { fake.drop_main_tasks(); }

  using Harness::Harness;

  std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
  std::shared_ptr<const orlo::platform::Platform> platform =
      std::make_shared<command::FixedPlatform>(orlo::platform::FullDiskAccessStatus::Granted);
  std::shared_ptr<update::Updater> updater;
  command::WebHosts web_hosts;
  command::Hooks hooks;
  std::chrono::milliseconds rules_read_bound = command::kRulesReadBound;
  // The dispatcher pool's: fewer threads keep a call waiting for one.
  bridge::DispatcherPool::Options pool_options;

  command::Context context() {
    return command::Context{app(), platform, opener, updater, web_hosts, hooks, rules_read_bound};
  }

  command::CommandLayer& layer() {
    if (!layer_) {
      pool_ = std::make_unique<bridge::DispatcherPool>(pool_options);
      layer_ = std::make_unique<command::CommandLayer>(context(), *pool_);
    }
    return *layer_;
  }

  // Sends `cmd` with the JSON arguments `args` and waits for the answer: the
  // value's JSON text, or the failure text.
  command::Answer run(std::string_view cmd, std::string_view args = "{}") {
    auto waiter = start(cmd, args);
    return waiter->wait();
  }

  // The answer of a call started with start(), awaited later.
  class Pending {
   public:
    // `hang`: how long to wait before the call counts as hung.
    command::Answer wait(std::chrono::seconds hang = kCommandHang) {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, hang, [&] { return answer_.has_value(); })) {
        ADD_FAILURE() << "no answer";
        return orlo::Error::message("no answer");
      }
      return *answer_;
    }
    bool answered() {
      std::lock_guard lock(mu_);
      return answer_.has_value();
    }
    // The thread that gave the answer.
    std::thread::id answered_on() {
      std::lock_guard lock(mu_);
      return thread_;
    }

   private:
    friend struct CommandHarness;
    void give(const orlo::Result<std::string>& answer) {
      {
        std::lock_guard lock(mu_);
        answer_ = answer;
        thread_ = std::this_thread::get_id();
      }
      cv_.notify_all();
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::optional<orlo::Result<std::string>> answer_;
    std::thread::id thread_;
  };

  std::shared_ptr<Pending> start(std::string_view cmd, std::string_view args = "{}") {
    auto pending = std::make_shared<Pending>();
    bridge::Call call{std::string(cmd),
                      orlo::types::command::Payload::json(nlohmann::json::parse(args)),
                      bridge::Reply::to([pending](const orlo::Result<std::string>& a) { pending->give(a); })};
    layer().accept(std::move(call));
    return pending;
  }

  // The events sent so far, as "emit <name> <payload>" lines in order.
  std::vector<std::string> events() const { return fake.log_of("emit "); }

 private:
  // The pool goes first: its jobs still use the layer while they finish.
  std::unique_ptr<command::CommandLayer> layer_;
  std::unique_ptr<bridge::DispatcherPool> pool_;
};

// The answer's text when it succeeded; a test failure otherwise.
inline std::string value_of(const command::Answer& answer) {
  if (!answer.ok()) {
    ADD_FAILURE() << "failed: " << answer.error().message();
    return {};
  }
  return *answer;
}

// The failure text; a test failure when it succeeded.
inline std::string error_of(const command::Answer& answer) {
  if (answer.ok()) {
    ADD_FAILURE() << "succeeded: " << *answer;
    return {};
  }
  return answer.error().message();
}

}  // namespace vantor::testing
