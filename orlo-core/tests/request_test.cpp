/*
 * Checks how command arguments arriving as JSON are decoded into typed requests, and the exact
 * wording of the errors when they do not fit. Arguments are written as text, parsed by call into a
 * payload and given to decode_request, whose result is compared either as a message or as a
 * decoded struct. The config_update cases start from one valid request, which helpers edit and
 * wrap in object or array form. The field order of that request matters, since the array form
 * takes its values by position.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "types/command.h"

namespace orlo::types::command {
namespace {

using category::DevelopmentCacheCategory;
using config::AiToolRuleConfig;

// A call as the command layer receives it: the arguments' JSON text parsed into the DOM.
Payload call(const std::string& args) { return Payload::json(nlohmann::json::parse(args)); }

// Drops the decoded value and keeps the outcome as text. Every instantiation has the same
// signature, so decoders for different request types fit in one table as Decoder pointers.
template <class R>
std::string answer(const Payload& p, std::string_view command) {
  auto r = decode_request<R>(p, command);
  return r.ok() ? "ok" : r.error().message();
}

using Decoder = std::string (*)(const Payload&, std::string_view);

// A valid `config_update` request in declaration order, to edit per case.
nlohmann::ordered_json config_request() {
  // The ordered variant of the JSON type keeps keys as written, and config_array_args depends on
  // that to put its values in the right positions. The tool rule leaves out cleanup_enabled on
  // purpose, so decoding has to fill in its default.
  return nlohmann::ordered_json::parse(R"({
    "theme_mode": "system", "locale_mode": "en-US", "macos_menu_bar_enabled": true,
    "project_roots": ["~/"], "exclude_paths": ["~/Applications"], "exclude_patterns": ["*.app"],
    "allowed_privacy_scoped_dirs": ["desktop"], "enabled_development_categories": ["Rust", "AiTools"],
    "ai_tool_rules": [{"key": "codex", "scan_enabled": false}], "scan_parallelism": 4,
    "custom_rules_file": "/r.toml", "disk_monitor_enabled": true, "disk_monitor_interval_seconds": 300,
    "disk_monitor_threshold_percent": 15, "auto_update_enabled": false, "scheduled_scan_enabled": false,
    "scheduled_scan_interval_seconds": 3600, "scheduled_scan_notify_on_result": true,
    "default_select_caution_items": false})");
}

// The arguments of a `config_update` call whose request is the valid one after `edit`.
std::string config_args(const std::function<void(nlohmann::ordered_json&)>& edit) {
  auto request = config_request();
  edit(request);
  // The library reads a braced list of pairs that start with a string as an object, so this yields
  // the request under its request key.
  return nlohmann::ordered_json{{"request", request}}.dump();
}

// The arguments of a `config_update` call in the array form with the first
// `n` values of the valid request after `edit`.
std::string config_array_args(std::size_t n, const std::function<void(nlohmann::ordered_json&)>& edit = {}) {
  auto request = config_request();
  // The default argument is an empty std::function, and calling one throws, so it has to be tested
  // first.
  if (edit) edit(request);
  auto values = nlohmann::ordered_json::array();
  for (const auto& v : request) {
    // Values past the first n are skipped. With n = 10 the array ends after scan_parallelism, the
    // tenth field; an n above 19 still gives 19 values.
    if (values.size() < n) values.push_back(v);
  }
  return nlohmann::ordered_json{{"request", values}}.dump();
}

// The error message lists the variants in this order and with this spelling, so a new or renamed
// category has to be changed here too.
const char* const kDevNames =
    "one of `NodeFrontend`, `Rust`, `Go`, `Python`, `JavaJvm`, `Homebrew`, `Docker`, `AiTools`, `Xcode`, "
    "`Ide`, `SystemCache`";

TEST(Request, AnswersOfTheDecoder) {
  // The command name is passed to the decoder and also used to build the expected envelope, so one
  // field serves both and they cannot drift apart.
  struct Row {
    const char* command;
    Decoder decode;
    std::string args;    // the call's arguments as JSON text
    std::string reason;  // "ok", or the reason inside the envelope
  };
  // The scan rows cover the outer layers: a missing request key, arguments that are an array
  // instead of an object, a request of the wrong type, and then a wrong type inside roots. Quotes
  // and backslashes in an offending string are escaped again in the message.
  const auto scan = &answer<ScanCommandRequest>;
  // Categories may be left out but may not be null. A name must match exactly, so a different case
  // or a leading space is refused. The object form with the name as its single key and a null
  // value also works, while zero or two keys fail. The request [[]] gives just roots by position
  // and leaves categories at its default.
  const auto dev = &answer<DevelopmentCacheScanCommandRequest>;
  // Risk levels are read by their own names, so Danger, the spelling of the safety level, is
  // refused, as are lower case and a number.
  const auto risk = &answer<RestoreDeleteByRiskCommandRequest>;
  // The config rows show that decoding checks type and width, not meaning: 300 does not fit in a
  // u8 and fails, yet 101 passes as a percentage and 0 passes as a parallelism. Range rules beyond
  // the type are not applied at this stage.
  const auto cfg = &answer<ConfigUpdateCommandRequest>;
  // This request has no fields. An unknown key is ignored and an empty array is accepted, but an
  // array with one value is too long, and null is still not a request.
  const auto update = &answer<UpdateCheckCommandRequest>;
  // A request with a single field shows both array length errors: zero values names the struct and
  // its element count, while two values asks for fewer elements.
  const auto apply = &answer<RestoreApplyCommandRequest>;
  const std::vector<Row> rows = {
      {"scan", scan, "{}", "command scan missing required key request"},
      {"scan", scan, R"([{"request": {"roots": []}}])", "command scan missing required key request"},
      {"scan", scan, R"({"request": null})", "invalid type: null, expected struct ScanCommandRequest"},
      {"scan",
       scan,
       R"({"request": "a\"b\\c"})",
       R"(invalid type: string "a\"b\\c", expected struct ScanCommandRequest)"},
      {"scan", scan, R"({"request": {"roots": [1]}})", "invalid type: integer `1`, expected path string"},
      {"scan", scan, R"({"request": {"roots": "/x"}})", R"(invalid type: string "/x", expected a sequence)"},
      {"open_path", &answer<OpenPathCommandRequest>, R"({"request": {}})", "missing field `path`"},
      {"pick_path",
       &answer<PathPickCommandRequest>,
       R"({"request": {"kind": true}})",
       "invalid type: boolean `true`, expected a string"},
      {"development_cache_scan", dev, R"({"request": {"roots": ["~"]}})", "ok"},
      {"development_cache_scan", dev, R"({"request": {"roots": [], "categories": ["Rust", "Ide"]}})", "ok"},
      {"development_cache_scan", dev, R"({"request": {"roots": [], "categories": [{"Rust": null}]}})", "ok"},
      {"development_cache_scan",
       dev,
       R"({"request": {"roots": [], "categories": ["AITools"]}})",
       fmt::format("unknown variant `AITools`, expected {}", kDevNames)},
      {"development_cache_scan", dev, R"({"request": {"roots": [], "categories": ["AiTools", "NodeFrontend"]}})", "ok"},
      {"development_cache_scan",
       dev,
       R"({"request": {"roots": [], "categories": ["nodefrontend"]}})",
       fmt::format("unknown variant `nodefrontend`, expected {}", kDevNames)},
      {"development_cache_scan",
       dev,
       R"({"request": {"roots": [], "categories": [" Rust"]}})",
       fmt::format("unknown variant ` Rust`, expected {}", kDevNames)},
      {"development_cache_scan",
       dev,
       R"({"request": {"roots": [], "categories": null}})",
       "invalid type: null, expected a sequence"},
      {"development_cache_scan",
       dev,
       R"({"request": {"roots": [], "categories": [{}]}})",
       "invalid value: map, expected map with a single key"},
      {"development_cache_scan",
       dev,
       R"({"request": {"roots": [], "categories": [{"Rust": null, "Go": null}]}})",
       "invalid value: map, expected map with a single key"},
      {"development_cache_scan", dev, R"({"request": [[]]})", "ok"},
      {"reclaim_apply", &answer<ReclaimApplyCommandRequest>, R"({"request": {"finding_ids": ["a"], "mode": 1}})", "ok"},
      {"restore_delete_by_risk", risk, R"({"request": {"risk_level": "Dangerous"}})", "ok"},
      {"restore_delete_by_risk",
       risk,
       R"({"request": {"risk_level": "Danger"}})",
       "unknown variant `Danger`, expected one of `Safe`, `Caution`, `Dangerous`"},
      {"restore_delete_by_risk",
       risk,
       R"({"request": {"risk_level": "dangerous"}})",
       "unknown variant `dangerous`, expected one of `Safe`, `Caution`, `Dangerous`"},
      {"restore_delete_by_risk",
       risk,
       R"({"request": {"risk_level": 2}})",
       "invalid type: integer `2`, expected string or map"},
      {"config_update", cfg, config_args([](auto&) {}), "ok"},
      {"config_update",
       cfg,
       config_args([](auto& r) {
         // Two required fields are removed and the answer names theme_mode. By byte order
         // scan_parallelism would come first, so missing fields are reported in declaration order.
         r.erase("theme_mode");
         r.erase("scan_parallelism");
       }),
       "missing field `theme_mode`"},
      {"config_update",
       cfg,
       config_args([](auto& r) {
         // The unknown key causes no error of its own and does not stand in for the real one, so
         // the answer is about the missing macos_menu_bar_enabled.
         r["menu_bar_enabled"] = true;
         r.erase("macos_menu_bar_enabled");
       }),
       "missing field `macos_menu_bar_enabled`"},
      {"config_update", cfg, config_args([](auto& r) { r.erase("custom_rules_file"); }), "ok"},
      {"config_update", cfg, config_args([](auto& r) { r["custom_rules_file"] = nullptr; }), "ok"},
      {"config_update",
       cfg,
       config_args([](auto& r) { r["custom_rules_file"] = 5; }),
       "invalid type: integer `5`, expected a string"},
      {"config_update",
       cfg,
       config_args([](auto& r) { r["disk_monitor_threshold_percent"] = 300; }),
       "invalid value: integer `300`, expected u8"},
      {"config_update", cfg, config_args([](auto& r) { r["disk_monitor_threshold_percent"] = 101; }), "ok"},
      {"config_update", cfg, config_args([](auto& r) { r["scan_parallelism"] = 0; }), "ok"},
      {"config_update",
       cfg,
       config_args([](auto& r) { r["scan_parallelism"] = -1; }),
       "invalid value: integer `-1`, expected usize"},
      {"config_update",
       cfg,
       config_args([](auto& r) { r["disk_monitor_interval_seconds"] = 1.5; }),
       "invalid type: floating point `1.5`, expected u64"},
      {"config_update",
       cfg,
       config_args([](auto& r) { r["scheduled_scan_interval_seconds"] = "60"; }),
       R"(invalid type: string "60", expected u64)"},
      // Keys are visited in byte order: auto_update_enabled comes before locale_mode.
      {"config_update",
       cfg,
       config_args([](auto& r) {
         // Both values are wrong, and locale_mode comes first in the text. Parsing into
         // nlohmann::json sorts the keys, however, so auto_update_enabled is reached first and its
         // error is the one returned.
         r["locale_mode"] = 5;
         r["auto_update_enabled"] = "yes";
       }),
       R"(invalid type: string "yes", expected a boolean)"},
      {"config_update",
       cfg,
       config_args([](auto& r) { r["ai_tool_rules"] = nlohmann::ordered_json::parse(R"([{"key": "codex"}])"); }),
       "ok"},
      {"config_update",
       cfg,
       config_args([](auto& r) { r["ai_tool_rules"] = nlohmann::ordered_json::parse(R"([["codex", false]])"); }),
       "ok"},
      {"config_update",
       cfg,
       config_args([](auto& r) { r["ai_tool_rules"] = nlohmann::ordered_json::parse(R"([{"scan_enabled": false}])"); }),
       "missing field `key`"},
      {"config_update",
       cfg,
       config_args([](auto& r) { r["ai_tool_rules"] = nlohmann::ordered_json::parse("[5]"); }),
       "invalid type: integer `5`, expected struct AiToolRuleConfig"},
      {"config_update", cfg, config_array_args(19), "ok"},
      {"config_update", cfg, config_array_args(19, [](auto& r) { r["custom_rules_file"] = nullptr; }), "ok"},
      // In the array form the optional text still needs its position.
      {"config_update",
       cfg,
       config_array_args(10),
       "invalid length 10, expected struct ConfigUpdateCommandRequest with 19 elements"},
      {"config_update",
       cfg,
       config_array_args(18),
       "invalid length 18, expected struct ConfigUpdateCommandRequest with 19 elements"},
      {"update_check", update, R"({"request": {}})", "ok"},
      {"update_check", update, R"({"request": {"x": 1}})", "ok"},
      {"update_check", update, R"({"request": []})", "ok"},
      {"update_check", update, R"({"request": [1]})", "invalid length 1, expected fewer elements in array"},
      {"update_check", update, R"({"request": null})", "invalid type: null, expected struct UpdateCheckCommandRequest"},
      {"restore_apply",
       apply,
       R"({"request": []})",
       "invalid length 0, expected struct RestoreApplyCommandRequest with 1 element"},
      {"restore_apply", apply, R"({"request": [["a"], 1]})", "invalid length 2, expected fewer elements in array"},
  };
  for (const auto& row : rows) {
    // A success is compared as a bare ok; any other reason is wrapped in the envelope that names
    // the command.
    const std::string expected =
        row.reason == "ok" ? "ok" : fmt::format("invalid args `request` for command `{}`: {}", row.command, row.reason);
    // The command and its arguments are printed on failure because many rows share a command and
    // differ in a single value.
    EXPECT_EQ(row.decode(call(row.args), row.command), expected) << row.command << " " << row.args;
  }
}

TEST(Request, ArrayFormTooLongForConfig) {
  // config_array_args cannot produce more than the 19 fields of the request, so its output is
  // parsed back and extended by hand.
  auto values = nlohmann::ordered_json::parse(config_array_args(19))["request"];
  // This is the twentieth value. The error reports the full length of 20, not the number of
  // surplus values.
  values.push_back(true);
  const std::string args = nlohmann::ordered_json{{"request", values}}.dump();
  EXPECT_EQ(answer<ConfigUpdateCommandRequest>(call(args), "config_update"),
            "invalid args `request` for command `config_update`: invalid length 20, expected fewer elements in array");
}

TEST(Request, BytesPayloadNamesTheCommand) {
  // A bytes payload has no keys to look up, so the request fails on the kind of payload. The
  // command name appears twice in the message, once in the envelope and once in the reason.
  const auto p = Payload::bytes({0x7b, 0x7d});
  EXPECT_EQ(answer<OpenExternalUrlCommandRequest>(p, "open_external_url"),
            "invalid args `request` for command `open_external_url`: command open_external_url expected a value for "
            "key request but the IPC call used a bytes payload");
}

TEST(Request, NestingBoundKeepsAHostileRequestFromCrashing) {
  // The request object is one level; `roots` adds `k` more.
  const auto nested_roots = [](std::size_t k) {
    // Builds k opening and k closing brackets, so the text is well formed at any depth and a
    // refusal comes from the decoder, not from the parser.
    return R"({"request": {"roots": )" + std::string(k, '[') + std::string(k, ']') + "}}";
  };
  // With k = 127 the request object makes 128 levels, which is still allowed, so the ordinary type
  // error appears: an element of roots is a sequence, not a path. With k = 128 there are 129
  // levels and the limit answers instead. The last case checks that extreme depth comes back as an
  // error and does not exhaust the stack.
  const std::pair<std::size_t, const char*> cases[] = {
      {127, "invalid type: sequence, expected path string"},
      {128, "recursion limit exceeded: nesting deeper than 128"},
      {200000, "recursion limit exceeded: nesting deeper than 128"},
  };
  for (const auto& [k, reason] : cases) {
    EXPECT_EQ(answer<ScanCommandRequest>(call(nested_roots(k)), "scan"),
              std::string("invalid args `request` for command `scan`: ") + reason)
        << k;
  }
}

TEST(Request, DecodedValues) {
  auto dev = decode_request<DevelopmentCacheScanCommandRequest>(call(R"({"request": {"roots": ["~", "/a"]}})"),
                                                                "development_cache_scan");
  // ASSERT ends the test here on failure, so the lines below do not read a value from a failed
  // result.
  ASSERT_TRUE(dev.ok());
  // The omitted categories decode to an empty list, and the path ~ is kept as written, not
  // expanded. The extra parentheses keep the commas inside the braces from splitting the macro's
  // arguments.
  EXPECT_EQ(*dev, (DevelopmentCacheScanCommandRequest{{"~", "/a"}, {}}));
  dev = decode_request<DevelopmentCacheScanCommandRequest>(
      call(R"({"request": {"roots": [], "categories": ["Rust", "Ide"]}})"), "development_cache_scan");
  ASSERT_TRUE(dev.ok());
  // The order of the names in the request is preserved.
  EXPECT_EQ(dev->categories, (std::vector{DevelopmentCacheCategory::Rust, DevelopmentCacheCategory::Ide}));

  auto risk = decode_request<RestoreDeleteByRiskCommandRequest>(call(R"({"request": {"risk_level": "Dangerous"}})"),
                                                                "restore_delete_by_risk");
  ASSERT_TRUE(risk.ok());
  EXPECT_EQ(risk->risk_level, risk::RiskLevel::Dangerous);

  // A repeated key keeps its last value.
  auto open = decode_request<OpenPathCommandRequest>(call(R"({"request": {"path": "/a", "path": "/b"}})"), "open_path");
  ASSERT_TRUE(open.ok());
  // The JSON object holds one entry per key, so the repetition is already settled by parsing and
  // the decoder sees a single path.
  EXPECT_EQ(open->path, "/b");

  // The values stand by position in the order of config_request. The tool rule's last true is the
  // default for cleanup_enabled, which the request does not mention.
  const ConfigUpdateCommandRequest full{
      "system",
      "en-US",
      true,
      {"~/"},
      {"~/Applications"},
      {"*.app"},
      {"desktop"},
      {DevelopmentCacheCategory::Rust, DevelopmentCacheCategory::AiTools},
      {AiToolRuleConfig{"codex", false, true}},
      4,
      "/r.toml",
      true,
      300,
      15,
      false,
      false,
      3600,
      true,
      false,
  };
  // Pairs the argument text with the struct it must decode to. The object form and the full array
  // form must give the same result.
  const std::pair<std::string, ConfigUpdateCommandRequest> configs[] = {
      {config_args([](auto&) {}), full},
      {config_array_args(19), full},
      {config_args([](auto& r) { r.erase("custom_rules_file"); }),
       [&] {
         // The lambda copies the full request, changes one field and is called on the spot, so the
         // comparison also proves that the other fields are untouched. Leaving custom_rules_file
         // out and sending null both end as an empty optional.
         auto c = full;
         c.custom_rules_file.reset();
         return c;
       }()},
      {config_args([](auto& r) { r["custom_rules_file"] = nullptr; }),
       [&] {
         auto c = full;
         c.custom_rules_file.reset();
         return c;
       }()},
      {config_args([](auto& r) { r["custom_rules_file"] = ""; }),
       [&] {
         auto c = full;
         c.custom_rules_file = "";
         return c;
       }()},
      {config_args(
           [](auto& r) { r["ai_tool_rules"] = nlohmann::ordered_json::parse(R"([{"key": "codex"}, ["aider"]])"); }),
       [&] {
         auto c = full;
         // A rule may be an object or an array, even within one list. Both flags default to true
         // in either form, so the array form of a rule may stop after the key, whereas the config
         // array needs all 19 values.
         c.ai_tool_rules = {{"codex", true, true}, {"aider", true, true}};
         return c;
       }()},
  };
  for (const auto& [args, expected] : configs) {
    auto r = decode_request<ConfigUpdateCommandRequest>(call(args), "config_update");
    ASSERT_TRUE(r.ok()) << r.error().message();
    // The whole struct is compared, so a value that lands in a neighbouring field of the same type
    // is caught wherever the two values differ.
    EXPECT_EQ(*r, expected) << args;
  }
}

}  // namespace
}  // namespace orlo::types::command
