#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "fs/steps.h"
#include "shell/shell.h"
#include "types/command.h"
#include "util/result.h"

// The scan history: its file beside the settings, the rule that keeps it
// bounded and computes each entry's change, and the event that tells the
// page. The list itself lives in AppState, behind its lock.
namespace vantor::history {

using Entry = orlo::types::command::ScheduledScanHistoryEntry;
using Delta = orlo::types::command::ScanHistoryDelta;

// Entries kept after every append; a longer file is held whole until then.
inline constexpr std::size_t kMaxEntries = 50;

// `home`/.van-tor/scan-history.json.
std::string path_for_home(std::string_view home);

// The history held in the file, first element at the front. Only an absent
// file (stat fails with ENOENT or ENOTDIR) is an empty history, and nothing
// is created then; any other failure of stat, of reading the text (a folder,
// invalid UTF-8) or of parsing it is returned unchanged, so start-up stops
// instead of a later append replacing a file nobody could read.
orlo::Result<std::deque<Entry>> load(const std::string& path);

// newer - older for both counts, as signed 64-bit values that saturate.
Delta delta(const Entry& newer, const Entry& older);

// Puts `entry` at the front with its change against the old front (none for
// an empty history, whatever the caller put there) and drops the oldest
// entries beyond kMaxEntries.
void push_front(std::deque<Entry>& history, Entry entry);

// Writes the whole history as the file's pretty JSON, creating the missing
// folders first. The file is replaced as one step (temporary file beside it,
// synced, renamed), so a crash leaves the old history or the new one, never
// a mix. Errors are the operating system's text alone.
orlo::Result<void> save(const orlo::fs::steps::Steps& steps, const std::string& path, const std::deque<Entry>& history);

// Sends command::events::kHistoryUpdated with {"entries": [...]} as compact JSON. Every writer
// calls it after a successful append and ignores a failure to send.
orlo::Result<void> emit_updated(shell::Shell& shell, std::vector<Entry> entries);

}  // namespace vantor::history
