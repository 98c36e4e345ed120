#pragma once

#include <chrono>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace orlo {

// The kind of an I/O failure, decided from errno or by the reader that raised it.
enum class IoKind { NotFound, PermissionDenied, InvalidData, UnexpectedEof, Other };

// What one member of an error chain is. Callers classify errors by walking the
// chain and looking at these types, never at the texts.
enum class ErrorType { Message, Io, ScanControl };

enum class ScanControlKind { Cancelled, TimedOut };

// An engine error: the outermost message first, then each cause beneath it.
// Errors are values; nothing in the engine throws them.
class Error {
 public:
  struct Member {
    ErrorType type = ErrorType::Message;
    std::string text;
    IoKind io_kind = IoKind::Other;
    int os_code = 0;  // errno of an operating-system error, else 0
    ScanControlKind control = ScanControlKind::Cancelled;
    std::chrono::nanoseconds timeout{0};  // the limit of a time-out
  };

  // A plain message without a cause.
  static Error message(std::string text);
  // An operating-system error: "<strerror> (os error N)", its kind from errno.
  static Error os(int err);
  // An I/O error raised by a reader (invalid data, early end) with its own text.
  static Error io(IoKind kind, std::string text);
  // A chain member built elsewhere (the scan-control errors build theirs).
  static Error from_member(Member member);

  // Wraps this error as the cause of a new outermost message.
  [[nodiscard]] Error context(std::string text) &&;
  [[nodiscard]] Error context(std::string text) const&;

  // The outermost message: what a command answers.
  const std::string& message() const { return chain_.front().text; }
  // Every message from the outermost inwards, joined by ": ".
  std::string full_text() const;
  // The chain, outermost first; never empty.
  const std::vector<Member>& chain() const { return chain_; }
  const Member& top() const { return chain_.front(); }
  // The first cause beneath the outermost message, or nullptr.
  const Member* cause() const { return chain_.size() > 1 ? &chain_[1] : nullptr; }

  friend bool operator==(const Error& a, const Error& b) { return a.full_text() == b.full_text(); }

 private:
  explicit Error(Member m) { chain_.push_back(std::move(m)); }
  std::vector<Member> chain_;
};

// "<strerror> (os error N)" for an errno value.
std::string os_error_text(int err);
IoKind io_kind_from_errno(int err);

// The what() of a caught exception (non-null), or "unknown exception" for
// one that is no std::exception.
std::string exception_text(const std::exception_ptr& error);

}  // namespace orlo
