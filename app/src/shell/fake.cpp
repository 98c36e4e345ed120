/*
 * Stands in for the desktop shell by writing requests to a log and answering from scripted state,
 * all under one mutex. A request is logged first and then checked against the scripted failures,
 * so a failing call leaves its line too. The mutex is not recursive: record() and failure() lock
 * it themselves, so callers must not hold it, and callbacks, main-loop tasks and hooks run with it
 * released. Time is one offset that both clocks add to their start.
 */
#include "shell/fake.h"

#include <fmt/format.h>

#include <utility>

namespace vantor::shell {

using orlo::Error;
using orlo::Result;

FakeShell::FakeShell(std::int64_t wall_seconds) : main_thread_(std::this_thread::get_id()), wall_start_(wall_seconds) {}

void FakeShell::record(std::string line) {
  std::lock_guard lock(mu_);
  log_.push_back(std::move(line));
}

// Gives a copy of the scripted text, so the caller can use it after the lock is gone. The entry
// stays, and later calls fail as well.
std::optional<std::string> FakeShell::failure(const std::string& op) const {
  std::lock_guard lock(mu_);
  auto it = failures_.find(op);
  if (it == failures_.end()) return std::nullopt;
  return it->second;
}

Result<void> FakeShell::emit(std::string_view name, std::string payload) {
  {
    std::unique_lock lock(mu_);
    if (hold_name_ && *hold_name_ == name) {
      // Cleared before waiting, so one hold_at() stops a single emit; the next emit of the same
      // name passes.
      hold_name_.reset();
      held_ = true;
      held_cv_.notify_all();
      // The wait gives up the mutex, so other threads can go on logging and release_held() can get
      // in.
      held_cv_.wait(lock, [&] { return released_; });
      held_ = false;
      // Reset so that this release does not also let the next held emit through.
      released_ = false;
    }
  }
  record(fmt::format("emit {} {}", name, payload));
  if (auto text = failure("emit")) return Error::message(*text);
  return orlo::ok();
}

Result<void> FakeShell::notify(std::string title, std::string body) {
  record(fmt::format("notify {} | {}", title, body));
  if (auto text = failure("notify")) return Error::message(*text);
  return orlo::ok();
}

Result<void> FakeShell::create_tray(TrayDefinition tray) {
  std::string line = fmt::format("tray-create {} {}", tray.id, tray.tooltip);
  for (const MenuItem& item : tray.menu) line += fmt::format(" {}={}", item.id, item.text);
  record(std::move(line));
  if (auto text = failure("tray-create")) return Error::message(*text);
  std::lock_guard lock(mu_);
  // Reached on success alone: after a scripted failure tray() still gives what it gave before.
  tray_ = std::move(tray);
  return orlo::ok();
}

std::optional<TrayDefinition> FakeShell::tray() const {
  std::lock_guard lock(mu_);
  return tray_;
}

Result<void> FakeShell::set_tray_visible(bool visible) {
  record(fmt::format("tray {}", visible));
  if (auto text = failure("tray")) return Error::message(*text);
  std::lock_guard lock(mu_);
  tray_visible_ = visible;
  return orlo::ok();
}

bool FakeShell::tray_icon_shown() const {
  std::lock_guard lock(mu_);
  return tray_.has_value() && tray_visible_ && tray_host_;
}

void FakeShell::set_tray_host(bool present) {
  std::lock_guard lock(mu_);
  tray_host_ = present;
}

void FakeShell::show_main_window() { record("show"); }
void FakeShell::hide_main_window() { record("hide"); }

Result<void> FakeShell::run_on_main(std::function<void()> fn) {
  // Queued and logged in one step: a test that sees the line can run the
  // task, and a task run at once never logs ahead of its own line.
  const auto failed = failure("run_on_main");
  {
    std::lock_guard lock(mu_);
    // With a poster set, the work is not queued here but handed over below, outside the lock,
    // because the poster may run it at once and the work may call back into the fake.
    if (!failed && !poster_) main_tasks_.push_back(std::move(fn));
    log_.push_back("run_on_main");
  }
  if (failed) return Error::message(*failed);
  if (poster_ && !poster_(std::move(fn))) return Error::message("the main loop has ended");
  return orlo::ok();
}

bool FakeShell::is_main_thread() const { return std::this_thread::get_id() == main_thread_; }

PanelResult FakeShell::next_panel(bool choose_file) {
  record(choose_file ? "panel file" : "panel folder");
  std::lock_guard lock(mu_);
  // An empty queue answers as a cancelled picker: a success that holds no path.
  if (panel_.empty()) return PanelResult(std::optional<std::string>());
  PanelResult answer = std::move(panel_.front());
  panel_.pop_front();
  return answer;
}

void FakeShell::start_panel(bool choose_file, std::function<void(PanelResult)> done) {
  // Off the main thread the request is logged but takes no scripted answer; that stays queued for
  // the next call.
  if (!is_main_thread()) {
    record(choose_file ? "panel file" : "panel folder");
    done(Error::message("the path picker is shown on the main loop"));
    return;
  }
  done(next_panel(choose_file));
}

void FakeShell::exit(int code) {
  record(fmt::format("exit {}", code));
  std::lock_guard lock(mu_);
  exit_code_ = code;
}

void FakeShell::restart() {
  record("restart");
  std::function<void()> restarter;
  {
    std::lock_guard lock(mu_);
    restarter = restarter_;
  }
  // Called on a copy with the mutex free, so the restarter may call the fake.
  if (restarter) restarter();
}

void FakeShell::set_page_host(PageHost*) {}

void FakeShell::set_restarter(std::function<void()> restarter) {
  std::lock_guard lock(mu_);
  restarter_ = std::move(restarter);
}

// The queued work runs first, since a task may call exit(), which merely stores the code read
// here.
int FakeShell::run() {
  (void)run_main_tasks();
  std::lock_guard lock(mu_);
  return exit_code_.value_or(0);
}

void FakeShell::forward_main_work(std::function<bool(std::function<void()>)> poster) { poster_ = std::move(poster); }

Seams FakeShell::seams() {
  Seams seams;
  seams.clocks.wall = [this] { return wall_now(); };
  seams.clocks.steady = [this] { return steady_now(); };
  seams.sleep = [this](std::chrono::nanoseconds d) {
    record(fmt::format("sleep {}ns", d.count()));
    advance(d);
    std::function<void(std::chrono::nanoseconds)> hook;
    {
      std::lock_guard lock(mu_);
      hook = sleep_hook_;
    }
    // The hook runs last and unlocked: it sees the advanced clocks, may call the fake, and may
    // throw out of the sleep.
    if (hook) hook(d);
  };
  seams.mount_points = [this]() -> Result<std::vector<std::string>> {
    record("mounts");
    if (auto text = failure("mounts")) return Error::message(*text);
    std::lock_guard lock(mu_);
    return mount_points_;
  };
  seams.measure = [this](const std::string& mount_point) -> Result<DiskSnapshot> {
    record(fmt::format("measure {}", mount_point));
    if (auto text = failure("measure")) return Error::message(*text);
    std::lock_guard lock(mu_);
    auto it = volumes_.find(mount_point);
    if (it == volumes_.end()) return Error::message("No such file or directory (os error 2)");
    return it->second;
  };
  return seams;
}

std::vector<std::string> FakeShell::log() const {
  std::lock_guard lock(mu_);
  return log_;
}

std::vector<std::string> FakeShell::log_of(std::string_view prefix) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& line : log_) {
    // A plain prefix test: "tray" also finds the "tray-create" lines. A prefix longer than the
    // line does not match, as substr stops at the line's end.
    if (std::string_view(line).substr(0, prefix.size()) == prefix) out.push_back(line);
  }
  return out;
}

