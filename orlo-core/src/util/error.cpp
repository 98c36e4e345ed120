/*
 * Builds errors as a chain of members, outermost context first, and turns OS codes and caught
 * exceptions into text. Each factory starts from one member; context() adds another in front, and
 * full_text() joins them from front to back.
 */
#include "util/error.h"

#include <fmt/format.h>
#include <cerrno>
#include <cstring>

namespace orlo {

std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, err);
}

IoKind io_kind_from_errno(int err) {
  switch (err) {
    case ENOENT:
      return IoKind::NotFound;
    case EACCES:
    case EPERM:
      return IoKind::PermissionDenied;
    default:
      return IoKind::Other;
  }
}

Error Error::message(std::string text) {
  Member m;
  m.text = std::move(text);
  return Error(std::move(m));
}

Error Error::os(int err) {
  Member m;
  m.type = ErrorType::Io;
  m.text = os_error_text(err);
  m.io_kind = io_kind_from_errno(err);
  // Kept beside the text; io() takes its kind directly and sets no code.
  m.os_code = err;
  return Error(std::move(m));
}

Error Error::io(IoKind kind, std::string text) {
  Member m;
  m.type = ErrorType::Io;
  m.text = std::move(text);
  m.io_kind = kind;
  return Error(std::move(m));
}

Error Error::from_member(Member member) { return Error(std::move(member)); }

Error Error::context(std::string text) && {
  Member m;
  m.text = std::move(text);
  // Goes in front, so "open failed" added to "no access" reads "open failed: no access".
  chain_.insert(chain_.begin(), std::move(m));
  return std::move(*this);
}

Error Error::context(std::string text) const& {
  // Works on a copy, so the original error keeps its chain unchanged.
  Error copy = *this;
  return std::move(copy).context(std::move(text));
}

std::string Error::full_text() const {
  std::string out;
  for (const auto& m : chain_) {
    if (!out.empty()) out += ": ";
    out += m.text;
  }
  return out;
}

// `error` must hold an exception, since rethrowing a null pointer is undefined.
std::string exception_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace orlo
