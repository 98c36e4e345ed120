#include "analyzer/detector_duplicates.h"

#include <sys/stat.h>
#include <xxhash.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "analyzer/file_walk.h"
#include "analyzer/per_root.h"
#include "fs/content.h"
#include "fs/files.h"
#include "util/fnv.h"
#include "util/pathx.h"
#include "util/utf8.h"

namespace orlo::analyzer::detector {

namespace {

using types::candidate::Candidate;

constexpr std::size_t kBlock = 65536;

// A hash of the path's components, so "/a/b" and "/a//b/" agree.
std::uint64_t components_hash(std::string_view path) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const std::string_view c : pathx::components(path)) {
    h = (h ^ fnv1a64(c)) * 0x100000001b3ULL;
  }
  return h;
}

// Paths kept so far, compared by components.
class PathSet {
 public:
  // True when no equal path was inserted before.
  bool insert(const std::string& path) {
    const std::uint64_t h = components_hash(path);
    auto [first, last] = by_hash_.equal_range(h);
    for (auto it = first; it != last; ++it) {
      if (pathx::equal(*it->second, path)) return false;
    }
    by_hash_.emplace(h, &path);
    return true;
  }

 private:
  // Points at the kept paths themselves, which stay in place meanwhile.
  std::unordered_multimap<std::uint64_t, const std::string*> by_hash_;
};

struct StateDeleter {
  void operator()(XXH3_state_t* s) const { XXH3_freeState(s); }
};
using HashState = std::unique_ptr<XXH3_state_t, StateDeleter>;

// Exactly `len` bytes, retrying short reads. False on an error or an early end.
bool read_exactly(fs::content::WalkedFile& file, char* buf, std::size_t len) {
  std::size_t got = 0;
  while (got < len) {
    auto n = file.read_some(buf + got, len - got);
    if (!n.ok() || *n == 0) return false;
    got += *n;
  }
  return true;
}

// True when nothing follows the bytes read: the file has not grown.
bool at_end(fs::content::WalkedFile& file) {
  char c;
  auto n = file.read_some(&c, 1);
  return n.ok() && *n == 0;
}

// The hash of the first block (one read request). None when the file cannot
// be read as the walked file, or no longer holds the walked size.
std::optional<XXH64_hash_t> prefix_hash(const FileEntry& f, char* buf) {
  auto file = fs::content::WalkedFile::open(f.path, f.dev, f.ino);
  if (!file.ok()) return std::nullopt;
  auto n = file->read_some(buf, kBlock);
  if (!n.ok() || *n != std::min<std::uint64_t>(f.size, kBlock)) return std::nullopt;
  return XXH3_64bits(buf, *n);
}

// True when both files hold the same bytes, exactly the walked size of them.
// Any failure counts as not equal; only a stop is an error.
Result<bool> same_contents(const FileEntry& a_entry, const FileEntry& b_entry, const scan::CancelCheck& check) {
  auto a = fs::content::WalkedFile::open(a_entry.path, a_entry.dev, a_entry.ino);
  if (!a.ok()) return false;
  auto b = fs::content::WalkedFile::open(b_entry.path, b_entry.dev, b_entry.ino);
  if (!b.ok()) return false;
  const auto a_buf = std::make_unique_for_overwrite<char[]>(kSideBySideBlock);
  const auto b_buf = std::make_unique_for_overwrite<char[]>(kSideBySideBlock);
  for (std::uint64_t off = 0; off < a_entry.size;) {
    ORLO_CHECK(check());
    const auto len = static_cast<std::size_t>(std::min<std::uint64_t>(kSideBySideBlock, a_entry.size - off));
    if (!read_exactly(*a, a_buf.get(), len) || !read_exactly(*b, b_buf.get(), len)) return false;
    if (std::memcmp(a_buf.get(), b_buf.get(), len) != 0) return false;
    off += len;
  }
  return at_end(*a) && at_end(*b);
}

