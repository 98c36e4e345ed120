// Runs the analysis lister over one folder, for timing:
//
//   lister_bench ROOT
//
// with no excluded paths or patterns, as the disk analysis lists one root.
// Prints how many entries of each kind it listed.

#include <fmt/core.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "scan/entries.h"
#include "types/scan.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fmt::print(stderr, "usage: lister_bench ROOT\n");
    return 2;
  }
  const std::string root = argv[1];
  auto entries = orlo::scan::scan_root_entries_internal(root, {}, {});
  if (!entries) {
    fmt::print(stderr, "listing failed: {}\n", entries.error().full_text());
    return 1;
  }
  using Kind = orlo::types::scan::ScanEntryKind;
  std::uint64_t files = 0, dirs = 0, links = 0, other = 0, skipped = 0, classified = 0, file_bytes = 0;
  for (const auto& e : *entries) {
    switch (e.kind) {
      case Kind::File:
        ++files;
        file_bytes += e.size;
        break;
      case Kind::Directory:
        ++dirs;
        break;
      case Kind::Symlink:
        ++links;
        break;
      case Kind::Other:
        ++other;
        break;
    }
    if (e.skipped) ++skipped;
    if (e.category) ++classified;
  }
  fmt::print("analysis listing of {}\n", root);
  fmt::print("entries: {}\n", entries->size());
  fmt::print("files: {}\n", files);
  fmt::print("dirs: {}\n", dirs);
  fmt::print("symlinks: {}\n", links);
  fmt::print("other: {}\n", other);
  fmt::print("skipped_dirs: {}\n", skipped);
  fmt::print("classified: {}\n", classified);
  fmt::print("file_bytes: {}\n", file_bytes);
  return 0;
}
