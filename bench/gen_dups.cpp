// Writes the corpus of the duplicate-detection benchmark (about 2.3 GB):
// true duplicates from 1 MiB to 256 MiB in groups of 2 to 10 copies, many
// small duplicate groups, many files of one size that differ, files that
// share their first 64 KiB (or all but their last 4 KiB) and differ after,
// hard links, empty files and unique noise. Copies are spread over a few
// dozen folders at most five levels deep. The same seed gives the same corpus.
//
//   gen_dups DEST [--seed N]   builds DEST (DEST.partial while working) and
//                              writes DEST.marker with the version, counts
//                              and what a detector should find
//   gen_dups --version         prints the marker's first line for the default seed

#include <unistd.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "gen_common.h"

namespace {

// Raise on any change to what is generated, so an old corpus is not reused.
constexpr int kVersion = 1;
constexpr std::uint64_t kDefaultSeed = 20240612;
constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t MiB = 1024 * KiB;

constexpr std::array<std::string_view, 24> kWords = {
    "photos", "backup", "work", "old",  "archive", "media", "copy",  "export", "import", "shared", "raw",  "final",
    "draft",  "2019",   "2020", "2021", "2022",    "misc",  "disk1", "disk2",  "camera", "videos", "sets", "mirror",
};

class Corpus {
 public:
  Corpus(std::string root, std::uint64_t seed) : root_(std::move(root)), rng_(seed) {}

  const bench::Counts& counts() const { return c_; }
  // What an exhaustive detector (hard links counted as copies) finds: the
  // groups of equal content with two or more paths, and the paths beyond the
  // first of each with their bytes.
  std::uint64_t groups = 0, extra_paths = 0, extra_bytes = 0;

  void build() {
    bench::make_dir(root_, c_);
    c_.dirs = 0;
    folders();

    // True duplicates: (size, copies).
    const std::vector<std::pair<std::uint64_t, int>> big = {
        {256 * MiB, 2},
        {128 * MiB, 3},
        {64 * MiB, 4},
        {32 * MiB, 5},
        {16 * MiB, 6},
        {16 * MiB, 2},
        {8 * MiB, 8},
        {8 * MiB, 3},
        {4 * MiB, 10},
        {4 * MiB, 4},
        {4 * MiB, 2},
        {2 * MiB, 10},
        {2 * MiB, 7},
        {2 * MiB, 2},
    };
    std::vector<std::string> first_copies;
    for (const auto& [size, copies] : big) first_copies.push_back(duplicate_group(size, copies));
    for (int copies = 2; copies <= 10; ++copies) duplicate_group(1 * MiB, copies);
    duplicate_group(1 * MiB, 2);

    // Many small duplicate groups.
    for (int g = 0; g < 600; ++g) {
      std::uint64_t size = rng_.log_size(1 * KiB, 128 * KiB);
      int copies = static_cast<int>(rng_.range(2, 4));
      duplicate_group(size, copies);
    }

    // Equal sizes, different content from the first byte on.
    for (int i = 0; i < 4000; ++i) unique_file(4096);
    for (int i = 0; i < 300; ++i) unique_file(256 * KiB);
    for (int i = 0; i < 64; ++i) unique_file(1 * MiB);

    // The same first 64 KiB, different tails: five families of twenty.
    for (int family = 0; family < 5; ++family) {
      std::uint64_t prefix = rng_.next();
      for (int i = 0; i < 20; ++i) segmented_file({{prefix, 0, 64 * KiB}, {rng_.next(), 0, 2 * MiB - 64 * KiB}});
    }
    // Differing only in the last 4 KiB: found out by the full hash alone.
    std::uint64_t body = rng_.next();
    for (int i = 0; i < 30; ++i) segmented_file({{body, 0, 4 * MiB - 4 * KiB}, {rng_.next(), 0, 4 * KiB}});
    // Differing only in the 8 bytes right after the first 64 KiB (8 random
    // bytes, so that no two tails are equal by chance).
    std::uint64_t head = rng_.next();
    for (int i = 0; i < 40; ++i) segmented_file({{head, 0, 64 * KiB}, {rng_.next(), 0, 8}});

    // Hard links: two more names for the first 16 MiB copy (two more extra
    // paths of the same content), and unique files with a second name.
    const std::string& sixteen = first_copies[4];
    for (int i = 0; i < 2; ++i) hard_link(sixteen, 16 * MiB, true);
    for (int i = 0; i < 20; ++i) {
      std::string unique = unique_file(512 * KiB);
      hard_link(unique, 512 * KiB, false);
    }

    // Unique noise of every size and empty files (below every minimum size).
    for (int i = 0; i < 3000; ++i) unique_file(rng_.log_size(100, 64 * KiB));
    for (int i = 0; i < 50; ++i) bench::write_segments_file(next_path(".empty"), {}, c_);
  }