// Files of one size found equal, as positions in their size group's list in
// list order, with the hash of their contents.
struct EqualFiles {
  std::vector<std::size_t> files;
  XXH64_hash_t digest = 0;
};

struct Member {
  std::size_t index = 0;  // in the size group's list
  std::size_t at = 0;     // in the batch
  fs::content::WalkedFile file;
};

// A hash state with the bytes of `from` so far; null when none can be had.
HashState copy_of(const XXH3_state_t* from) {
  HashState state(XXH3_createState());
  if (state) XXH3_copyState(state.get(), from);
  return state;
}

// Reads the bytes [begin, end) of the files at `batch` (at most
// kOpenFilesPerRead, all of `size` bytes) side by side, block by block: each
// block is compared across them, so the files split into sets of equal
// content as they differ. A file that cannot be read as walked, or ends early
// (or, when `end` is its size, late), is left out. Without `keep_single` a
// file alone in its set stops being read, here and, through `alone` (one flag
// per file of the batch, or none), in the batch's other ranges; with it (a
// batch of a larger group) it is read on, and each set gets the hash of its
// bytes.
Result<std::vector<EqualFiles>> read_side_by_side(const std::vector<FileEntry>& files,
                                                  std::span<const std::size_t> batch, std::uint64_t size,
                                                  std::uint64_t begin, std::uint64_t end, bool keep_single,
                                                  std::span<std::atomic<bool>> alone, const scan::CancelCheck& check) {
  const auto found_alone = [&](std::size_t at) { return !alone.empty() && alone[at].load(std::memory_order_relaxed); };
  const auto block_len =
      static_cast<std::size_t>(std::min<std::uint64_t>(kSideBySideBlock, std::max<std::uint64_t>(size, 1)));
  std::vector<Member> members;
  members.reserve(batch.size());
  for (std::size_t at = 0; at < batch.size(); ++at) {
    ORLO_CHECK(check());
    if (found_alone(at)) continue;
    const std::size_t i = batch[at];
    auto file = fs::content::WalkedFile::open(files[i].path, files[i].dev, files[i].ino);
    if (!file.ok() || (begin > 0 && !file->seek(begin).ok())) continue;
    file->advise_sequential();
    members.push_back(Member{i, at, std::move(*file)});
  }
  const std::size_t least = keep_single ? 1 : 2;
  // Sets of positions in `members`, each in list order, and with
  // `keep_single` the hash of each set's bytes so far: one state per set,
  // copied when the set splits.
  std::vector<std::vector<std::size_t>> sets;
  std::vector<HashState> states;
  if (members.size() >= least) {
    sets.emplace_back();
    for (std::size_t p = 0; p < members.size(); ++p) sets.back().push_back(p);
    if (keep_single) {
      states.emplace_back(XXH3_createState());
      if (!states.back()) return Error::message("failed to allocate a hash state");
      XXH3_64bits_reset(states.back().get());
    }
  }
  // Blocks are held only by the first file of each set formed in a round;
  // the others read into the block last given back, which stays in cache.
  std::vector<std::unique_ptr<char[]>> blocks;
  std::vector<std::size_t> spare;
  std::vector<std::vector<std::size_t>> next;
  std::vector<std::size_t> next_block;  // the block of each set in `next`
  std::vector<HashState> next_states;
  for (std::uint64_t off = begin; off < end && !sets.empty(); off += block_len) {
    ORLO_CHECK(check());
    const auto len = static_cast<std::size_t>(std::min<std::uint64_t>(block_len, end - off));
    next.clear();
    next_block.clear();
    next_states.clear();
    spare.clear();
    for (std::size_t b = blocks.size(); b-- > 0;) spare.push_back(b);
    for (std::size_t s = 0; s < sets.size(); ++s) {
      const std::size_t first_new = next.size();
      for (const std::size_t p : sets[s]) {
        Member& m = members[p];
        if (spare.empty()) {
          spare.push_back(blocks.size());
          blocks.push_back(std::make_unique_for_overwrite<char[]>(block_len));
        }
        const std::size_t b = spare.back();
        char* block = blocks[b].get();
        if (found_alone(m.at) || !read_exactly(m.file, block, len)) {
          m.file = fs::content::WalkedFile();
          continue;
        }
        std::size_t k = first_new;
        while (k < next.size() && std::memcmp(blocks[next_block[k]].get(), block, len) != 0) ++k;
        if (k == next.size()) {
          next.emplace_back();
          next_block.push_back(b);
          spare.pop_back();
        }
        next[k].push_back(p);
      }
      if (!keep_single) continue;
      for (std::size_t k = first_new; k < next.size(); ++k) {
        HashState state = k + 1 == next.size() ? std::move(states[s]) : copy_of(states[s].get());
        if (!state) return Error::message("failed to allocate a hash state");
        XXH3_64bits_update(state.get(), blocks[next_block[k]].get(), len);
        next_states.push_back(std::move(state));
      }
    }
    sets.clear();
    states.clear();
    for (std::size_t k = 0; k < next.size(); ++k) {
      if (next[k].size() >= least) {
        sets.push_back(std::move(next[k]));
        if (keep_single) states.push_back(std::move(next_states[k]));
      } else {
        for (const std::size_t p : next[k]) {
          members[p].file = fs::content::WalkedFile();
          if (!alone.empty()) alone[members[p].at].store(true, std::memory_order_relaxed);
        }
      }
    }
  }
  std::vector<std::size_t> order(sets.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(
      order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return sets[a].front() < sets[b].front(); });
  std::vector<EqualFiles> out;
  for (const std::size_t s : order) {
    EqualFiles equal;
    for (const std::size_t p : sets[s]) {
      if (end < size || at_end(members[p].file)) equal.files.push_back(members[p].index);
    }
    if (equal.files.size() < least) continue;
    if (keep_single) equal.digest = XXH3_64bits_digest(states[s].get());
    out.push_back(std::move(equal));
  }
  return out;
}

