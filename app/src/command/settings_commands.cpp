#include <algorithm>
#include <condition_variable>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "command/commands.h"
#include "command/settings_records.h"
#include "config/paths.h"
#include "rules/registry.h"
#include "scan/dev_cache/types.h"
#include "state/state.h"
#include "util/utf8.h"

// The settings as the page reads and changes them. Both run on the settings
// worker, one at a time, so saves apply in the order the page sent them.
namespace vantor::command {
namespace {

using orlo::Error;
using orlo::Result;
using orlo::analyzer::service::OrloService;
using orlo::types::command::ConfigUpdateCommandRequest;
using orlo::types::config::AppConfig;

// A key the engine's table of privacy-scoped folders names.
bool is_privacy_key(std::string_view key) {
  const auto& scopes = orlo::scan::dev_cache::privacy_scopes;
  return std::any_of(scopes.begin(), scopes.end(), [key](const auto& scope) { return scope.key == key; });
}

bool one_of(std::string_view value, std::initializer_list<std::string_view> allowed) {
  return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

// The message of the first value the page may not store; none when all may
// be. Lists, categories and paths are the engine's to check.
std::optional<std::string_view> first_fault(const ConfigUpdateCommandRequest& r) {
  if (!one_of(r.theme_mode, {"system", "light", "dark"})) return "theme mode must be system, light, or dark";
  if (!one_of(r.locale_mode, {"system", "en-US", "zh-CN"})) return "locale mode must be system, en-US, or zh-CN";
  if (r.scan_parallelism == 0) return "scan parallelism must be greater than 0";
  if (r.disk_monitor_interval_seconds == 0) return "disk monitor interval must be greater than 0 seconds";
  if (r.disk_monitor_threshold_percent > 100) return "disk monitor threshold must be between 0 and 100";
  if (r.scheduled_scan_interval_seconds == 0) return "scheduled scan interval must be greater than 0 seconds";
  return std::nullopt;
}

// Calls `f(field, value)` for each of the 19 keys: the field of AppConfig it
// maps onto and its value in the flat record, in the answer's order.
template <class Config, class Flat, class F>
void each_key(Config& config, Flat& flat, F&& f) {
  f(config.ui.theme_mode, flat.theme_mode);
  f(config.ui.locale_mode, flat.locale_mode);
  f(config.ui.macos_menu_bar_enabled, flat.macos_menu_bar_enabled);
  f(config.scan.project_roots, flat.project_roots);
  f(config.scan.exclude_paths, flat.exclude_paths);
  f(config.scan.exclude_patterns, flat.exclude_patterns);
  f(config.scan.allowed_privacy_scoped_dirs, flat.allowed_privacy_scoped_dirs);
  f(config.scan.enabled_development_categories, flat.enabled_development_categories);
  f(config.scan.ai_tool_rules, flat.ai_tool_rules);
  f(config.scan.parallelism, flat.scan_parallelism);
  f(config.scan.custom_rules_file, flat.custom_rules_file);
  f(config.monitor.enabled, flat.disk_monitor_enabled);
  f(config.monitor.interval_seconds, flat.disk_monitor_interval_seconds);
  f(config.monitor.threshold_percent, flat.disk_monitor_threshold_percent);
  f(config.update.auto_check_enabled, flat.auto_update_enabled);
  f(config.scheduled_scan.enabled, flat.scheduled_scan_enabled);
  f(config.scheduled_scan.interval_seconds, flat.scheduled_scan_interval_seconds);
  f(config.scheduled_scan.notify_on_result, flat.scheduled_scan_notify_on_result);
  f(config.scan.default_select_caution_items, flat.default_select_caution_items);
}

// The current settings with the request's values written over the 19 fields
// they map onto; the version and the per-rule overrides stay as they were.
AppConfig applied(AppConfig config, const ConfigUpdateCommandRequest& r) {
  each_key(config, r, [](auto& field, const auto& value) { field = value; });
  config.scan.allowed_privacy_scoped_dirs = normalized_allowed_privacy_scoped_dirs(r.allowed_privacy_scoped_dirs);
  // A blank path is no file.
  if (config.scan.custom_rules_file) {
    const std::string_view trimmed = orlo::utf8::trim_white_space(*config.scan.custom_rules_file);
    config.scan.custom_rules_file = trimmed.empty() ? std::nullopt : std::optional<std::string>(trimmed);
  }
  return config;
}

// What the registry's failure answers: with its causes, so that a rules file
// that cannot be read says why, not only which.
Error registry_refusal(const Error& error) { return Error::message(error.full_text()); }

// The registry of `config`, built on a thread of its own that reads the
// custom rules file: a file on a mount that never answers leaves that
// thread behind once the bound has passed, and the settings worker answers
// "failed to read custom rules file: {path}: timed out". Nothing is stored
// by the thread, so a read that ends later changes nothing.
Result<orlo::rules::RuleRegistry> bounded_registry(const Context& ctx, const orlo::platform::Environment& env,
                                                   const AppConfig& config) {
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<orlo::rules::RuleRegistry>> built;
  };
  auto slot = std::make_shared<Slot>();
  auto build = [slot, home = env.home, xdg = env.xdg, config, hook = ctx.hooks.rules_read] {
    Result<orlo::rules::RuleRegistry> built = [&]() -> Result<orlo::rules::RuleRegistry> {
      try {
        if (hook) hook();
        return orlo::rules::RuleRegistry::from_config(home, config, xdg);
      } catch (...) {
        return Error::message(current_exception_text());
      }
    }();
    {
      std::lock_guard lock(slot->mu);
      slot->built = std::move(built);
    }
    slot->cv.notify_all();
  };
  try {
    std::thread(std::move(build)).detach();
  } catch (const std::system_error& e) {
    return Error::message(fmt::format("failed to start the rules thread: {}", orlo::os_error_text(e.code().value())));
  }
  std::unique_lock lock(slot->mu);
  if (!slot->cv.wait_for(lock, ctx.rules_read_bound, [&] { return slot->built.has_value(); })) {
    const std::string named = config.scan.custom_rules_file.value_or("");
    const std::string_view file = orlo::utf8::trim_white_space(named);
    const auto path = orlo::config::resolve_config_path(file, env.home);
    return Error::message(fmt::format("failed to read custom rules file: {}: timed out",
                                      orlo::utf8::lossy(path.ok() ? *path : std::string(file))));
  }
  Result<orlo::rules::RuleRegistry> built = std::move(*slot->built);
  if (!built.ok()) return registry_refusal(built.error());
  return built;
}

}  // namespace

std::vector<std::string> normalized_allowed_privacy_scoped_dirs(const std::vector<std::string>& items) {
  std::vector<std::string> kept;
  for (const std::string& item : items) {
    const std::string_view key = orlo::utf8::trim_white_space(item);
    if (is_privacy_key(key) && std::find(kept.begin(), kept.end(), key) == kept.end()) kept.emplace_back(key);
  }
  return kept;
}

ConfigReadCommandResponse config_response(const AppConfig& config) {
  ConfigReadCommandResponse out;
  each_key(config, out, [](const auto& field, auto& value) { value = field; });
  out.allowed_privacy_scoped_dirs = normalized_allowed_privacy_scoped_dirs(config.scan.allowed_privacy_scoped_dirs);
  return out;
}

Answer config_read(const Context& ctx, const Command&, const Payload&) {
  ORLO_TRY(const AppConfig config,
           ctx.app.state.with_service([](const OrloService& held) -> Result<AppConfig> { return held.app_config(); }));
  return answer_record(config_response(config));
}

Answer config_update(const Context& ctx, const Command& cmd, const Payload& args) {
  ORLO_TRY(auto req, request<ConfigUpdateCommandRequest>(args, cmd));
  if (auto fault = first_fault(req)) return Error::message(std::string(*fault));
  // The rules file is read and the settings file written on a copy, with no
  // lock held. Settings commands run one at a time, so the service cannot
  // change between the copy and the swap.
  ORLO_TRY(const OrloService current, ctx.app.state.copy_service());
  const AppConfig stored = applied(current.app_config(), req);
  ORLO_TRY(auto registry, bounded_registry(ctx, current.environment(), stored));
  auto next = current.with_app_config(stored, std::move(registry));
  if (!next) return Error::message(next.error().message());
  ORLO_CHECK(ctx.app.state.with_service([&](OrloService& held) -> Result<void> {
    held = std::move(next).value();
    return orlo::ok();
  }));
  // Only after the service lock is gone: locks are never nested.
  ORLO_CHECK(ctx.app.state.clear_current_development_scan());
  // No icon, or one that cannot change, leaves the settings stored all the same.
  (void)ctx.app.shell.set_tray_visible(stored.ui.macos_menu_bar_enabled);
  return answer_record(config_response(stored));
}

}  // namespace vantor::command
