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
  DecodeCtx ctx;
  ctx.format = Format::Toml;
  T out{};
  if (!decode<T, C>(tree, out, ctx)) return decode_error(ctx);
  return out;
}

}  // namespace orlo::serial
