#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "analyzer/service.h"
#include "command/context.h"
#include "serial/json.h"
#include "state/state.h"
#include "types/command.h"
#include "util/result.h"

// What every command shares: its answer, the request, the engine service
// copied out from under its lock, the job that runs on the command's thread,
// the events, and the guard of a running scan.
namespace vantor::command {

using orlo::types::command::Payload;

// A command's answer: a JSON text, or the failure text the page is given.
using Answer = orlo::Result<std::string>;

inline constexpr std::string_view kNull = "null";

// The record as the page reads it: compact JSON, fields in declaration
// order, absent values as null.
template <class T>
Answer answer_record(const T& record) {
  return orlo::serial::to_json(record);
}

// The command's request record from the argument "request".
template <class R>
orlo::Result<R> request(const Payload& args, std::string_view command) {
  return orlo::types::command::decode_request<R>(args, command);
}

// Sends an event with `payload` as compact JSON to every page. A payload
// that cannot be written or an event the shell cannot send is ignored.
template <class T>
void emit_record(const Context& ctx, std::string_view name, const T& payload) {
  auto text = orlo::serial::to_json(payload);
  if (text) (void)ctx.app.events.emit(name, std::move(text).value());
}
void emit_text(const Context& ctx, std::string_view name, std::string json);

// "failed to join {group} task: {what}" as the command's table gives it;
// `what` alone for a command the table does not name.
std::string join_failure_text(std::string_view command, std::string_view what);

// The description of the exception being handled: its what(), or
// "unknown exception".
std::string current_exception_text();

// Runs `job` (a callable giving a Result) as the command's engine job on
// this thread: the test hook, then the job. An exception leaving either is
// the command's join-failure text; nothing else is caught.
template <class F>
auto run_job(const Context& ctx, std::string_view command, F&& job) -> decltype(job()) {
  try {
    if (ctx.hooks.before_job) ctx.hooks.before_job(command);
    return std::forward<F>(job)();
  } catch (...) {
    return orlo::Error::message(join_failure_text(command, current_exception_text()));
  }
}

// A copy of the engine service taken under its lock, which is released at
// once: "failed to lock service: {}" when the lock is poisoned.
orlo::Result<orlo::analyzer::service::OrloService> copy_service(state::AppState& state);

// Holds the shared running flag of a scan command from a successful
// compare-and-swap until release, which happens exactly once: explicitly or
// when the guard goes. Releasing stores false into the scan's cancel flag,
// then into the running flag, so a scan that starts in between cannot lose
// the cancel its user gives it.
class ScanGuard {
 public:
  // The guard, or none when another scan holds the flag.
  static std::optional<ScanGuard> take(std::shared_ptr<std::atomic<bool>> running,
                                       std::shared_ptr<std::atomic<bool>> cancel);
  ScanGuard(ScanGuard&& other) noexcept;
  ScanGuard& operator=(ScanGuard&&) = delete;
  ScanGuard(const ScanGuard&) = delete;
  ~ScanGuard() { release(); }

  void release();

 private:
  ScanGuard(std::shared_ptr<std::atomic<bool>> running, std::shared_ptr<std::atomic<bool>> cancel)
      : running_(std::move(running)), cancel_(std::move(cancel)) {}
  std::shared_ptr<std::atomic<bool>> running_;
  std::shared_ptr<std::atomic<bool>> cancel_;
};

}  // namespace vantor::command