// The sets of one batch read in consecutive ranges, from each range's sets:
// files equal in every range are equal, and a file missing from a range is
// left out. Sets of at least `least`, each in list order, ordered by their
// first file; each set's hash is that of its ranges' hashes.
std::vector<EqualFiles> join_ranges(std::span<const std::vector<EqualFiles>> ranges, std::size_t least) {
  // Per file, the position of its set in each range so far.
  std::map<std::size_t, std::vector<std::size_t>> sets_of;
  for (std::size_t r = 0; r < ranges.size(); ++r) {
    for (std::size_t s = 0; s < ranges[r].size(); ++s) {
      for (const std::size_t f : ranges[r][s].files) {
        auto& of = sets_of[f];
        if (of.size() == r) of.push_back(s);
      }
    }
  }
  std::map<std::vector<std::size_t>, EqualFiles> by_sets;
  for (const auto& [file, of] : sets_of) {
    if (of.size() == ranges.size()) by_sets[of].files.push_back(file);
  }
  std::vector<EqualFiles> out;
  for (auto& [of, equal] : by_sets) {
    if (equal.files.size() < least) continue;
    std::vector<XXH64_hash_t> digests;
    for (std::size_t r = 0; r < of.size(); ++r) digests.push_back(ranges[r][of[r]].digest);
    equal.digest = XXH3_64bits(digests.data(), digests.size() * sizeof(XXH64_hash_t));
    out.push_back(std::move(equal));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.files.front() < b.files.front(); });
  return out;
}

