#include <string_view>
#include <utility>
#include <vector>

#include "analyzer/service.h"
#include "command/commands.h"
#include "command/reclaim_records.h"

// The restore center: each command copies the engine service, runs one
// restore-area operation on the copy and answers its outcome. No event, no
// history, the stored scan left alone.
namespace vantor::command {
namespace {

using orlo::Error;
using orlo::Result;
using orlo::analyzer::restore::RestoreResult;
using orlo::analyzer::service::OrloService;

// Runs `operation` on a copy of the service as the command's job. An engine
// error is answered by its outermost message alone.
template <class Operation>
auto on_service_copy(const Context& ctx, const Command& cmd, Operation&& operation)
    -> decltype(operation(std::declval<const OrloService&>())) {
  ORLO_TRY(const OrloService service, ctx.app.state.copy_service());
  auto outcome = run_job(ctx, cmd, [&] { return operation(service); });
  if (!outcome.ok()) return Error::message(outcome.error().message());
  return outcome;
}

Answer answer_result(Result<RestoreResult> result) {
  if (!result.ok()) return std::move(result).error();
  return answer_record(
      RestoreApplyCommandResponse{.succeeded = std::move(result->succeeded), .failed = std::move(result->failed)});
}

}  // namespace

Answer restore_list(const Context& ctx, const Command& cmd, const Payload&) {
  ORLO_TRY(auto entries, on_service_copy(ctx, cmd, [](const OrloService& s) { return s.restore_entries(); }));
  return answer_record(RestoreListCommandResponse{.entries = std::move(entries)});
}

// Unknown or malformed ids ("../x", "a/b", "") are refused one by one by the
// restore area and come back in "failed"; they never reach a path.
Answer restore_apply(const Context& ctx, const Command& cmd, const Payload& args) {
  ORLO_TRY(auto req, request<orlo::types::command::RestoreApplyCommandRequest>(args, cmd));
  return answer_result(on_service_copy(
      ctx, cmd, [&](const OrloService& s) -> Result<RestoreResult> { return s.restore_apply(req.trash_ids); }));
}

Answer restore_delete(const Context& ctx, const Command& cmd, const Payload& args) {
  ORLO_TRY(auto req, request<orlo::types::command::RestoreDeleteCommandRequest>(args, cmd));
  return answer_result(on_service_copy(
      ctx, cmd, [&](const OrloService& s) -> Result<RestoreResult> { return s.restore_delete(req.trash_ids); }));
}

Answer restore_delete_by_risk(const Context& ctx, const Command& cmd, const Payload& args) {
  ORLO_TRY(auto req, request<orlo::types::command::RestoreDeleteByRiskCommandRequest>(args, cmd));
  return answer_result(
      on_service_copy(ctx, cmd, [&](const OrloService& s) { return s.restore_delete_by_risk(req.risk_level); }));
}

}  // namespace vantor::command
