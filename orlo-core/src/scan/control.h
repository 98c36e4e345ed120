#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "platform/environment.h"
#include "util/error.h"
#include "util/result.h"

namespace orlo::scan {

// Why a scan was stopped from outside. It travels inside an ordinary Error
// chain (to_error) so callers can tell a stop from a failure.
class ScanControlError {
 public:
  struct Cancelled {
    friend bool operator==(const Cancelled&, const Cancelled&) = default;
  };
  struct TimedOut {
    std::chrono::nanoseconds timeout{0};  // the limit that was reached
    friend bool operator==(const TimedOut&, const TimedOut&) = default;
  };
  using Variant = std::variant<Cancelled, TimedOut>;

  ScanControlError(Cancelled c) : v_(c) {}  // NOLINT: implicit by design
  ScanControlError(TimedOut t) : v_(t) {}   // NOLINT

  const Variant& variant() const { return v_; }
  bool is_cancelled() const { return std::holds_alternative<Cancelled>(v_); }

  // "scan cancelled" or "scan timed out after 300s".
  std::string display() const;
  // "Cancelled" or "TimedOut { timeout: 300s }".
  std::string debug() const;

  // An Error of one member of type ErrorType::ScanControl, its text the display form.
  Error to_error() const;
  // The control error a chain member carries; none for any other member type.
  static std::optional<ScanControlError> from_member(const Error::Member& member);

  friend bool operator==(const ScanControlError&, const ScanControlError&) = default;

 private:
  Variant v_;
};

// A cancel source: a flag another thread sets, or an object that answers
// is_cancelled() (a running cleanup's progress).
template <class S>
concept CancelSource = std::same_as<S, std::atomic<bool>> || requires(const S& s) {
  { s.is_cancelled() } -> std::convertible_to<bool>;
};

// True when the work must stop: the source asked to stop, or a limit is set
// and at least `timeout` has passed since `started` (then `timed_out` is set
// true; a cancel leaves it untouched). Callers tell the two apart afterwards
// by reading `timed_out`. The monotonic clock is read through `now()`, which
// is called only once a limit is set and the source has not asked to stop.
// Safe to call from every worker of a scan at once.
template <CancelSource S, class Now>
bool is_cancelled_or_timed_out(const S& cancel, std::chrono::steady_clock::time_point started,
                               std::optional<std::chrono::nanoseconds> timeout, std::atomic<bool>& timed_out,
                               Now&& now) {
  bool cancelled = false;
  if constexpr (std::is_same_v<S, std::atomic<bool>>) {
    cancelled = cancel.load();
  } else {
    cancelled = static_cast<bool>(cancel.is_cancelled());
  }
  if (cancelled) return true;  // the flag stays as it was: this is a cancel
  if (!timeout) return false;
  const std::chrono::steady_clock::time_point at = now();
  if (at - started < *timeout) return false;
  // Many workers may get here at once; each leaves the flag true.
  timed_out.exchange(true);
  return true;
}

// Answers nothing while the work may go on, else the stop as an Error whose
// chain carries a ScanControlError. Shared by every thread of a scan, so it
// must be safe to call concurrently.
using CancelCheck = std::function<Result<void>()>;

// Answers true when the user asked the scan to stop. Called from any worker.
using CancelCallback = std::function<bool()>;

// The stop test of one scan: nothing while it may go on; else the stop as
// an error of one ScanControlError member: Cancelled when `cancel` answers
// true, else TimedOut (carrying the limit) once `timeout` has passed since
// `started` by `now`. Safe to call from any number of workers at once while
// `cancel` and `now` live.
CancelCheck control_check(const CancelCallback& cancel, std::chrono::steady_clock::time_point started,
                          std::optional<std::chrono::nanoseconds> timeout, const platform::SteadyClock& now);

}  // namespace orlo::scan