// The sets of equal content of one prefix group, read once beyond the first
// block. A group of more than kOpenFilesPerRead is read in batches (by separate
// tasks); sets of different batches with equal hashes join when their first
// files compare equal. Sets of two or more, each in list order, ordered by
// their first file.
struct GroupRead {
  const std::vector<FileEntry>* files = nullptr;
  std::uint64_t size = 0;
  std::vector<std::size_t> members;  // list positions, in list order
  std::size_t batches() const { return (members.size() + kOpenFilesPerRead - 1) / kOpenFilesPerRead; }
};

Result<std::vector<EqualFiles>> join_batches(const GroupRead& group, std::vector<std::vector<EqualFiles>>&& batches,
                                             const scan::CancelCheck& check) {
  std::vector<EqualFiles> joined;
  std::unordered_multimap<XXH64_hash_t, std::size_t> by_digest;
  for (auto& batch : batches) {
    for (auto& set : batch) {
      auto [first, last] = by_digest.equal_range(set.digest);
      bool placed = false;
      for (auto it = first; it != last && !placed; ++it) {
        EqualFiles& into = joined[it->second];
        ORLO_TRY(const bool same,
                 same_contents((*group.files)[into.files.front()], (*group.files)[set.files.front()], check));
        if (!same) continue;
        into.files.insert(into.files.end(), set.files.begin(), set.files.end());
        placed = true;
      }
      if (!placed) {
        by_digest.emplace(set.digest, joined.size());
        joined.push_back(std::move(set));
      }
    }
  }
  std::erase_if(joined, [](const EqualFiles& e) { return e.files.size() < 2; });
  return joined;
}

using HashGroups = std::unordered_map<XXH64_hash_t, std::vector<std::size_t>>;

Candidate duplicate_candidate(const types::rule::Rule& rule, const FileEntry& original, const FileEntry& copy) {
  return Candidate{types::candidate::Detected{},
                   rule.id,
                   copy.path,
                   {{"original_path", utf8::lossy(original.path)}, {"duplicate_size", std::to_string(copy.size)}}};
}

// The hashes of the first blocks of `count` files of a size group from
// `first` on; none for a file that cannot be read as walked.
Result<std::vector<std::optional<XXH64_hash_t>>> first_block_hashes(const std::vector<FileEntry>& files,
                                                                    std::size_t first, std::size_t count,
                                                                    const scan::CancelCheck& check) {
  ORLO_CHECK(check());
  const auto buf = std::make_unique_for_overwrite<char[]>(kBlock);
  std::vector<std::optional<XXH64_hash_t>> out;
  out.reserve(count);
  for (std::size_t i = first; i < first + count; ++i) {
    ORLO_CHECK(check());
    out.push_back(prefix_hash(files[i], buf.get()));
  }
  return out;
}

// The files of one size group with equal first blocks, as list positions in
// list order, from their hashes in list order: the groups of two or more, in
// the order of the hash map.
std::vector<std::vector<std::size_t>> first_block_groups(std::span<const std::optional<XXH64_hash_t>> hashes) {
  HashGroups by_prefix;
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    if (hashes[i]) by_prefix[*hashes[i]].push_back(i);
  }
  std::vector<std::vector<std::size_t>> out;
  for (auto& [unused, members] : by_prefix) {
    if (members.size() >= 2) out.push_back(std::move(members));
  }
  return out;
}

// Byte ranges of a batch read side by side: the whole file, or in parallel,
// when the batch holds more than `range_bytes`, consecutive ranges of whole
// blocks of about that many bytes over all its files.
std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges_of(std::uint64_t size, std::size_t files,
                                                               std::uint64_t range_bytes, bool parallel) {
  const std::uint64_t per_file = range_bytes / std::max<std::size_t>(files, 1) / kSideBySideBlock * kSideBySideBlock;
  const std::uint64_t len = std::max<std::uint64_t>(per_file, kSideBySideBlock);
  if (!parallel || size <= len) return {{0, size}};
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  for (std::uint64_t begin = 0; begin < size; begin += len) out.emplace_back(begin, std::min(size, begin + len));
  return out;
}

