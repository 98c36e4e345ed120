#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "serial/codec.h"
#include "serial/json.h"
#include "types/category.h"
#include "types/config.h"
#include "types/risk.h"

namespace orlo::types::command {

// ---- Restore area, as the page sees it.

// One item held in the restore area. Its safety level is not stored: it is
// always the one at the position of `risk_level` ("Danger" for "Dangerous").
struct RestoreEntry {
  std::string id;
  std::string original_path;
  std::string payload_path;
  std::string rule_id;
  std::string title;
  std::uint64_t size_bytes = 0;
  std::uint64_t file_count = 0;
  std::uint64_t deleted_at = 0;  // seconds since the epoch
  std::uint64_t expires_at = 0;  // seconds since the epoch
  risk::RiskLevel risk_level = risk::RiskLevel::Safe;

  risk::SafetyLevel safety_level() const { return risk::safety_of(risk_level); }

  friend bool operator==(const RestoreEntry&, const RestoreEntry&) = default;
};

// ---- Scan history.

struct ScanHistoryDelta {
  std::int64_t finding_count_delta = 0;
  std::int64_t total_bytes_delta = 0;

  friend bool operator==(const ScanHistoryDelta&, const ScanHistoryDelta&) = default;
};

struct CleanupSpaceSnapshot {
  std::uint64_t before_finding_count = 0;
  std::uint64_t after_finding_count = 0;
  std::int64_t finding_count_delta = 0;
  std::uint64_t before_total_bytes = 0;
  std::uint64_t after_total_bytes = 0;
  std::int64_t reclaimed_bytes = 0;

  friend bool operator==(const CleanupSpaceSnapshot&, const CleanupSpaceSnapshot&) = default;
};

// One recorded scan or cleanup. `trigger` and `status` are free texts set by
// the writers.
struct ScheduledScanHistoryEntry {
  std::uint64_t started_at_unix = 0;
  std::uint64_t duration_seconds = 0;
  std::string trigger;
  std::string status;
  std::vector<std::string> roots;
  std::uint64_t finding_count = 0;
  std::uint64_t total_bytes = 0;
  std::optional<std::string> error_message;
  std::optional<ScanHistoryDelta> comparison_to_previous;
  std::optional<CleanupSpaceSnapshot> cleanup_snapshot;

  friend bool operator==(const ScheduledScanHistoryEntry&, const ScheduledScanHistoryEntry&) = default;
};

// The whole history, newest first.
struct ScheduledScanHistoryListCommandResponse {
  std::vector<ScheduledScanHistoryEntry> entries;

  friend bool operator==(const ScheduledScanHistoryListCommandResponse&,
                         const ScheduledScanHistoryListCommandResponse&) = default;
};

// Nesting allowed in a history file; deeper documents fail to read.
inline constexpr std::size_t kHistoryMaxDepth = 128;
// Values a history file may hold: 50 entries of some twenty values and 5,000
// roots each. Read into memory, each value takes about a hundred times the
// two bytes "0," takes in the file, so the count, not the file's size,
// bounds what loading it costs.
inline constexpr std::size_t kHistoryMaxValues = std::size_t{1} << 18;

// Reads the history file's text, a JSON array of entries (each an object, or
// the positional array form). Any problem fails the whole file with an
// invalid-data error: the decoding text ("missing field `total_bytes`"),
// then the key path to it (" for key `[0]`").
Result<std::vector<ScheduledScanHistoryEntry>> read_history_entries(std::string_view text);

// The history file's text: pretty JSON, "[]" when empty, no final newline.
std::string write_history_entries(const std::vector<ScheduledScanHistoryEntry>& entries);

// ---- Command requests. Each is decoded from the call's argument `request`.

struct ScanCommandRequest {
  std::vector<std::string> roots;
  friend bool operator==(const ScanCommandRequest&, const ScanCommandRequest&) = default;
};

struct AnalyzeCommandRequest {
  std::vector<std::string> roots;
  friend bool operator==(const AnalyzeCommandRequest&, const AnalyzeCommandRequest&) = default;
};

struct DevelopmentCacheScanCommandRequest {
  std::vector<std::string> roots;
  std::vector<category::DevelopmentCacheCategory> categories;  // empty when absent
  friend bool operator==(const DevelopmentCacheScanCommandRequest&,
                         const DevelopmentCacheScanCommandRequest&) = default;
};

struct ReclaimPreviewCommandRequest {
  std::vector<std::string> finding_ids;
  friend bool operator==(const ReclaimPreviewCommandRequest&, const ReclaimPreviewCommandRequest&) = default;
};

struct ReclaimApplyCommandRequest {
  std::vector<std::string> finding_ids;
  friend bool operator==(const ReclaimApplyCommandRequest&, const ReclaimApplyCommandRequest&) = default;
};

struct RestoreApplyCommandRequest {
  std::vector<std::string> trash_ids;
  friend bool operator==(const RestoreApplyCommandRequest&, const RestoreApplyCommandRequest&) = default;
};

struct RestoreDeleteCommandRequest {
  std::vector<std::string> trash_ids;
  friend bool operator==(const RestoreDeleteCommandRequest&, const RestoreDeleteCommandRequest&) = default;
};

struct RestoreDeleteByRiskCommandRequest {
  risk::RiskLevel risk_level = risk::RiskLevel::Safe;
  friend bool operator==(const RestoreDeleteByRiskCommandRequest&, const RestoreDeleteByRiskCommandRequest&) = default;
};

// The user-editable settings as one flat record, in the order `config_read`
// answers them. Values are only decoded here; the command checks them.
struct ConfigUpdateCommandRequest {
  std::string theme_mode;
  std::string locale_mode;
  bool macos_menu_bar_enabled = false;
  std::vector<std::string> project_roots;
  std::vector<std::string> exclude_paths;
  std::vector<std::string> exclude_patterns;
  std::vector<std::string> allowed_privacy_scoped_dirs;
  std::vector<category::DevelopmentCacheCategory> enabled_development_categories;
  std::vector<config::AiToolRuleConfig> ai_tool_rules;
  std::size_t scan_parallelism = 0;
  std::optional<std::string> custom_rules_file;  // absent or null: not set
  bool disk_monitor_enabled = false;
  std::uint64_t disk_monitor_interval_seconds = 0;
  std::uint8_t disk_monitor_threshold_percent = 0;
  bool auto_update_enabled = false;
  bool scheduled_scan_enabled = false;
  std::uint64_t scheduled_scan_interval_seconds = 0;
  bool scheduled_scan_notify_on_result = false;
  bool default_select_caution_items = false;

