/*
 * Prints a Value tree as TOML text in one depth-first pass that appends to a single string.
 * Writer::table decides the layout: plain members become `key = value` lines, then sub-tables
 * follow under their own headers, while value, array and inline_table print what stands to the
 * right of an equals sign. They share `path_`, which supplies both the header names and the place
 * named in errors. The first failure fills `error`, and false is handed up through the callers to
 * write_toml, which then drops the partial text.
 */
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "serial/toml.h"
#include "util/utf8.h"

namespace orlo::serial {

namespace {

// Bare keys are limited to ASCII letters, digits, `_` and `-`; others, the empty key among them,
// must be quoted.
bool is_bare_key(std::string_view key) {
  if (key.empty()) return false;
  for (const char c : key) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// A basic string: only the quote, the backslash and the control characters are
// escaped; everything else, non-ASCII included, stays as it is.
void append_basic_string(std::string& out, std::string_view s) {
  out += '"';
  for (const char c : s) {
    // The unsigned copy matters where char is signed: a UTF-8 byte such as 0xC3 would be negative
    // there and pass for a control character below 0x20.
    const auto b = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\r':
        out += "\\r";
        continue;
      default:
        break;
    }
    if (b < 0x20 || b == 0x7F) {
      out += fmt::format("\\u{:04X}", b);
    } else {
      out += c;
    }
  }
  out += '"';
}

void append_key(std::string& out, std::string_view key) {
  if (is_bare_key(key)) {
    out += key;
  } else {
    append_basic_string(out, key);
  }
}

// Written as `[[path]]` tables rather than as a value.
bool is_table_list(const Value& v) {
  // An empty list has no element to carry a `[[path]]` header, so it is written as `key = []`; a
  // list mixing objects with other values stays a value as well.
  if (v.kind != Kind::Array || v.items.empty()) return false;
  for (const auto& e : v.items) {
    if (e.kind != Kind::Object) return false;
  }
  return true;
}

bool is_sub_table(const Value& v) { return v.kind == Kind::Object || is_table_list(v); }

class Writer {
 public:
  bool document(const Value& root) {
    if (root.kind != Kind::Object) return fail("a TOML document must be a table");
    return table(root, Header::None);
  }

  std::string out;
  std::string error;

 private:
  enum class Header { None, Table, ArrayElement };

  // Keys from the root to the value being written, for error texts.
  std::vector<std::string> path_;

  // Returns false so that callers can write `return fail(...)`. List indexes join without a dot:
  // the path a, b, [2] reads `a.b[2]`.
  bool fail(std::string msg) {
    std::string where;
    for (const auto& k : path_) {
      if (!where.empty() && k.front() != '[') where += '.';
      where += utf8::lossy(k);
    }
    error = where.empty() ? std::move(msg) : fmt::format("{} for key `{}`", msg, where);
    return false;
  }

  bool check_utf8(std::string_view s, std::string_view what) {
    return utf8::is_valid(s) || fail(fmt::format("{} is not valid UTF-8", what));
  }

  void header(bool array_element) {
    if (!out.empty()) out += '\n';
    out += array_element ? "[[" : "[";
    for (std::size_t i = 0; i < path_.size(); ++i) {
      if (i) out += '.';
      append_key(out, path_[i]);
    }
    out += array_element ? "]]\n" : "]\n";
  }

