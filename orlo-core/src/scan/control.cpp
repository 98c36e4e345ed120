/*
 * Turns a cancel request or an expired limit into an Error that callers can recognise as a stop.
 * control_check builds the test that workers poll, to_error packs the reason into one chain
 * member, and from_member reads it back. Kind and limit travel as fields of the member, so
 * recognition does not depend on the text.
 */
#include "scan/control.h"

#include <fmt/format.h>

#include "util/duration.h"

namespace orlo::scan {

namespace {

// The callback as a cancel source of the shared cancel-or-time-out test.
struct CallbackSource {
  const CancelCallback& cancel;
  // An empty callback means nobody can cancel; calling it would throw std::bad_function_call.
  bool is_cancelled() const { return cancel && cancel(); }
};

}  // namespace

std::string ScanControlError::display() const {
  if (const auto* t = std::get_if<TimedOut>(&v_))
    return fmt::format("scan timed out after {}", duration_text(t->timeout));
  return "scan cancelled";
}

std::string ScanControlError::debug() const {
  if (const auto* t = std::get_if<TimedOut>(&v_))
    return fmt::format("TimedOut {{ timeout: {} }}", duration_text(t->timeout));
  return "Cancelled";
}

Error ScanControlError::to_error() const {
  Error::Member m;
  m.type = ErrorType::ScanControl;
  m.text = display();
  if (const auto* t = std::get_if<TimedOut>(&v_)) {
    m.control = ScanControlKind::TimedOut;
    m.timeout = t->timeout;
  } else {
    m.control = ScanControlKind::Cancelled;
  }
  return Error::from_member(std::move(m));
}

std::optional<ScanControlError> ScanControlError::from_member(const Error::Member& member) {
  if (member.type != ErrorType::ScanControl) return std::nullopt;
  if (member.control == ScanControlKind::TimedOut) return ScanControlError(TimedOut{member.timeout});
  return ScanControlError(Cancelled{});
}

CancelCheck control_check(const CancelCallback& cancel, std::chrono::steady_clock::time_point started,
                          std::optional<std::chrono::nanoseconds> timeout, const platform::SteadyClock& now) {
  return [&cancel, started, timeout, &now]() -> Result<void> {
    // Local to the call, so concurrent workers share no flag; if it is still false after a stop,
    // the stop was a cancel.
    std::atomic<bool> timed_out{false};
    if (!is_cancelled_or_timed_out(CallbackSource{cancel}, started, timeout, timed_out, now)) return ok();
    // The limit can be dereferenced here: the flag is set only when a timeout was given.
    if (timed_out.load()) return ScanControlError(ScanControlError::TimedOut{*timeout}).to_error();
    return ScanControlError(ScanControlError::Cancelled{}).to_error();
  };
}

}  // namespace orlo::scan
