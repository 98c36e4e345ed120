#include "safety.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <optional>
#include <vector>

#include "fs/files.h"
#include "fs/own_folders.h"
#include "fs/roots.h"
#include "util/pathx.h"
#include "util/utf8.h"

namespace orlo::safety {
namespace {

constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

struct Prefix {
  std::string_view first;
  std::string_view second;  // empty: one component
};

constexpr std::array<Prefix, 13> kSystemPrefixes = {{
    {"System", {}},
    {"usr", {}},
    {"bin", {}},
    {"sbin", {}},
    {"etc", {}},
    {"var", {}},
    {"private", "var"},
    {"Library", {}},
    {"Applications", {}},
    {"boot", {}},
    {"dev", {}},
    {"proc", {}},
    {"sys", {}},
}};

bool has_dot_component(std::string_view path) {
  for (const auto c : pathx::components(path)) {
    if (pathx::is_dot_component(c)) return true;
  }
  return false;
}

// Whether the system would act on the file the text names. It reads a path
// only up to a NUL; and a name that was not valid UTF-8 shows as U+FFFD in
// every text of it, so a text holding one may name another file.
bool names_what_the_system_sees(std::string_view path) {
  return path.find('\0') == std::string_view::npos && utf8::lossy(path).find(kReplacementChar) == std::string::npos;
}

bool strictly_inside(std::string_view path, std::string_view root) {
  return pathx::starts_with(path, root) && !pathx::equal(path, root);
}

// The entry the path names on disk: its parent resolved, joined with its
// name, which is what a rename would move (a final link is not followed).
// When the text goes on after the name ("link/", "link/.") the system follows
// a final link, so then the whole path is resolved. None when that fails.
std::optional<std::string> real_location(std::string_view path) {
  const auto name = pathx::file_name(path);
  const auto parent = pathx::parent(path);
  if (!name || !parent || parent->empty()) return std::nullopt;
  if (!pathx::ends_at_name(path)) return fs::real_path(path);
  const auto real_parent = fs::real_path(*parent);
  if (!real_parent) return std::nullopt;
  return pathx::join(*real_parent, *name);
}

bool is_root(std::string_view path) { return pathx::equal(path, "/"); }

}  // namespace

bool is_system_location(std::string_view path) {
  std::vector<std::string_view> named;
  for (const auto c : pathx::components(path)) {
    if (c == "/" || !utf8::is_valid(c)) continue;
    named.push_back(c);
    if (named.size() == 2) break;
  }
  for (const auto& prefix : kSystemPrefixes) {
    if (named.empty() || named[0] != prefix.first) continue;
    if (prefix.second.empty()) return true;
    if (named.size() > 1 && named[1] == prefix.second) return true;
  }
  return false;
}

bool passes_home_text_rules(std::string_view path, std::string_view home) {
  if (pathx::equal(path, home)) return false;
  if (!pathx::starts_with(path, home)) return false;
  if (has_dot_component(path)) return false;
  if (is_system_location(path)) return false;
  return true;
}

bool is_path_safe_to_delete(const platform::Environment& env, const std::string& path) {
  const std::string& home = env.home;
  if (!pathx::is_absolute(home)) return false;
  if (!passes_home_text_rules(path, home)) return false;
  if (!names_what_the_system_sees(path)) return false;
  if (fs::OwnFolders(home).at_or_below(path)) return false;

  // A home of "/" would open the whole disk.
  const auto real_home = fs::roots::decided_real(env.steps.roots, home);
  if (is_root(home) || !real_home || is_root(*real_home)) return false;
  const auto where = real_location(path);
  if (!where || !strictly_inside(*where, *real_home)) return false;
  if (fs::OwnFolders(*real_home).at_or_below(*where)) return false;
  return true;
}

bool is_temp_path_safe_to_delete(const platform::Environment& env, const std::string& path) {
  if (!pathx::is_absolute(path) || has_dot_component(path)) return false;
  if (!names_what_the_system_sees(path)) return false;
  // Without a home folder our own folders cannot be ruled out.
  const std::string& home = env.home;
  if (!pathx::is_absolute(home) || fs::OwnFolders(home).at_or_below(path)) return false;

  const auto where = real_location(path);
  if (!where) return false;
  if (fs::OwnFolders::resolved(home).value_or(fs::OwnFolders(home)).at_or_below(*where)) return false;

  std::vector<std::string> roots = {env.temp};
  if (!pathx::equal(roots[0], "/tmp")) roots.emplace_back("/tmp");
  bool inside = false;
  for (const auto& root : roots) {
    if (is_root(root) || !strictly_inside(path, root)) continue;
    const auto real_root = fs::roots::decided_real(env.steps.roots, root);
    if (!real_root || is_root(*real_root)) continue;
    if (strictly_inside(*where, *real_root)) {
      inside = true;
      break;
    }
  }
  if (!inside) return false;

  struct stat st {};
  if (::lstat(where->c_str(), &st) != 0) return false;
  return st.st_uid == ::geteuid();
}

}  // namespace orlo::safety
