#pragma once

// Fixtures for the restore-area suites: tricky trees, the restore area's
// warning lines and the checks that an item is whole in one place.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "support.h"
#include "trash/trash.h"
#include "util/pathx.h"

namespace orlo::testing {

// A small folder: two files, one in a subfolder.
inline void build_small(const std::string& root) {
  write_file(pathx::join(root, "a.txt"), "alpha");
  write_file(pathx::join(root, "sub/b.bin"), std::string("b\0b", 3), 0600);
}

// Links to a file, to a folder, dangling and looping; a FIFO; read-only
// files and folders (filled first, then locked).
inline void build_tricky(const std::string& root) {
  write_file(pathx::join(root, "file.txt"), "content", 0640);
  write_file(pathx::join(root, "ro/inner.txt"), "inner", 0444);
  write_file(pathx::join(root, "ro/deep/leaf"), "leaf", 0600);
  make_symlink("file.txt", pathx::join(root, "to_file"));
  make_symlink("ro", pathx::join(root, "to_dir"));
  make_symlink("missing/nowhere", pathx::join(root, "dangling"));
  make_symlink("loop", pathx::join(root, "loop"));
  make_fifo(pathx::join(root, "pipe"), 0600);
  ::chmod(pathx::join(root, "ro/deep").c_str(), 0500);
  ::chmod(pathx::join(root, "ro").c_str(), 0555);
  ::chmod(root.c_str(), 0555);
}

// The restore area's warning lines that reach sink(), an environment's
// warning sink, while this lives.
struct WarningLines {
  std::vector<std::string> lines;
  WarningLines() = default;
  WarningLines(const WarningLines&) = delete;
  WarningLines& operator=(const WarningLines&) = delete;
  platform::WarningSink sink() {
    return [this](const std::string& line) { lines.push_back(line); };
  }
  // How many lines mention `part`.
  std::size_t about(std::string_view part) const {
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; }));
  }
};

inline std::string trash_dir(const std::string& home) { return pathx::join(home, ".vantor/trash"); }

// Empty when the restore area holds exactly the listed entries, each with
// only its manifest and one payload, and nothing of ours is left beside `source`.
inline std::string leftovers(const std::string& home, const std::vector<trash::TrashEntry>& listed,
                             const std::string& source) {
  std::string out;
  std::vector<std::string> ids;
  for (const auto& e : listed) ids.push_back(e.id);
  std::sort(ids.begin(), ids.end());
  if (exists(trash_dir(home)) && names_in(trash_dir(home)) != ids) {
    out += "trash holds:";
    for (const auto& n : names_in(trash_dir(home))) out += " " + n;
    out += "; ";
  }
  for (const auto& id : ids) {
    const std::string folder = pathx::join(trash_dir(home), id);
    if (names_in(folder) != std::vector<std::string>{"manifest.json", "payload"})
      out += "entry folder " + id + " holds extra files; ";
    if (names_in(pathx::join(folder, "payload")).size() != 1) out += "payload of " + id + " is not one item; ";
  }
  if (const auto parent = pathx::parent(source)) {
    for (const auto& n : names_in(std::string(*parent))) {
      if (n.rfind(".vantor-", 0) == 0) out += "beside the source: " + n + "; ";
    }
  }
  return out;
}

// The held item on disk: the one entry of its payload folder (the record
// shows a name that is not UTF-8 lossily), else the recorded path.
inline std::string payload_of(const std::string& home, const trash::TrashEntry& e) {
  const std::string folder = pathx::join(pathx::join(trash_dir(home), e.id), "payload");
  const auto names = names_in(folder);
  if (names.size() == 1) return pathx::join(folder, names.front());
  return pathx::join(pathx::join(trash_dir(home), e.id), e.payload_path);
}

// A home of projects, each holding `node_modules` (some one folder deeper),
// and outside the home a twin of every project, which nothing the restore
// area does may move, change or add to. swap() puts a link to the twin in
// a project's place, as another program might while a move runs; the
// project itself waits in the stash, inside the home.
//
// `temp`: the projects lie there, as the temporary folder, instead of in
// the home (another file system makes their moves take the copy route).
struct SwapScene {
  TempDir root;
  std::string home = root / "home";
  std::string outside = root / "outside";
  std::string projects;
  std::string stash;
  std::size_t count;
  platform::Environment env = platform::Environment::for_home(home);
  Snapshot outside_before;

  explicit SwapScene(std::size_t n, bool twins_hold_items = true, const std::string& temp = "")
      : projects(temp.empty() ? home : temp), stash(pathx::join(projects, "stash")), count(n) {
    make_dirs(home);
    make_dirs(stash);
    for (std::size_t i = 0; i < n; ++i) {
      build_small(item(i));
      make_dirs(pathx::join(outside, name(i)));
      if (twins_hold_items) build_small(pathx::join(pathx::join(outside, name(i)), rel(i)));
    }
    outside_before = snapshot(outside);
    env.temp = temp.empty() ? root / "tmp" : temp;
    make_dirs(env.temp);
    env.steps.syncs = false;
  }
  static std::string name(std::size_t i) { return "p" + std::to_string(i); }
  static std::string rel(std::size_t i) { return i % 3 == 2 ? "sub/node_modules" : "node_modules"; }
  std::string project(std::size_t i) const { return pathx::join(projects, name(i)); }
  std::string item(std::size_t i) const { return pathx::join(project(i), rel(i)); }
  std::vector<std::string> items() const {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < count; ++i) out.push_back(item(i));
    return out;
  }
  // False when another thread swapped it first (or back).
  bool swap(std::size_t i) const {
    const std::string stashed = pathx::join(stash, name(i));
    if (::rename(project(i).c_str(), stashed.c_str()) != 0) return false;
    if (::symlink(pathx::join(outside, name(i)).c_str(), project(i).c_str()) != 0) {
      (void)::rename(stashed.c_str(), project(i).c_str());
      return false;
    }
    return true;
  }
  bool unswap(std::size_t i) const {
    const std::string stashed = pathx::join(stash, name(i));
    struct stat st;
    if (::lstat(project(i).c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
    if (::unlink(project(i).c_str()) != 0) return false;
    return ::rename(stashed.c_str(), project(i).c_str()) == 0;
  }
  // Empty when nothing outside the home was moved, changed or added.
  std::string outside_untouched() const {
    const Snapshot now = snapshot(outside);
    if (now == outside_before) return "";
    for (const auto& [path, what] : outside_before) {
      if (!now.contains(path)) return "moved away: " + path;
      if (now.at(path) != what) return "changed: " + path;
    }
    for (const auto& [path, what] : now) {
      if (!outside_before.contains(path)) return "added: " + path;
    }
    return "differs";
  }
};

}  // namespace orlo::testing
