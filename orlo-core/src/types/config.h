/*
 * Holds the settings records and tells the serializer how each maps to named keys. A record's
 * member initializers supply the value of an absent key, and AppConfig nests the section records,
 * so its own initializers supply an absent section. The Describe specializations in the second
 * half pair each key with a member pointer and, mostly, a Presence that says how absence is
 * treated. A new setting therefore needs both a member with a suitable initializer and an entry in
 * the matching field tuple. ScanConfig is the one section whose missing-table value differs from
 * its member defaults.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "serial/codec.h"
#include "types/category.h"

// The settings records. Default member values are the values of a key that is
// missing inside a present table; `defaults()` gives a record for a missing table.
namespace orlo::types::config {

using category::DevelopmentCacheCategory;

// Worker threads when nothing is configured: 4 with four or more hardware
// threads available to the process, else 1.
std::size_t default_scan_worker_parallelism();
// The rule behind it, for a count that may be unknown.
std::size_t worker_parallelism_for(std::optional<std::size_t> hardware_threads);

std::vector<DevelopmentCacheCategory> default_enabled_development_categories();

// An aggregate that default_ai_tool_rules fills by position as key, scan switch, cleanup switch,
// so the member order matters there.
struct AiToolRuleConfig {
  std::string key;
  bool scan_enabled = true;
  bool cleanup_enabled = true;

  friend bool operator==(const AiToolRuleConfig&, const AiToolRuleConfig&) = default;
};

std::vector<AiToolRuleConfig> default_ai_tool_rules();

struct UiConfig {
  std::string theme_mode = "system";
  std::string locale_mode = "zh-CN";
  bool macos_menu_bar_enabled = true;

  // Equals the member initializers, so a missing table and an empty one give the same record,
  // unlike ScanConfig.
  static UiConfig defaults() { return {}; }
  friend bool operator==(const UiConfig&, const UiConfig&) = default;
};

struct ScanConfig {
  // Empty when the table is present without this key, while defaults() puts "~/" here. A table
  // that sets just parallelism thus yields no project roots, but a missing table yields "~/".
  std::vector<std::string> project_roots;
  std::vector<std::string> exclude_paths;
  std::vector<std::string> exclude_patterns;
  std::vector<std::string> allowed_privacy_scoped_dirs;
  std::vector<DevelopmentCacheCategory> enabled_development_categories = default_enabled_development_categories();
  std::vector<AiToolRuleConfig> ai_tool_rules = default_ai_tool_rules();
  // Runs the CPU query each time a ScanConfig is built without an explicit value, so the default
  // depends on the machine and the process's affinity. Two default records compare equal only
  // where the query leads to the same worker count.
  std::size_t parallelism = default_scan_worker_parallelism();
  std::optional<std::string> custom_rules_file;
  bool default_select_caution_items = false;

  // The record when the whole [scan] table is missing.
  static ScanConfig defaults();
  friend bool operator==(const ScanConfig&, const ScanConfig&) = default;
};

struct MonitorConfig {
  bool enabled = true;
  // 300 seconds is five minutes; the scheduled scan below defaults to 3600, an hour.
  std::uint64_t interval_seconds = 300;
  std::uint8_t threshold_percent = 15;

  friend bool operator==(const MonitorConfig&, const MonitorConfig&) = default;
};

struct UpdateConfig {
  bool auto_check_enabled = false;

  friend bool operator==(const UpdateConfig&, const UpdateConfig&) = default;
};

struct ScheduledScanConfig {
  bool enabled = false;
  std::uint64_t interval_seconds = 3600;
  bool notify_on_result = true;

  friend bool operator==(const ScheduledScanConfig&, const ScheduledScanConfig&) = default;
};

// The override of one built-in rule; absent values leave the rule's own.
struct RuleConfig {
  // Has three states: unset leaves the rule's own setting, while true or false overrides it.
  std::optional<bool> enabled;
  // The optional around the list keeps an absent value apart from an explicit empty list, which
  // still counts as an override.
  std::optional<std::vector<std::string>> roots;
  // Not optional, so an absent key and an empty list look the same to code that reads this record.
  std::vector<std::string> exclude;
  std::optional<std::vector<std::string>> paths;
  std::optional<std::size_t> max_depth;
  std::optional<std::vector<std::string>> project_markers;

  friend bool operator==(const RuleConfig&, const RuleConfig&) = default;
};

struct AppConfig {
  std::uint32_t version = 1;
  UiConfig ui;
  // Has to name defaults() explicitly: a plain ScanConfig would leave project_roots, exclude_paths
  // and exclude_patterns empty when the table is missing.
  ScanConfig scan = ScanConfig::defaults();
  MonitorConfig monitor;
  UpdateConfig update;
  ScheduledScanConfig scheduled_scan;
  // A map, so a key has at most one override and iteration runs in key order, not in the order of
  // insertion.
  std::map<std::string, RuleConfig> rules;

  static AppConfig defaults() { return {}; }
  friend bool operator==(const AppConfig&, const AppConfig&) = default;
};

// The custom rules file: overrides by rule id.
struct ExternalRulesFile {
  std::map<std::string, RuleConfig> rules;

  friend bool operator==(const ExternalRulesFile&, const ExternalRulesFile&) = default;
};

}  // namespace orlo::types::config

namespace orlo::serial {

namespace cfg = types::config;

template <>
struct Describe<cfg::AiToolRuleConfig> {
  static constexpr std::string_view name = "AiToolRuleConfig";
  // The key is given no Presence, while both switches are Defaulted: an entry that holds just a
  // key has scan and cleanup turned on.
  static constexpr auto fields = std::tuple{
      field("key", &cfg::AiToolRuleConfig::key),
      field("scan_enabled", &cfg::AiToolRuleConfig::scan_enabled, Presence::Defaulted),
      field("cleanup_enabled", &cfg::AiToolRuleConfig::cleanup_enabled, Presence::Defaulted),
  };
};

template <>
struct Describe<cfg::UiConfig> {
  static constexpr std::string_view name = "UiConfig";
  static constexpr auto fields = std::tuple{
      field("theme_mode", &cfg::UiConfig::theme_mode, Presence::Defaulted),
      field("locale_mode", &cfg::UiConfig::locale_mode, Presence::Defaulted),
      field("macos_menu_bar_enabled", &cfg::UiConfig::macos_menu_bar_enabled, Presence::Defaulted),
  };
};

template <>
struct Describe<cfg::ScanConfig> {
  static constexpr std::string_view name = "ScanConfig";
  // parallelism names UsizeCodec instead of relying on the codec picked for the member's type;
  // max_depth in RuleConfig does the same through OptionalOf.
  static constexpr auto fields = std::tuple{
      field("project_roots", &cfg::ScanConfig::project_roots, Presence::Defaulted),
      field("exclude_paths", &cfg::ScanConfig::exclude_paths, Presence::Defaulted),
      field("exclude_patterns", &cfg::ScanConfig::exclude_patterns, Presence::Defaulted),
      field("allowed_privacy_scoped_dirs", &cfg::ScanConfig::allowed_privacy_scoped_dirs, Presence::Defaulted),
      field("enabled_development_categories", &cfg::ScanConfig::enabled_development_categories, Presence::Defaulted),
      field("ai_tool_rules", &cfg::ScanConfig::ai_tool_rules, Presence::Defaulted),
      field<UsizeCodec>("parallelism", &cfg::ScanConfig::parallelism, Presence::Defaulted),
      field("custom_rules_file", &cfg::ScanConfig::custom_rules_file, Presence::OptionalDefault),
      field("default_select_caution_items", &cfg::ScanConfig::default_select_caution_items, Presence::Defaulted),
  };
};

template <>
struct Describe<cfg::MonitorConfig> {
  static constexpr std::string_view name = "MonitorConfig";
  static constexpr auto fields = std::tuple{
      field("enabled", &cfg::MonitorConfig::enabled, Presence::Defaulted),
      field("interval_seconds", &cfg::MonitorConfig::interval_seconds, Presence::Defaulted),
      field("threshold_percent", &cfg::MonitorConfig::threshold_percent, Presence::Defaulted),
  };
};

template <>
struct Describe<cfg::UpdateConfig> {
  static constexpr std::string_view name = "UpdateConfig";
  static constexpr auto fields = std::tuple{
      field("auto_check_enabled", &cfg::UpdateConfig::auto_check_enabled, Presence::Defaulted),
  };
};

template <>
struct Describe<cfg::ScheduledScanConfig> {
  static constexpr std::string_view name = "ScheduledScanConfig";
  static constexpr auto fields = std::tuple{
      field("enabled", &cfg::ScheduledScanConfig::enabled, Presence::Defaulted),
      field("interval_seconds", &cfg::ScheduledScanConfig::interval_seconds, Presence::Defaulted),
      field("notify_on_result", &cfg::ScheduledScanConfig::notify_on_result, Presence::Defaulted),
  };
};

// In the positional form `enabled` and `max_depth` have no default; the other
// optional lists may be left off.
template <>
struct Describe<cfg::RuleConfig> {
  static constexpr std::string_view name = "RuleConfig";
  // exclude is the one Defaulted field because it is the one member that is not an optional.
  static constexpr auto fields = std::tuple{
      field("enabled", &cfg::RuleConfig::enabled, Presence::Optional),
      field("roots", &cfg::RuleConfig::roots, Presence::OptionalDefault),
      field("exclude", &cfg::RuleConfig::exclude, Presence::Defaulted),
      field("paths", &cfg::RuleConfig::paths, Presence::OptionalDefault),
      field<OptionalOf<UsizeCodec>>("max_depth", &cfg::RuleConfig::max_depth, Presence::Optional),
      field("project_markers", &cfg::RuleConfig::project_markers, Presence::OptionalDefault),
  };
};

template <>
struct Describe<cfg::AppConfig> {
  static constexpr std::string_view name = "AppConfig";
  // Each section is Defaulted, so a document with no keys gives version 1, no rules, the section
  // initializers and the scan record from ScanConfig::defaults().
  static constexpr auto fields = std::tuple{
      field("version", &cfg::AppConfig::version, Presence::Defaulted),
      field("ui", &cfg::AppConfig::ui, Presence::Defaulted),
      field("scan", &cfg::AppConfig::scan, Presence::Defaulted),
      field("monitor", &cfg::AppConfig::monitor, Presence::Defaulted),
      field("update", &cfg::AppConfig::update, Presence::Defaulted),
      field("scheduled_scan", &cfg::AppConfig::scheduled_scan, Presence::Defaulted),
      field("rules", &cfg::AppConfig::rules, Presence::Defaulted),
  };
};

template <>
struct Describe<cfg::ExternalRulesFile> {
  static constexpr std::string_view name = "ExternalRulesFile";
  static constexpr auto fields = std::tuple{
      field("rules", &cfg::ExternalRulesFile::rules, Presence::Defaulted),
  };
};

}  // namespace orlo::serial
