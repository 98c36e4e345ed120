#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/env.h"
#include "types/rule.h"

// The built-in cleanup rules: the only rules there are. Settings may switch
// and retarget them but never add one. Paths keep their leading "~"; the
// detectors expand it.
namespace orlo::rules {

// The marker files shared by the project build-output rules, in order.
const std::vector<std::string>& project_markers();

// All built-in rules in catalogue order, built afresh on every call, with
// the places they name (as macOS has them) replaced by this platform's
// (platform/places.h), resolved against `home` and `xdg`; a rule left with
// no place is not `placed` and holds no path. `home` is the user's home
// folder as bytes. `enabled` starts equal to `enabled_by_default`. Reads no
// file and cannot fail.
std::vector<types::rule::Rule> builtin_rules(std::string_view home, const platform::XdgDirs& xdg);
// The same with the XDG folders' defaults under `home`.
std::vector<types::rule::Rule> builtin_rules(std::string_view home);
// The rules as the catalogue names them, with macOS's places.
std::vector<types::rule::Rule> named_rules(std::string_view home);

// One constructor per rule, grouped by tool family.
// python
types::rule::Rule python_pycache_dir();
types::rule::Rule python_pip_cache();
// logs
types::rule::Rule system_user_logs();
// xcode
types::rule::Rule xcode_derived_data();
// node
types::rule::Rule pnpm_store_rule();
types::rule::Rule node_modules_rule();
// rust
types::rule::Rule target_rule();
// go
types::rule::Rule go_pkg_mod_rule();
types::rule::Rule go_cache_rule();
types::rule::Rule go_bin_rule();
// brew
types::rule::Rule brew_cache_rule();
// docker
types::rule::Rule docker_desktop_data_rule();
// java
types::rule::Rule maven_cache_rule();
types::rule::Rule gradle_cache_rule();
// ai
types::rule::Rule huggingface_cache_rule();
types::rule::Rule ollama_models_rule();
types::rule::Rule lm_studio_models_rule();
// ide
types::rule::Rule vscode_cache_rule();
types::rule::Rule jetbrains_cache_rule();
types::rule::Rule language_server_cache_rule();
// build_temp
types::rule::Rule dist_dir_rule();
types::rule::Rule generic_cache_dir_rule();
types::rule::Rule coverage_dir_rule();
// system_cache
types::rule::Rule system_cache_rule();
// browser_cache
types::rule::Rule browser_cache_rule();
// mail_cache
types::rule::Rule mail_cache_rule();
// trash
types::rule::Rule trash_rule();
// downloads
types::rule::Rule downloads_scan_rule();
// time_machine
types::rule::Rule time_machine_rule();
// spotlight_index
types::rule::Rule spotlight_index_rule();
// localization
types::rule::Rule localization_rule();
// font_cache
types::rule::Rule font_cache_rule();
// duplicate_files
types::rule::Rule duplicate_files_rule();
// old_files
types::rule::Rule old_files_rule();

// The folders are `home` (lossy UTF-8) with each suffix appended as text, so
// a home of "/" gives "//Library/Preferences"; the apps are "/Applications"
// and the home's own "Applications".
types::rule::Rule app_residue_rule(std::string_view home);

}  // namespace orlo::rules
