/*
 * Holds the records that the scan commands send as events or answers, each paired with a Describe
 * specialization for the serial layer. A command fills a record, often by moving an engine report
 * into it, and passes it on to be sent. The specialization lists the record's members as text
 * names with member pointers, so a record and its description have to change together.
 */
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "rule_scan/scan.h"
#include "scan/dev_cache/types.h"
#include "serial/codec.h"
#include "types/analyzer.h"
#include "types/scan.h"

// The answers and event payloads of the rule scan, the analysis and the
// development-cache scan, as the page reads them.
namespace vantor::command {

// The rule scan's progress event (events.h): one progress record of the rule scan.
struct ScanProgressPayload {
  // Not necessarily a path: the scan command also puts its opening text and "scan complete" here.
  std::string current_path;
  // The scan command sends 0 in its opening event and 100 once the scan has succeeded.
  std::uint8_t progress_percent = 0;
  // Needs 64 bits: 5 GiB is 5,368,709,120 bytes, above the 32-bit limit of 4,294,967,295.
  std::uint64_t scanned_bytes = 0;

  // Fills the members by position, so the order here must follow their declaration order.
  static ScanProgressPayload from(const orlo::scan::ScanProgress& progress) {
    return {progress.current_path, progress.progress_percent, progress.scanned_bytes};
  }
  // Compares member by member; a member added later joins the comparison without a change here.
  friend bool operator==(const ScanProgressPayload&, const ScanProgressPayload&) = default;
};

// The rule scan's finding event: how many findings a finished scan holds.
struct ScanFindingPayload {
  // Copied from the report's summary, and sent only when the scan succeeded, between the last
  // progress event and the complete event.
  std::uint64_t count = 0;
};

// The error events of both scans.
struct ScanErrorPayload {
  std::string message;
};

// Carries the same report as the complete event; the command moves it in after that event has been
// sent.
struct ScanCommandResponse {
  orlo::types::scan::ScanReport report;
};

struct AnalyzeCommandResponse {
  orlo::types::analyzer::AnalyzerResult result;
};

// The development-cache scan's progress event: the scanner's record, value for value.
struct DevelopmentCacheScanProgressPayload {
  std::string current_path;
  std::uint8_t progress_percent = 0;
  std::uint64_t scanned_bytes = 0;
  std::uint64_t scanned_file_count = 0;
  std::uint64_t scanned_path_count = 0;
  std::uint64_t failed_path_count = 0;
  std::uint64_t total_path_count = 0;

  // The last five members share one type, so swapping two of them here would still compile and
  // report one count as another. With 40 scanned and 2 failed paths, a swap would show 2 scanned
  // and 40 failed.
  static DevelopmentCacheScanProgressPayload from(const orlo::scan::dev_cache::DevelopmentCacheScanProgress& p) {
    return {p.current_path,
            p.progress_percent,
            p.scanned_bytes,
            p.scanned_file_count,
            p.scanned_path_count,
            p.failed_path_count,
            p.total_path_count};
  }
  friend bool operator==(const DevelopmentCacheScanProgressPayload&,
                         const DevelopmentCacheScanProgressPayload&) = default;
};

struct DevelopmentCacheScanCommandResponse {
  orlo::scan::dev_cache::DevelopmentCacheScanReport report;
};

}  // namespace vantor::command

namespace orlo::serial {

// The specializations stay in the same header as their records, because each must be declared
// before the first use that would instantiate Describe for that type.
template <>
struct Describe<vantor::command::ScanProgressPayload> {
  using R = vantor::command::ScanProgressPayload;
  static constexpr std::string_view name = "ScanProgressPayload";
  // The text names are separate from the members: renaming a member breaks the pointer at compile
  // time but leaves the quoted name as it was.
  static constexpr auto fields = std::tuple{
      field("current_path", &R::current_path),
      field("progress_percent", &R::progress_percent),
      field("scanned_bytes", &R::scanned_bytes),
  };
};

template <>
struct Describe<vantor::command::ScanFindingPayload> {
  using R = vantor::command::ScanFindingPayload;
  static constexpr std::string_view name = "ScanFindingPayload";
  static constexpr auto fields = std::tuple{field("count", &R::count)};
};

template <>
struct Describe<vantor::command::ScanErrorPayload> {
  using R = vantor::command::ScanErrorPayload;
  static constexpr std::string_view name = "ScanErrorPayload";
  static constexpr auto fields = std::tuple{field("message", &R::message)};
};

template <>
struct Describe<vantor::command::ScanCommandResponse> {
  using R = vantor::command::ScanCommandResponse;
  static constexpr std::string_view name = "ScanCommandResponse";
  static constexpr auto fields = std::tuple{field("report", &R::report)};
};

template <>
struct Describe<vantor::command::AnalyzeCommandResponse> {
  using R = vantor::command::AnalyzeCommandResponse;
  static constexpr std::string_view name = "AnalyzeCommandResponse";
  static constexpr auto fields = std::tuple{field("result", &R::result)};
};

template <>
struct Describe<vantor::command::DevelopmentCacheScanProgressPayload> {
  using R = vantor::command::DevelopmentCacheScanProgressPayload;
  static constexpr std::string_view name = "DevelopmentCacheScanProgressPayload";
  // All seven members are listed in declaration order. A member missing here would still compile,
  // yet the description would not mention it.
  static constexpr auto fields = std::tuple{
      field("current_path", &R::current_path),
      field("progress_percent", &R::progress_percent),
      field("scanned_bytes", &R::scanned_bytes),
      field("scanned_file_count", &R::scanned_file_count),
      field("scanned_path_count", &R::scanned_path_count),
      field("failed_path_count", &R::failed_path_count),
      field("total_path_count", &R::total_path_count),
  };
};

template <>
struct Describe<vantor::command::DevelopmentCacheScanCommandResponse> {
  using R = vantor::command::DevelopmentCacheScanCommandResponse;
  static constexpr std::string_view name = "DevelopmentCacheScanCommandResponse";
  // The report stays one level down under "report", the same shape as the rule scan's answer.
  static constexpr auto fields = std::tuple{field("report", &R::report)};
};

}  // namespace orlo::serial
