/*
 * Runs batches of restores and deletes against the store and sorts each id into succeeded or
 * failed, so that one bad entry does not stop the rest. Restores go through a batch whose results
 * arrive by callback, so they are gathered by position first and sorted at the end. Deletes are
 * made one by one and sorted at once.
 */
#include "analyzer/restore.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "audit.h"
#include "trash/trash.h"

namespace orlo::analyzer::restore {

namespace {

// The purge wanted the entry gone; an entry that already is counts as done.
bool is_gone(const Error& e) {
  // Matched by its opening words, since the chain is only searched for an Io error of kind
  // NotFound.
  if (e.message().rfind("trash entry not found:", 0) == 0) return true;
  return std::any_of(e.chain().begin(), e.chain().end(), [](const Error::Member& m) {
    return m.type == ErrorType::Io && m.io_kind == IoKind::NotFound;
  });
}

}  // namespace

// In waves: the results come once each wave is over, in order.
RestoreResult restore_entries(const platform::Environment& env, const std::vector<std::string>& ids) {
  // An empty slot means success. Keyed by position, not id, so an id asked for twice keeps two
  // separate outcomes.
  std::vector<std::optional<std::string>> failures(ids.size());  // by position
  trash::RestoreBatch batch(env, [&](std::size_t i, Result<trash::TrashEntry> r) {
    if (!r.ok()) {
      failures[i] = r.error().message();
      return;
    }
    audit::log(env.audit, "restore", r->original_path, fmt::format("item restored, id={}", ids[i]));
  });
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (auto begun = batch.begin(i, ids[i]); !begun.ok()) failures[i] = begun.error().message();
  }
  // Must come before the slots are read: a failure in the last wave reported later would leave its
  // slot empty and count as a success.
  batch.end_wave();
  RestoreResult out;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (failures[i]) {
      out.failed.emplace_back(ids[i], std::move(*failures[i]));
    } else {
      out.succeeded.push_back(ids[i]);
    }
  }
  return out;
}

RestoreResult delete_entries(const platform::Environment& env, const std::vector<std::string>& ids) {
  RestoreResult out;
  for (const auto& id : ids) {
    auto r = trash::delete_entry(env, id);
    if (r.ok()) {
      out.succeeded.push_back(id);
    } else {
      out.failed.emplace_back(id, r.error().message());
    }
  }
  return out;
}

Result<RestoreResult> delete_entries_by_risk(const platform::Environment& env, types::risk::RiskLevel risk) {
  ORLO_TRY(const auto entries, trash::list_entries(env));
  std::vector<std::string> ids;
  for (const auto& e : entries) {
    if (e.risk_level == risk) ids.push_back(e.id);
  }
  return delete_entries(env, ids);
}

Result<RestoreResult> cleanup_expired_entries(const platform::Environment& env) {
  const std::uint64_t now = trash::now_seconds(env);
  ORLO_TRY(const auto entries, trash::list_entries(env));
  RestoreResult out;
  for (const auto& e : entries) {
    // An entry expiring exactly now goes too: with now at 1000, 1000 is deleted and 1001 stays.
    if (e.expires_at > now) continue;
    auto r = trash::delete_entry(env, e.id);
    if (r.ok() || is_gone(r.error())) {
      out.succeeded.push_back(e.id);
    } else {
      out.failed.emplace_back(e.id, r.error().message());
    }
  }
  return out;
}

}  // namespace orlo::analyzer::restore
