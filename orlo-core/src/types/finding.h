/*
 * Defines the result records of a scan and the field lists that serialize them. A Finding carries
 * its own totals and owns its FindingChild entries by value, so copying a finding copies its
 * children too. The Describe specializations decide what is written out; linked_files is left out
 * of them and stays in memory for the summary.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "serial/codec.h"
#include "types/category.h"
#include "types/risk.h"
#include "types/rule.h"
#include "util/count_once.h"

namespace orlo::types::finding {

// One entry inside a finding.
struct FindingChild {
  std::string path;
  std::uint64_t size_bytes = 0;
  std::uint64_t file_count = 0;
  // Empty means that no time is known, which stays distinct from 0, the epoch itself.
  std::optional<std::uint64_t> modified_at;  // seconds since the epoch

  friend bool operator==(const FindingChild&, const FindingChild&) = default;
};

// One reclaimable item of a rule scan (or of a development-cache scan).
struct Finding {
  std::string id;
  std::string rule_id;
  std::string title;
  // This and the risk below are just starting values: code that builds a finding has to set both,
  // or it reads as Development and Safe.
  category::Category category = category::Category::Development;
  risk::RiskLevel risk = risk::RiskLevel::Safe;
  std::optional<std::string> path;
  std::string display_name;
  std::uint64_t size_bytes = 0;
  std::uint64_t file_count = 0;
  std::optional<std::uint64_t> modified_at;  // seconds since the epoch
  std::optional<std::string> project_root;
  std::optional<std::string> project_name;
  std::string description;
  std::string delete_impact;
  // Both flags start false, so a finding is neither reclaimable nor selectable until its builder
  // says so.
  bool reclaimable = false;
  bool selectable = false;
  rule::ReclaimStrategy reclaim_strategy;
  std::vector<FindingChild> children;
  // Not written: the files with several hard links the finding counted,
  // which the report's summary counts once however many findings reach them.
  std::vector<once::LinkedFile> linked_files;

  // Compares linked_files as well, so two findings with identical written fields can still be
  // unequal.
  friend bool operator==(const Finding&, const Finding&) = default;
};

}  // namespace orlo::types::finding

namespace orlo::serial {

template <>
struct Describe<types::finding::FindingChild> {
  using R = types::finding::FindingChild;
  static constexpr std::string_view name = "FindingChild";
  static constexpr auto fields = std::tuple{
      field("path", &R::path),
      field("size_bytes", &R::size_bytes),
      field("file_count", &R::file_count),
      field("modified_at", &R::modified_at),
  };
};

template <>
struct Describe<types::finding::Finding> {
  using R = types::finding::Finding;
  static constexpr std::string_view name = "Finding";
  // A member added to Finding is not written until it is listed here as well.
  static constexpr auto fields = std::tuple{
      field("id", &R::id),
      field("rule_id", &R::rule_id),
      field("title", &R::title),
      field("category", &R::category),
      field("risk", &R::risk),
      field("path", &R::path),
      field("display_name", &R::display_name),
      field("size_bytes", &R::size_bytes),
      field("file_count", &R::file_count),
      field("modified_at", &R::modified_at),
      field("project_root", &R::project_root),
      field("project_name", &R::project_name),
      field("description", &R::description),
      field("delete_impact", &R::delete_impact),
      field("reclaimable", &R::reclaimable),
      field("selectable", &R::selectable),
      field("reclaim_strategy", &R::reclaim_strategy),
      field("children", &R::children),
  };
};

}  // namespace orlo::serial