 private:
  void folders() {
    // A fixed set of folders, one to five levels deep.
    for (int i = 0; i < 40; ++i) {
      std::string rel;
      int depth = static_cast<int>(rng_.range(1, 5));
      for (int d = 0; d < depth; ++d) {
        if (!rel.empty()) rel += '/';
        rel += std::string(kWords[rng_.next() % kWords.size()]);
      }
      bench::make_dirs(root_, rel, c_);
      folders_.push_back(rel);
    }
  }

  std::string next_path(std::string_view ext) {
    const std::string& folder = folders_[rng_.next() % folders_.size()];
    return fmt::format("{}/{}/f{:06}{}", root_, folder, serial_++, ext);
  }

  // `copies` files of the same `size` bytes of one stream; returns the first.
  std::string duplicate_group(std::uint64_t size, int copies) {
    std::uint64_t seed = rng_.next();
    std::string first;
    for (int i = 0; i < copies; ++i) {
      std::string p = next_path(".bin");
      bench::write_segments_file(p, {{seed, 0, size}}, c_);
      if (i == 0) first = p;
    }
    ++groups;
    extra_paths += static_cast<std::uint64_t>(copies - 1);
    extra_bytes += size * static_cast<std::uint64_t>(copies - 1);
    return first;
  }

  std::string unique_file(std::uint64_t size) { return segmented_file({{rng_.next(), 0, size}}); }

  std::string segmented_file(const std::vector<bench::Segment>& segments) {
    std::string p = next_path(".dat");
    bench::write_segments_file(p, segments, c_);
    return p;
  }

  // Another name for `target`; `in_group` when the target already belongs to
  // a counted duplicate group.
  void hard_link(const std::string& target, std::uint64_t size, bool in_group) {
    std::string p = next_path(".lnk");
    if (::link(target.c_str(), p.c_str()) != 0) bench::die("link", p);
    ++c_.hardlinks;
    if (!in_group) ++groups;
    ++extra_paths;
    extra_bytes += size;
  }

  std::string root_;
  bench::Rng rng_;
  bench::Counts c_;
  std::vector<std::string> folders_;
  std::uint64_t serial_ = 0;
};

std::string version_line(std::uint64_t seed) { return fmt::format("vantor-bench-dups {} seed {}", kVersion, seed); }

}  // namespace

int main(int argc, char** argv) {
  return bench::generator_main(
      argc, argv, "gen_dups", kDefaultSeed, version_line, [](const std::string& partial, std::uint64_t seed) {
        Corpus corpus(partial, seed);
        corpus.build();
        const bench::Counts& c = corpus.counts();
        fmt::print("{}: {} files, {} folders, {} hard links, {:.1f} MiB; {} duplicate groups, {} extra paths\n",
                   partial,
                   c.files,
                   c.dirs,
                   c.hardlinks,
                   static_cast<double>(c.bytes) / MiB,
                   corpus.groups,
                   corpus.extra_paths);
        return fmt::format("files {}\ndirs {}\nhardlinks {}\nbytes {}\nduplicate_groups {}\nduplicate_extra_paths {}\n"
                           "duplicate_extra_bytes {}\n",
                           c.files,
                           c.dirs,
                           c.hardlinks,
                           c.bytes,
                           corpus.groups,
                           corpus.extra_paths,
                           corpus.extra_bytes);
      });
}
