#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app.h"
#include "bridge/bridge.h"
#include "bridge/dispatcher.h"
#include "command/context.h"
#include "command/layer.h"
#include "manifest/permissions.h"
#include "platform/platform.h"
#include "seams.h"
#include "shell/shell.h"
#include "startup/probes.h"
#include "state/state.h"

namespace vantor::update {
class Updater;
}

// The application put together once, for the program and for the command
// tool: the state, the command layer on its pool, the bridge (where the
// commands' events go) and the pages the backend hands to it.
namespace vantor::startup {

// What the program and the command tool choose for themselves.
struct Wiring {
  // The backend; it outlives the assembly.
  shell::Shell& shell;
  // Runs a task on the backend's main loop, later.
  bridge::PostToMain post;
  // Outlives the assembly.
  const manifest::PagePermissions& permissions;
  // Null: as this build's platform answers it for the service's home.
  std::shared_ptr<const orlo::platform::Platform> platform;
  // Never null.
  std::shared_ptr<const command::Opener> opener;
  std::shared_ptr<update::Updater> updater;
  command::WebHosts web_hosts;
  // What a restart starts in place of this process: the program's real
  // path, and its arguments (the program's name first).
  std::string restart_program;
  std::vector<std::string> restart_arguments;
  // The command layer's probes (the throttle's records, a handler in front).
  Probes probes;
};

class Assembly {
 public:
  // Attaches the pages to the shell and gives it the restart: every page's
  // queue delivered first (at most 5 s when asked off the main loop), then
  // the program again. On the shell's main thread.
  Assembly(std::unique_ptr<state::AppState> state, Wiring wiring);
  Assembly(const Assembly&) = delete;
  Assembly& operator=(const Assembly&) = delete;

  App app() { return App{shell_, bridge_, *state_, seams_}; }
  state::AppState& state() { return *state_; }
  bridge::Bridge& bridge() { return bridge_; }
  // The menu-bar setting as the settings read at start.
  bool menu_bar_enabled() const { return menu_bar_enabled_; }

 private:
  class Pages final : public shell::PageHost {
   public:
    explicit Pages(bridge::Bridge& bridge) : bridge_(bridge) {}
    shell::PageId page_opened(std::string_view window_label, bool local,
                              std::shared_ptr<shell::PageSink> sink) override;
    shell::Received page_message(shell::PageId page, std::string_view text) override;
    void page_closed(shell::PageId page) override;

   private:
    bridge::Bridge& bridge_;
  };

  // The bridge's handler before the layer exists: the bridge is made first
  // (the layer sends its events through it) and is aimed here once the layer,
  // or the probes' handler in front of it, is made.
  class Handoff final : public bridge::Handler {
   public:
    void accept(bridge::Call call) override { to->accept(std::move(call)); }
    bridge::Handler* to = nullptr;
  };

  void restart();

  shell::Shell& shell_;
  std::unique_ptr<state::AppState> state_;
  const Seams seams_ = Seams::system();
  bool menu_bar_enabled_ = true;
  std::string restart_program_;
  std::vector<std::string> restart_arguments_;
  bridge::DispatcherPool pool_;
  Handoff handoff_;
  // Made before the command layer it hands the calls to, which sends its
  // events through it; no call reaches the layer before both exist.
  bridge::Bridge bridge_;
  command::CommandLayer commands_;
  // The probes' handler in front of the layer, when they have one.
  std::unique_ptr<bridge::Handler> front_;
  Pages pages_;
};

// The application over `state` as `wiring` says.
std::unique_ptr<Assembly> assemble(std::unique_ptr<state::AppState> state, Wiring wiring);

}  // namespace vantor::startup
