#include <string_view>
#include <utility>
#include <vector>

#include "command/commands.h"
#include "command/reclaim_records.h"
#include "trash/trash.h"

// The restore center: each command copies the engine service, runs one
// restore-area operation on the copy and answers its outcome. No event, no
// history, the stored scan left alone.
namespace vantor::command {
namespace {

using orlo::Error;
using orlo::Result;
using orlo::analyzer::restore::RestoreResult;
using orlo::analyzer::service::OrloService;
using orlo::types::command::RestoreEntry;

// The record the page reads for each held item; its safety level is written
// from the risk level (Describe<RestoreEntry>).
std::vector<RestoreEntry> to_contract_entries(const std::vector<orlo::trash::TrashEntry>& entries) {
  std::vector<RestoreEntry> out;
  out.reserve(entries.size());
  for (const auto& e : entries) {
    out.push_back(RestoreEntry{.id = e.id,
                               .original_path = e.original_path,
                               .payload_path = e.payload_path,
                               .rule_id = e.rule_id,
                               .title = e.title,
                               .size_bytes = e.size_bytes,
                               .file_count = e.file_count,
                               .deleted_at = e.deleted_at,
                               .expires_at = e.expires_at,
                               .risk_level = e.risk_level});
  }
  return out;
}

// Runs `operation` on a copy of the service as the command's job. An engine
// error is answered by its outermost message alone.
template <class Operation>
auto on_service_copy(const Context& ctx, std::string_view command, Operation&& operation)
    -> decltype(operation(std::declval<const OrloService&>())) {
  ORLO_TRY(const OrloService service, copy_service(ctx.app.state));
  auto outcome = run_job(ctx, command, [&] { return operation(service); });
  if (!outcome.ok()) return Error::message(outcome.error().message());
  return outcome;
}

Answer answer_result(Result<RestoreResult> result) {
  if (!result.ok()) return std::move(result).error();
  return answer_record(
      RestoreApplyCommandResponse{.succeeded = std::move(result->succeeded), .failed = std::move(result->failed)});
}

}  // namespace

Answer restore_list(const Context& ctx, const Payload&) {
  ORLO_TRY(auto entries, on_service_copy(ctx, "restore_list", [](const OrloService& s) { return s.restore_list(); }));
  return answer_record(RestoreListCommandResponse{.entries = to_contract_entries(entries)});
}

// Unknown or malformed ids ("../x", "a/b", "") are refused one by one by the
// restore area and come back in "failed"; they never reach a path.
Answer restore_apply(const Context& ctx, const Payload& args) {
  ORLO_TRY(auto req, request<orlo::types::command::RestoreApplyCommandRequest>(args, "restore_apply"));
  return answer_result(on_service_copy(ctx, "restore_apply", [&](const OrloService& s) -> Result<RestoreResult> {
    return s.restore_apply(req.trash_ids);
  }));
}

Answer restore_delete(const Context& ctx, const Payload& args) {
  ORLO_TRY(auto req, request<orlo::types::command::RestoreDeleteCommandRequest>(args, "restore_delete"));
  return answer_result(on_service_copy(ctx, "restore_delete", [&](const OrloService& s) -> Result<RestoreResult> {
    return s.restore_delete(req.trash_ids);
  }));
}

Answer restore_delete_by_risk(const Context& ctx, const Payload& args) {
  ORLO_TRY(auto req, request<orlo::types::command::RestoreDeleteByRiskCommandRequest>(args, "restore_delete_by_risk"));
  return answer_result(on_service_copy(
      ctx, "restore_delete_by_risk", [&](const OrloService& s) { return s.restore_delete_by_risk(req.risk_level); }));
}

}  // namespace vantor::command
