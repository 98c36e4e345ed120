#pragma once

#include <string>
#include <string_view>

#include "serial/codec.h"

namespace orlo::serial {

// Parses a TOML document into a Value (tables as objects with members in
// document order, positions kept). A syntax error, a key given twice among
// them, is an invalid-data error that gives the line and column.
Result<Value> parse_toml(std::string_view text);

// Parses and decodes a TOML document into a record. A decode failure names
// the key path and the position.
template <class T, class C = Codec<T>>
Result<T> from_toml(std::string_view text) {
  ORLO_TRY(Value tree, parse_toml(text));
  return decode_document<T, C>(tree, Format::Toml);
}

// Writes a Value tree as a TOML document; the root must be an object. Each
// table lists its plain keys first, then its sub-tables in member order: an
// object member becomes a `[a.b]` table (whose header is left out when it
// holds only sub-tables; an empty one keeps it), a non-empty list of objects
// one `[[a.b]]` table per element. Null members are left out. Lists of two or
// more values spread over lines, four blanks before each. Fails on what TOML
// cannot hold: an integer above the signed 64-bit range, a null or a non-value
// inside a list, text that is not UTF-8.
Result<std::string> write_toml(const Value& root);

// Encodes a record through its codec, then writes it as a TOML document.
template <class T, class C = Codec<T>>
Result<std::string> to_toml(const T& v) {
  ORLO_TRY(Value tree, (encode<T, C>(v)));
  return write_toml(tree);
}

}  // namespace orlo::serial
