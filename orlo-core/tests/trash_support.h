#pragma once

// Fixtures for the restore-area suites: tricky trees, the restore area's
// warning lines and the checks that an item is whole in one place.

#include <sys/stat.h>

#include <algorithm>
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

}  // namespace orlo::testing