// The walk's callback that gives each walked file of at least `min_size`
// bytes to `keep`.
template <class Keep>
auto files_of_at_least(std::uint64_t min_size, Keep&& keep) {
  return [min_size, keep = std::forward<Keep>(keep)](const fs::walk::Entry& e) {
    const auto size = static_cast<std::uint64_t>(e.st.st_size);
    if (size < min_size) return;
    keep(FileEntry{e.path, size, e.st.st_dev, e.st.st_ino});
  };
}

// As collect_file_entries_by_size, in parallel: the root's own folder walked
// here, and each folder in it by a task of its own, as a root whose link is
// not followed (it was listed as a folder) with the root above it. The files
// are filed by size in walk order, so the map is the one the single walk
// fills, its order of sizes included.
Result<FileSizeGroups> collect_in_parts(const std::string& root, std::uint64_t min_size_bytes,
                                        const std::vector<std::string>& exclude, std::size_t max_depth,
                                        const scan::exclude::ScanExcludes& excludes,
                                        const scan::CancelCheck& cancel_check, const fs::OwnFolders& own_folders) {
  struct stat st;
  if (max_depth < 2 || ::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return collect_file_entries_by_size(root, min_size_bytes, exclude, max_depth, excludes, cancel_check, own_folders);
  }
  // The root's own files before each folder in it, and after the last.
  std::vector<std::vector<FileEntry>> before(1);
  std::vector<std::string> folders;
  fs::walk::WalkOptions top;
  top.max_depth = max_depth;
  ORLO_CHECK(for_each_walked_file_with(
      root,
      top,
      exclude,
      excludes,
      cancel_check,
      own_folders,
      files_of_at_least(min_size_bytes, [&](FileEntry&& f) { before.back().push_back(std::move(f)); }),
      [&](const fs::walk::Entry& e) {
        folders.push_back(e.path);
        before.emplace_back();
        return true;
      }));
  fs::walk::WalkOptions below;
  below.max_depth = max_depth - 1;
  below.follow_root_link = false;
  below.ancestors_above = {{fs::Identity::of(st), root}};
  ORLO_TRY(auto inside,
           run_per_root<std::vector<FileEntry>>(
               folders.size(),
               true,
               cancel_check,
               [&](std::size_t i, const scan::CancelCheck& check) -> Result<std::vector<FileEntry>> {
                 std::vector<FileEntry> files;
                 const auto keep = [&](FileEntry&& f) { files.push_back(std::move(f)); };
                 ORLO_CHECK(for_each_walked_file_with(folders[i],
                                                      below,
                                                      exclude,
                                                      excludes,
                                                      check,
                                                      own_folders,
                                                      files_of_at_least(min_size_bytes, keep),
                                                      [](const fs::walk::Entry&) { return false; }));
                 return files;
               }));
  FileSizeGroups groups;
  const auto file = [&](std::vector<FileEntry>& files) {
    for (FileEntry& f : files) groups[f.size].push_back(std::move(f));
  };
  for (std::size_t i = 0; i < folders.size(); ++i) {
    file(before[i]);
    file(inside[i]);
  }
  file(before.back());
  return groups;
}

}  // namespace

Result<FileSizeGroups> collect_file_entries_by_size(const std::string& root, std::uint64_t min_size_bytes,
                                                    const std::vector<std::string>& exclude, std::size_t max_depth,
                                                    const scan::exclude::ScanExcludes& excludes,
                                                    const scan::CancelCheck& cancel_check,
                                                    const fs::OwnFolders& own_folders) {
  FileSizeGroups groups;
  const auto keep = [&](FileEntry&& f) { groups[f.size].push_back(std::move(f)); };
  ORLO_CHECK(for_each_walked_file(
      root, exclude, max_depth, excludes, cancel_check, own_folders, files_of_at_least(min_size_bytes, keep)));
  return groups;
}