  friend bool operator==(const ConfigUpdateCommandRequest&, const ConfigUpdateCommandRequest&) = default;
};

struct PathPickCommandRequest {
  std::string kind;
  friend bool operator==(const PathPickCommandRequest&, const PathPickCommandRequest&) = default;
};

struct OpenPathCommandRequest {
  std::string path;
  friend bool operator==(const OpenPathCommandRequest&, const OpenPathCommandRequest&) = default;
};

struct OpenExternalUrlCommandRequest {
  std::string url;
  friend bool operator==(const OpenExternalUrlCommandRequest&, const OpenExternalUrlCommandRequest&) = default;
};

// The update requests carry nothing, but the `request` value is still required.
struct UpdateCheckCommandRequest {
  friend bool operator==(const UpdateCheckCommandRequest&, const UpdateCheckCommandRequest&) = default;
};
struct UpdateDownloadCommandRequest {
  friend bool operator==(const UpdateDownloadCommandRequest&, const UpdateDownloadCommandRequest&) = default;
};
struct UpdateInstallCommandRequest {
  friend bool operator==(const UpdateInstallCommandRequest&, const UpdateInstallCommandRequest&) = default;
};
struct UpdateRestartCommandRequest {
  friend bool operator==(const UpdateRestartCommandRequest&, const UpdateRestartCommandRequest&) = default;
};

// What one command call carries: its JSON arguments (normally an object of
// named arguments, parsed into nlohmann's DOM, so keys are in ascending byte
// order and a repeated key has kept its last value) or raw bytes.
class Payload {
 public:
  static Payload json(nlohmann::json args) { return Payload(std::move(args)); }
  static Payload bytes(std::vector<std::uint8_t> data) { return Payload(std::move(data)); }

  // The JSON arguments, or nullptr for a bytes payload.
  const nlohmann::json* args() const { return std::get_if<nlohmann::json>(&body_); }
  // The raw bytes, or nullptr for JSON arguments.
  const std::vector<std::uint8_t>* raw() const { return std::get_if<std::vector<std::uint8_t>>(&body_); }

 private:
  explicit Payload(nlohmann::json args) : body_(std::in_place_index<0>, std::move(args)) {}
  explicit Payload(std::vector<std::uint8_t> data) : body_(std::in_place_index<1>, std::move(data)) {}
  std::variant<nlohmann::json, std::vector<std::uint8_t>> body_;
};

// Nesting allowed inside a `request` value. The DOM itself has no bound, and
// converting a deeper value would recurse without one.
inline constexpr std::size_t kRequestMaxDepth = 128;

namespace detail {
// The value of the argument `request`, or the envelope error for a bytes
// payload, a missing argument or a value nested deeper than kRequestMaxDepth.
Result<serial::Value> request_value(const Payload& payload, std::string_view command);
// "invalid args `request` for command `{command}`: {reason}"
Error invalid_args(std::string_view command, std::string_view reason);
}  // namespace detail

// Decodes the argument `request` of a call of `command` into R. A failure is
// a single message, the command's whole answer: "invalid args `request` for
// command `{command}`: {reason}", the reason being the first problem found.
// Pure: no state, safe on any thread.
template <class R>
Result<R> decode_request(const Payload& payload, std::string_view command) {
  ORLO_TRY(serial::Value value, detail::request_value(payload, command));
  serial::DecodeCtx ctx;
  ctx.format = serial::Format::Json;
  R out{};
  if (!serial::decode(value, out, ctx)) return detail::invalid_args(command, ctx.message);
  return out;
}

}  // namespace orlo::types::command

