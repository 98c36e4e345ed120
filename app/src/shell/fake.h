#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "seams.h"
#include "shell/events.h"
#include "shell/shell.h"

// The shell the tests drive: it records everything asked of it, the pages'
// events and the seams' calls included, in one ordered log, and answers as
// scripted. Its clocks move only when told to or when something sleeps. It
// has no window: the window calls answer as an idle one, unlogged.
namespace vantor::shell {

class FakeShell final : public WindowlessShell, public Events {
 public:
  // The constructing thread counts as the main thread. Both clocks start at
  // `wall_seconds` past the epoch.
  explicit FakeShell(std::int64_t wall_seconds = 1'700'000'000);

  // Ignored: the fake has no pages.
  void set_page_host(PageHost* host) override;
  void set_restarter(std::function<void()> restarter) override;
  // Runs the work handed to run_on_main so far and gives the code of the
  // last exit() asked for, 0 when none was.
  int run() override;

  orlo::Result<void> emit(std::string_view name, std::string payload) override;
  orlo::Result<void> notify(std::string title, std::string body) override;
  orlo::Result<void> create_tray(TrayDefinition tray) override;
  orlo::Result<void> set_tray_visible(bool visible) override;
  // Made, set visible and, as set_tray_host() says, shown by a host.
  bool tray_icon_shown() const override;
  void show_main_window() override;
  void hide_main_window() override;
  orlo::Result<void> run_on_main(std::function<void()> fn) override;
  bool is_main_thread() const override;
  // Answers at once with the next scripted answer; off the main thread it
  // fails as the window's does.
  void start_panel(bool choose_file, std::function<void(PanelResult)> done) override;
  void exit(int code) override;
  void restart() override;

  // Seams bound to this fake: its clocks, a sleep that logs "sleep <ns>ns"
  // and moves both clocks on, and the scripted mounts.
  Seams seams();

  // Log lines, one per request, in the order made:
  //   "emit <name> <payload>", "notify <title> | <body>",
  //   "tray-create <id> <tooltip> <item id>=<text>…", "tray <true|false>",
  //   "show", "hide", "run_on_main", "panel <file|folder>", "exit <code>",
  //   "restart", "sleep <ns>ns", "mounts", "measure <mount point>".
  std::vector<std::string> log() const;
  // The lines beginning with `prefix`.
  std::vector<std::string> log_of(std::string_view prefix) const;
  void clear_log();

  // The menu-bar icon as made (its handlers stand for the user's clicks).
  std::optional<TrayDefinition> tray() const;
  // Whether the desktop has a host that shows the icon; at first it has.
  void set_tray_host(bool present);

  // The next request of `op` ("emit", "notify", "tray-create", "tray", "run_on_main",
  // "mounts", "measure") fails with `text`; persistent until cleared.
  void fail(std::string op, std::string text);
  void clear_failures();

  // Answers of the path picker, one per request; none scripted: cancelled.
  void script_panel(PanelResult answer);

  // The mounted volumes the seams report, and what each measures (a missing
  // one fails with "No such file or directory (os error 2)").
  void set_mounts(std::vector<std::string> mount_points);
  void set_volume(std::string mount_point, DiskSnapshot snapshot);

  void advance(std::chrono::nanoseconds d);
  std::chrono::system_clock::time_point wall_now() const;
  std::chrono::steady_clock::time_point steady_now() const;
  // Called inside every sleep, after the clocks moved (a test stops an
  // endless loop from here by throwing).
  void on_sleep(std::function<void(std::chrono::nanoseconds)> hook);

  // The next emit of event `name` blocks its thread, before it is logged,
  // until release_held(). wait_held() waits for such a thread to arrive.
  void hold_at(std::string name);
  bool wait_held(std::chrono::milliseconds timeout);
  void release_held();

  // Runs the work handed to run_on_main, in order, on the calling thread;
  // gives how many ran.
  std::size_t run_main_tasks();
  // Destroys that work unrun, as a main loop that ends does; gives how many.
  std::size_t drop_main_tasks();

  // For a program that runs on the fake (the command tool): main-loop work
  // goes to `poster` instead of waiting for run_main_tasks(). Set before use.
  void forward_main_work(std::function<bool(std::function<void()>)> poster);

 private:
  void record(std::string line);
  std::optional<std::string> failure(const std::string& op) const;
  PanelResult next_panel(bool choose_file);

  mutable std::mutex mu_;
  std::condition_variable held_cv_;
  std::thread::id main_thread_;
  std::vector<std::string> log_;
  std::map<std::string, std::string> failures_;
  std::deque<PanelResult> panel_;
  std::vector<std::string> mount_points_;
  std::map<std::string, DiskSnapshot> volumes_;
  std::chrono::nanoseconds offset_{0};
  std::int64_t wall_start_;
  std::chrono::steady_clock::time_point steady_start_{};
  std::function<void(std::chrono::nanoseconds)> sleep_hook_;
  std::optional<std::string> hold_name_;
  bool held_ = false;
  bool released_ = false;
  std::deque<std::function<void()>> main_tasks_;
  std::optional<TrayDefinition> tray_;
  bool tray_visible_ = false;
  bool tray_host_ = true;
  std::function<bool(std::function<void()>)> poster_;
  std::function<void()> restarter_;
  std::optional<int> exit_code_;
};

}  // namespace vantor::shell
