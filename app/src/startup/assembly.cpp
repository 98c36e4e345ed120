/*
 * Builds the application's parts around one shell and connects them: page events from the shell go
 * through Pages to the bridge, whose calls reach the commands, or a front placed before them,
 * through the handoff. The startup settings are read from the service while the commands are being
 * built. A restart drains the bridge before the program is started afresh.
 */
#include "startup/assembly.h"

#include <chrono>
#include <optional>
#include <utility>

#include "analyzer/service.h"
#include "startup/process.h"

namespace vantor::startup {
namespace {

struct AtStart {
  bool menu_bar_enabled = true;
  std::shared_ptr<const orlo::platform::Platform> platform;
};

// Full Disk Access as this build's platform answers it, for the service's
// home, and the menu-bar setting.
AtStart read_at_start(state::AppState& state) {
  // These defaults stand when the service cannot be reached, since the result of with_service is
  // dropped: the icon is enabled and the platform is this build's.
  AtStart out{.menu_bar_enabled = true, .platform = orlo::platform::this_build_platform(std::nullopt)};
  (void)state.with_service([&](const orlo::analyzer::service::OrloService& held) -> orlo::Result<void> {
    out.menu_bar_enabled = held.app_config().ui.macos_menu_bar_enabled;
    out.platform = held.environment().platform;
    return orlo::ok();
  });
  return out;
}

}  // namespace

// The id handed back is the bridge's own, and the shell names the page by it in the next two
// calls.
shell::PageId Assembly::Pages::page_opened(std::string_view window_label, bool local,
                                           std::shared_ptr<shell::PageSink> sink) {
  return bridge_.attach(bridge::Caller{std::string(window_label), local}, std::move(sink));
}

// Only TooLarge is passed on; any other status of the bridge counts as taken.
shell::Received Assembly::Pages::page_message(shell::PageId page, std::string_view text) {
  return bridge_.receive(page, text) == bridge::ReceiveStatus::TooLarge ? shell::Received::TooLarge
                                                                        : shell::Received::Taken;
}

void Assembly::Pages::page_closed(shell::PageId page) { bridge_.detach(page); }

// Members are built in the order the class declares them, not the order written here, so state_
// must come before commands_, which reads it, and commands_ before front_, which is given a
// reference to it.
Assembly::Assembly(std::unique_ptr<state::AppState> state, Wiring wiring)
    : shell_(wiring.shell),
      state_(std::move(state)),
      restart_program_(std::move(wiring.restart_program)),
      restart_arguments_(std::move(wiring.restart_arguments)),
      bridge_(std::move(wiring.post), shell_, handoff_, wiring.permissions),
      commands_(
          [&] {
            AtStart at_start = read_at_start(*state_);
            menu_bar_enabled_ = at_start.menu_bar_enabled;
            return command::Context{
                .app = app(),
                .platform = wiring.platform ? wiring.platform : at_start.platform,
                .opener = std::move(wiring.opener),
                .updater = std::move(wiring.updater),
                .web_hosts = std::move(wiring.web_hosts),
                .hooks = {.before_job = {},
                          .before_settings = {},
                          .progress_offered = std::move(wiring.probes.progress_offered),
                          .input_scan = {},
                          .rules_read = {}},
                .rules_read_bound = command::kRulesReadBound,
            };
          }(),
          pool_),
      front_(wiring.probes.front ? wiring.probes.front(commands_) : nullptr),
      pages_(bridge_) {
  // The target is set before the shell learns of the pages, so no page can call through an empty
  // handoff. The shell then holds pointers into this object, which must stay in place while the
  // shell may use them.
  handoff_.to = front_ ? front_.get() : &commands_;
  shell_.set_page_host(&pages_);
  shell_.set_restarter([this] { restart(); });
}

// Another thread waits at most five seconds and goes on even if the drain has not finished.
void Assembly::restart() {
  if (shell_.is_main_thread()) {
    bridge_.drain_now();
  } else {
    (void)bridge_.wait_drained(std::chrono::seconds(5));
  }
  process::restart(restart_program_, restart_arguments_);
}

std::unique_ptr<Assembly> assemble(std::unique_ptr<state::AppState> state, Wiring wiring) {
  return std::make_unique<Assembly>(std::move(state), std::move(wiring));
}

}  // namespace vantor::startup
