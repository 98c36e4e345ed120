#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "types/category.h"
#include "types/risk.h"
#include "types/scan.h"

// What an analysis entry holds, told from its path's components alone: AI-tool
// data (which tool, what kind), package-manager caches, or build output.
// Nothing here reads the file system; every function is pure and thread-safe.
namespace orlo::scan::classification {

// The four results of one rule, set together, or all absent when no rule applies.
struct ScanEntryClassification {
  std::optional<types::category::Category> category;
  std::optional<std::string> subcategory;  // the rule's label ("cursor", "npm"); none for build output
  std::optional<types::scan::AIDataKind> ai_data_kind;
  std::optional<types::risk::RiskLevel> risk_level;

  friend bool operator==(const ScanEntryClassification&, const ScanEntryClassification&) = default;
};

// Tries the AI-tool rules, then the package-manager rules, then build output,
// and returns the first that applies. Only the path's names that are valid
// UTF-8 take part ("/", "." and ".." never do); folder sequences such as
// ".config/Cursor" are matched case-sensitively anywhere in the path. A path
// without such a name is unclassified.
ScanEntryClassification classify_scan_entry_path(std::string_view path);

// The kind of AI-tool data and its risk, from words anywhere in the path
// (the folders above the tool's own folder included); `Unknown` and
// `Dangerous` when no word applies.
std::pair<types::scan::AIDataKind, types::risk::RiskLevel> ai_data_kind_for_path(
    std::span<const std::string_view> components);

// True when the component, its ASCII letters lower-cased, is one of the
// (lower-case) words, or holds it as a part set off by "-" or "_" at its
// start, its end or inside ("tool_cache", "cache-v2", "my-cache-dir", but not
// "mycache"); for "index" also any text that begins with it ("indexeddb").
bool component_matches_any(std::string_view component, std::span<const std::string_view> words);

// True when some component, its ASCII letters lower-cased and nothing else
// changed, equals one of the two aliases exactly.
bool contains_component_alias(std::span<const std::string_view> components, std::string_view first,
                              std::string_view second);

}  // namespace orlo::scan::classification
