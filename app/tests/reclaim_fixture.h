#pragma once

// What the cleanup and restore suites share: a home in English whose rule
// scan finds only what a test asks for, development-cache items stored as
// the current scan, the one door through which a test starts a cleanup (it
// refuses a selection reaching outside the fixture) and texts with the
// fixture's folder written "~".

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "command_fixture.h"
#include "scan/dev_cache/types.h"
#include "support.h"
#include "types/category.h"
#include "util/pathx.h"

namespace vantor::testing {

using Category = orlo::types::category::DevelopmentCacheCategory;
using orlo::scan::dev_cache::DevelopmentCacheScanFailure;
using orlo::scan::dev_cache::DevelopmentCacheScanItem;
using orlo::scan::dev_cache::DevelopmentCacheScanReport;
using Strings = std::vector<std::string>;

// English texts, and every built-in rule off but those in `keep`: the rule
// catalogue also looks at system folders (logs), which a fixture neither
// owns nor keeps still.
inline void quiet_rules(state::AppState& state, const std::set<std::string>& keep = {}) {
  Strings off;
  {
    auto service = AppStateAccess::service(state).lock();
    ASSERT_TRUE(service.ok());
    for (const auto& rule : (*service)->registry().rules()) {
      if (!keep.contains(rule.id)) off.push_back(rule.id);
    }
  }
  change_settings(state, [&](orlo::types::config::AppConfig& config) {
    config.ui.locale_mode = "en-US";
    for (const auto& id : off) config.rules[id].enabled = false;
  });
}

// An item of one reclaim path, as the scanner would report it.
inline DevelopmentCacheScanItem cache_item(std::string id, std::string path, std::uint64_t size) {
  DevelopmentCacheScanItem item;
  item.id = std::move(id);
  item.name = std::string(orlo::pathx::file_name(path).value_or("item"));
  item.path = path;
  item.reclaim_paths = {std::move(path)};
  item.size_bytes = size;
  item.file_count = 1;
  return item;
}

// Every occurrence of `from` in `text` replaced by `to`.
inline std::string replaced(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

struct CleanupHarness : CommandHarness {
  explicit CleanupHarness(orlo::fs::steps::Hook hook = {}, const std::set<std::string>& keep_rules = {})
      : CommandHarness(std::move(hook)) {
    quiet_rules(*state, keep_rules);
  }

  // Where the items of the tests live: the stored scan's root.
  std::string work = home.home + "/work";

  // A folder work/<name> holding one file of `size` bytes, as an item.
  DevelopmentCacheScanItem folder_item(const std::string& name, std::size_t size) {
    const std::string path = work + "/" + name;
    orlo::testing::write_file(path + "/blob", std::string(size, 'x'));
    return cache_item(name, path, size);
  }

  // Stores a scan of `work` holding `items` as the current one.
  void store(std::vector<DevelopmentCacheScanItem> items, std::vector<Category> categories = {Category::NodeFrontend},
             std::vector<DevelopmentCacheScanFailure> failures = {}) {
    DevelopmentCacheScanReport report;
    report.items = std::move(items);
    report.statistics_complete = true;
    report.append_failures(std::move(failures));
    ASSERT_TRUE(state->cache_development_scan({work}, std::move(categories), std::move(report)).ok());
  }

  // The text with the home folder written "~".
  std::string mask(std::string text) const { return replaced(std::move(text), home.home, "~"); }
  std::string mask(const command::Answer& answer) const {
    return mask(answer.ok() ? *answer : "error: " + answer.error().message());
  }
  std::vector<std::string> masked_events() const {
    std::vector<std::string> out;
    for (auto& line : events()) out.push_back(mask(line));
    return out;
  }

  // Whether every path of every finding that a cleanup of `ids` selects lies
  // inside the fixture: built from the stored scan as the cleanup builds it.
  // A stored scan or service that cannot be read moves nothing.
  ::testing::AssertionResult selection_inside(const Strings& ids) {
    auto stored = state->current_development_scan();
    if (!stored.ok() || !*stored) return ::testing::AssertionSuccess();
    auto service = AppStateAccess::service(*state).lock();
    if (!service.ok()) return ::testing::AssertionSuccess();
    auto report = (*service)->reclaim_scan_report_with_development_report((*stored)->roots, (*stored)->report);
    if (!report.ok()) return ::testing::AssertionSuccess();
    const std::set<std::string> selected(ids.begin(), ids.end());
    const auto inside = [&](std::string_view path) {
      for (auto c : orlo::pathx::components(path)) {
        if (c == "..") return false;
      }
      return orlo::pathx::starts_with(path, home.root.path()) && !orlo::pathx::equal(path, home.root.path());
    };
    for (const auto& finding : report->findings) {
      if (!selected.contains(finding.id)) continue;
      if (finding.path && !inside(*finding.path)) {
        return ::testing::AssertionFailure() << finding.id << " reaches " << *finding.path;
      }
      for (const auto& child : finding.children) {
        if (!inside(child.path)) return ::testing::AssertionFailure() << finding.id << " reaches " << child.path;
      }
    }
    return ::testing::AssertionSuccess();
  }

  static std::string selection_args(const Strings& ids) {
    return nlohmann::json{{"request", {{"finding_ids", ids}, {"mode", "trash"}}}}.dump();
  }

  // Runs `command` as the page would; a cleanup only once the selection it
  // carries is known to stay in the fixture (the test fails otherwise).
  command::Answer run_checked(std::string_view command, std::string_view args) {
    if (!selection_checked(command, args)) return orlo::Error::message("not run");
    return run(command, args);
  }
  command::Answer apply(const Strings& ids, std::string_view command = "reclaim_apply") {
    return run_checked(command, selection_args(ids));
  }
  std::shared_ptr<Pending> start_apply(const Strings& ids) {
    const std::string args = selection_args(ids);
    if (!selection_checked("reclaim_apply", args)) return nullptr;
    return start("reclaim_apply", args);
  }

 private:
  bool selection_checked(std::string_view command, std::string_view args) {
    if (!command.starts_with("reclaim_apply")) return true;
    Strings ids;
    const auto parsed = nlohmann::json::parse(args);
    const auto request = parsed.find("request");
    if (request != parsed.end() && request->is_object()) {
      const auto listed = request->find("finding_ids");
      if (listed != request->end() && listed->is_array()) {
        for (const auto& id : *listed) {
          if (id.is_string()) ids.push_back(id.get<std::string>());
        }
      }
    }
    auto inside = selection_inside(ids);
    if (!inside) ADD_FAILURE() << "selection leaves the fixture: " << inside.message();
    return static_cast<bool>(inside);
  }
};

}  // namespace vantor::testing
