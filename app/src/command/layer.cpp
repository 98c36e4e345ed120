#include "command/layer.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "command/commands.h"
#include "state.h"

namespace vantor::command {
namespace {

using Body = Answer (*)(const Context&, const Command&, const Payload&);
using After = void (*)(const Context&);
// Run on the receiving thread as the call is accepted; gives the body the
// pool runs in place of `body`.
using Admit = AdmittedBody (*)(const Context&, const Command&);

// One command: everything the layer and the body know of it.
struct Route {
  Command command;
  Runs runs;
  Body body;
  After after = nullptr;
  Admit admit = nullptr;
  // Moves the user's items or the restore area's: the user's quit waits for it.
  bool moves = false;
};

constexpr bool kMoves = true;

constexpr std::string_view kScanTask = "failed to join scan task: {}";
constexpr std::string_view kCleanupTask = "failed to join cleanup task: {}";
constexpr std::string_view kRestoreTask = "failed to join restore task: {}";

constexpr auto kRoutes = std::to_array<Route>({
    {{"scan", kScanTask}, Runs::Pool, &scan},
    {{"analyze", "failed to join analyze task: {}"}, Runs::Pool, &analyze},
    {{"cancel_scan"}, Runs::Receiving, &cancel_scan},
    {{"development_cache_scan", kScanTask}, Runs::Pool, &development_cache_scan},
    {{"cancel_development_cache_scan"}, Runs::Receiving, &cancel_development_cache_scan},
    {{"reclaim_preview", "failed to join reclaim preview task: {}"}, Runs::Pool, &reclaim_preview},
    {{"reclaim_apply", kCleanupTask}, Runs::Pool, &reclaim_apply, nullptr, &admit_reclaim_apply, kMoves},
    {{"reclaim_apply_with_progress", kCleanupTask}, Runs::Pool, &reclaim_apply, nullptr, &admit_reclaim_apply, kMoves},
    {{"cancel_cleanup"}, Runs::Receiving, &cancel_cleanup},
    {{"restore_list", kRestoreTask}, Runs::Pool, &restore_list},
    {{"restore_apply", kRestoreTask}, Runs::Pool, &restore_apply, nullptr, nullptr, kMoves},
    {{"restore_delete", kRestoreTask}, Runs::Pool, &restore_delete, nullptr, nullptr, kMoves},
    {{"restore_delete_by_risk", kRestoreTask}, Runs::Pool, &restore_delete_by_risk, nullptr, nullptr, kMoves},
    {{"disk_overview", "failed to join disk overview task: {}"}, Runs::Pool, &disk_overview},
    {{"full_disk_access_status"}, Runs::Pool, &full_disk_access_status},
    {{"home_folder"}, Runs::Pool, &home_folder},
    {{"disk_space_analysis", "failed to finish disk analysis: {}"}, Runs::Pool, &disk_space_analysis},
    {{"update_check"}, Runs::Pool, &update_check},
    {{"update_download"}, Runs::Pool, &update_download},
    {{"update_install"}, Runs::Pool, &update_install},
    {{"update_restart"}, Runs::Pool, &update_restart, &restart_after_answer},
    {{"config_read"}, Runs::Settings, &config_read},
    {{"config_update"}, Runs::Settings, &config_update},
    {{"pick_path", "failed to join path picker task: {}"}, Runs::Pool, &pick_path},
    {{"open_path"}, Runs::Pool, &open_path},
    {{"open_external_url"}, Runs::Pool, &open_external_url},
    {{"scheduled_scan_history"}, Runs::Pool, &scheduled_scan_history},
});

#ifdef VANTOR_BENCH_ROUTES
// Bench builds only: a command that does nothing, routed like config_read,
// so the bench can tell the settings worker's round trip from the command's.
Answer bench_noop(const Context&, const Command&, const Payload&) { return std::string(kNull); }
constexpr Route kBenchNoop{{"bench_noop"}, Runs::Settings, &bench_noop};
#endif

const Route* find_route(std::string_view name) {
  for (const Route& route : kRoutes) {
    if (route.command.name == name) return &route;
  }
#ifdef VANTOR_BENCH_ROUTES
  if (name == kBenchNoop.command.name) return &kBenchNoop;
#endif
  return nullptr;
}

// The body's answer (the admitted body when there is one). An exception
// that leaves the body (outside its job) is answered as its job's would be,
// so the page never waits.
Answer answer_of(const Context& ctx, const Route& route, const AdmittedBody& admitted, const Payload& args) {
  try {
    return admitted ? admitted(ctx, args) : route.body(ctx, route.command, args);
  } catch (...) {
    return orlo::Error::message(route.command.join_failure_text(current_exception_text()));
  }
}

// Runs the command and answers; the row's `after` follows a successful answer.
void run(const Context& ctx, const Route& route, const AdmittedBody& admitted, const Payload& args,
         const bridge::Reply& reply) {
  const Answer answer = answer_of(ctx, route, admitted, args);
  const bool succeeded = answer.ok();
  reply.answer(answer);
  if (succeeded && route.after != nullptr) route.after(ctx);
}

}  // namespace

std::optional<Runs> where_runs(std::string_view name) {
  const Route* route = find_route(name);
  if (route == nullptr) return std::nullopt;
  return route->runs;
}

Answer run_body(const Context& ctx, std::string_view name, const Payload& args) {
  const Route* route = find_route(name);
  if (route == nullptr) return orlo::Error::message(fmt::format("Command {} not found", name));
  return answer_of(ctx, *route, {}, args);
}

CommandLayer::CommandLayer(Context ctx, bridge::DispatcherPool& pool)
    : ctx_(std::move(ctx)),
      pool_(pool),
      settings_(std::make_unique<bridge::DispatcherPool>(bridge::DispatcherPool::Options{.max_threads = 1})) {}

CommandLayer::~CommandLayer() = default;

void CommandLayer::accept(bridge::Call call) {
  if (!dispatch_command(call)) call.reply.fail(fmt::format("Command {} not found", call.cmd));
}

bool CommandLayer::dispatch_command(bridge::Call& call) {
  const Route* route = find_route(call.cmd);
  if (route == nullptr) return false;
  if (route->runs == Runs::Receiving) {
    run(ctx_, *route, {}, call.args, call.reply);
    return true;
  }
  AdmittedBody admitted;
  if (route->admit != nullptr) {
    try {
      admitted = route->admit(ctx_, route->command);
    } catch (...) {
      call.reply.fail(route->command.join_failure_text(current_exception_text()));
      return true;
    }
  }
  auto job = [this, route, admitted = std::move(admitted), args = std::move(call.args), reply = call.reply] {
    if (route->runs == Runs::Settings && ctx_.hooks.before_settings) {
      try {
        ctx_.hooks.before_settings(route->command.name);
      } catch (...) {
        reply.fail(route->command.join_failure_text(current_exception_text()));
        return;
      }
    }
    // Once the user's quit is due no move begins: the call ends unanswered
    // with the process.
    const std::optional<moves::Gate::Hold> moving =
        route->moves ? ctx_.app.state.moves().enter() : std::optional<moves::Gate::Hold>();
    if (route->moves && !moving) return;
    run(ctx_, *route, admitted, args, reply);
  };
  bridge::DispatcherPool& pool = route->runs == Runs::Settings ? *settings_ : pool_;
  if (auto submitted = pool.submit(std::move(job)); !submitted) call.reply.fail(submitted.error().message());
  return true;
}

}  // namespace vantor::command
