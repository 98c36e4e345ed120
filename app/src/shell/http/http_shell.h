#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "shell/glib/loop.h"
#include "shell/pages.h"
#include "shell/shell.h"
#include "util/result.h"

// The headless backend, started only by --backend=http: the page's files and
// its bridge on a loopback port, for a browser the user opens at the address
// written to <runtime folder>/launch-url. There is no window: window calls
// answer as an idle window would, the tray is only recorded, the picker
// answers "no display available".
namespace vantor::shell::http {

// A connection that has not become the page's bridge this long after it was
// accepted is closed: a silent one would otherwise hold a descriptor for ever.
inline constexpr std::chrono::seconds kUpgradeDeadline{5};
// At most this many such connections at once (the page needs two or three);
// the oldest goes to make room for a new one.
inline constexpr std::size_t kMaxPendingConnections = 64;

struct Options {
  int runtime_dir_fd = -1;   // where launch-url goes; stays open while the shell lives
  ServeFile serve;           // the embedded files by request path
  std::string entry_policy;  // the entry document's Content-Security-Policy
  // Each show and hide of the (absent) window writes one line to standard
  // error, so a test of the real program can see what a launch asked for.
  bool trace_window = false;
  // A WebSocket path that sends each text frame back, behind the bridge's
  // own checks (the bench's floor of a round trip); empty: none.
  std::string echo_path{};
};

class HttpShell final : public WindowlessShell {
 public:
  // Listens on 127.0.0.1 at a port the system picks and writes launch-url.
  // Made on the main loop's thread.
  static orlo::Result<std::unique_ptr<HttpShell>> create(Options options, glib::MainLoop& loop,
                                                         glib::Notifier& notifier);
  ~HttpShell() override;

  void set_page_host(PageHost* host) override { host_ = host; }
  void set_restarter(std::function<void()> restarter) override { restarter_ = std::move(restarter); }
  std::uint16_t port() const { return port_; }
  // Runs the main loop; removes launch-url when it ends. Gives the exit code.
  int run() override;

  orlo::Result<void> notify(std::string title, std::string body) override;
  orlo::Result<void> create_tray(TrayDefinition tray) override;
  orlo::Result<void> set_tray_visible(bool visible) override;
  // Never: the icon is only recorded.
  bool tray_icon_shown() const override { return false; }
  void show_main_window() override;
  void hide_main_window() override;
  orlo::Result<void> run_on_main(std::function<void()> fn) override;
  bool is_main_thread() const override;
  void start_panel(bool choose_file, std::function<void(PanelResult)> done) override;
  void exit(int code) override;
  void restart() override;

  std::uint64_t shows() const { return shows_.load(); }
  std::uint64_t hides() const { return hides_.load(); }
  bool tray_visible() const { return tray_visible_.load(); }

  struct Server;

 private:
  HttpShell(Options options, glib::MainLoop& loop, glib::Notifier& notifier);

  Options options_;
  glib::MainLoop& loop_;
  glib::Notifier& notifier_;
  PageHost* host_ = nullptr;
  std::unique_ptr<Server> server_;
  std::uint16_t port_ = 0;
  std::function<void()> restarter_;
  std::atomic<std::uint64_t> shows_{0};
  std::atomic<std::uint64_t> hides_{0};
  std::atomic<bool> tray_visible_{false};
};

}  // namespace vantor::shell::http
