#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string_view>
#include <unordered_set>
#include <vector>

// Counting each byte once: a file by the space it takes, a file with several
// hard links once per item, and the totals of a report once however many of
// its items reach the same file or folder.
namespace orlo::once {

// A file with more than one hard link, as one item counted it.
struct LinkedFile {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t bytes = 0;

  friend bool operator==(const LinkedFile&, const LinkedFile&) = default;
};

// The bytes a regular file takes: its allocated blocks where they are fewer
// than its length (a sparse file), else its length (a small file's tail may
// share a block on some file systems, and a block count can lag a write).
inline std::uint64_t file_bytes(const struct stat& st) {
  const auto length = static_cast<std::uint64_t>(st.st_size < 0 ? 0 : st.st_size);
  const auto allocated = static_cast<std::uint64_t>(st.st_blocks < 0 ? 0 : st.st_blocks) * 512;
  return allocated < length ? allocated : length;
}

// The files with several links one item has met. Files with one link never
// enter it, so the per-file cost of the common case is one comparison.
class LinkSet {
 public:
  // True when the regular file of this status is to be counted: it has one
  // link, or this item meets it for the first time (then it is kept).
  bool first(const struct stat& st, std::uint64_t bytes);
  // The files with several links met, in the order met; the set is emptied.
  std::vector<LinkedFile> take();

 private:
  struct Key {
    std::uint64_t device;
    std::uint64_t inode;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept { return k.inode * 0x9E3779B97F4A7C15ULL ^ k.device; }
  };
  std::unordered_set<Key, KeyHash> seen_;
  std::vector<LinkedFile> files_;
};

// One item of a report as its totals see it.
struct Part {
  // What the item releases; a path at or under another part's path is held
  // by that part.
  std::vector<std::string_view> paths;
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;
  std::uint64_t dirs = 0;
  const std::vector<LinkedFile>* linked = nullptr;
};

struct Sum {
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;
  std::uint64_t dirs = 0;

  friend bool operator==(const Sum&, const Sum&) = default;
};

// The parts' figures added so that nothing counts twice: a part whose every
// path lies at or under another part's path adds nothing (of two parts with
// the same path the larger counts, then the earlier), and a file with several
// links that several counted parts met counts once. A part only some of
// whose paths another holds still counts whole: its figures are not kept
// per path. Sums saturate.
Sum sum_once(const std::vector<Part>& parts);

}  // namespace orlo::once
