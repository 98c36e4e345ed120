#include "scan/control.h"

#include <fmt/format.h>

#include "util/duration.h"

namespace orlo::scan {

std::string ScanControlError::display() const {
  if (const auto* t = std::get_if<TimedOut>(&v_)) return fmt::format("scan timed out after {}", duration_text(t->timeout));
  return "scan cancelled";
}

std::string ScanControlError::debug() const {
  if (const auto* t = std::get_if<TimedOut>(&v_)) return fmt::format("TimedOut {{ timeout: {} }}", duration_text(t->timeout));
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

}  // namespace orlo::scan
