/*
 * Defines the update commands' answers and event payloads, and describes each to the serializer
 * under orlo::serial. A Describe specialization pairs every JSON key with the struct member it is
 * read from, in the order the keys are written. A member added to a struct therefore needs its own
 * entry in the matching `fields` tuple to reach the page.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "command/codecs.h"
#include "serial/codec.h"

// The update commands' answers and events, as the page reads them.
namespace vantor::command {

// The fields are read together: `available` comes with target_version, while false with no
// restriction_reason means nothing newer was offered, and false with a reason means the check
// could not be completed.
struct UpdateCheckCommandResponse {
  std::string current_version;
  bool available = false;
  std::optional<std::string> target_version;
  std::optional<std::string> restriction_reason;
};

// `downloaded` false with no version means there was nothing newer to fetch; a download that
// failed gives no record at all but the command's failure.
struct UpdateDownloadCommandResponse {
  bool downloaded = false;
  std::optional<std::string> target_version;
};

// Follows the same rule as the download answer: false is "nothing newer", never "the install
// failed".
struct UpdateInstallCommandResponse {
  bool installed = false;
  std::optional<std::string> target_version;
};

struct UpdateDownloadProgressEventPayload {
  std::string target_version;
  std::uint64_t downloaded_bytes = 0;        // received so far
  std::optional<std::uint64_t> total_bytes;  // as the server announced it
  // Absent when no total was announced, 0 when that total is 0, and above 100 when more bytes
  // arrive than were announced.
  std::optional<double> progress_percent;    // not clamped
};

struct UpdateInstallStartedEventPayload {
  std::string target_version;
};

}  // namespace vantor::command

namespace orlo::serial {

// A specialization has to be declared before its type is first serialized, which is why these sit
// in the same header as the structs.
template <>
struct Describe<vantor::command::UpdateCheckCommandResponse> {
  using R = vantor::command::UpdateCheckCommandResponse;
  static constexpr std::string_view name = "UpdateCheckCommandResponse";
  static constexpr auto fields = std::tuple{
      field("current_version", &R::current_version),
      field("available", &R::available),
      field("target_version", &R::target_version),
      field("restriction_reason", &R::restriction_reason),
  };
};

template <>
struct Describe<vantor::command::UpdateDownloadCommandResponse> {
  using R = vantor::command::UpdateDownloadCommandResponse;
  static constexpr std::string_view name = "UpdateDownloadCommandResponse";
  static constexpr auto fields = std::tuple{
      field("downloaded", &R::downloaded),
      field("target_version", &R::target_version),
  };
};

template <>
struct Describe<vantor::command::UpdateInstallCommandResponse> {
  using R = vantor::command::UpdateInstallCommandResponse;
  static constexpr std::string_view name = "UpdateInstallCommandResponse";
  static constexpr auto fields = std::tuple{
      field("installed", &R::installed),
      field("target_version", &R::target_version),
  };
};

// progress_percent names its codec explicitly, wrapped in OptionalOf because the value may be
// absent; the other fields rely on the default for their type.
template <>
struct Describe<vantor::command::UpdateDownloadProgressEventPayload> {
  using R = vantor::command::UpdateDownloadProgressEventPayload;
  static constexpr std::string_view name = "UpdateDownloadProgressEventPayload";
  static constexpr auto fields = std::tuple{
      field("target_version", &R::target_version),
      field("downloaded_bytes", &R::downloaded_bytes),
      field("total_bytes", &R::total_bytes),
      field<OptionalOf<F64Codec>>("progress_percent", &R::progress_percent),
  };
};

template <>
struct Describe<vantor::command::UpdateInstallStartedEventPayload> {
  using R = vantor::command::UpdateInstallStartedEventPayload;
  static constexpr std::string_view name = "UpdateInstallStartedEventPayload";
  static constexpr auto fields = std::tuple{field("target_version", &R::target_version)};
};

}  // namespace orlo::serial
