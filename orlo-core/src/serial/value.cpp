/*
 * Builds, searches and describes nodes of the value tree. The factories set the kind and the
 * fields it uses, leaving the rest at their defaults, so code reading a Value must look at its
 * kind first. describe gives the wording for type errors and relies on float_text, which the TOML
 * writer shares.
 */
#include "serial/value.h"

#include <fmt/format.h>
#include <cmath>

namespace orlo::serial {

Value Value::null() { return Value{}; }

Value Value::of_bool(bool b) {
  Value v;
  v.kind = Kind::Bool;
  v.boolean = b;
  return v;
}

Value Value::of_int(std::int64_t i) {
  Value v;
  v.kind = Kind::Int;
  v.int_value = i;
  return v;
}

// 9223372036854775807 becomes an Int and 9223372036854775808 stays a UInt, so a UInt built here is
// beyond the signed range.
Value Value::of_uint(std::uint64_t u) {
  if (u <= static_cast<std::uint64_t>(INT64_MAX)) return of_int(static_cast<std::int64_t>(u));
  Value v;
  v.kind = Kind::UInt;
  v.uint_value = u;
  return v;
}

Value Value::of_float(double f) {
  Value v;
  v.kind = Kind::Float;
  v.float_value = f;
  return v;
}

Value Value::of_string(std::string s) {
  Value v;
  v.kind = Kind::String;
  v.text = std::move(s);
  return v;
}

Value Value::scalar(std::string s, bool plain) {
  Value v;
  v.kind = Kind::Scalar;
  v.text = std::move(s);
  v.plain = plain;
  return v;
}

Value Value::array() {
  Value v;
  v.kind = Kind::Array;
  return v;
}

Value Value::object() {
  Value v;
  v.kind = Kind::Object;
  return v;
}

void Value::add(std::string key, Value v) {
  Member m;
  m.key = std::move(key);
  m.value = std::move(v);
  members.push_back(std::move(m));
}

// Runs through the whole list so that a repeated key yields its last value. Sequence and mapping
// keys are skipped; the YAML reader leaves their text empty, which would otherwise match a search
// for an empty key. Adding a member can leave the returned pointer dangling.
const Value* Value::find(std::string_view key) const {
  const Value* hit = nullptr;
  for (const auto& m : members) {
    if (m.key_kind == KeyKind::Text && m.key == key) hit = &m.value;
  }
  return hit;
}

std::string float_text(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "inf" : "-inf";
  std::string s = fmt::format("{}", f);
  // 2.0 formats as `2` and gets `.0`; 1e20 formats as `1e+20`, already reads as a float and is
  // kept.
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

namespace {

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

std::string describe(const Value& v) {
  switch (v.kind) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return fmt::format("boolean `{}`", v.boolean ? "true" : "false");
    case Kind::Int:
      return fmt::format("integer `{}`", v.int_value);
    case Kind::UInt:
      return fmt::format("integer `{}`", v.uint_value);
    case Kind::Float:
      return fmt::format("floating point `{}`", float_text(v.float_value));
    case Kind::String:
    case Kind::Scalar:
      return "string " + quoted(v.text);
    case Kind::Array:
      return "sequence";
    case Kind::Object:
      return "map";
    case Kind::Other:
      return v.text;
  }
  return "value";
}

}  // namespace orlo::serial
