/*
 * Runs config_read and config_update through the command harness and compares what a call can
 * touch: the JSON answer, the TOML file, the settings in the service, the stored development scan
 * and the menu-bar icon. Most tests start from one valid request, edit it, wrap it as arguments
 * and look at these places afterwards. Together they pin the order of an update: decode, check the
 * values, store, forget the scan, set the icon. A step that fails leaves the later ones undone,
 * and a failing icon does not undo the settings already stored. Later tests hold the settings
 * worker or a rules-file reader to check timeouts and ordering.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bridge_fakes.h"
#include "command/settings_records.h"
#include "command_fixture.h"
#include "fs/files.h"
#include "serial/json.h"
#include "support.h"
#include "types/config.h"

namespace vantor::testing {
namespace {

using orlo::testing::read_file;
using orlo::testing::write_file;
using orlo::types::command::ConfigUpdateCommandRequest;
using Category = orlo::types::category::DevelopmentCacheCategory;

// What the page sends: every value valid, all of them unlike the defaults.
ConfigUpdateCommandRequest valid_request() {
  // Tests edit single fields of this request, so a refusal can be traced to the edit. Lists and
  // flags not set here keep the request type's own initial values, and custom_rules_file stays
  // unset, which serializes as null.
  ConfigUpdateCommandRequest r;
  r.theme_mode = "dark";
  r.locale_mode = "en-US";
  r.macos_menu_bar_enabled = true;
  r.project_roots = {"~/"};
  r.enabled_development_categories = {Category::Rust};
  r.scan_parallelism = 2;
  r.disk_monitor_enabled = true;
  r.disk_monitor_interval_seconds = 60;
  r.disk_monitor_threshold_percent = 10;
  r.scheduled_scan_interval_seconds = 120;
  return r;
}

// Doubled braces are literal in fmt and the single pair takes the JSON, so the result reads
// {"request":{...}}: the command finds its argument under the key request.
std::string args_of(const ConfigUpdateCommandRequest& r) {
  return fmt::format(R"({{"request":{}}})", orlo::serial::to_json(r).value());
}

// Engine commands that copy the service, as the page sends them.
const std::vector<std::pair<std::string, std::string>> kEngineCommands = {
    {"restore_list", "{}"},
    {"development_cache_scan", R"({"request":{"roots":[],"categories":["NodeFrontend"]}})"},
};

// How long an engine command may take while the settings worker is busy.
constexpr std::chrono::seconds kFewSeconds{10};

// Adds views of what a command left behind. They look at the state directly, so a test can tell
// what was kept even when the command answered an error.
struct SettingsHarness : CommandHarness {
  std::string config_file() const { return home.home + "/.van-tor/config.toml"; }
  // Copies the settings under the service lock and lets the lock go on return, so a command may
  // run right after. If the lock is poisoned the result is a default-constructed AppConfig and not
  // a failure, so a test that poisons it must look at the file instead.
  orlo::types::config::AppConfig stored() {
    auto guard = AppStateAccess::service(*state).lock();
    return guard.ok() ? (*guard)->app_config() : orlo::types::config::AppConfig{};
  }
  // False means either that no scan is stored or that its lock is poisoned; the two are not told
  // apart.
  bool scan_stored() {
    auto scan = state->current_development_scan();
    return scan.ok() && scan->has_value();
  }
};

TEST(SettingsCommand, AFreshHomeReadsTheDefaults) {
  SettingsHarness h;
  // The whole text is compared, so the order of the members counts as well as their values. The
  // parallelism comes from default_scan_worker_parallelism(), so the expected text follows
  // whatever that function yields where the test runs.
  EXPECT_EQ(value_of(h.run("config_read")),
            fmt::format(R"({{"theme_mode":"system","locale_mode":"zh-CN","macos_menu_bar_enabled":true,)"
                        R"("project_roots":["~/"],"exclude_paths":["~/Applications","~/Library/Mobile Documents"],)"
                        R"("exclude_patterns":["*.app"],"allowed_privacy_scoped_dirs":[],)"
                        R"("enabled_development_categories":["NodeFrontend","Rust","Go","Python","JavaJvm",)"
                        R"("Homebrew","AiTools","Xcode","Ide"],"ai_tool_rules":[)"
                        R"({{"key":"codex","scan_enabled":true,"cleanup_enabled":true}},)"
                        R"({{"key":"claude","scan_enabled":true,"cleanup_enabled":true}},)"
                        R"({{"key":"openclaw","scan_enabled":true,"cleanup_enabled":true}},)"
                        R"({{"key":"gemini","scan_enabled":true,"cleanup_enabled":true}},)"
                        R"({{"key":"aider","scan_enabled":true,"cleanup_enabled":true}}],)"
                        R"("scan_parallelism":{},"custom_rules_file":null,"disk_monitor_enabled":true,)"
                        R"("disk_monitor_interval_seconds":300,"disk_monitor_threshold_percent":15,)"
                        R"("auto_update_enabled":false,"scheduled_scan_enabled":false,)"
                        R"("scheduled_scan_interval_seconds":3600,"scheduled_scan_notify_on_result":true,)"
                        R"("default_select_caution_items":false}})",
                        orlo::types::config::default_scan_worker_parallelism()));
}

TEST(SettingsCommand, AnUpdateStoresTheValuesKeepsTheRestForgetsTheScanAndSetsTheIcon) {
  SettingsHarness h;
  // A rule override has no field in the request. It is set up front to show that an update carries
  // over what the page cannot send.
  change_settings(*h.state, [](auto& c) { c.rules["brew_cache"].enabled = false; });
  // Without a scan in place beforehand, the later check that the update forgot it would hold
  // trivially.
  ASSERT_TRUE(h.state->cache_development_scan({"/a"}, {}, {}).ok());
  // The update reads the custom rules file and fails when it is missing, so an empty one has to
  // exist first.
  write_file(h.home.home + "/rules.toml", "");

  ConfigUpdateCommandRequest r;
  r.theme_mode = "dark";
  r.locale_mode = "en-US";
  r.macos_menu_bar_enabled = false;
  r.project_roots = {"~/code", "/srv/src"};
  r.exclude_paths = {"~/code/vendor"};
  r.exclude_patterns = {"*.iso", "*.dmg"};
  // Six entries come down to two: " desktop" is trimmed and kept, "Desktop" is dropped for its
  // capital, the second "desktop" is a duplicate, "music" is not an accepted word, "media" is kept
  // and the empty entry goes. The answer and the file both hold desktop, media.
  r.allowed_privacy_scoped_dirs = {" desktop", "Desktop", "desktop", "music", "media", ""};
  r.enabled_development_categories = {Category::Rust, Category::Docker};
  // The list replaces the stored one whole: the defaults have five tools, and after this update
  // codex alone is left.
  r.ai_tool_rules = {{"codex", false, true}};
  r.scan_parallelism = 3;
  // The blank in front and the blank, tab and line break behind must be gone from both the answer
  // and the file.
  r.custom_rules_file = " " + h.home.home + "/rules.toml \t\n";
  r.disk_monitor_enabled = true;
  r.disk_monitor_interval_seconds = 600;
  r.disk_monitor_threshold_percent = 100;
  r.auto_update_enabled = true;
  r.scheduled_scan_enabled = true;
  r.scheduled_scan_interval_seconds = 7200;
  r.scheduled_scan_notify_on_result = false;
  r.default_select_caution_items = true;

  const std::string answer = value_of(h.run("config_update", args_of(r)));
  EXPECT_EQ(answer,
            fmt::format(R"({{"theme_mode":"dark","locale_mode":"en-US","macos_menu_bar_enabled":false,)"
                        R"("project_roots":["~/code","/srv/src"],"exclude_paths":["~/code/vendor"],)"
                        R"("exclude_patterns":["*.iso","*.dmg"],"allowed_privacy_scoped_dirs":["desktop","media"],)"
                        R"("enabled_development_categories":["Rust","Docker"],)"
                        R"("ai_tool_rules":[{{"key":"codex","scan_enabled":false,"cleanup_enabled":true}}],)"
                        R"("scan_parallelism":3,"custom_rules_file":"{}/rules.toml","disk_monitor_enabled":true,)"
                        R"("disk_monitor_interval_seconds":600,"disk_monitor_threshold_percent":100,)"
                        R"("auto_update_enabled":true,"scheduled_scan_enabled":true,)"
                        R"("scheduled_scan_interval_seconds":7200,"scheduled_scan_notify_on_result":false,)"
                        R"("default_select_caution_items":true}})",
                        h.home.home));
  // The file is compared byte for byte. Some keys differ from the request's: scan_parallelism is
  // stored as parallelism under [scan], and auto_update_enabled as auto_check_enabled under
  // [update]. Arrays of two or more entries go one to a line, shorter ones stay on one. The
  // version and the [rules.brew_cache] table come from the settings held before, not from the
  // request.
  EXPECT_EQ(read_file(h.config_file()),
            fmt::format(R"(version = 1

[ui]
theme_mode = "dark"
locale_mode = "en-US"
macos_menu_bar_enabled = false

[scan]
project_roots = [
    "~/code",
    "/srv/src",
]
exclude_paths = ["~/code/vendor"]
exclude_patterns = [
    "*.iso",
    "*.dmg",
]
allowed_privacy_scoped_dirs = [
    "desktop",
    "media",
]
enabled_development_categories = [
    "Rust",
    "Docker",
]
parallelism = 3
custom_rules_file = "{}/rules.toml"
default_select_caution_items = true

[[scan.ai_tool_rules]]
key = "codex"
scan_enabled = false
cleanup_enabled = true

[monitor]
enabled = true
interval_seconds = 600
threshold_percent = 100

[update]
auto_check_enabled = true

[scheduled_scan]
enabled = true
interval_seconds = 7200
notify_on_result = false

[rules.brew_cache]
enabled = false
exclude = []
)",
                        h.home.home));
  // An update answers in the same form as a read, so the page can take the answer as its new state
  // without asking again.
  EXPECT_EQ(value_of(h.run("config_read")), answer);
  EXPECT_EQ(h.fake.log_of("tray"), std::vector<std::string>{"tray false"});
  EXPECT_FALSE(h.scan_stored());

  // The icon follows every update; the overrides and the version survive them.
  r.macos_menu_bar_enabled = true;
  value_of(h.run("config_update", args_of(r)));
  // The log is not cleared between the two updates, so it holds both icon calls in order.
  EXPECT_EQ(h.fake.log_of("tray"), (std::vector<std::string>{"tray false", "tray true"}));
  EXPECT_EQ(h.stored().version, 1u);
  // The size is checked before the lookup below, because operator[] on the returned copy would
  // quietly add a missing rule.
  EXPECT_EQ(h.stored().rules.size(), 1u);
  // The override is an optional, so a stored false differs from no override at all.
  EXPECT_EQ(h.stored().rules["brew_cache"].enabled, std::optional<bool>(false));
}

TEST(SettingsCommand, TheFirstValueThePageMayNotStoreIsTheAnswer) {
  const std::string theme = "theme mode must be system, light, or dark";
  const std::string locale = "locale mode must be system, en-US, or zh-CN";
  const std::string parallelism = "scan parallelism must be greater than 0";
  const std::string monitor = "disk monitor interval must be greater than 0 seconds";
  const std::string threshold = "disk monitor threshold must be between 0 and 100";
  const std::string scheduled = "scheduled scan interval must be greater than 0 seconds";
  using Edit = std::function<void(ConfigUpdateCommandRequest&)>;
  // Makes the four numbers wrong at once. The ordering cases then put right a growing run from the
  // front, so the answer names the first fault left. With parallelism and monitor interval set to
  // 1, for example, threshold 101 and scheduled interval 0 remain, and the threshold is what gets
  // reported.
  const Edit all_later_wrong = [](ConfigUpdateCommandRequest& r) {
    r.scan_parallelism = 0;
    r.disk_monitor_interval_seconds = 0;
    r.disk_monitor_threshold_percent = 101;
    r.scheduled_scan_interval_seconds = 0;
  };
  struct Case {
    const char* name;
    Edit edit;
    std::string fault;  // empty: stored
  };
  // Modes are matched exactly: "Dark", " dark" and "dark\n" are refused, with no trimming or case
  // folding, unlike the custom rules file. The threshold includes both ends, so 0 and 100 are
  // stored while 101 is not.
  const std::vector<Case> cases = {
      {"theme system", [](auto& r) { r.theme_mode = "system"; }, ""},
      {"theme light", [](auto& r) { r.theme_mode = "light"; }, ""},
      {"theme dark", [](auto& r) { r.theme_mode = "dark"; }, ""},
      {"theme capital", [](auto& r) { r.theme_mode = "Dark"; }, theme},
      {"theme leading blank", [](auto& r) { r.theme_mode = " dark"; }, theme},
      {"theme trailing line break", [](auto& r) { r.theme_mode = "dark\n"; }, theme},
      {"theme empty", [](auto& r) { r.theme_mode = ""; }, theme},
      {"locale system", [](auto& r) { r.locale_mode = "system"; }, ""},
      {"locale en-US", [](auto& r) { r.locale_mode = "en-US"; }, ""},
      {"locale zh-CN", [](auto& r) { r.locale_mode = "zh-CN"; }, ""},
      {"locale lower case", [](auto& r) { r.locale_mode = "en-us"; }, locale},
      {"locale underscore", [](auto& r) { r.locale_mode = "zh_CN"; }, locale},
      {"locale blank after", [](auto& r) { r.locale_mode = "system "; }, locale},
      {"parallelism 0", [](auto& r) { r.scan_parallelism = 0; }, parallelism},
      {"monitor interval 0", [](auto& r) { r.disk_monitor_interval_seconds = 0; }, monitor},
      {"threshold 0", [](auto& r) { r.disk_monitor_threshold_percent = 0; }, ""},
      {"threshold 100", [](auto& r) { r.disk_monitor_threshold_percent = 100; }, ""},
      {"threshold 101", [](auto& r) { r.disk_monitor_threshold_percent = 101; }, threshold},
      {"threshold 255", [](auto& r) { r.disk_monitor_threshold_percent = 255; }, threshold},
      {"scheduled interval 0", [](auto& r) { r.scheduled_scan_interval_seconds = 0; }, scheduled},
      {"theme before all",
       [&](auto& r) {
         all_later_wrong(r);
         r.theme_mode = "Light";
         r.locale_mode = "en-us";
       },
       theme},
      {"locale before the numbers",
       [&](auto& r) {
         all_later_wrong(r);
         r.locale_mode = "EN-US";
       },
       locale},
      {"parallelism before the intervals", all_later_wrong, parallelism},
      {"monitor interval before threshold",
       [&](auto& r) {
         all_later_wrong(r);
         r.scan_parallelism = 1;
       },
       monitor},
      {"threshold before scheduled interval",
       [&](auto& r) {
         all_later_wrong(r);
         r.scan_parallelism = 1;
         r.disk_monitor_interval_seconds = 1;
       },
       threshold},
  };
  // One harness serves all the cases, so an accepted case changes the settings the next one starts
  // from.
  SettingsHarness h;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigUpdateCommandRequest r = valid_request();
    c.edit(r);
    // Read anew for each case, since an accepted case before it may have rewritten the file.
    const std::string before = read_file(h.config_file());
    // An accepted update logs an icon call. Clearing here keeps it from counting against a later
    // refusal, which must leave the whole log empty.
    h.fake.clear_log();
    const auto answer = h.run("config_update", args_of(r));
    if (c.fault.empty()) {
      EXPECT_TRUE(answer.ok()) << answer.error().message();
      // Nothing more to check: the comparisons below are for refused values, which must leave file
      // and shell untouched.
      continue;
    }
    EXPECT_EQ(error_of(answer), c.fault);
    EXPECT_EQ(read_file(h.config_file()), before);
    EXPECT_TRUE(h.fake.log().empty());
  }
}

TEST(SettingsCommand, RequestsAreDecodedFirst) {
  SettingsHarness h;
  const std::string valid = orlo::serial::to_json(valid_request()).value();
  std::string no_theme = valid;
  // Cuts the member together with its comma, so the rest is still valid JSON and the command meets
  // a missing field, not a syntax error. This relies on the theme being "dark" and not the last
  // member; if the text were not found, erase would throw std::out_of_range.
  no_theme.erase(no_theme.find(R"("theme_mode":"dark",)"), std::string_view(R"("theme_mode":"dark",)").size());
  struct Case {
    const char* name;
    std::string args;
    std::string answer;
  };
  // The last case has two faults: "Dark" is no valid theme, but -1 cannot become an unsigned
  // number. The decoding error is the answer, since the theme is checked only once a request has
  // been decoded. It also comes before any word of the fields that request leaves out.
  const std::vector<Case> cases = {
      {"no request",
       "{}",
       "invalid args `request` for command `config_update`: command config_update missing required key request"},
      {"a key missing",
       fmt::format(R"({{"request":{}}})", no_theme),
       "invalid args `request` for command `config_update`: missing field `theme_mode`"},
      {"a wrong value beside a wrong theme",
       R"({"request":{"theme_mode":"Dark","scan_parallelism":-1}})",
       "invalid args `request` for command `config_update`: invalid value: integer `-1`, expected usize"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(h.run("config_update", c.args)), c.answer);
  }
  // No case got as far as storing, so the settings still equal the defaults after all three.
  EXPECT_EQ(h.stored(), orlo::types::config::AppConfig::defaults());
}

TEST(SettingsCommand, TheCustomRulesFileIsTrimmedAndABlankOneIsNone) {
  SettingsHarness h;
  const std::string file = h.home.home + "/my rules.toml";
  write_file(file, "");
  const std::string valid = orlo::serial::to_json(valid_request()).value();
  struct Case {
    const char* name;
    std::string value;  // the request's custom_rules_file as JSON; empty: left out
    std::optional<std::string> stored;
  };
  const std::vector<Case> cases = {
      {"blanks around", fmt::format(R"(" \u00a0{}\u3000\n")", file), file},
      {"empty", R"("")", std::nullopt},
      {"only blanks", R"(" \t\r\n\u2003")", std::nullopt},
      {"null", "null", std::nullopt},
      {"left out", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts a path in place before each case. An empty result then shows that the update removed
    // it, not that there was none to begin with.
    change_settings(*h.state, [&](auto& config) { config.scan.custom_rules_file = file; });
    std::string request = valid;
    if (!c.value.empty()) {
      const std::string null_member = R"("custom_rules_file":null)";
      // The serialized request holds null for the unset path, and that text is swapped for the
      // case's own value.
      request.replace(request.find(null_member), null_member.size(), R"("custom_rules_file":)" + c.value);
    } else {
      // The comma goes with the member to keep the JSON valid. Unlike theme_mode, this key may be
      // missing, and that means the same as null.
      const std::string null_member = R"("custom_rules_file":null,)";
      request.erase(request.find(null_member), null_member.size());
    }
    const std::string answer = value_of(h.run("config_update", fmt::format(R"({{"request":{}}})", request)));
    EXPECT_EQ(h.stored().scan.custom_rules_file, c.stored);
    const std::string shown = c.stored ? fmt::format(R"("{}")", *c.stored) : "null";
    EXPECT_NE(answer.find(R"("custom_rules_file":)" + shown + ","), std::string::npos) << answer;
  }
}

TEST(SettingsCommand, ReadingDropsPrivacyWordsTheFileStillHolds) {
  SettingsHarness h;
  // Goes to the service directly, which stores these words as they are; the filtering seen in the
  // earlier update belongs to the command.
  change_settings(*h.state, [](auto& c) {
    c.scan.allowed_privacy_scoped_dirs = {"documents", "music", " photos", "documents", "Downloads"};
  });
  const std::string answer = value_of(h.run("config_read"));
  // Of the five words, "documents" stays once, " photos" is trimmed, and "music" and the
  // capitalized "Downloads" are dropped.
  EXPECT_NE(answer.find(R"("allowed_privacy_scoped_dirs":["documents","photos"],)"), std::string::npos) << answer;
  // The filter applies to the answer alone: a read does not rewrite the file, so the dropped word
  // is still in it.
  EXPECT_NE(read_file(h.config_file()).find(R"("Downloads",)"), std::string::npos);
}

TEST(SettingsCommand, AnUpdateTheEngineRefusesLeavesEverythingAsItWas) {
  SettingsHarness h;
  change_settings(*h.state, [](auto& c) { c.rules["brew_cache"].enabled = false; });
  ASSERT_TRUE(h.state->cache_development_scan({"/a"}, {}, {}).ok());
  // Taken once for all the cases, because no refusal may change anything the next case could see.
  const std::string before = read_file(h.config_file());
  const std::string read_before = value_of(h.run("config_read"));
  struct Case {
    const char* name;
    std::function<void(ConfigUpdateCommandRequest&)> edit;
    std::string answer;
  };
  // These values pass the command's own checks and are refused further on. Among the roots, "~/"
  // counts as absolute and "code" does not.
  const std::vector<Case> cases = {
      {"no project root", [](auto& r) { r.project_roots.clear(); }, "scan.project_roots must not be empty"},
      {"a relative root",
       [](auto& r) {
         r.project_roots = {"~/", "code"};
       },
       "config path must be absolute: code"},
      {"a missing rules file",
       [&](auto& r) { r.custom_rules_file = h.home.home + "/none.toml"; },
       fmt::format("failed to read custom rules file: {}/none.toml: No such file or directory (os error 2)",
                   h.home.home)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigUpdateCommandRequest r = valid_request();
    // An update that went through would log "tray false", so an empty tray log shows that the icon
    // step was not reached.
    r.macos_menu_bar_enabled = false;
    c.edit(r);
    EXPECT_EQ(error_of(h.run("config_update", args_of(r))), c.answer);
    EXPECT_EQ(read_file(h.config_file()), before);
    EXPECT_EQ(value_of(h.run("config_read")), read_before);
    EXPECT_TRUE(h.scan_stored());
    EXPECT_TRUE(h.fake.log_of("tray").empty());
  }
}

// A rules file whose read never ends (a hung network or FUSE mount; here a
// reader held until the test lets it go): config_update answers once the
// bound has passed, naming the cause, stores nothing, and the settings
// worker answers the next call; the reader, let go later, changes nothing.
TEST(SettingsCommand, ARulesFileWhoseReadNeverEndsTimesOutAndStoresNothing) {
  SettingsHarness h;
  // The held reader can outlast the command that started it, so the hook shares ownership of the
  // gate and the counter and does not refer to locals.
  auto gate = std::make_shared<bridge::testing::Gate>();
  auto arrived = std::make_shared<bridge::testing::Counter>();
  h.hooks.rules_read = [gate, arrived] {
    arrived->add();
    gate->wait();
  };
  // A bound of 200 ms against a wait of ten seconds leaves a slow machine ample room, and the test
  // still ends soon.
  h.rules_read_bound = std::chrono::milliseconds(200);
  const std::string rules = h.home.home + "/rules.toml";
  write_file(rules, "");
  const std::string before = read_file(h.config_file());
  ConfigUpdateCommandRequest r = valid_request();
  // The message checked below names the expanded path, not the "~/" form sent here.
  r.custom_rules_file = "~/rules.toml";
  r.theme_mode = "dark";
  const auto answer = h.start("config_update", args_of(r))->wait(kFewSeconds);
  // Shows that the reader really started, so the error comes from the time limit and not from an
  // earlier refusal.
  EXPECT_TRUE(arrived->wait_for(1));
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().message(), fmt::format("failed to read custom rules file: {}: timed out", rules));
  // Runs while the reader is still held at the gate, so a worker stuck behind it would show here.
  EXPECT_TRUE(h.run("config_read").ok());
  EXPECT_EQ(read_file(h.config_file()), before);
  EXPECT_EQ(h.stored(), orlo::types::config::AppConfig::defaults());

  gate->open();
  // A later update reads the file again, and only its settings are stored.
  r.theme_mode = "light";
  EXPECT_TRUE(h.run("config_update", args_of(r)).ok());
  // The update that timed out asked for "dark". Finding "light" shows that the released reader did
  // not bring the old request back.
  EXPECT_EQ(h.stored().ui.theme_mode, "light");
}

// A rules file that would never end or never arrive is refused at once,
// before the service lock is taken: nothing is stored, and every engine
// command answers afterwards.
TEST(SettingsCommand, ARulesFileThatIsNoSmallRegularFileIsRefusedAndHoldsUpNothing) {
  struct Case {
    const char* name;
    bool fifo;  // else /dev/zero
  };
  // Each kind gets its own harness. Opening a FIFO for reading blocks until a writer comes, and
  // /dev/zero gives bytes without end, so a plain read would hang on either.
  for (const Case& c : {Case{"a FIFO", true}, Case{"a device without end", false}}) {
    SCOPED_TRACE(c.name);
    SettingsHarness h;
    const std::string rules = c.fifo ? h.home.home + "/rules.toml" : "/dev/zero";
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(rules.c_str(), 0600), 0);
    }
    const std::string before = read_file(h.config_file());
    ConfigUpdateCommandRequest r = valid_request();
    r.custom_rules_file = rules;
    const auto answer = h.start("config_update", args_of(r))->wait(kFewSeconds);
    ASSERT_FALSE(answer.ok());
    // The path appears twice in the message, which is why the format string uses the numbered {0}.
    EXPECT_EQ(answer.error().message(),
              fmt::format("failed to read custom rules file: {0}: not a regular file: {0}", rules));
    EXPECT_EQ(read_file(h.config_file()), before);
    EXPECT_EQ(h.stored(), orlo::types::config::AppConfig::defaults());
    EXPECT_TRUE(h.fake.log_of("tray").empty());
    EXPECT_TRUE(h.run("config_read").ok());
    // These commands need the service too, so they would run into the time limit if the refused
    // update still held its lock.
    for (const auto& [command, args] : kEngineCommands) {
      SCOPED_TRACE(command);
      const auto engine = h.start(command, args)->wait(kFewSeconds);
      EXPECT_TRUE(engine.ok()) << engine.error().message();
    }
  }
}

TEST(SettingsCommand, PoisonedLocks) {
  const std::string args = args_of(valid_request());
  {
    SCOPED_TRACE("service, read");
    // Each block builds its own harness, because a poisoned lock stays poisoned for the commands
    // that follow.
    SettingsHarness h;
    poison(AppStateAccess::service(*h.state));
    EXPECT_EQ(error_of(h.run("config_read")), fmt::format("failed to lock service: {}", kPoisoned));
  }
  {
    SCOPED_TRACE("service, update");
    SettingsHarness h;
    const std::string before = read_file(h.config_file());
    poison(AppStateAccess::service(*h.state));
    EXPECT_EQ(error_of(h.run("config_update", args)), fmt::format("failed to lock service: {}", kPoisoned));
    EXPECT_EQ(read_file(h.config_file()), before);
    EXPECT_TRUE(h.fake.log().empty());
  }
  {
    // The settings are stored by then; the icon is left as it was.
    SCOPED_TRACE("stored scan, update");
    // Forgetting the scan comes after storing, so the command answers an error although the new
    // settings are already in the service and the file. The service lock itself is sound here,
    // which is why stored() can still read them.
    SettingsHarness h;
    poison(AppStateAccess::cached_development_scan(*h.state));
    EXPECT_EQ(error_of(h.run("config_update", args)),
              fmt::format("failed to lock current development scan: {}", kPoisoned));
    EXPECT_EQ(h.stored().ui.theme_mode, "dark");
    EXPECT_NE(read_file(h.config_file()).find(R"(theme_mode = "dark")"), std::string::npos);
    EXPECT_TRUE(h.fake.log().empty());
  }
}

TEST(SettingsCommand, AnIconThatCannotChangeLeavesTheUpdateDone) {
  SettingsHarness h;
  // The attempt is still logged, so the test can see both that the icon was tried and that its
  // failure did not reach the answer.
  h.fake.fail("tray", "there is no menu-bar icon");
  ASSERT_TRUE(h.state->cache_development_scan({"/a"}, {}, {}).ok());
  ConfigUpdateCommandRequest r = valid_request();
  const std::string answer = value_of(h.run("config_update", args_of(r)));
  EXPECT_EQ(answer, orlo::serial::to_json(r).value());
  EXPECT_EQ(h.fake.log_of("tray"), std::vector<std::string>{"tray true"});
  // The scan is forgotten even though the icon step failed.
  EXPECT_FALSE(h.scan_stored());
}

TEST(SettingsCommand, SavesHeldOnTheWorkerApplyInTheOrderSent) {
  SettingsHarness h;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> arrived;
  std::atomic<int> calls{0};
  h.hooks.before_settings = [&](std::string_view) {
    // Only the first call stops here. Later calls must pass straight through, and a second
    // set_value on the same promise would throw.
    if (calls.fetch_add(1) != 0) return;
    arrived.set_value();
    released.wait();
  };
  // Each save carries the ones before it, as the page's settings form does.
  std::vector<ConfigUpdateCommandRequest> saves;
  // Each push copies the request as it stands, so the four saves differ by one more change each:
  // theme, then locale, parallelism and exclude patterns.
  ConfigUpdateCommandRequest r = valid_request();
  r.theme_mode = "light";
  saves.push_back(r);
  r.locale_mode = "zh-CN";
  saves.push_back(r);
  r.scan_parallelism = 3;
  saves.push_back(r);
  r.exclude_patterns = {"*.vdi"};
  saves.push_back(r);

  std::vector<std::shared_ptr<CommandHarness::Pending>> pending;
  pending.push_back(h.start("config_update", args_of(saves[0])));
  // Waits until the first save is held on the worker; the ones sent after this have to queue
  // behind it.
  ASSERT_EQ(arrived.get_future().wait_for(kCommandHang), std::future_status::ready);
  for (std::size_t i = 1; i < saves.size(); ++i) pending.push_back(h.start("config_update", args_of(saves[i])));
  // Sent last, so it must show the settings of the last save and not some state in between.
  auto read = h.start("config_read");
  for (auto& p : pending) EXPECT_FALSE(p->answered());
  release.set_value();

  for (std::size_t i = 0; i < saves.size(); ++i) {
    // Each save answers with its own values: the second still says parallelism 2, though a save
    // with 3 was already waiting.
    EXPECT_EQ(value_of(pending[i]->wait()), orlo::serial::to_json(saves[i]).value()) << i;
  }
  EXPECT_EQ(value_of(read->wait()), orlo::serial::to_json(saves.back()).value());
  EXPECT_EQ(h.stored().scan.exclude_patterns, std::vector<std::string>{"*.vdi"});
  EXPECT_EQ(h.stored().scan.parallelism, 3u);
  EXPECT_EQ(h.stored().ui.locale_mode, "zh-CN");
}

}  // namespace
}  // namespace vantor::testing
