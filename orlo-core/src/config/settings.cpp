/*
 * Keeps the app's settings as one TOML file under the home folder. Loading reads, decodes and then
 * checks the version; saving creates the folder, encodes the settings and replaces the file. The
 * load-or-init entry examines the path first and goes on to one of those two, so its errors can
 * come from either.
 */
#include "config/settings.h"

#include <cerrno>

#include <fmt/format.h>

#include "fs/files.h"
#include "fs/own_folders.h"
#include "serial/toml.h"
#include "util/pathx.h"
#include "util/utf8.h"

namespace orlo::config {

using types::config::AppConfig;

std::string config_file_path(std::string_view home) { return pathx::join(fs::settings_folder(home), "config.toml"); }

Result<AppConfig> load_app_config(std::string_view home) {
  const std::string path = config_file_path(home);
  auto text = fs::read_utf8_file(path, fs::kSmallStoredFileBound);
  if (!text.ok()) return std::move(text).error().context(fmt::format("failed to read config: {}", utf8::lossy(path)));
  auto config = serial::from_toml<AppConfig>(*text);
  if (!config.ok()) {
    return std::move(config).error().context(fmt::format("failed to parse config: {}", utf8::lossy(path)));
  }
  // Runs after the decode, so a file of another version whose fields do not decode reports a parse
  // failure instead of its version.
  if (config->version != 1) {
    return Error::message(fmt::format("unsupported config version {} in {}", config->version, utf8::lossy(path)));
  }
  return std::move(config).value();
}

Result<void> save_app_config(std::string_view home, const AppConfig& config, const fs::steps::Steps& steps) {
  const std::string dir = fs::settings_folder(home);
  const std::string path = config_file_path(home);
  if (auto made = fs::create_dir_all(dir, 0777); !made.ok()) {
    return std::move(made).error().context(fmt::format("failed to create config directory: {}", utf8::lossy(dir)));
  }
  auto text = serial::to_toml(config);
  if (!text.ok()) {
    return std::move(text).error().context(fmt::format("failed to serialize config: {}", utf8::lossy(path)));
  }
  if (auto written = fs::atomic_replace(steps, path, *text); !written.ok()) {
    return std::move(written).error().context(fmt::format("failed to write config: {}", utf8::lossy(path)));
  }
  return ok();
}

Result<AppConfig> load_or_init_app_config(std::string_view home, const fs::steps::Steps& steps) {
  const std::string path = config_file_path(home);
  if (auto md = fs::metadata(path); !md.ok()) {
    // Only a file that is not there counts as missing; one that cannot be
    // examined (a link loop, no permission, an I/O error) may still hold the
    // user's settings and must not be overwritten with defaults.
    const int code = md.error().top().os_code;
    // If the settings folder's name is taken by a plain file, the code is ENOTDIR and counts as
    // missing; the save below then fails to create the folder, and that is the error the caller
    // gets.
    if (code != ENOENT && code != ENOTDIR) {
      return std::move(md).error().context(fmt::format("failed to read config: {}", utf8::lossy(path)));
    }
    AppConfig defaults = AppConfig::defaults();
    // A failed save ends the call, so defaults are returned only once they have been written.
    ORLO_CHECK(save_app_config(home, defaults, steps));
    return defaults;
  }
  // A file that disappears after the check above makes this a read failure; there is no second try
  // with defaults.
  return load_app_config(home);
}

}  // namespace orlo::config
