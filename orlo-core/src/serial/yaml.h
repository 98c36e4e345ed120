#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "serial/codec.h"

namespace orlo::serial {

// Bounds that keep a hostile or broken document from exhausting the stack or
// memory. Real documents stay far below them.
inline constexpr std::size_t kYamlMaxDepth = 256;  // nested sequences and mappings
// Nodes and text bytes copied for anchors and aliases, over the whole document.
inline constexpr std::size_t kYamlMaxCopiedNodes = 1'000'000;
inline constexpr std::size_t kYamlMaxCopiedBytes = 64u << 20;

// Parses one YAML document (UTF-8) into a Value. Scalars stay untyped
// (Kind::Scalar, `plain` when unquoted; explicit tags are ignored) so that the
// target decides; mappings are objects with members in document order and
// repeated keys kept; a key that is a sequence or mapping has that KeyKind and
// an empty text. Aliases are replaced by a copy of the anchored value.
// An empty stream, or one of comments only, is an empty object. Every failure
// (a syntax error with its position, a second document, an undefined alias,
// nesting deeper than kYamlMaxDepth, too much copied through aliases) is an
// invalid-data error.
Result<Value> parse_yaml(std::string_view text);

// Parses and decodes a YAML document into a record. A decode failure names
// the key path and the position.
template <class T, class C = Codec<T>>
Result<T> from_yaml(std::string_view text) {
  ORLO_TRY(Value tree, parse_yaml(text));
  return decode_document<T, C>(tree, Format::Yaml);
}

}  // namespace orlo::serial
