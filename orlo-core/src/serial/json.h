#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "serial/codec.h"

namespace orlo::serial {

enum class JsonStyle { Compact, Pretty };

// Compact: no white space. Pretty: two blanks per level, ": " after keys, empty
// containers as "[]" / "{}", no final newline.
std::string write_json(const Value& v, JsonStyle style = JsonStyle::Compact);

// How many values (scalars and containers, the document's own included) a
// document may hold; the default admits any number.
inline constexpr std::size_t kAnyNumberOfValues = static_cast<std::size_t>(-1);

// Parses a JSON document into a Value that keeps member order and repeated
// keys (the files: scan history, restore-area manifests). Nesting deeper than
// `max_depth` fails, and so does a document of more than `max_values` values
// ("value limit exceeded: more than {max_values} values"), as soon as the
// parser meets the first one too many: a Value takes some hundred bytes
// where "0," took two. Syntax errors are invalid-data errors, a document that
// ends early an unexpected-end error.
Result<Value> parse_json(std::string_view text, std::size_t max_depth = 128,
                         std::size_t max_values = kAnyNumberOfValues);

// A parsed DOM as a Value: object members in the DOM's order (ascending byte
// order of the keys; a repeated key has kept the last value).
Value from_dom(const nlohmann::json& j);

// Writes a record as JSON through its codec.
template <class T, class C = Codec<T>>
Result<std::string> to_json(const T& v, JsonStyle style = JsonStyle::Compact) {
  ORLO_TRY(Value tree, (encode<T, C>(v)));
  return write_json(tree, style);
}

// Parses and decodes a JSON document into a record.
template <class T, class C = Codec<T>>
Result<T> from_json(std::string_view text, std::size_t max_depth = 128, std::size_t max_values = kAnyNumberOfValues) {
  ORLO_TRY(Value tree, parse_json(text, max_depth, max_values));
  return decode_document<T, C>(tree, Format::Json);
}

}  // namespace orlo::serial
