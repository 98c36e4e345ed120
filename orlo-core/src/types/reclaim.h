/*
 * Plain value types for what a cleanup would do and for what it did, plus the tables that give the
 * serial codec their names and fields. Preview and result have the same shape: a vector of
 * per-finding entries beside totals. Nothing here derives the totals from the entries, so the code
 * that fills them must keep both in step. A member added to a struct also needs a line in that
 * struct's field table, which is written by hand.
 */
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "serial/codec.h"
#include "types/risk.h"

namespace orlo::types::reclaim {

// The outcome for one finding in a cleanup result.
enum class ReclaimEntryStatus : std::uint8_t { Succeeded, Failed, Skipped };

struct ReclaimPreviewEntry {
  std::string finding_id;
  std::string title;
  std::optional<std::string> path;
  std::uint64_t size_bytes = 0;
  // An entry whose level is never assigned reads as Safe, so the code that builds it must set
  // this.
  risk::RiskLevel risk = risk::RiskLevel::Safe;
  std::string delete_impact;

  // Compares member by member, so an absent path and an empty one differ.
  friend bool operator==(const ReclaimPreviewEntry&, const ReclaimPreviewEntry&) = default;
};

// What a cleanup of a selection would do: an entry per finding it would
// handle, a warning per finding it would not.
struct ReclaimPreview {
  std::uint64_t total_items = 0;
  std::uint64_t total_bytes = 0;
  std::vector<ReclaimPreviewEntry> entries;
  std::vector<std::string> warnings;

  friend bool operator==(const ReclaimPreview&, const ReclaimPreview&) = default;
};

struct ReclaimResultEntry {
  std::string finding_id;
  // Starts as Succeeded: a failed or skipped finding must have its status set explicitly.
  ReclaimEntryStatus status = ReclaimEntryStatus::Succeeded;
  std::optional<std::string> path;
  std::uint64_t bytes = 0;
  std::optional<std::string> message;

  friend bool operator==(const ReclaimResultEntry&, const ReclaimResultEntry&) = default;
};

// What a cleanup did.
struct ReclaimResult {
  std::uint64_t success_count = 0;
  // Skipped has no counter here; such findings show only through the status of their entry.
  std::uint64_t failed_count = 0;
  std::uint64_t reclaimed_bytes = 0;
  std::vector<ReclaimResultEntry> entries;

  friend bool operator==(const ReclaimResult&, const ReclaimResult&) = default;
};

}  // namespace orlo::types::reclaim

namespace orlo::serial {

template <>
struct EnumNames<types::reclaim::ReclaimEntryStatus> {
  // Position is the only link to the enumerators: Skipped has the value 2 and its name is at index
  // 2. Reordering one list means reordering the other.
  static constexpr std::array<std::string_view, 3> names = {"Succeeded", "Failed", "Skipped"};
};

template <>
struct Describe<types::reclaim::ReclaimPreviewEntry> {
  using R = types::reclaim::ReclaimPreviewEntry;
  static constexpr std::string_view name = "ReclaimPreviewEntry";
  static constexpr auto fields = std::tuple{
      field("finding_id", &R::finding_id),
      field("title", &R::title),
      field("path", &R::path),
      field("size_bytes", &R::size_bytes),
      field("risk", &R::risk),
      field("delete_impact", &R::delete_impact),
  };
};

template <>
struct Describe<types::reclaim::ReclaimPreview> {
  using R = types::reclaim::ReclaimPreview;
  static constexpr std::string_view name = "ReclaimPreview";
  static constexpr auto fields = std::tuple{
      field("total_items", &R::total_items),
      field("total_bytes", &R::total_bytes),
      field("entries", &R::entries),
      field("warnings", &R::warnings),
  };
};

template <>
struct Describe<types::reclaim::ReclaimResultEntry> {
  using R = types::reclaim::ReclaimResultEntry;
  static constexpr std::string_view name = "ReclaimResultEntry";
  static constexpr auto fields = std::tuple{
      field("finding_id", &R::finding_id),
      field("status", &R::status),
      field("path", &R::path),
      field("bytes", &R::bytes),
      field("message", &R::message),
  };
};

template <>
struct Describe<types::reclaim::ReclaimResult> {
  using R = types::reclaim::ReclaimResult;
  static constexpr std::string_view name = "ReclaimResult";
  static constexpr auto fields = std::tuple{
      field("success_count", &R::success_count),
      field("failed_count", &R::failed_count),
      field("reclaimed_bytes", &R::reclaimed_bytes),
      field("entries", &R::entries),
  };
};

}  // namespace orlo::serial
