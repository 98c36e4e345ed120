#pragma once

// What the state, history and background-task suites share: a temporary
// home with its own temporary folder, the state built in it, a fake shell
// with its seams, and a way to poison a lock.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app.h"
#include "background.h"
#include "platform/environment.h"
#include "shell/fake.h"
#include "state.h"
#include "support.h"
#include "types/config.h"
#include "util/poisonable.h"

namespace vantor::state {

// The state's members, for tests that poison a lock, edit the service or
// hold the running flag behind the state's back.
struct AppStateAccess {
  static auto& service(AppState& s) { return s.service_; }
  static auto& scan_history(AppState& s) { return s.scan_history_; }
  static auto& cached_development_scan(AppState& s) { return s.cached_development_scan_; }
  static auto& cleanup_slot(AppState& s) { return s.cleanup_; }
  static std::atomic<bool>& scan_running(AppState& s) { return *s.scan_running_; }
  static std::atomic<bool>& scan_cancel_requested(AppState& s) { return *s.scan_cancel_requested_; }
  static std::atomic<bool>& development_scan_cancel_requested(AppState& s) {
    return *s.development_scan_cancel_requested_;
  }
};

}  // namespace vantor::state

namespace vantor::testing {

using state::AppStateAccess;

// A fresh home and temporary folder under /tmp.
struct Home {
  orlo::testing::TempDir root;
  std::string home = root / "home";
  std::string tmp = root / "tmp";
  // Told of each change the restore area and the history make on disk
  // (fs/steps.h), on the thread making it: a test records the steps or
  // holds a command at one.
  orlo::fs::steps::Hook step_hook;

  Home() {
    orlo::testing::make_dirs(home);
    orlo::testing::make_dirs(tmp);
  }
  explicit Home(orlo::fs::steps::Hook hook) : Home() { step_hook = std::move(hook); }

  orlo::platform::Environment env() const {
    auto env = orlo::platform::Environment::for_home(home);
    env.temp = tmp;
    env.temp_root = tmp;  // never the machine's /tmp
    // A killed process leaves the page cache as it was; syncing costs time only.
    env.steps.syncs = false;
    env.steps.hook = step_hook;
    return env;
  }

  std::unique_ptr<state::AppState> state(state::WarningSink warn = {}) const {
    auto built = state::AppState::create(env(), std::move(warn));
    if (!built.ok()) {
      ADD_FAILURE() << built.error().full_text();
      return nullptr;
    }
    return std::move(built).value();
  }
};

// Marks the lock poisoned the way a failing holder does: an exception leaves
// while its guard is held.
template <class T>
void poison(orlo::Poisonable<T>& lock) {
  try {
    auto guard = lock.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}

// What a holder of a lock may throw, and the text that stands for it.
struct Thrown {
  const char* label;
  std::function<void()> raise;
  std::string text;
};
inline std::vector<Thrown> thrown_cases() {
  return {
      {"runtime error", [] { throw std::runtime_error("engine failed"); }, "engine failed"},
      {"out of memory", [] { throw std::bad_alloc(); }, std::bad_alloc().what()},
      {"not an exception class", [] { throw 7; }, "unknown exception"},
  };
}

// Changes the settings through the service, as the settings command does.
inline void change_settings(state::AppState& state, const std::function<void(orlo::types::config::AppConfig&)>& edit) {
  auto guard = AppStateAccess::service(state).lock();
  ASSERT_TRUE(guard.ok());
  auto config = (*guard)->app_config();
  edit(config);
  auto updated = (*guard)->update_app_config(config);
  ASSERT_TRUE(updated.ok()) << updated.error().full_text();
}

// A settings interval and the sleep it gives the background loops: a 0 that
// a hand edit left still pauses a second, and the largest a settings file
// can hold, beyond what a nanosecond count can, stays representable.
struct IntervalCase {
  std::uint64_t seconds;
  std::chrono::nanoseconds sleep;
};
inline std::vector<IntervalCase> interval_cases() {
  return {{600, std::chrono::seconds(600)},
          {0, std::chrono::seconds(1)},
          {static_cast<std::uint64_t>(INT64_MAX), background::kMaxInterval}};
}

// A home with its state, a fake shell and the seams bound to it.
struct Harness {
  Harness() = default;
  // The state's environment tells `hook` of its steps on disk.
  explicit Harness(orlo::fs::steps::Hook hook) : home(std::move(hook)) {}

  Home home;
  std::unique_ptr<state::AppState> state = home.state();
  shell::FakeShell fake;
  Seams seams = fake.seams();

  App app() { return App{fake, *state, seams}; }
};

}  // namespace vantor::testing
