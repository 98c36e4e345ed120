#include "analyzer/detector_duplicates.h"

#include <xxhash.h>

#include <cstring>
#include <memory>
#include <optional>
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

// What reads and compares contents: two reused blocks and one hash state,
// on the calling thread.
class ContentReader {
 public:
  ContentReader() : a_(new char[kBlock]()), b_(new char[kBlock]()), state_(XXH3_createState()) {}

  bool ready() const { return state_ != nullptr; }

  // The hash of the first block (one read request). None when the file
  // cannot be read as the walked file, or no longer holds the walked size.
  std::optional<XXH64_hash_t> prefix_hash(const FileEntry& f) {
    auto file = fs::content::WalkedFile::open(f.path, f.dev, f.ino);
    if (!file.ok()) return std::nullopt;
    auto n = file->read_some(a_.get(), kBlock);
    if (!n.ok() || *n != std::min<std::uint64_t>(f.size, kBlock)) return std::nullopt;
    return XXH3_64bits(a_.get(), *n);
  }

  // The hash of the whole file, read block by block with the cancel check
  // before each read. None when it cannot be read, the check answers a stop
  // (the caller's next check sees it too), or the size read is not the size
  // walked.
  std::optional<XXH64_hash_t> full_hash(const FileEntry& f, const scan::CancelCheck& cancel_check) {
    auto file = fs::content::WalkedFile::open(f.path, f.dev, f.ino);
    if (!file.ok()) return std::nullopt;
    file->advise_sequential();
    XXH3_64bits_reset(state_.get());
    std::uint64_t total = 0;
    for (;;) {
      if (!cancel_check().ok()) return std::nullopt;
      auto n = file->read_some(a_.get(), kBlock);
      if (!n.ok()) return std::nullopt;
      if (*n == 0) break;
      XXH3_64bits_update(state_.get(), a_.get(), *n);
      total += *n;
      if (total > f.size) return std::nullopt;
    }
    if (total != f.size) return std::nullopt;
    return XXH3_64bits_digest(state_.get());
  }

  // True when both files hold the same bytes, exactly the walked size of
  // them. Any failure, or a stop answered by the cancel check, counts as not
  // equal.
  bool same_contents(const FileEntry& original, const FileEntry& other, const scan::CancelCheck& cancel_check) {
    auto a = fs::content::WalkedFile::open(original.path, original.dev, original.ino);
    if (!a.ok()) return false;
    auto b = fs::content::WalkedFile::open(other.path, other.dev, other.ino);
    if (!b.ok()) return false;
    std::uint64_t total = 0;
    for (;;) {
      if (!cancel_check().ok()) return false;
      auto na = a->read_some(a_.get(), kBlock);
      if (!na.ok() || !cancel_check().ok()) return false;
      auto nb = b->read_some(b_.get(), kBlock);
      if (!nb.ok() || *na != *nb) return false;
      if (*na == 0) return total == original.size;
      if (std::memcmp(a_.get(), b_.get(), *na) != 0) return false;
      total += *na;
      if (total > original.size) return false;
    }
  }

 private:
  std::unique_ptr<char[]> a_;
  std::unique_ptr<char[]> b_;
  std::unique_ptr<XXH3_state_t, StateDeleter> state_;
};

using HashGroups = std::unordered_map<XXH64_hash_t, std::vector<std::size_t>>;

Candidate duplicate_candidate(const types::rule::Rule& rule, const FileEntry& original, const FileEntry& copy) {
  return Candidate{types::candidate::Detected{},
                   rule.id,
                   copy.path,
                   {{"original_path", utf8::lossy(original.path)}, {"duplicate_size", std::to_string(copy.size)}}};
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

  ContentReader reader;
  if (!reader.ready()) return Error::message("failed to allocate a hash state");
  PathSet reported;
  std::vector<Candidate> out;
  std::vector<XXH64_hash_t> prefix;
  for (const auto& [size, files] : groups) {
    ORLO_CHECK(cancel_check());
    HashGroups by_prefix;
    prefix.assign(files.size(), 0);
    for (std::size_t i = 0; i < files.size(); ++i) {
      ORLO_CHECK(cancel_check());
      const auto h = reader.prefix_hash(files[i]);
      if (!h) continue;
      prefix[i] = *h;
      by_prefix[*h].push_back(i);
    }
    // A first block that held the whole file already is the whole file's hash.
    const bool whole_in_prefix = size < kBlock;
    for (const auto& [unused, candidates] : by_prefix) {
      if (candidates.size() < 2) continue;
      ORLO_CHECK(cancel_check());
      HashGroups by_full;
      for (const std::size_t i : candidates) {
        ORLO_CHECK(cancel_check());
        const auto h =
            whole_in_prefix ? std::optional<XXH64_hash_t>(prefix[i]) : reader.full_hash(files[i], cancel_check);
        if (h) by_full[*h].push_back(i);
      }
      for (const auto& [unused_full, same] : by_full) {
        if (same.size() < 2) continue;
        ORLO_CHECK(cancel_check());
        const FileEntry& original = files[same.front()];
        for (std::size_t j = 1; j < same.size(); ++j) {
          ORLO_CHECK(cancel_check());
          const FileEntry& copy = files[same[j]];
          if (!reader.same_contents(original, copy, cancel_check)) continue;
          if (!reported.insert(copy.path)) continue;
          out.push_back(duplicate_candidate(rule, original, copy));
        }
      }
    }
  }
  // A stop answered inside the last file read only dropped that file; it
  // must still end the detection rather than pass for a complete result.
  ORLO_CHECK(cancel_check());
  return out;
}

}  // namespace orlo::analyzer::detector
