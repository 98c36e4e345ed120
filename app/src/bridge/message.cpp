#include "bridge/message.h"

#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "serial/json.h"
#include "serial/value.h"

namespace vantor::bridge::message {
namespace {

std::string json_string(std::string_view text) {
  return orlo::serial::write_json(orlo::serial::Value::of_string(std::string(text)));
}

std::string_view or_null(std::string_view json) { return json.empty() ? std::string_view("null") : json; }

// The id of a parsed message as JSON text; none when it is not an object
// with an integer id.
std::optional<std::string> id_of(const nlohmann::json& doc) {
  if (!doc.is_object()) return std::nullopt;
  const auto id = doc.find("id");
  if (id == doc.end() || !id->is_number_integer()) return std::nullopt;
  return id->dump();
}

// The four hex digits at `at` as a number, or -1.
int hex4(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return -1;
  unsigned value = 0;
  const char* end = text.data() + at + 4;
  const auto [stop, ec] = std::from_chars(text.data() + at, end, value, 16);
  return ec == std::errc() && stop == end ? static_cast<int>(value) : -1;
}

struct Patched {
  std::string text;   // every lone surrogate escape written as \ufffd
  std::string first;  // the first one as the page wrote it
};

// The reader refuses a \u escape of a surrogate that is not half of a pair,
// and with it the whole text. Rewriting each such escape to one of U+FFFD,
// of the same length, leaves the rest to read as it was: only to find the
// id to answer. Escapes are stepped over whole, so "\\" never starts one.
std::optional<Patched> patch_lone_surrogates(std::string_view text) {
  Patched out{std::string(text), {}};
  std::string& t = out.text;
  bool in_string = false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '"') {
      in_string = !in_string;
      continue;
    }
    if (!in_string || t[i] != '\\') continue;
    const int unit = i + 1 < t.size() && t[i + 1] == 'u' ? hex4(t, i + 2) : -1;
    if (unit < 0xD800 || unit > 0xDFFF) {
      ++i;  // the escaped character, whatever it is
      continue;
    }
    if (unit <= 0xDBFF && i + 12 <= t.size() && t[i + 6] == '\\' && t[i + 7] == 'u') {
      const int next = hex4(t, i + 8);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        i += 11;
        continue;
      }
    }
    if (out.first.empty()) out.first = t.substr(i, 6);
    t.replace(i, 6, "\\ufffd");
    i += 5;
  }
  if (out.first.empty()) return std::nullopt;
  return out;
}

}  // namespace

Parsed parse(std::string_view text) {
  Parsed out;
  // The reader takes a NUL for the end of the text and would run what came
  // before it: a text holding one is no JSON.
  if (text.find('\0') != std::string_view::npos) return out;
  // No exceptions: a syntax error (or text that is not UTF-8) is a discarded value.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) {
    const std::optional<Patched> patched = patch_lone_surrogates(text);
    if (!patched) return out;
    const std::optional<std::string> id = id_of(nlohmann::json::parse(patched->text, nullptr, false));
    if (id) {
      out.answer = answer_error(*id, fmt::format("invalid message: lone surrogate `{}` in a string", patched->first));
    }
    return out;
  }
  std::optional<std::string> id = id_of(doc);
  if (!id) return out;
  Request request;
  request.id = std::move(*id);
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
