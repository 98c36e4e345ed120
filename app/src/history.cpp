/*
 * Reads, extends and writes the scan history, and announces changes to the page. The functions
 * keep no state between calls: the caller owns the deque, push_front changes it in memory only,
 * and save is what brings the file up to date.
 */
#include "history.h"

#include <cerrno>
#include <cstdint>
#include <limits>
#include <utility>

#include "command/events.h"
#include "fs/files.h"
#include "fs/own_folders.h"
#include "serial/json.h"
#include "util/pathx.h"

namespace vantor::history {
namespace {

using orlo::Error;
using orlo::Result;
namespace command = orlo::types::command;

// Compares first, because subtracting the larger unsigned value would wrap: 3 and 5 take the
// second branch, where d is 2 and the result -2. A distance above kMax is clamped, so neither the
// cast nor the negation can overflow.
std::int64_t signed_difference(std::uint64_t a, std::uint64_t b) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (a >= b) {
    const std::uint64_t d = a - b;
    return d > kMax ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(d);
  }
  const std::uint64_t d = b - a;
  return d > kMax ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(d);
}

}  // namespace

std::string path_for_home(std::string_view home) {
  return orlo::pathx::join(orlo::fs::settings_folder(home), "scan-history.json");
}

Result<std::deque<Entry>> load(const std::string& path) {
  // The stat comes before the read because its error code is what tells an absent file from one
  // that cannot be reached.
  if (auto st = orlo::fs::metadata(path); !st.ok()) {
    const int code = st.error().top().os_code;
    if (code == ENOENT || code == ENOTDIR) return std::deque<Entry>{};
    return std::move(st).error();
  }
  ORLO_TRY(const std::string text, orlo::fs::read_utf8_file(path, orlo::fs::kHistoryFileBound));
  ORLO_TRY(auto entries, command::read_history_entries(text));
  return std::deque<Entry>(std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
}

Delta delta(const Entry& newer, const Entry& older) {
  return Delta{
      .finding_count_delta = signed_difference(newer.finding_count, older.finding_count),
      .total_bytes_delta = signed_difference(newer.total_bytes, older.total_bytes),
  };
}

void push_front(std::deque<Entry>& history, Entry entry) {
  // Must run before the insertion, while front() is still the previous scan: 12 findings after 15
  // store a change of -3. Whatever comparison the caller had set is overwritten.
  entry.comparison_to_previous = history.empty() ? std::nullopt : std::optional<Delta>(delta(entry, history.front()));
  history.push_front(std::move(entry));
  while (history.size() > kMaxEntries) history.pop_back();
}

Result<void> save(const orlo::fs::steps::Steps& steps, const std::string& path, const std::deque<Entry>& history) {
  // A bare file name has no folder to create.
  if (const auto parent = orlo::pathx::parent(path); parent && !parent->empty()) {
    ORLO_CHECK(orlo::fs::create_dir_all(std::string(*parent)));
  }
  const std::string text = command::write_history_entries(std::vector<Entry>(history.begin(), history.end()));
  return orlo::fs::atomic_replace(steps, path, text);
}

Result<void> emit_updated(shell::Shell& shell, std::vector<Entry> entries) {
  return vantor::command::events::send(
      shell,
      vantor::command::events::kHistoryUpdated,
      orlo::types::command::ScheduledScanHistoryListCommandResponse{.entries = std::move(entries)});
}

}  // namespace vantor::history
