#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "serial/codec.h"

namespace orlo::types::progress {

// The state reported in each progress event of a cleanup. Only `Failed`
// carries `message`; for every other kind it stays empty.
struct CleanupProgressStatus {
  enum class Kind : std::uint8_t { Starting, Processing, Paused, Completed, Failed, Cancelled };

  Kind kind = Kind::Starting;
  std::string message;

  friend bool operator==(const CleanupProgressStatus&, const CleanupProgressStatus&) = default;
};

// One step of a running cleanup, the payload of "cleanup:progress".
struct CleanupProgressEvent {
  std::string progress_id;
  std::uint64_t total_items = 0;
  std::uint64_t completed_items = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t completed_bytes = 0;
  std::optional<std::string> current_item;
  std::optional<std::uint64_t> estimated_remaining_seconds;
  CleanupProgressStatus status;

  friend bool operator==(const CleanupProgressEvent&, const CleanupProgressEvent&) = default;
};

}  // namespace orlo::types::progress

namespace orlo::serial {

template <>
struct EnumNames<types::progress::CleanupProgressStatus::Kind> {
  static constexpr std::array<std::string_view, 6> names = {
      "Starting",
      "Processing",
      "Paused",
      "Completed",
      "Failed",
      "Cancelled",
  };
};

// Always an object: {"type": name}, and for Failed also "data": the message.
template <>
struct Codec<types::progress::CleanupProgressStatus> {
  static void write(const types::progress::CleanupProgressStatus& s, Value& out, EncodeCtx&) {
    out = Value::object();
    out.add("type", Value::of_string(std::string(name_of(s.kind))));
    if (s.kind == types::progress::CleanupProgressStatus::Kind::Failed) out.add("data", Value::of_string(s.message));
  }
};

template <>
struct Describe<types::progress::CleanupProgressEvent> {
  using R = types::progress::CleanupProgressEvent;
  static constexpr std::string_view name = "CleanupProgressEvent";
  static constexpr auto fields = std::tuple{
      field("progress_id", &R::progress_id),
      field("total_items", &R::total_items),
      field("completed_items", &R::completed_items),
      field("total_bytes", &R::total_bytes),
      field("completed_bytes", &R::completed_bytes),
      field("current_item", &R::current_item),
      field("estimated_remaining_seconds", &R::estimated_remaining_seconds),
      field("status", &R::status),
  };
};

}  // namespace orlo::serial
