/*
 * Finds the user's base folders from environment variables and, for the home folder alone, from
 * the password database. An environment value counts only when it starts with '/', so unset, empty
 * and relative ones fall through to the next source. The XDG functions share resolve() and differ
 * just in the lookup they pass it: one that finds nothing, or getenv.
 */
#include "platform/env.h"

#include <pwd.h>
#include <unistd.h>
#include <cstdlib>
#include <vector>

namespace orlo::platform {
namespace {

std::optional<std::string> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::string(value);
}

}  // namespace

std::optional<std::string> home_dir() {
  if (auto home = absolute_env("HOME")) return home;
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no figure to offer; the buffer then gets 16384 bytes.
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  // A user id without an entry counts as success with found left null, so both are tested. pw_dir
  // points into buffer, hence the copy on return.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  if (found->pw_dir == nullptr || found->pw_dir[0] != '/') return std::nullopt;
  return std::string(found->pw_dir);
}

std::string temp_dir() { return absolute_env("TMPDIR").value_or("/tmp"); }

XdgDirs XdgDirs::defaults(const std::string& home) {
  return resolve(home, [](const char*) -> const char* { return nullptr; });
}

XdgDirs XdgDirs::resolve(const std::string& home, const std::function<const char*(const char*)>& lookup) {
  auto pick = [&](const char* name, const char* fallback) {
    const char* value = lookup(name);
    // A relative value is invalid and ignored, as the base-directory rules say.
    if (value != nullptr && value[0] == '/') return std::string(value);
    std::string under = home;
    // Adds a slash only where one is lacking: "/home/a" gives "/home/a/.cache", and "/" gives
    // "/.cache", not "//.cache".
    if (under.empty() || under.back() != '/') under += '/';
    return under + fallback;
  };
  return XdgDirs{pick("XDG_CACHE_HOME", ".cache"),
                 pick("XDG_CONFIG_HOME", ".config"),
                 pick("XDG_DATA_HOME", ".local/share"),
                 pick("XDG_STATE_HOME", ".local/state")};
}

XdgDirs XdgDirs::from_process(const std::string& home) {
  return resolve(home, [](const char* name) -> const char* { return std::getenv(name); });
}

}  // namespace orlo::platform
