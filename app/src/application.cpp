/*
 * Ties the tray icon, its menu, the main window, deep links and second launches to the shell, and
 * starts the background tasks. setup_application registers the tray handlers before any task
 * starts; the other handlers take their events from the caller. The quit item and a close request
 * with no tray icon shown both end in quit.
 */
#include "application.h"

#include <curl/curl.h>

#include <memory>

#include <nlohmann/json.hpp>

#include "disk_monitor.h"
#include "scheduled_scan.h"
#include "state.h"

namespace vantor::application {

using shell::IconEvent;

std::vector<shell::MenuItem> menu_items() {
  return {{std::string(kOpenMainItem), "Open Vantor"}, {std::string(kQuitAppItem), "Quit Vantor"}};
}

void on_menu_bar_icon_event(shell::Shell& shell, const IconEvent& event) {
  // Matching the release alone keeps the press of the same click from showing the window as well.
  if (event.kind == IconEvent::Kind::Click && event.button == IconEvent::Button::Left &&
      event.state == IconEvent::State::Released) {
    shell.show_main_window();
  }
}

void quit(App app) {
  shell::Shell& shell = app.shell;
  // The exit is passed to moves() as a callback, so moves() decides when it runs. The lambda
  // refers to the shell, which outlives this call, and not to app, a by-value copy that ends with
  // it.
  app.state.moves().end_when_idle([&shell] { shell.exit(0); });
}

void on_menu_event(App app, std::string_view item_id) {
  if (item_id == kQuitAppItem) {
    quit(app);
  } else if (item_id == kOpenMainItem) {
    app.shell.show_main_window();
  }
}

void on_second_instance(shell::Shell& shell, const std::vector<std::string>&, const std::string&) {
  shell.show_main_window();
}

namespace {

bool is_absolute_url(const std::string& text) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  // Without CURLU_NON_SUPPORT_SCHEME, libcurl would reject schemes it cannot transfer, including
  // an application's own. No default scheme is set, so text without a scheme fails. A null handle
  // also counts as no URL.
  return url != nullptr && curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
}

}  // namespace

void on_deep_link_opened(shell::Shell& shell, std::string_view payload) {
  // The false argument turns a syntax error into a discarded value instead of an exception; that
  // value is no array, so the next check stops it.
  nlohmann::json links = nlohmann::json::parse(payload, nullptr, false);
  if (!links.is_array()) return;
  // One bad entry rejects the whole payload. An empty array has none and still shows the window.
  for (const auto& link : links) {
    if (!link.is_string() || !is_absolute_url(link.get<std::string>())) return;
  }
  shell.show_main_window();
}

bool on_run_event(App app, const RunEvent& event) {
  if (event.kind != RunEvent::Kind::CloseRequested || event.window_label != shell::kMainWindow) return false;
  // A hidden window with no icon to bring it back would leave the process
  // running out of the user's reach.
  if (app.shell.tray_icon_shown()) {
    app.shell.hide_main_window();
  } else {
    quit(app);
  }
  return true;
}

BackgroundTasks BackgroundTasks::standard() {
  return BackgroundTasks{
      .disk_monitor = [](App app) { disk_monitor::spawn(app); },
      .scheduled_scan = [](App app) { scheduled_scan::spawn(app); },
  };
}

orlo::Result<void> setup_application(App app, bool menu_bar_enabled, const BackgroundTasks& tasks) {
  shell::Shell& shell = app.shell;
  shell::TrayDefinition tray{
      .id = std::string(shell::kTrayId),
      .tooltip = std::string(kTrayTooltip),
      .menu = menu_items(),
      .on_menu = [app](std::string_view id) { on_menu_event(app, id); },
      .on_icon = [&shell](const IconEvent& event) { on_menu_bar_icon_event(shell, event); },
  };
  // The tray has to exist before its visibility can be set.
  ORLO_CHECK(shell.create_tray(std::move(tray)));
  ORLO_CHECK(shell.set_tray_visible(menu_bar_enabled));
  // A task left empty is skipped, so a caller can set up the shell without it.
  if (tasks.disk_monitor) tasks.disk_monitor(app);
  if (tasks.scheduled_scan) tasks.scheduled_scan(app);
  return orlo::ok();
}

}  // namespace vantor::application
