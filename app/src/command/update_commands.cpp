/*
 * Answers the page's update commands, each of which decodes its request only to reject malformed
 * arguments. The check reports trouble inside its record, so the page still gets an answer with
 * the running version, while download and install return trouble as the command's failure. Those
 * two ask the service for its offer afresh through newer_offer and so need no earlier check. The
 * restart command merely answers null, and restart_after_answer does the restart once that answer
 * is out.
 */
#include <fmt/format.h>

#include <optional>
#include <string>

#include "command/commands.h"
#include "command/update_records.h"
#include "manifest/manifest.h"
#include "update/updater.h"
#include "update/version.h"

namespace vantor::command {
namespace {

using orlo::types::command::UpdateCheckCommandRequest;
using orlo::types::command::UpdateDownloadCommandRequest;
using orlo::types::command::UpdateInstallCommandRequest;
using orlo::types::command::UpdateRestartCommandRequest;

constexpr std::string_view kDisabled = "updater plugin is disabled";

// The compiled-in version stands in when there is no updater, so a check can name the running
// version even then.
std::string current_version(const Context& ctx) {
  if (ctx.updater) return ctx.updater->current_version();
  return std::string(manifest::compiled_inputs().version);
}

// The updater when it can serve; a null context member counts as one that is off.
orlo::Result<const update::Updater*> obtain(const Context& ctx) {
  if (!ctx.updater) return orlo::Error::message(std::string(kDisabled));
  ORLO_CHECK(ctx.updater->available());
  return static_cast<const update::Updater*>(ctx.updater.get());
}

// Needs out.current_version filled in beforehand, since that text is what offers are compared
// with. Every early return leaves `available` false and target_version absent; those caused by
// trouble also set restriction_reason.
void fill_check(const Context& ctx, UpdateCheckCommandResponse& out) {
  const auto current = update::parse_version(out.current_version);
  if (!current) {
    out.restriction_reason = fmt::format("failed to parse current version: {}", current.error().message());
    return;
  }
  auto updater = obtain(ctx);
  if (!updater) {
    out.restriction_reason = fmt::format("update service is unavailable: {}", kDisabled);
    return;
  }
  const auto offer = (*updater)->check();
  if (!offer) {
    out.restriction_reason = fmt::format("update checker unavailable: {}", offer.error().message());
    return;
  }
  // No offer is an ordinary result, not trouble: the record stays at "nothing available" without a
  // reason. An offer that is not newer ends the same way below.
  if (!offer->has_value()) return;
  const auto offered = update::parse_version((*offer)->version);
  if (!offered) {
    out.restriction_reason = fmt::format("failed to validate update metadata: {}", offered.error().message());
    return;
  }
  if (update::is_newer(*offered, *current)) {
    out.available = true;
    out.target_version = (*offer)->version;
  }
}

// What update_download and update_install fetch: the offer, when the service
// has one newer than the running version; none otherwise, and nothing is
// fetched then.
struct Fetchable {
  // Borrowed from the context's updater, which has to outlive this record.
  const update::Updater* updater = nullptr;
  std::optional<update::Offer> offer;
};

// Has three outcomes: a failure when the service or a version text cannot be used, a Fetchable
// without an offer when there is nothing newer, and one with the offer to fetch. Callers must test
// `offer` before they read it.
orlo::Result<Fetchable> newer_offer(const Context& ctx) {
  auto updater = obtain(ctx);
  if (!updater) {
    return orlo::Error::message(fmt::format(
        "update service is unavailable: {}. Check updater configuration and verify the updater endpoint is reachable.",
        updater.error().message()));
  }
  ORLO_TRY(std::optional<update::Offer> offer, (*updater)->check());
  if (!offer) return Fetchable{*updater, std::nullopt};
  ORLO_TRY(update::Version offered, update::parse_version(offer->version));
  const auto current = update::parse_version((*updater)->current_version());
  if (!current) {
    return orlo::Error::message(fmt::format("failed to parse current version: {}", current.error().message()));
  }
  // An offer that is not newer is dropped here, which keeps download and install from fetching the
  // running version again or going back to an older one.
  if (!update::is_newer(offered, *current)) return Fetchable{*updater, std::nullopt};
  return Fetchable{*updater, std::move(offer)};
}

// Without an announced size there is no percentage, and an announced size of 0 gives 0.0 instead
// of a division by zero. The product is taken in floating point, so large byte counts cannot wrap:
// 512 of 2048 gives 25.0, and 3000 of 2000 gives 150.0.
std::optional<double> percent_of(std::uint64_t received, std::optional<std::uint64_t> announced) {
  if (!announced) return std::nullopt;
  if (*announced == 0) return 0.0;
  return static_cast<double>(received) * 100.0 / static_cast<double>(*announced);
}

}  // namespace

Answer update_check(const Context& ctx, const Command& cmd, const Payload& args) {
  ORLO_CHECK(request<UpdateCheckCommandRequest>(args, cmd));
  UpdateCheckCommandResponse out;
  out.current_version = current_version(ctx);
  fill_check(ctx, out);
  return answer_record(out);
}

Answer update_download(const Context& ctx, const Command& cmd, const Payload& args) {
  ORLO_CHECK(request<UpdateDownloadCommandRequest>(args, cmd));
  ORLO_TRY(Fetchable fetchable, newer_offer(ctx));
  if (!fetchable.offer) return answer_record(UpdateDownloadCommandResponse{});
  // Only the success of the download counts here: the package is not kept, and update_install
  // calls download itself.
  ORLO_CHECK(fetchable.updater->download(*fetchable.offer, {}, {}));
  return answer_record(UpdateDownloadCommandResponse{.downloaded = true, .target_version = fetchable.offer->version});
}

Answer update_install(const Context& ctx, const Command& cmd, const Payload& args) {
  ORLO_CHECK(request<UpdateInstallCommandRequest>(args, cmd));
  ORLO_TRY(Fetchable fetchable, newer_offer(ctx));
  if (!fetchable.offer) return answer_record(UpdateInstallCommandResponse{});
  // A reference into `fetchable`, used by both callbacks and the answer, so the offer must not be
  // moved or reset before the end.
  const std::string& version = fetchable.offer->version;
  std::uint64_t received = 0;
  const auto on_chunk = [&](std::uint64_t length, std::optional<std::uint64_t> announced) {
    // `length` is the size of this chunk alone, so the running total is kept here: chunks of 1000
    // and 500 bytes report 1000, then 1500.
    received += length;
    emit(ctx,
         events::kUpdateDownloadProgress,
         UpdateDownloadProgressEventPayload{.target_version = version,
                                            .downloaded_bytes = received,
                                            .total_bytes = announced,
                                            .progress_percent = percent_of(received, announced)});
  };
  const auto on_received = [&] {
    emit(ctx, events::kUpdateInstallStarted, UpdateInstallStartedEventPayload{.target_version = version});
  };
  // A failed download returns at this point, before anything is installed. Events that could not
  // be sent do not stop the install, because emit ignores such failures.
  ORLO_TRY(std::vector<std::uint8_t> package, fetchable.updater->download(*fetchable.offer, on_chunk, on_received));
  ORLO_CHECK(fetchable.updater->install(package));
  return answer_record(UpdateInstallCommandResponse{.installed = true, .target_version = version});
}

// The dispatcher restarts once this null answer is out (restart_after_answer).
Answer update_restart(const Context&, const Command& cmd, const Payload& args) {
  ORLO_CHECK(request<UpdateRestartCommandRequest>(args, cmd));
  return std::string(kNull);
}

void restart_after_answer(const Context& ctx) { ctx.app.shell.restart(); }

}  // namespace vantor::command
