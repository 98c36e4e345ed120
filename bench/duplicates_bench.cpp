// Runs the duplicate-files detector over one folder, for timing:
//
//   duplicates_bench ROOT [--min-size BYTES]
//
// through the same dispatch the rule scan uses (a `Duplicates` rule whose
// only root is ROOT, the default depth limit, nothing excluded, never
// cancelled). Minimum size 1 byte unless given. Prints what it found.

#include <fmt/core.h>
#include <unistd.h>

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "analyzer/detector.h"
#include "platform/environment.h"
#include "scan/exclude.h"
#include "types/rule.h"
#include "types/scan.h"

namespace {

std::string current_dir() {
  std::vector<char> buf(4096);
  return ::getcwd(buf.data(), buf.size()) ? std::string(buf.data()) : std::string("/");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  std::uint64_t min_size = 1;
  std::vector<std::string> positional;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--min-size" && i + 1 < args.size()) {
      min_size = std::stoull(std::string(args[++i]));
    } else {
      positional.emplace_back(args[i]);
    }
  }
  if (positional.size() != 1) {
    fmt::print(stderr, "usage: duplicates_bench ROOT [--min-size BYTES]\n");
    return 2;
  }
  const std::string& root = positional[0];

  orlo::types::rule::Rule rule;
  rule.id = "bench_duplicates";
  orlo::types::rule::Duplicates kind;
  kind.roots = {root};
  kind.min_size_bytes = min_size;
  rule.detect = kind;
  rule.enabled = true;

  orlo::types::scan::ScanContext context = orlo::types::scan::ScanContext::new_context(root, {root}, current_dir());
  auto excludes = orlo::scan::exclude::ScanExcludes::from_parts({}, {});
  if (!excludes) {
    fmt::print(stderr, "excludes: {}\n", excludes.error().full_text());
    return 1;
  }
  orlo::scan::CancelCheck never = [] { return orlo::ok(); };
  auto found = orlo::analyzer::detector::detect_with_mode_and_cache(
      rule, context, false, *excludes, never, orlo::platform::Clocks::system());
  if (!found) {
    fmt::print(stderr, "detection failed: {}\n", found.error().full_text());
    return 1;
  }

  std::set<std::string> originals;
  std::uint64_t bytes = 0;
  for (const auto& c : *found) {
    if (auto it = c.metadata.find("original_path"); it != c.metadata.end()) originals.insert(it->second);
    if (auto it = c.metadata.find("duplicate_size"); it != c.metadata.end()) bytes += std::stoull(it->second);
  }
  fmt::print("duplicate detection under {} (min size {} bytes)\n", root, min_size);
  fmt::print("duplicates: {}\n", found->size());
  fmt::print("groups: {}\n", originals.size());
  fmt::print("duplicate_bytes: {}\n", bytes);
  return 0;
}
