#include "command/support.h"

#include <array>
#include <exception>

#include <fmt/format.h>

namespace vantor::command {

void emit_text(const Context& ctx, std::string_view name, std::string json) {
  (void)ctx.app.events.emit(name, std::move(json));
}

std::string join_failure_text(std::string_view command, std::string_view what) {
  struct Row {
    std::string_view command;
    std::string_view format;
  };
  static constexpr std::array<Row, 13> kRows{{
      {"scan", "failed to join scan task: {}"},
      {"development_cache_scan", "failed to join scan task: {}"},
      {"analyze", "failed to join analyze task: {}"},
      {"reclaim_preview", "failed to join reclaim preview task: {}"},
      {"reclaim_apply", "failed to join cleanup task: {}"},
      {"reclaim_apply_with_progress", "failed to join cleanup task: {}"},
      {"restore_list", "failed to join restore task: {}"},
      {"restore_apply", "failed to join restore task: {}"},
      {"restore_delete", "failed to join restore task: {}"},
      {"restore_delete_by_risk", "failed to join restore task: {}"},
      {"disk_overview", "failed to join disk overview task: {}"},
      {"disk_space_analysis", "failed to finish disk analysis: {}"},
      {"pick_path", "failed to join path picker task: {}"},
  }};
  for (const Row& row : kRows) {
    if (row.command == command) return fmt::format(fmt::runtime(row.format), what);
  }
  return std::string(what);
}

std::string current_exception_text() { return orlo::exception_text(std::current_exception()); }

orlo::Result<orlo::analyzer::service::OrloService> copy_service(state::AppState& state) {
  using orlo::analyzer::service::OrloService;
  return state.with_service([](const OrloService& held) -> orlo::Result<OrloService> { return held; });
}

std::optional<ScanGuard> ScanGuard::take(std::shared_ptr<std::atomic<bool>> running,
                                         std::shared_ptr<std::atomic<bool>> cancel) {
  bool expected = false;
  if (!running->compare_exchange_strong(expected, true)) return std::nullopt;
  return ScanGuard(std::move(running), std::move(cancel));
}

ScanGuard::ScanGuard(ScanGuard&& other) noexcept
    : running_(std::move(other.running_)), cancel_(std::move(other.cancel_)) {}

void ScanGuard::release() {
  if (!running_) return;
  cancel_->store(false);
  running_->store(false);
  running_.reset();
  cancel_.reset();
}

}  // namespace vantor::command
