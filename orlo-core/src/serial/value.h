#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The neutral value tree that every reader produces and every writer consumes.
// Records never parse text themselves: readers build a Value, the record codecs
// (codec.h) map it onto records, and writers print a Value built from records.
namespace orlo::serial {

struct Position {
  std::uint32_t line = 0;  // 1-based; 0 when the reader gives no position
  std::uint32_t column = 0;
};

enum class Kind : std::uint8_t {
  Null,
  Bool,
  Int,   // fits a signed 64-bit integer
  UInt,  // above the signed 64-bit range
  Float,
  String,  // a quoted text (JSON, TOML, a quoted YAML scalar)
  Array,
  Object,  // members in document order; repeated keys are kept
  Scalar,  // a YAML scalar whose type the target decides (`plain`: not quoted)
  Other,   // a value no record can hold (a TOML date); `text` describes it
};

// How a YAML mapping key was written; other formats only have text keys.
enum class KeyKind : std::uint8_t { Text, Sequence, Map };

struct Member;

struct Value {
  Kind kind = Kind::Null;
  bool boolean = false;
  bool plain = false;
  std::int64_t int_value = 0;
  std::uint64_t uint_value = 0;
  double float_value = 0;
  std::string text;
  std::vector<Value> items;
  std::vector<Member> members;
  Position pos;

  static Value null();
  static Value of_bool(bool b);
  static Value of_int(std::int64_t i);
  static Value of_uint(std::uint64_t u);  // stored as Int when it fits
  static Value of_float(double f);
  static Value of_string(std::string s);
  static Value scalar(std::string s, bool plain);
  static Value array();
  static Value object();

  // Appends an object member.
  void add(std::string key, Value v);
  // The last member with this key, or nullptr.
  const Value* find(std::string_view key) const;
};

struct Member {
  std::string key;
  Value value;
  KeyKind key_kind = KeyKind::Text;
  Position pos;  // where the key stands
};

// How a value is named inside type errors: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe(const Value& v);

// A double as type errors and writers show it: shortest form, "1.0" not "1".
std::string float_text(double f);

}  // namespace orlo::serial
