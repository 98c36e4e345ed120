#include "analyzer/detector_duplicates.h"

#include <xxhash.h>

#include <algorithm>
#include <cstring>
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
  fs::content::WalkedFile file;
  HashState state;
};

// Reads the files at `batch` (at most kOpenFilesPerRead, all of `size` bytes) side
// by side, block by block: each block goes into every file's hash and is
// compared across them, so the files split into sets of equal content as
// they differ. A file that cannot be read as walked, or ends early or late,
// is left out. Without `keep_single` a file alone in its set stops being
// read; with it (a batch of a larger group) it is read on, for its hash.
Result<std::vector<EqualFiles>> read_side_by_side(const std::vector<FileEntry>& files,
                                                  std::span<const std::size_t> batch, std::uint64_t size,
                                                  bool keep_single, const scan::CancelCheck& check) {
  const auto block_len =
      static_cast<std::size_t>(std::min<std::uint64_t>(kSideBySideBlock, std::max<std::uint64_t>(size, 1)));
  std::vector<Member> members;
  members.reserve(batch.size());
  for (const std::size_t i : batch) {
    ORLO_CHECK(check());
    auto file = fs::content::WalkedFile::open(files[i].path, files[i].dev, files[i].ino);
    if (!file.ok()) continue;
    HashState state(XXH3_createState());
    if (!state) return Error::message("failed to allocate a hash state");
    XXH3_64bits_reset(state.get());
    file->advise_sequential();
    members.push_back(Member{i, std::move(*file), std::move(state)});
  }
  const std::size_t least = keep_single ? 1 : 2;
  // Sets of positions in `members`, each in list order.
  std::vector<std::vector<std::size_t>> sets;
  if (members.size() >= least) {
    sets.emplace_back();
    for (std::size_t p = 0; p < members.size(); ++p) sets.back().push_back(p);
  }
  // Blocks are held only by the first file of each set formed in a round;
  // the others read into the block last given back, which stays in cache.
  std::vector<std::unique_ptr<char[]>> blocks;
  std::vector<std::size_t> spare;
  std::vector<std::vector<std::size_t>> next;
  std::vector<std::size_t> next_block;  // the block of each set in `next`
  for (std::uint64_t off = 0; off < size && !sets.empty(); off += block_len) {
    ORLO_CHECK(check());
    const auto len = static_cast<std::size_t>(std::min<std::uint64_t>(block_len, size - off));
    next.clear();
    next_block.clear();
    spare.clear();
    for (std::size_t b = blocks.size(); b-- > 0;) spare.push_back(b);
    for (const auto& set : sets) {
      const std::size_t first_new = next.size();
      for (const std::size_t p : set) {
        Member& m = members[p];
        if (spare.empty()) {
          spare.push_back(blocks.size());
          blocks.push_back(std::make_unique_for_overwrite<char[]>(block_len));
        }
        const std::size_t b = spare.back();
        char* block = blocks[b].get();
        if (!read_exactly(m.file, block, len)) {
          m.file = fs::content::WalkedFile();
          continue;
        }
        XXH3_64bits_update(m.state.get(), block, len);
        std::size_t k = first_new;
        while (k < next.size() && std::memcmp(blocks[next_block[k]].get(), block, len) != 0) ++k;
        if (k == next.size()) {
          next.emplace_back();
          next_block.push_back(b);
          spare.pop_back();
        }
        next[k].push_back(p);
      }
    }
    sets.clear();
    for (auto& set : next) {
      if (set.size() >= least) {
        sets.push_back(std::move(set));
      } else {
        for (const std::size_t p : set) members[p].file = fs::content::WalkedFile();
      }
    }
  }
  std::sort(sets.begin(), sets.end(), [](const auto& a, const auto& b) { return a.front() < b.front(); });
  std::vector<EqualFiles> out;
  for (const auto& set : sets) {
    EqualFiles equal;
    for (const std::size_t p : set) {
      if (at_end(members[p].file)) equal.files.push_back(members[p].index);
    }
    if (equal.files.size() < least) continue;
    equal.digest = XXH3_64bits_digest(members[set.front()].state.get());
    out.push_back(std::move(equal));
  }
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

// The files of one size group with equal first blocks, as list positions in
// list order: the groups of two or more, in the order of the hash map.
Result<std::vector<std::vector<std::size_t>>> first_block_groups(const std::vector<FileEntry>& files,
                                                                 const scan::CancelCheck& check) {
  ORLO_CHECK(check());
  const auto buf = std::make_unique_for_overwrite<char[]>(kBlock);
  HashGroups by_prefix;
  for (std::size_t i = 0; i < files.size(); ++i) {
    ORLO_CHECK(check());
    if (const auto h = prefix_hash(files[i], buf.get())) by_prefix[*h].push_back(i);
  }
  std::vector<std::vector<std::size_t>> out;
  for (auto& [unused, members] : by_prefix) {
    if (members.size() >= 2) out.push_back(std::move(members));
  }
  return out;
}

}  // namespace

