#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// The texts that cross the bridge, one JSON text per message:
//   page -> backend  {"id":n,"cmd":"name","args":{…}}   (args absent = {})
//   backend -> page  {"id":n,"ok":true,"value":…}
//                    {"id":n,"ok":false,"error":"…"}
//                    {"event":"name","payload":…}
// Pure functions, safe on any thread.
namespace vantor::bridge::message {

// The largest message the page may send, in bytes.
inline constexpr std::size_t kMaxInbound = std::size_t{4} << 20;

struct Request {
  std::string id;  // the integer as JSON text, echoed in the answer
  std::string cmd;
  nlohmann::json args;  // always an object
};

// A message read from the page: a request, or the error answer to send back
// (the id was readable but the rest is wrong, a lone surrogate escape
// included), or neither (dropped: not a JSON object, a text holding a NUL,
// or no integer id).
struct Parsed {
  std::optional<Request> request;
  std::optional<std::string> answer;
};

Parsed parse(std::string_view text);

// `value` and `payload` are JSON texts made elsewhere, spliced as they are
// (empty stands for null); `error` and `name` are written as JSON strings.
std::string answer_ok(std::string_view id, std::string_view value);
std::string answer_error(std::string_view id, std::string_view error);
std::string event(std::string_view name, std::string_view payload);

}  // namespace vantor::bridge::message
