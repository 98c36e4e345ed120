#include "util/count_once.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "util/pathx.h"
#include "util/saturating.h"

namespace orlo::once {

namespace {

std::uint64_t less_by(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

bool LinkSet::first(const struct stat& st, std::uint64_t bytes) {
  if (st.st_nlink <= 1) return true;
  const Key key{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  if (!seen_.insert(key).second) return false;
  files_.push_back(LinkedFile{key.device, key.inode, bytes});
  return true;
}

std::vector<LinkedFile> LinkSet::take() {
  seen_.clear();
  return std::exchange(files_, {});
}

Sum sum_once(const std::vector<Part>& parts) {
  struct Entry {
    std::string_view path;
    std::size_t part;
  };
  std::vector<Entry> entries;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    for (const std::string_view p : parts[i].paths) entries.push_back(Entry{p, i});
  }
  // By components a folder sorts right before everything under it, so one
  // open cover at a time finds every path held by another part.
  // Of parts with the same path the larger holds it (an aggregate over a
  // named cache), so the order of the parts does not matter.
  std::stable_sort(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) {
    if (const int c = pathx::compare(a.path, b.path); c != 0) return c < 0;
    if (parts[a.part].bytes != parts[b.part].bytes) return parts[a.part].bytes > parts[b.part].bytes;
    return a.part < b.part;
  });
  std::vector<bool> counted(parts.size(), false);
  for (std::size_t i = 0; i < parts.size(); ++i) counted[i] = parts[i].paths.empty();
  std::optional<Entry> cover;
  for (const Entry& e : entries) {
    const bool under = cover && pathx::starts_with(e.path, cover->path);
    if (under && cover->part != e.part) continue;
    counted[e.part] = true;
    if (!under) cover = e;
  }

  Sum sum;
  std::vector<std::pair<std::uint64_t, std::unordered_set<std::uint64_t>>> seen;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (!counted[i]) continue;
    const Part& p = parts[i];
    sum.bytes = saturating_add(sum.bytes, p.bytes);
    sum.files = saturating_add(sum.files, p.files);
    sum.dirs = saturating_add(sum.dirs, p.dirs);
    if (p.linked == nullptr) continue;
    for (const LinkedFile& f : *p.linked) {
      auto dev = std::find_if(seen.begin(), seen.end(), [&](const auto& d) { return d.first == f.device; });
      if (dev == seen.end()) dev = seen.insert(seen.end(), {f.device, {}});
      if (dev->second.insert(f.inode).second) continue;
      sum.bytes = less_by(sum.bytes, f.bytes);
      sum.files = less_by(sum.files, 1);
    }
  }
  return sum;
}

}  // namespace orlo::once