Result<FileSizeGroups> collect_file_entries_by_size(const std::string& root, std::uint64_t min_size_bytes,
                                                    const std::vector<std::string>& exclude, std::size_t max_depth,
                                                    const scan::exclude::ScanExcludes& excludes,
                                                    const scan::CancelCheck& cancel_check,
                                                    const fs::OwnFolders& own_folders) {
  FileSizeGroups groups;
  ORLO_CHECK(for_each_walked_file(
      root, exclude, max_depth, excludes, cancel_check, own_folders, [&](const fs::walk::Entry& e) {
        const auto size = static_cast<std::uint64_t>(e.st.st_size);
        if (size < min_size_bytes) return;
        groups[size].push_back(FileEntry{e.path, size, e.st.st_dev, e.st.st_ino});
      }));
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
                                                 const fs::OwnFolders& own_folders) {
  ORLO_TRY(auto per_root,
           run_per_root<FileSizeGroups>(
               roots.size(), parallel, cancel_check, [&](std::size_t i, const scan::CancelCheck& check) {
                 return collect_file_entries_by_size(
                     roots[i], kind.min_size_bytes, kind.exclude, max_depth, excludes, check, own_folders);
               }));
  FileSizeGroups groups;
  for (auto& g : per_root) merge_file_size_group(groups, std::move(g));
  retain_possible_duplicate_file_size_groups(groups);

  // The first blocks, one task per size group: the groups of equal first
  // blocks in the order the sequential walk of the maps gives.
  std::vector<const FileSizeGroups::value_type*> by_size;
  by_size.reserve(groups.size());
  for (const auto& g : groups) by_size.push_back(&g);
  ORLO_TRY(auto prefix_groups,
           run_per_root<std::vector<std::vector<std::size_t>>>(
               by_size.size(), parallel, cancel_check, [&](std::size_t i, const scan::CancelCheck& check) {
                 return first_block_groups(by_size[i]->second, check);
               }));

  // Then every group read once, each batch of a group a task of its own.
  std::vector<GroupRead> reads;
  struct Batch {
    std::size_t group;
    std::size_t first;  // position in the group's members
  };
  std::vector<Batch> batches;
  for (std::size_t i = 0; i < by_size.size(); ++i) {
    for (auto& members : prefix_groups[i]) {
      const std::size_t g = reads.size();
      reads.push_back(GroupRead{&by_size[i]->second, by_size[i]->first, std::move(members)});
      for (std::size_t b = 0; b < reads[g].batches(); ++b) batches.push_back(Batch{g, b * kOpenFilesPerRead});
    }
  }
  // Largest first, so that a big group does not start last and finish alone.
  const auto batch_bytes = [&](const Batch& b) {
    const GroupRead& g = reads[b.group];
    return g.size * std::min(kOpenFilesPerRead, g.members.size() - b.first);
  };
  std::vector<std::size_t> order(batches.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return batch_bytes(batches[a]) > batch_bytes(batches[b]);
  });
  ORLO_TRY(auto by_order,
           run_per_root<std::vector<EqualFiles>>(
               batches.size(), parallel, cancel_check, [&](std::size_t k, const scan::CancelCheck& check) {
                 const std::size_t i = order[k];
                 const GroupRead& g = reads[batches[i].group];
                 const std::span<const std::size_t> all(g.members);
                 const std::size_t n = std::min(kOpenFilesPerRead, all.size() - batches[i].first);
                 return read_side_by_side(*g.files, all.subspan(batches[i].first, n), g.size, g.batches() > 1, check);
               }));

  std::vector<std::vector<EqualFiles>> read(batches.size());
  for (std::size_t k = 0; k < order.size(); ++k) read[order[k]] = std::move(by_order[k]);

  PathSet reported;
  std::vector<Candidate> out;
  for (std::size_t b = 0; b < batches.size();) {
    const GroupRead& g = reads[batches[b].group];
    const std::size_t n = g.batches();
    std::vector<EqualFiles> sets;
    if (n == 1) {
      sets = std::move(read[b]);
    } else {
      std::vector<std::vector<EqualFiles>> parts;
      for (std::size_t k = 0; k < n; ++k) parts.push_back(std::move(read[b + k]));
      ORLO_TRY(sets, join_batches(g, std::move(parts), cancel_check));
    }
    b += n;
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
