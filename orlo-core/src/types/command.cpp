/*
 * Gets the `request` argument out of a command call and converts the scan history to and from JSON
 * text. For a request, the payload kind, the key and the nesting are checked in that order before
 * the DOM is converted; decode_request then decodes the value into its type, and failures on both
 * sides share the wording of invalid_args.
 */
#include "types/command.h"

#include <utility>
#include <vector>

namespace orlo::types::command {

namespace {

// True when containers nest more than `limit` levels deep; walks without recursion.
bool nested_deeper_than(const nlohmann::json& root, std::size_t limit) {
  // Depth counts the containers around a value. With limit 1, `[[]]` is refused: the outer array
  // gives 0 + 1, the inner 1 + 1 > 1. Scalars add no level, empty containers do.
  std::vector<std::pair<const nlohmann::json*, std::size_t>> pending{{&root, 0}};
  while (!pending.empty()) {
    // Copied, not bound by reference, because pop_back destroys the element.
    const auto [value, depth] = pending.back();
    pending.pop_back();
    if (!value->is_structured()) continue;
    if (depth + 1 > limit) return true;
    for (const auto& element : *value) pending.emplace_back(&element, depth + 1);
  }
  return false;
}

}  // namespace

namespace detail {

Error invalid_args(std::string_view command, std::string_view reason) {
  return Error::message(fmt::format("invalid args `request` for command `{}`: {}", command, reason));
}

Result<serial::Value> request_value(const Payload& payload, std::string_view command) {
  const nlohmann::json* args = payload.args();
  if (args == nullptr) {
    return invalid_args(command,
                        fmt::format("command {} expected a value for key request but the IPC call used a "
                                    "bytes payload",
                                    command));
  }
  if (args->is_object()) {
    // A `request` that is present but null passes here and is left to the decoder.
    if (const auto it = args->find("request"); it != args->end()) {
      if (nested_deeper_than(*it, kRequestMaxDepth)) {
        return invalid_args(command, fmt::format("recursion limit exceeded: nesting deeper than {}", kRequestMaxDepth));
      }
      return serial::from_dom(*it);
    }
  }
  return invalid_args(command, fmt::format("command {} missing required key request", command));
}

}  // namespace detail

Result<std::vector<ScheduledScanHistoryEntry>> read_history_entries(std::string_view text) {
  return serial::from_json<std::vector<ScheduledScanHistoryEntry>>(text, kHistoryMaxDepth, kHistoryMaxValues);
}

std::string write_history_entries(const std::vector<ScheduledScanHistoryEntry>& entries) {
  // Nothing in an entry can fail to encode (no path or time-point fields).
  auto tree = serial::encode(entries);
  return serial::write_json(tree.value(), serial::JsonStyle::Pretty);
}

}  // namespace orlo::types::command
