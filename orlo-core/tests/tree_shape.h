#pragma once

// What a copy must keep beyond names and contents: which names are one file,
// and which parts of a file take no space (its holes).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "support.h"
#include "util/pathx.h"

namespace orlo::testing {

// A file of `size` bytes of which only `data` (offset, bytes) is written.
struct SparseLayout {
  const char* name;
  off_t size;
  std::vector<std::pair<off_t, std::string>> data;
};

inline const std::vector<SparseLayout>& sparse_layouts() {
  constexpr off_t kMiB = 1 << 20;
  static const std::vector<SparseLayout> layouts = {
      {"empty", 0, {}},
      {"only a hole", kMiB, {}},
      {"data then a hole", kMiB, {{0, "head"}}},
      {"a hole then data to the end", kMiB, {{kMiB - 4, "tail"}}},
      {"data across a block boundary", 64 * 1024, {{4094, "span"}}},
      // Longer than one copy buffer.
      {"no hole", 300 * 1024, {{0, std::string(300 * 1024, 'd')}}},
      {"a few blocks in a large hole", 256 * kMiB, {{0, "first"}, {64 * kMiB + 12288, "middle"}, {200 * kMiB, "late"}}},
  };
  return layouts;
}

// False when the file could not be written so.
inline bool write_sparse(const std::string& path, const SparseLayout& layout) {
  write_file(path, "");
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::ftruncate(fd, layout.size) == 0;
  for (const auto& [at, bytes] : layout.data) {
    ok = ok && ::pwrite(fd, bytes.data(), bytes.size(), at) == static_cast<ssize_t>(bytes.size());
  }
  return ::close(fd) == 0 && ok;
}

// One file with three names in the tree (one in a read-only folder), one
// name of `outside` in it, and a sparse file of every layout in sparse/.
// False when some part could not be made.
inline bool build_linked_sparse(const std::string& root, const std::string& outside) {
  const auto at = [&](std::string_view rel) { return pathx::join(root, rel); };
  write_file(at("one"), "one file, three names", 0640);
  write_file(outside, "outside");
  make_dirs(at("ro"));
  make_dirs(at("deep/er"));
  bool ok = ::link(at("one").c_str(), at("ro/two").c_str()) == 0 &&
            ::link(at("one").c_str(), at("deep/er/three").c_str()) == 0 &&
            ::link(outside.c_str(), at("out_link").c_str()) == 0;
  const auto& layouts = sparse_layouts();
  for (std::size_t i = 0; i < layouts.size(); ++i) ok = write_sparse(at(fmt::format("sparse/{}", i)), layouts[i]) && ok;
  return ::chmod(at("ro").c_str(), 0555) == 0 && ok;
}

struct FileShape {
  std::string first_name;   // the first of the tree's names of this file
  std::uint64_t names = 0;  // how many names of this file the tree holds
  nlink_t nlink = 0;
  mode_t mode = 0;
  off_t size = 0;
  blkcnt_t blocks = 0;  // 512-byte units
  blksize_t block_size = 0;
  int holes = 0;
  std::size_t digest = 0;  // of the content
};
// Relative path -> its regular file.
using Shape = std::map<std::string, FileShape>;

// Holes counted and content hashed by plain reads, independent of how the
// copy finds them.
inline void read_shape(const std::string& path, FileShape& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  for (off_t pos = 0; pos < out.size;) {
    const off_t hole = ::lseek(fd, pos, SEEK_HOLE);
    if (hole < 0 || hole >= out.size) break;
    ++out.holes;
    const off_t data = ::lseek(fd, hole, SEEK_DATA);
    if (data < 0) break;
    pos = data;
  }
  std::string buf(1 << 20, '\0');
  for (off_t at = 0;;) {  // pread: the hole count moved the offset
    std::size_t filled = 0;
    while (filled < buf.size()) {
      const ssize_t n = ::pread(fd, buf.data() + filled, buf.size() - filled, at);
      if (n <= 0) break;
      filled += static_cast<std::size_t>(n);
      at += n;
    }
    if (filled == 0) break;
    out.digest = out.digest * 31 + std::hash<std::string_view>{}(std::string_view(buf.data(), filled));
  }
  ::close(fd);
}

inline void shape_into(const std::string& path, const std::string& rel, Shape& out,
                       std::map<std::pair<dev_t, ino_t>, std::vector<std::string>>& names) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    for (const auto& name : names_in(path))
      shape_into(pathx::join(path, name), rel.empty() ? name : rel + "/" + name, out, names);
    return;
  }
  if (!S_ISREG(st.st_mode)) return;
  FileShape& f = out[rel];
  f.nlink = st.st_nlink;
  f.mode = st.st_mode & 07777;
  f.size = st.st_size;
  f.blocks = st.st_blocks;
  f.block_size = st.st_blksize;
  read_shape(path, f);
  names[{st.st_dev, st.st_ino}].push_back(rel);
}

inline Shape shape_of(const std::string& root) {
  Shape out;
  std::map<std::pair<dev_t, ino_t>, std::vector<std::string>> names;
  shape_into(root, "", out, names);
  for (const auto& [id, list] : names) {
    for (const auto& rel : list) {
      out[rel].first_name = *std::min_element(list.begin(), list.end());
      out[rel].names = list.size();
    }
  }
  return out;
}

// Empty when `got`, a copy, has the shape of `want`: the same names of the
// same files with the same content, no name outside the copy, and the
// blocks of each file within one block per hole.
inline std::string shape_diff(const Shape& want, const Shape& got) {
  std::string out;
  for (const auto& [rel, w] : want) {
    const auto it = got.find(rel);
    if (it == got.end()) {
      out += rel + ": missing; ";
      continue;
    }
    const FileShape& g = it->second;
    if (g.first_name != w.first_name || g.names != w.names) {
      out += fmt::format("{}: one file with {} ({} names), want with {} ({} names); ",
                         rel,
                         g.first_name,
                         g.names,
                         w.first_name,
                         w.names);
    }
    if (g.nlink != g.names) out += fmt::format("{}: {} links, {} of them in the copy; ", rel, g.nlink, g.names);
    if (g.mode != w.mode || g.size != w.size || g.digest != w.digest) out += rel + ": mode, size or content differs; ";
    const blkcnt_t slack = static_cast<blkcnt_t>(w.holes) * (g.block_size / 512);
    if (g.blocks > w.blocks + slack || g.blocks + slack < w.blocks) {
      out += fmt::format("{}: {} blocks, want {} ({} holes); ", rel, g.blocks, w.blocks, w.holes);
    }
  }
  for (const auto& [rel, g] : got) {
    if (!want.contains(rel)) out += rel + ": not in the original; ";
  }
  return out;
}

}  // namespace orlo::testing
