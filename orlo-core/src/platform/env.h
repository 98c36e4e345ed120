#pragma once

#include <functional>
#include <optional>
#include <string>

// The process's home and temporary folders as HOME and TMPDIR give them.
// Only Environment::from_process reads them; everything else takes the
// folders from the environment it is given.
namespace orlo::platform {

// $HOME when it is set, non-empty and absolute; otherwise the password
// database's entry for the real user id; none when neither gives an absolute path.
std::optional<std::string> home_dir();

// $TMPDIR when it is set, non-empty and absolute; otherwise "/tmp".
std::string temp_dir();

// The user's base folders of the XDG base-directory rules: where
// tools keep their caches, settings, data and state on Linux.
struct XdgDirs {
  std::string cache;   // $XDG_CACHE_HOME, default ~/.cache
  std::string config;  // $XDG_CONFIG_HOME, default ~/.config
  std::string data;    // $XDG_DATA_HOME, default ~/.local/share
  std::string state;   // $XDG_STATE_HOME, default ~/.local/state

  // The defaults under `home`.
  static XdgDirs defaults(const std::string& home);
  // As those rules resolve them: a variable that is unset, empty or
  // not absolute gives the default under `home`. `lookup` answers a
  // variable's value, nullptr when unset.
  static XdgDirs resolve(const std::string& home, const std::function<const char*(const char*)>& lookup);
  // resolve() over this process's environment.
  static XdgDirs from_process(const std::string& home);

  friend bool operator==(const XdgDirs&, const XdgDirs&) = default;
};

}  // namespace orlo::platform