void FakeShell::clear_log() {
  std::lock_guard lock(mu_);
  log_.clear();
}

void FakeShell::fail(std::string op, std::string text) {
  std::lock_guard lock(mu_);
  failures_[std::move(op)] = std::move(text);
}

void FakeShell::clear_failures() {
  std::lock_guard lock(mu_);
  failures_.clear();
}

void FakeShell::script_panel(PanelResult answer) {
  std::lock_guard lock(mu_);
  panel_.push_back(std::move(answer));
}

void FakeShell::set_mounts(std::vector<std::string> mount_points) {
  std::lock_guard lock(mu_);
  mount_points_ = std::move(mount_points);
}

void FakeShell::set_volume(std::string mount_point, DiskSnapshot snapshot) {
  std::lock_guard lock(mu_);
  volumes_[std::move(mount_point)] = snapshot;
}

void FakeShell::advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  offset_ += d;
}

std::chrono::system_clock::time_point FakeShell::wall_now() const {
  std::lock_guard lock(mu_);
  return std::chrono::system_clock::time_point(std::chrono::seconds(wall_start_)) +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(offset_);
}

std::chrono::steady_clock::time_point FakeShell::steady_now() const {
  std::lock_guard lock(mu_);
  // Starts from the steady clock's zero, whatever wall_seconds was: after advance(5s) it reads 5
  // s.
  return steady_start_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(offset_);
}

void FakeShell::on_sleep(std::function<void(std::chrono::nanoseconds)> hook) {
  std::lock_guard lock(mu_);
  sleep_hook_ = std::move(hook);
}

void FakeShell::hold_at(std::string name) {
  std::lock_guard lock(mu_);
  hold_name_ = std::move(name);
  // Forgets a release made while nothing was held, which would otherwise let the next held emit
  // straight through.
  released_ = false;
}

bool FakeShell::wait_held(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // True at once when the thread has already arrived; false when the timeout passes first.
  return held_cv_.wait_for(lock, timeout, [&] { return held_; });
}

void FakeShell::release_held() {
  std::lock_guard lock(mu_);
  released_ = true;
  held_cv_.notify_all();
}

std::size_t FakeShell::run_main_tasks() {
  std::size_t ran = 0;
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mu_);
      if (main_tasks_.empty()) return ran;
      task = std::move(main_tasks_.front());
      main_tasks_.pop_front();
    }
    // Run unlocked, so a task may queue more work; the loop picks that up in this same call and
    // counts it.
    task();
    ++ran;
  }
}

std::size_t FakeShell::drop_main_tasks() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    // Swapped out so that the tasks are destroyed after the lock is released: what they captured
    // may call the fake from its destructor.
    dropped.swap(main_tasks_);
  }
  return dropped.size();
}

}  // namespace vantor::shell
