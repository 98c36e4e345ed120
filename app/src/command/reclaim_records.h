#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "serial/codec.h"
#include "types/command.h"
#include "types/progress.h"
#include "types/reclaim.h"

// What the cleanup preview, the cleanup and the restore commands answer.
namespace vantor::command {

// The payload of the cleanup's progress event: the engine's record, as its progress
// object sends it and as the cleanup's final event is built.
using orlo::types::progress::CleanupProgressEvent;

struct ReclaimPreviewCommandResponse {
  orlo::types::reclaim::ReclaimPreview preview;
};

struct ReclaimApplyCommandResponse {
  orlo::types::reclaim::ReclaimResult result;
};

// The restore area, newest entry first.
struct RestoreListCommandResponse {
  std::vector<orlo::types::command::RestoreEntry> entries;
};

// The outcome of restore_apply, restore_delete and restore_delete_by_risk,
// in processing order. A failure keeps the id as it was asked for.
struct RestoreApplyCommandResponse {
  std::vector<std::string> succeeded;
  std::vector<std::pair<std::string, std::string>> failed;  // (id, message)
};

}  // namespace vantor::command

namespace orlo::serial {

// A failed restore-area id and its message as one two-element array.
struct IdMessagePairCodec {
  static void write(const std::pair<std::string, std::string>& pair, Value& out, EncodeCtx&) {
    out = Value::array();
    out.items.push_back(Value::of_string(pair.first));
    out.items.push_back(Value::of_string(pair.second));
  }
};

template <>
struct Describe<vantor::command::ReclaimPreviewCommandResponse> {
  using R = vantor::command::ReclaimPreviewCommandResponse;
  static constexpr std::string_view name = "ReclaimPreviewCommandResponse";
  static constexpr auto fields = std::tuple{field("preview", &R::preview)};
};

template <>
struct Describe<vantor::command::ReclaimApplyCommandResponse> {
  using R = vantor::command::ReclaimApplyCommandResponse;
  static constexpr std::string_view name = "ReclaimApplyCommandResponse";
  static constexpr auto fields = std::tuple{field("result", &R::result)};
};

template <>
struct Describe<vantor::command::RestoreListCommandResponse> {
  using R = vantor::command::RestoreListCommandResponse;
  static constexpr std::string_view name = "RestoreListCommandResponse";
  static constexpr auto fields = std::tuple{field("entries", &R::entries)};
};

template <>
struct Describe<vantor::command::RestoreApplyCommandResponse> {
  using R = vantor::command::RestoreApplyCommandResponse;
  static constexpr std::string_view name = "RestoreApplyCommandResponse";
  static constexpr auto fields = std::tuple{
      field("succeeded", &R::succeeded),
      field<VecOf<IdMessagePairCodec>>("failed", &R::failed),
  };
};

}  // namespace orlo::serial