namespace orlo::serial {

// Writes the SafetyLevel at a RiskLevel's position.
struct SafetyOfRiskCodec {
  static void write(types::risk::RiskLevel r, Value& out, EncodeCtx& ctx) {
    Codec<types::risk::SafetyLevel>::write(types::risk::safety_of(r), out, ctx);
  }
};

template <>
struct Describe<types::command::RestoreEntry> {
  using R = types::command::RestoreEntry;
  static constexpr std::string_view name = "RestoreEntry";
  static constexpr auto fields = std::tuple{
      field("id", &R::id),
      field("original_path", &R::original_path),
      field("payload_path", &R::payload_path),
      field("rule_id", &R::rule_id),
      field("title", &R::title),
      field("size_bytes", &R::size_bytes),
      field("file_count", &R::file_count),
      field("deleted_at", &R::deleted_at),
      field("expires_at", &R::expires_at),
      field("risk_level", &R::risk_level),
      field<SafetyOfRiskCodec>("safety_level", &R::risk_level),
  };
};

template <>
struct Describe<types::command::ScanHistoryDelta> {
  using R = types::command::ScanHistoryDelta;
  static constexpr std::string_view name = "ScanHistoryDelta";
  static constexpr auto fields = std::tuple{
      field("finding_count_delta", &R::finding_count_delta),
      field("total_bytes_delta", &R::total_bytes_delta),
  };
};

template <>
struct Describe<types::command::CleanupSpaceSnapshot> {
  using R = types::command::CleanupSpaceSnapshot;
  static constexpr std::string_view name = "CleanupSpaceSnapshot";
  static constexpr auto fields = std::tuple{
      field("before_finding_count", &R::before_finding_count),
      field("after_finding_count", &R::after_finding_count),
      field("finding_count_delta", &R::finding_count_delta),
      field("before_total_bytes", &R::before_total_bytes),
      field("after_total_bytes", &R::after_total_bytes),
      field("reclaimed_bytes", &R::reclaimed_bytes),
  };
};

template <>
struct Describe<types::command::ScheduledScanHistoryEntry> {
  using R = types::command::ScheduledScanHistoryEntry;
  static constexpr std::string_view name = "ScheduledScanHistoryEntry";
  static constexpr auto fields = std::tuple{
      field("started_at_unix", &R::started_at_unix),
      field("duration_seconds", &R::duration_seconds),
      field("trigger", &R::trigger),
      field("status", &R::status),
      field("roots", &R::roots),
      field("finding_count", &R::finding_count),
      field("total_bytes", &R::total_bytes),
      field("error_message", &R::error_message),
      field("comparison_to_previous", &R::comparison_to_previous),
      field("cleanup_snapshot", &R::cleanup_snapshot),
  };
};

template <>
struct Describe<types::command::ScheduledScanHistoryListCommandResponse> {
  using R = types::command::ScheduledScanHistoryListCommandResponse;
  static constexpr std::string_view name = "ScheduledScanHistoryListCommandResponse";
  static constexpr auto fields = std::tuple{
      field("entries", &R::entries),
  };
};

template <>
struct Describe<types::command::ScanCommandRequest> {
  using R = types::command::ScanCommandRequest;
  static constexpr std::string_view name = "ScanCommandRequest";
  static constexpr auto fields = std::tuple{
      field<VecOf<PathStringCodec>>("roots", &R::roots),
  };
};

template <>
struct Describe<types::command::AnalyzeCommandRequest> {
  using R = types::command::AnalyzeCommandRequest;
  static constexpr std::string_view name = "AnalyzeCommandRequest";
  static constexpr auto fields = std::tuple{
      field<VecOf<PathStringCodec>>("roots", &R::roots),
  };
};

template <>
struct Describe<types::command::DevelopmentCacheScanCommandRequest> {
  using R = types::command::DevelopmentCacheScanCommandRequest;
  static constexpr std::string_view name = "DevelopmentCacheScanCommandRequest";
  static constexpr auto fields = std::tuple{
      field<VecOf<PathStringCodec>>("roots", &R::roots),
      field("categories", &R::categories, Presence::Defaulted),
  };
};

template <>
struct Describe<types::command::ReclaimPreviewCommandRequest> {
  using R = types::command::ReclaimPreviewCommandRequest;
  static constexpr std::string_view name = "ReclaimPreviewCommandRequest";
  static constexpr auto fields = std::tuple{
      field("finding_ids", &R::finding_ids),
  };
};

template <>
struct Describe<types::command::ReclaimApplyCommandRequest> {
  using R = types::command::ReclaimApplyCommandRequest;
  static constexpr std::string_view name = "ReclaimApplyCommandRequest";
  static constexpr auto fields = std::tuple{
      field("finding_ids", &R::finding_ids),
  };
};

template <>
struct Describe<types::command::RestoreApplyCommandRequest> {
  using R = types::command::RestoreApplyCommandRequest;
  static constexpr std::string_view name = "RestoreApplyCommandRequest";
  static constexpr auto fields = std::tuple{
      field("trash_ids", &R::trash_ids),
  };
};

template <>
struct Describe<types::command::RestoreDeleteCommandRequest> {
  using R = types::command::RestoreDeleteCommandRequest;
  static constexpr std::string_view name = "RestoreDeleteCommandRequest";
  static constexpr auto fields = std::tuple{
      field("trash_ids", &R::trash_ids),
  };
};

template <>
struct Describe<types::command::RestoreDeleteByRiskCommandRequest> {
  using R = types::command::RestoreDeleteByRiskCommandRequest;
  static constexpr std::string_view name = "RestoreDeleteByRiskCommandRequest";
  static constexpr auto fields = std::tuple{
      field("risk_level", &R::risk_level),
  };
};

template <>
struct Describe<types::command::ConfigUpdateCommandRequest> {
  using R = types::command::ConfigUpdateCommandRequest;
  static constexpr std::string_view name = "ConfigUpdateCommandRequest";
  static constexpr auto fields = std::tuple{
      field("theme_mode", &R::theme_mode),
      field("locale_mode", &R::locale_mode),
      field("macos_menu_bar_enabled", &R::macos_menu_bar_enabled),
      field("project_roots", &R::project_roots),
      field("exclude_paths", &R::exclude_paths),
      field("exclude_patterns", &R::exclude_patterns),
      field("allowed_privacy_scoped_dirs", &R::allowed_privacy_scoped_dirs),
      field("enabled_development_categories", &R::enabled_development_categories),
      field("ai_tool_rules", &R::ai_tool_rules),
      field<UsizeCodec>("scan_parallelism", &R::scan_parallelism),
      field("custom_rules_file", &R::custom_rules_file),
      field("disk_monitor_enabled", &R::disk_monitor_enabled),
      field("disk_monitor_interval_seconds", &R::disk_monitor_interval_seconds),
      field("disk_monitor_threshold_percent", &R::disk_monitor_threshold_percent),
      field("auto_update_enabled", &R::auto_update_enabled),
      field("scheduled_scan_enabled", &R::scheduled_scan_enabled),
      field("scheduled_scan_interval_seconds", &R::scheduled_scan_interval_seconds),
      field("scheduled_scan_notify_on_result", &R::scheduled_scan_notify_on_result),
      field("default_select_caution_items", &R::default_select_caution_items),
  };
};

template <>
struct Describe<types::command::PathPickCommandRequest> {
  using R = types::command::PathPickCommandRequest;
  static constexpr std::string_view name = "PathPickCommandRequest";
  static constexpr auto fields = std::tuple{field("kind", &R::kind)};
};

template <>
struct Describe<types::command::OpenPathCommandRequest> {
  using R = types::command::OpenPathCommandRequest;
  static constexpr std::string_view name = "OpenPathCommandRequest";
  static constexpr auto fields = std::tuple{field("path", &R::path)};
};

template <>
struct Describe<types::command::OpenExternalUrlCommandRequest> {
  using R = types::command::OpenExternalUrlCommandRequest;
  static constexpr std::string_view name = "OpenExternalUrlCommandRequest";
  static constexpr auto fields = std::tuple{field("url", &R::url)};
};

template <>
struct Describe<types::command::UpdateCheckCommandRequest> {
  static constexpr std::string_view name = "UpdateCheckCommandRequest";
  static constexpr auto fields = std::tuple{};
};

template <>
struct Describe<types::command::UpdateDownloadCommandRequest> {
  static constexpr std::string_view name = "UpdateDownloadCommandRequest";
  static constexpr auto fields = std::tuple{};
};

template <>
struct Describe<types::command::UpdateInstallCommandRequest> {
  static constexpr std::string_view name = "UpdateInstallCommandRequest";
  static constexpr auto fields = std::tuple{};
};

template <>
struct Describe<types::command::UpdateRestartCommandRequest> {
  static constexpr std::string_view name = "UpdateRestartCommandRequest";
  static constexpr auto fields = std::tuple{};
};

}  // namespace orlo::serial
