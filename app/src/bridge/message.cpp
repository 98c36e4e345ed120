#include "bridge/message.h"

#include <fmt/format.h>

#include "serial/json.h"
#include "serial/value.h"

namespace vantor::bridge::message {
namespace {

std::string json_string(std::string_view text) {
  return orlo::serial::write_json(orlo::serial::Value::of_string(std::string(text)));
}

std::string_view or_null(std::string_view json) { return json.empty() ? std::string_view("null") : json; }

}  // namespace

Parsed parse(std::string_view text) {
  Parsed out;
  // No exceptions: a syntax error (or text that is not UTF-8) is a discarded value.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object()) return out;
  const auto id = doc.find("id");
  if (id == doc.end() || !id->is_number_integer()) return out;
  Request request;
  request.id = id->dump();
  const auto cmd = doc.find("cmd");
  if (cmd == doc.end() || !cmd->is_string()) {
    out.answer = answer_error(request.id, "invalid message: expected a string `cmd`");
    return out;
  }
  request.cmd = cmd->get<std::string>();
  auto args = doc.find("args");
  if (args == doc.end()) {
    request.args = nlohmann::json::object();
  } else if (args->is_object()) {
    request.args = std::move(*args);
  } else {
    out.answer = answer_error(
        request.id,
        fmt::format("invalid message: `args` of `{}` must be an object, not {}", request.cmd, args->type_name()));
    return out;
  }
  out.request = std::move(request);
  return out;
}

std::string answer_ok(std::string_view id, std::string_view value) {
  return fmt::format(R"({{"id":{},"ok":true,"value":{}}})", id, or_null(value));
}

std::string answer_error(std::string_view id, std::string_view error) {
  return fmt::format(R"({{"id":{},"ok":false,"error":{}}})", id, json_string(error));
}

std::string event(std::string_view name, std::string_view payload) {
  return fmt::format(R"({{"event":{},"payload":{}}})", json_string(name), or_null(payload));
}

}  // namespace vantor::bridge::message
