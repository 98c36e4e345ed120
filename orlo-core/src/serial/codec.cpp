/*
 * Turns untyped YAML scalars into typed values, words decode failures, and writes paths and times.
 * A plain scalar stays raw text until a codec that needs a type calls resolve_scalar on it and
 * checks the resulting kind. A failing codec puts its message and position in the DecodeCtx, the
 * enclosing containers add their keys while unwinding, and decode_error joins all of these into
 * one Error.
 */
#include "serial/codec.h"

#include <cerrno>
#include <cstdlib>

#include "util/utf8.h"

namespace orlo::serial {

// The value is resolved first, so a plain YAML 12 is described as an integer rather than as raw
// text.
bool DecodeCtx::type_error(const Value& at, std::string_view expected) {
  return fail(at, fmt::format("invalid type: {}, expected {}", describe(resolve_scalar(at)), expected));
}

std::string DecodeCtx::key_path_text() const {
  std::string out;
  for (const auto& k : key_path) {
    // A list index is entered as "[2]" and follows its key without a dot.
    if (!out.empty() && k.front() != '[') out += '.';
    out += k;
  }
  return out;
}

bool is_null(const Value& v) {
  if (v.kind == Kind::Null) return true;
  // A quoted "null" or "~" is not plain and therefore stays a string.
  if (v.kind != Kind::Scalar || !v.plain) return false;
  return v.text.empty() || v.text == "~" || v.text == "null" || v.text == "Null" || v.text == "NULL";
}

namespace {

bool all_of(std::string_view s, bool (*pred)(char)) {
  // Empty input fails, so "0x" or a lone "-" ends up as a string instead of reaching integer_from
  // without digits.
  if (s.empty()) return false;
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}

bool is_dec(char c) { return c >= '0' && c <= '9'; }
bool is_oct(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The core schema's float forms: [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool is_float_text(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  const std::size_t int_start = i;
  while (i < s.size() && is_dec(s[i])) ++i;
  const bool int_digits = i > int_start;
  bool frac_digits = false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    const std::size_t f = i;
    while (i < s.size() && is_dec(s[i])) ++i;
    frac_digits = i > f;
  }
  // Digits on one side of the point are enough: "1." and ".5" pass, "." does not.
  if (!int_digits && !frac_digits) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    const std::size_t e = i;
    while (i < s.size() && is_dec(s[i])) ++i;
    if (i == e) return false;
  }
  // Leftover text, as in "1.2.3", means this is no number.
  return i == s.size();
}

Value integer_from(std::string_view digits, int base, bool negative, const Value& original) {
  // strtoull sets errno only on failure, so an older ERANGE must be cleared first.
  errno = 0;
  const std::string text(digits);
  char* end = nullptr;
  const unsigned long long mag = std::strtoull(text.c_str(), &end, base);
  // A number beyond 64 bits keeps its original text, sign and prefix included, instead of being
  // clamped.
  if (errno == ERANGE || end != text.c_str() + text.size()) return Value::of_string(original.text);
  if (!negative) return Value::of_uint(mag);
  if (mag > static_cast<unsigned long long>(INT64_MAX) + 1) return Value::of_string(original.text);
  // The magnitude 9223372036854775808 has no positive int64_t, so it maps to INT64_MIN directly;
  // negating it after the cast would overflow.
  return Value::of_int(mag == static_cast<unsigned long long>(INT64_MAX) + 1 ? INT64_MIN
                                                                             : -static_cast<std::int64_t>(mag));
}

}  // namespace

Value resolve_scalar(const Value& v) {
  if (v.kind != Kind::Scalar) return v;
  Value out;
  if (!v.plain) {
    out = Value::of_string(v.text);
  } else if (is_null(v)) {
    out = Value::null();
  } else if (v.text == "true" || v.text == "True" || v.text == "TRUE") {
    out = Value::of_bool(true);
  } else if (v.text == "false" || v.text == "False" || v.text == "FALSE") {
    out = Value::of_bool(false);
  } else {
    std::string_view s = v.text;
    const bool negative = !s.empty() && s[0] == '-';
    std::string_view body = s;
    if (!body.empty() && (body[0] == '-' || body[0] == '+')) body.remove_prefix(1);
    // The prefix is looked for in s, not body: 0x1F becomes 31, while -0x1F matches no number form
    // and stays a string.
    if (s.substr(0, 2) == "0x" && all_of(s.substr(2), is_hex)) {
      out = integer_from(s.substr(2), 16, false, v);
    } else if (s.substr(0, 2) == "0o" && all_of(s.substr(2), is_oct)) {
      // Decimal digits must be tried before the float test, which accepts them too. The base is
      // fixed at 10, so 010 is ten.
      out = integer_from(s.substr(2), 8, false, v);
    } else if (all_of(body, is_dec)) {
      out = integer_from(body, 10, negative, v);
    } else if (is_float_text(s)) {
      out = Value::of_float(std::strtod(v.text.c_str(), nullptr));
    } else if (body == ".inf" || body == ".Inf" || body == ".INF") {
      out = Value::of_float(negative ? -HUGE_VAL : HUGE_VAL);
    } else if (s == ".nan" || s == ".NaN" || s == ".NAN") {
      out = Value::of_float(NAN);
    } else {
      out = Value::of_string(v.text);
    }
  }
  // The branches build fresh values, so the position is copied over for later error messages.
  out.pos = v.pos;
  return out;
}

std::string one_of(const std::string_view* names, std::size_t count) {
  std::string out = "one of ";
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

void Utf8PathCodec::write(const std::string& s, Value& out, EncodeCtx& ctx) {
  // An earlier error is kept. The text is still stored, but encode drops the whole tree once an
  // error is set.
  if (!utf8::is_valid(s) && !ctx.failed()) ctx.error = "path contains invalid UTF-8 characters";
  out = Value::of_string(s);
}

void SystemTimeCodec::write(std::chrono::system_clock::time_point t, Value& out, EncodeCtx& ctx) {
  const auto since = t.time_since_epoch();
  if (since.count() < 0) {
    if (!ctx.failed()) ctx.error = "SystemTime must be later than UNIX_EPOCH";
    out = Value::null();
    return;
  }
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  // What is left below one second: 1.5 s gives 1 and 500000000.
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  out = Value::object();
  out.add("secs_since_epoch", Value::of_uint(static_cast<std::uint64_t>(secs.count())));
  out.add("nanos_since_epoch", Value::of_uint(static_cast<std::uint64_t>(nanos.count())));
}

Error decode_error(const DecodeCtx& ctx) {
  std::string text = ctx.message;
  if (const auto path = ctx.key_path_text(); !path.empty()) text += fmt::format(" for key `{}`", path);
  if (ctx.pos.line) text += fmt::format(" at line {} column {}", ctx.pos.line, ctx.pos.column);
  return Error::io(IoKind::InvalidData, std::move(text));
}

}  // namespace orlo::serial
