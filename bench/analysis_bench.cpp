// Runs the whole disk analysis over one home folder, for timing:
//
//   analysis_bench HOME [--golden FILE]
//
// with the context the engine service builds for it (HOME as the only root,
// nothing excluded): listing, tree, category totals, large files and cleanup
// candidates. Prints what it found. With --golden, also writes the whole
// result as JSON to FILE, its time zeroed, so two builds can be compared
// byte for byte.

#include <fmt/core.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "analyzer/disk_analysis.h"
#include "platform/environment.h"
#include "serial/json.h"
#include "types/analyzer.h"
#include "types/scan.h"

int main(int argc, char** argv) {
  const bool golden = argc == 4 && std::string_view(argv[2]) == "--golden";
  if (argc != 2 && !golden) {
    fmt::print(stderr, "usage: analysis_bench HOME [--golden FILE]\n");
    return 2;
  }
  const std::string home = argv[1];
  auto context = orlo::types::scan::ScanContext::new_context(home, {home}, home);
  auto result = orlo::analyzer::service::analyze_with_context(std::move(context), orlo::platform::Clocks::system());
  if (!result) {
    fmt::print(stderr, "analysis failed: {}\n", result.error().full_text());
    return 1;
  }

  if (golden) {
    result->generated_at = {};
    auto json = orlo::serial::to_json(*result);
    if (!json) {
      fmt::print(stderr, "analysis result not written: {}\n", json.error().full_text());
      return 1;
    }
    std::ofstream(argv[3], std::ios::binary) << *json;
  }

  // Folders of the tree, counted without recursion.
  std::uint64_t folders = 0, entries = 0, total = 0;
  if (result->directory_tree) {
    entries = result->directory_tree->entry_count;
    total = result->directory_tree->total_size;
    std::vector<const orlo::types::analyzer::DirectoryNode*> stack{&*result->directory_tree};
    while (!stack.empty()) {
      const auto* node = stack.back();
      stack.pop_back();
      ++folders;
      for (const auto& child : node->children) stack.push_back(&child);
    }
  }
  std::uint64_t candidate_bytes = 0;
  for (const auto& c : result->cleanup_candidates) candidate_bytes += c.size;

  fmt::print("disk analysis of {}\n", result->root);
  fmt::print("entries: {}\n", entries);
  fmt::print("tree_folders: {}\n", folders);
  fmt::print("total_bytes: {}\n", total);
  fmt::print("categories: {}\n", result->category_summaries.size());
  fmt::print("large_files: {}\n", result->large_files.size());
  fmt::print("candidates: {}\n", result->cleanup_candidates.size());
  fmt::print("candidate_bytes: {}\n", candidate_bytes);
  return 0;
}