void merge_file_size_group(FileSizeGroups& all, FileSizeGroups&& root_groups) {
  for (auto& [size, files] : root_groups) {
    auto& into = all[size];
    if (into.empty()) {
      into = std::move(files);
    } else {
      into.insert(into.end(), std::make_move_iterator(files.begin()), std::make_move_iterator(files.end()));
    }
  }
  root_groups.clear();
}

void retain_possible_duplicate_file_size_groups(FileSizeGroups& groups) {
  PathSet paths;
  std::unordered_set<fs::Identity, fs::Identity::Hash> files;
  for (auto& [size, list] : groups) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
      // Compacted in place first, so the path set points at the final slots.
      if (kept != i) list[kept] = std::move(list[i]);
      FileEntry& f = list[kept];
      if (!files.insert(fs::Identity{f.dev, f.ino}).second) continue;
      if (!paths.insert(f.path)) continue;
      ++kept;
    }
    list.resize(kept);
  }
  std::erase_if(groups, [](const auto& g) { return g.second.size() < 2; });
}

Result<std::vector<Candidate>> detect_duplicates(const types::rule::Rule& rule, const types::rule::Duplicates& kind,
                                                 const std::vector<std::string>& roots, std::size_t max_depth,
                                                 bool parallel, const scan::exclude::ScanExcludes& excludes,
                                                 const scan::CancelCheck& cancel_check,
                                                 const fs::OwnFolders& own_folders, std::uint64_t range_bytes) {
  ORLO_TRY(auto per_root,
           run_per_root<FileSizeGroups>(
               roots.size(), parallel, cancel_check, [&](std::size_t i, const scan::CancelCheck& check) {
                 const auto collect = parallel ? collect_in_parts : collect_file_entries_by_size;
                 return collect(roots[i], kind.min_size_bytes, kind.exclude, max_depth, excludes, check, own_folders);
               }));
  FileSizeGroups groups;
  for (auto& g : per_root) merge_file_size_group(groups, std::move(g));
  retain_possible_duplicate_file_size_groups(groups);

  // The first blocks, in tasks of at most kFirstBlocksPerTask files of one
  // size group; grouped by hash in list order, so the groups of equal first
  // blocks come in the order the sequential walk of the maps gives.
  std::vector<const FileSizeGroups::value_type*> by_size;
  by_size.reserve(groups.size());
  for (const auto& g : groups) by_size.push_back(&g);
  struct Chunk {
    std::size_t size_group;
    std::size_t first;
    std::size_t count;
  };
  std::vector<Chunk> chunks;
  for (std::size_t i = 0; i < by_size.size(); ++i) {
    const std::size_t n = by_size[i]->second.size();
    for (std::size_t first = 0; first < n; first += kFirstBlocksPerTask) {
      chunks.push_back(Chunk{i, first, std::min(kFirstBlocksPerTask, n - first)});
    }
  }
  ORLO_TRY(auto chunk_hashes,
           run_per_root<std::vector<std::optional<XXH64_hash_t>>>(
               chunks.size(), parallel, cancel_check, [&](std::size_t k, const scan::CancelCheck& check) {
                 return first_block_hashes(
                     by_size[chunks[k].size_group]->second, chunks[k].first, chunks[k].count, check);
               }));

  // Then every group read once: each batch of a group, or each range of a
  // large batch, a task of its own.
  std::vector<GroupRead> reads;
  struct Batch {
    std::size_t group;
    std::size_t first;        // position in the group's members
    std::size_t count;        // of members
    std::size_t first_piece;  // in `pieces`
    std::size_t pieces;
    // Read in ranges, a file found alone in one range is not read in the
    // others that start after.
    std::vector<std::atomic<bool>> alone;
  };
  struct Piece {
    std::size_t batch;
    std::uint64_t begin;
    std::uint64_t end;
  };
  std::vector<Batch> batches;
  std::vector<Piece> pieces;
  std::vector<std::optional<XXH64_hash_t>> hashes;
  for (std::size_t c = 0; c < chunks.size();) {
    const std::size_t i = chunks[c].size_group;
    hashes.clear();
    for (; c < chunks.size() && chunks[c].size_group == i; ++c) {
      hashes.insert(hashes.end(), chunk_hashes[c].begin(), chunk_hashes[c].end());
    }
    for (auto& members : first_block_groups(hashes)) {
      const std::size_t g = reads.size();
      reads.push_back(GroupRead{&by_size[i]->second, by_size[i]->first, std::move(members)});
      for (std::size_t first = 0; first < reads[g].members.size(); first += kOpenFilesPerRead) {
        const std::size_t count = std::min(kOpenFilesPerRead, reads[g].members.size() - first);
        const auto ranges = ranges_of(reads[g].size, count, range_bytes, parallel);
        const bool share = ranges.size() > 1 && reads[g].batches() == 1;
        batches.push_back(
            Batch{g, first, count, pieces.size(), ranges.size(), std::vector<std::atomic<bool>>(share ? count : 0)});
        for (const auto& [begin, end] : ranges) pieces.push_back(Piece{batches.size() - 1, begin, end});
      }
    }
  }
  // Largest first, so that a big piece does not start last and finish alone.
  const auto piece_bytes = [&](const Piece& p) { return (p.end - p.begin) * batches[p.batch].count; };
  std::vector<std::size_t> order(pieces.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return piece_bytes(pieces[a]) > piece_bytes(pieces[b]);
  });
  ORLO_TRY(auto by_order,
           run_per_root<std::vector<EqualFiles>>(
               pieces.size(), parallel, cancel_check, [&](std::size_t k, const scan::CancelCheck& check) {
                 const Piece& p = pieces[order[k]];
                 Batch& b = batches[p.batch];
                 const GroupRead& g = reads[b.group];
                 return read_side_by_side(*g.files,
                                          std::span<const std::size_t>(g.members).subspan(b.first, b.count),
                                          g.size,
                                          p.begin,
                                          p.end,
                                          g.batches() > 1,
                                          b.alone,
                                          check);
               }));
  std::vector<std::vector<EqualFiles>> read(pieces.size());
  for (std::size_t k = 0; k < order.size(); ++k) read[order[k]] = std::move(by_order[k]);

  PathSet reported;
  std::vector<Candidate> out;
  for (std::size_t b = 0; b < batches.size();) {
    const GroupRead& g = reads[batches[b].group];
    const std::size_t n = g.batches();
    std::vector<std::vector<EqualFiles>> parts;
    for (std::size_t k = b; k < b + n; ++k) {
      const Batch& batch = batches[k];
      if (batch.pieces == 1) {
        parts.push_back(std::move(read[batch.first_piece]));
      } else {
        const std::span<const std::vector<EqualFiles>> ranges(read.data() + batch.first_piece, batch.pieces);
        parts.push_back(join_ranges(ranges, n > 1 ? 1 : 2));
      }
    }
    b += n;
    std::vector<EqualFiles> sets;
    if (n == 1) {
      sets = std::move(parts.front());
    } else {
      ORLO_TRY(sets, join_batches(g, std::move(parts), cancel_check));
    }
    for (const EqualFiles& set : sets) {
      const FileEntry& original = (*g.files)[set.files.front()];
      for (std::size_t j = 1; j < set.files.size(); ++j) {
        const FileEntry& copy = (*g.files)[set.files[j]];
        if (!reported.insert(copy.path)) continue;
        out.push_back(duplicate_candidate(rule, original, copy));
      }
    }
  }
  // A stop answered inside the last file read only dropped that file; it
  // must still end the detection rather than pass for a complete result.
  ORLO_CHECK(cancel_check());
  return out;
}

}  // namespace orlo::analyzer::detector
