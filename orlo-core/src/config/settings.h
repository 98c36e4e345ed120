#pragma once

#include <string>
#include <string_view>

#include "fs/steps.h"
#include "types/config.h"
#include "util/result.h"

// The settings file `<home>/.van-tor/config.toml`. Nothing here keeps state or
// takes a lock: the caller makes sure two saves never overlap.
namespace orlo::config {

// `home` joined with ".van-tor/config.toml".
std::string config_file_path(std::string_view home);

// Reads and decodes the settings file. Errors: "failed to read config: {path}"
// (the OS or UTF-8 error beneath), "failed to parse config: {path}" (the TOML
// reader's error beneath), "unsupported config version {n} in {path}" (no cause).
Result<types::config::AppConfig> load_app_config(std::string_view home);

// Creates `.van-tor` when missing, then replaces the file as one step (a
// symlinked file stays a link; an existing file keeps its mode), its syncs
// through `steps`. Errors:
// "failed to create config directory: {folder}", "failed to serialize config:
// {path}" (nothing written then), "failed to write config: {path}".
Result<void> save_app_config(std::string_view home, const types::config::AppConfig& config,
                             const fs::steps::Steps& steps);

// Loads the file when it is there; when it does not exist (or a component of
// its path is not a folder), saves the defaults and returns them. Any other
// failure to examine it is "failed to read config: {path}" with the OS error
// beneath, and nothing is written: a present file is never replaced by defaults.
Result<types::config::AppConfig> load_or_init_app_config(std::string_view home, const fs::steps::Steps& steps);

}  // namespace orlo::config
