#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/environment.h"
#include "types/risk.h"
#include "util/result.h"

// Batch operations of the restore center over the restore-area store of
// `env.home`, which is handed the whole environment. Each entry is reported
// on its own. A restore runs in waves (trash::RestoreBatch) and holds the
// store's lock for one wave at a time; a delete holds it for one entry, so
// another operation may act between two entries or two waves.
namespace orlo::analyzer::restore {

struct RestoreResult {
  std::vector<std::string> succeeded;                       // entry ids, in processing order
  std::vector<std::pair<std::string, std::string>> failed;  // (id as asked, outermost message)
  friend bool operator==(const RestoreResult&, const RestoreResult&) = default;
};

// Restores each id in the given order.
RestoreResult restore_entries(const platform::Environment& env, const std::vector<std::string>& ids);

// Deletes each id for good, in the given order.
RestoreResult delete_entries(const platform::Environment& env, const std::vector<std::string>& ids);

// Deletes every listed entry of `risk`, newest first. Fails only when the
// restore area cannot be listed.
Result<RestoreResult> delete_entries_by_risk(const platform::Environment& env, types::risk::RiskLevel risk);

// Deletes every entry whose expires_at is at or before now (the wall clock,
// read once). An
// entry that is already gone counts as handled. Fails only when the restore
// area cannot be listed.
Result<RestoreResult> cleanup_expired_entries(const platform::Environment& env);

}  // namespace orlo::analyzer::restore
