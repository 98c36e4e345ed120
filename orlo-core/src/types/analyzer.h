/*
 * Holds the value records that make up one disk analysis, and the tables that name their
 * serialised fields. AnalyzerResult owns the rest by value: an optional directory tree whose nodes
 * nest, beside flat lists of category totals, large files and cleanup candidates. Each struct has
 * a Describe specialisation below that pairs a key with a member pointer. A member added to a
 * struct takes part in its defaulted equality at once, but is serialised only when it is listed
 * there too.
 */
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "serial/codec.h"
#include "types/category.h"
#include "types/risk.h"
#include "types/scan.h"

// The disk-analysis records. Their path fields are byte strings that must be
// UTF-8 to be written: a record holding any other path fails to serialise
// with "path contains invalid UTF-8 characters".
namespace orlo::types::analyzer {

// Totals of one category.
struct CategorySummary {
  // Development is simply the first enumerator, not an "unknown" value: a summary whose category
  // was not set looks like a development one.
  category::Category category = category::Category::Development;
  std::uint64_t total_size = 0;
  std::uint64_t entry_count = 0;

  friend bool operator==(const CategorySummary&, const CategorySummary&) = default;
};

// One directory of the analysis tree.
struct DirectoryNode {
  std::string path;
  std::string name;
  std::uint64_t total_size = 0;   // everything below it
  std::uint64_t direct_size = 0;  // its direct entries
  // Children are owned by value, so copying or comparing a node recurses through its whole
  // subtree. std::vector allows the element type to be incomplete here; std::optional or a plain
  // member would not.
  std::vector<DirectoryNode> children;
  std::uint64_t entry_count = 0;
  std::vector<CategorySummary> categories;

  friend bool operator==(const DirectoryNode&, const DirectoryNode&) = default;
};

// An empty category or risk level means none was given. Empty equals only empty, so an item
// without a risk level differs from one marked Safe.
struct LargeFileItem {
  std::string path;
  std::uint64_t size = 0;
  std::optional<category::Category> category;
  std::optional<risk::RiskLevel> risk_level;

  friend bool operator==(const LargeFileItem&, const LargeFileItem&) = default;
};

// Unlike a large file, a candidate always carries a category and a risk level, and both have
// defaults: a producer that leaves risk_level alone yields a Safe candidate.
struct CleanupCandidate {
  std::string path;
  std::uint64_t size = 0;
  category::Category category = category::Category::Development;
  std::optional<std::string> subcategory;  // a finer label, such as the AI tool
  std::optional<scan::AIDataKind> ai_data_kind;
  risk::RiskLevel risk_level = risk::RiskLevel::Safe;
  std::string reason;
  std::string explain;

  friend bool operator==(const CleanupCandidate&, const CleanupCandidate&) = default;
};

// The result of one disk analysis. A `generated_at` before the epoch fails to
// serialise with "SystemTime must be later than UNIX_EPOCH".
struct AnalyzerResult {
  std::string root;
  std::optional<DirectoryNode> directory_tree;
  std::vector<CategorySummary> category_summaries;
  std::vector<LargeFileItem> large_files;
  std::vector<CleanupCandidate> cleanup_candidates;
  // Default construction gives the epoch itself, which is not before the epoch and so still
  // serialises. The time counts in equality: two analyses with the same contents but different
  // times are unequal.
  std::chrono::system_clock::time_point generated_at;

  friend bool operator==(const AnalyzerResult&, const AnalyzerResult&) = default;
};

}  // namespace orlo::types::analyzer

namespace orlo::serial {

template <>
struct Describe<types::analyzer::CategorySummary> {
  using R = types::analyzer::CategorySummary;
  static constexpr std::string_view name = "CategorySummary";
  static constexpr auto fields = std::tuple{
      field("category", &R::category),
      field("total_size", &R::total_size),
      field("entry_count", &R::entry_count),
  };
};

// The children are nodes too, so they are written through this same description, level by level.
// Only path has the UTF-8 path codec; name is an ordinary string field.
template <>
struct Describe<types::analyzer::DirectoryNode> {
  using R = types::analyzer::DirectoryNode;
  static constexpr std::string_view name = "DirectoryNode";
  static constexpr auto fields = std::tuple{
      field<Utf8PathCodec>("path", &R::path),
      field("name", &R::name),
      field("total_size", &R::total_size),
      field("direct_size", &R::direct_size),
      field("children", &R::children),
      field("entry_count", &R::entry_count),
      field("categories", &R::categories),
  };
};

// Neither optional field is marked Presence::Omitted, the mark that lets a key be left out when
// its value is empty.
template <>
struct Describe<types::analyzer::LargeFileItem> {
  using R = types::analyzer::LargeFileItem;
  static constexpr std::string_view name = "LargeFileItem";
  static constexpr auto fields = std::tuple{
      field<Utf8PathCodec>("path", &R::path),
      field("size", &R::size),
      field("category", &R::category),
      field("risk_level", &R::risk_level),
  };
};

template <>
struct Describe<types::analyzer::CleanupCandidate> {
  using R = types::analyzer::CleanupCandidate;
  static constexpr std::string_view name = "CleanupCandidate";
  static constexpr auto fields = std::tuple{
      field<Utf8PathCodec>("path", &R::path),
      field("size", &R::size),
      field("category", &R::category),
      field("subcategory", &R::subcategory),
      field("ai_data_kind", &R::ai_data_kind),
      field("risk_level", &R::risk_level),
      field("reason", &R::reason),
      field("explain", &R::explain),
  };
};

template <>
struct Describe<types::analyzer::AnalyzerResult> {
  using R = types::analyzer::AnalyzerResult;
  static constexpr std::string_view name = "AnalyzerResult";
  static constexpr auto fields = std::tuple{
      field<Utf8PathCodec>("root", &R::root),
      field("directory_tree", &R::directory_tree),
      field("category_summaries", &R::category_summaries),
      field("large_files", &R::large_files),
      field("cleanup_candidates", &R::cleanup_candidates),
      field<SystemTimeCodec>("generated_at", &R::generated_at),
  };
};

}  // namespace orlo::serial