  // For {a: {b: {x: 1}}} a holds only a sub-table and gets no header, while b has a plain key and
  // prints `[a.b]`. A null member counts as neither kind, so a table of nulls is headed like an
  // empty one.
  bool table(const Value& t, Header kind) {
    bool has_plain = false;
    bool has_sub = false;
    for (const auto& m : t.members) {
      if (m.value.kind == Kind::Null) continue;
      (is_sub_table(m.value) ? has_sub : has_plain) = true;
    }
    // A table holding only sub-tables is defined by their headers; an empty
    // one needs its own header to exist at all.
    if (kind == Header::ArrayElement || (kind == Header::Table && (has_plain || !has_sub))) {
      header(kind == Header::ArrayElement);
    }
    // Plain keys must come first: after a sub-table's header a `key = value` line would belong to
    // that sub-table.
    for (const auto& m : t.members) {
      if (m.value.kind == Kind::Null || is_sub_table(m.value)) continue;
      // Pushed before the check so that the error names this key. An early return leaves it on the
      // path, which does not matter because the writer stops at the first failure.
      path_.push_back(m.key);
      if (!check_utf8(m.key, "key")) return false;
      append_key(out, m.key);
      out += " = ";
      if (!value(m.value, true)) return false;
      out += '\n';
      path_.pop_back();
    }
    for (const auto& m : t.members) {
      if (m.value.kind == Kind::Null || !is_sub_table(m.value)) continue;
      path_.push_back(m.key);
      if (!check_utf8(m.key, "key")) return false;
      if (m.value.kind == Kind::Object) {
        if (!table(m.value, Header::Table)) return false;
      } else {
        for (const auto& e : m.value.items) {
          if (!table(e, Header::ArrayElement)) return false;
        }
      }
      path_.pop_back();
    }
    return true;
  }

  // `top`: the value of a `key = value` line, whose list may spread over lines.
  bool value(const Value& v, bool top) {
    switch (v.kind) {
      case Kind::Bool:
        out += v.boolean ? "true" : "false";
        return true;
      case Kind::Int:
        out += fmt::format("{}", v.int_value);
        return true;
      case Kind::UInt:
        return fail(
            fmt::format("integer `{}` is out of range for TOML, which holds signed 64-bit integers", v.uint_value));
      case Kind::Float:
        // float_text spells this `NaN`, but TOML accepts only lower-case `nan`.
        if (std::isnan(v.float_value)) {
          out += "nan";
        } else if (std::isinf(v.float_value)) {
          out += v.float_value > 0 ? "inf" : "-inf";
        } else {
          out += float_text(v.float_value);
        }
        return true;
      case Kind::String:
      case Kind::Scalar:
        if (!check_utf8(v.text, "text")) return false;
        append_basic_string(out, v.text);
        return true;
      case Kind::Array:
        return array(v, top);
      case Kind::Object:
        return inline_table(v);
      case Kind::Null:
        return fail("a null value cannot be written in a TOML list");
      case Kind::Other:
        return fail(fmt::format("{} cannot be written in TOML", v.text));
    }
    return fail("unknown value kind");
  }

  bool array(const Value& v, bool top) {
    // Only a list directly after `key =` spreads, with a comma after its last element too, which
    // TOML allows in lists; [1, 2] inside another list stays on one line.
    const bool spread = top && v.items.size() >= 2;
    out += spread ? "[\n" : "[";
    for (std::size_t i = 0; i < v.items.size(); ++i) {
      path_.push_back(fmt::format("[{}]", i));
      if (spread) {
        out += "    ";
      } else if (i) {
        out += ", ";
      }
      if (!value(v.items[i], false)) return false;
      if (spread) out += ",\n";
      path_.pop_back();
    }
    out += ']';
    return true;
  }

  bool inline_table(const Value& v) {
    out += '{';
    bool first = true;
    for (const auto& m : v.members) {
      if (m.value.kind == Kind::Null) continue;
      path_.push_back(m.key);
      if (!check_utf8(m.key, "key")) return false;
      // A flag, not an index, decides the comma, since null members are skipped and the first one
      // printed may not be the first member.
      out += first ? " " : ", ";
      first = false;
      append_key(out, m.key);
      out += " = ";
      if (!value(m.value, false)) return false;
      path_.pop_back();
    }
    out += first ? "}" : " }";
    return true;
  }
};

}  // namespace

Result<std::string> write_toml(const Value& root) {
  Writer w;
  if (!w.document(root)) return Error::message(std::move(w.error));
  return std::move(w.out);
}

}  // namespace orlo::serial
