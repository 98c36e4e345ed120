#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "command/codecs.h"
#include "platform/platform.h"
#include "serial/codec.h"

// What the disk commands answer: the overview of the volume that holds the
// home folder, the Full Disk Access status and the disk-space analysis.
namespace vantor::command {

// One mounted volume as the disk commands see it: the mount point as the
// system reports it and its space in bytes.
struct DiskOverviewSource {
  std::string mount_point;
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
  friend bool operator==(const DiskOverviewSource&, const DiskOverviewSource&) = default;
};

struct DiskOverviewCommandResponse {
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
  std::uint64_t used_bytes = 0;  // total − available, 0 when more is available than the total
  double used_percent = 0;       // used ÷ total × 100, not rounded
  friend bool operator==(const DiskOverviewCommandResponse&, const DiskOverviewCommandResponse&) = default;
};

struct FullDiskAccessStatusCommandResponse {
  orlo::platform::FullDiskAccessStatus status = orlo::platform::FullDiskAccessStatus::Unknown;
  bool granted = false;  // exactly when `status` is Granted
  // The system that answers: the page words its texts and its ways to the
  // system's settings after it.
  orlo::platform::System platform = orlo::platform::kThisBuildSystem;
};

struct DiskSpaceAnalysisEntry {
  std::string key;
  std::string label;
  std::string path;  // the home folder joined with the row's path, as (lossy) text
  std::uint64_t size_bytes = 0;
  std::uint64_t skipped_entries = 0;
  std::string kind;
  std::string note;
  friend bool operator==(const DiskSpaceAnalysisEntry&, const DiskSpaceAnalysisEntry&) = default;
};

struct DiskSpaceAnalysisSection {
  std::string key;
  std::string title;
  std::string subtitle;
  std::uint64_t total_bytes = 0;      // the entries' sizes, summed up to the largest value
  std::uint64_t skipped_entries = 0;  // the same for their skipped entries
  std::vector<DiskSpaceAnalysisEntry> entries;
  friend bool operator==(const DiskSpaceAnalysisSection&, const DiskSpaceAnalysisSection&) = default;
};

struct DiskSpaceAnalysisCommandResponse {
  DiskOverviewCommandResponse overview;
  std::vector<DiskSpaceAnalysisSection> sections;  // only those with entries
};

}  // namespace vantor::command

namespace orlo::serial {

template <>
struct Describe<vantor::command::DiskOverviewCommandResponse> {
  using R = vantor::command::DiskOverviewCommandResponse;
  static constexpr std::string_view name = "DiskOverviewCommandResponse";
  static constexpr auto fields = std::tuple{
      field("total_bytes", &R::total_bytes),
      field("available_bytes", &R::available_bytes),
      field("used_bytes", &R::used_bytes),
      field<F64Codec>("used_percent", &R::used_percent),
  };
};

template <>
struct Describe<vantor::command::FullDiskAccessStatusCommandResponse> {
  using R = vantor::command::FullDiskAccessStatusCommandResponse;
  static constexpr std::string_view name = "FullDiskAccessStatusCommandResponse";
  static constexpr auto fields = std::tuple{
      field("status", &R::status),
      field("granted", &R::granted),
      field("platform", &R::platform),
  };
};

template <>
struct Describe<vantor::command::DiskSpaceAnalysisEntry> {
  using R = vantor::command::DiskSpaceAnalysisEntry;
  static constexpr std::string_view name = "DiskSpaceAnalysisEntry";
  static constexpr auto fields = std::tuple{
      field("key", &R::key),
      field("label", &R::label),
      field("path", &R::path),
      field("size_bytes", &R::size_bytes),
      field("skipped_entries", &R::skipped_entries),
      field("kind", &R::kind),
      field("note", &R::note),
  };
};

template <>
struct Describe<vantor::command::DiskSpaceAnalysisSection> {
  using R = vantor::command::DiskSpaceAnalysisSection;
  static constexpr std::string_view name = "DiskSpaceAnalysisSection";
  static constexpr auto fields = std::tuple{
      field("key", &R::key),
      field("title", &R::title),
      field("subtitle", &R::subtitle),
      field("total_bytes", &R::total_bytes),
      field("skipped_entries", &R::skipped_entries),
      field("entries", &R::entries),
  };
};

template <>
struct Describe<vantor::command::DiskSpaceAnalysisCommandResponse> {
  using R = vantor::command::DiskSpaceAnalysisCommandResponse;
  static constexpr std::string_view name = "DiskSpaceAnalysisCommandResponse";
  static constexpr auto fields = std::tuple{
      field("overview", &R::overview),
      field("sections", &R::sections),
  };
};

}  // namespace orlo::serial
