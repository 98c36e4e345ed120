/*
 * Converts Value trees to JSON text and back. Writing walks the tree recursively and appends to
 * one string. Parsing feeds the events of the nlohmann SAX parser to TreeBuilder, which keeps the
 * open containers on a stack and attaches each finished value to its parent; a handler that
 * returns false stops the parser. finish then yields either the recorded error or the completed
 * root. from_dom instead copies a DOM that is already parsed.
 */
#include "serial/json.h"

#include <fmt/format.h>

namespace orlo::serial {

namespace {

void write_string(std::string& out, std::string_view s) {
  out += '"';
  for (char ch : s) {
    // As a signed char, bytes from 0x80 up would be negative and wrongly pass the control
    // character test below.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

void newline(std::string& out, int level) {
  out += '\n';
  out.append(static_cast<std::size_t>(level) * 2, ' ');
}

// level is the depth of v itself: children are indented at level + 1 and the closing bracket at
// level. Empty containers get no line break.
void write_value(std::string& out, const Value& v, bool pretty, int level) {
  switch (v.kind) {
    case Kind::Null:
      out += "null";
      return;
    case Kind::Bool:
      out += v.boolean ? "true" : "false";
      return;
    case Kind::Int:
      out += fmt::format("{}", v.int_value);
      return;
    case Kind::UInt:
      out += fmt::format("{}", v.uint_value);
      return;
    case Kind::Float:
      out += float_text(v.float_value);
      return;
    case Kind::String:
    // A YAML scalar is not resolved here, so a plain 12 is written as the string "12".
    case Kind::Scalar:
    case Kind::Other:
      write_string(out, v.text);
      return;
    case Kind::Array: {
      out += '[';
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        if (i) out += ',';
        if (pretty) newline(out, level + 1);
        write_value(out, v.items[i], pretty, level + 1);
      }
      if (pretty && !v.items.empty()) newline(out, level);
      out += ']';
      return;
    }
    case Kind::Object: {
      out += '{';
      for (std::size_t i = 0; i < v.members.size(); ++i) {
        if (i) out += ',';
        if (pretty) newline(out, level + 1);
        // Members go out in stored order, repeated keys included.
        write_string(out, v.members[i].key);
        out += pretty ? ": " : ":";
        write_value(out, v.members[i].value, pretty, level + 1);
      }
      if (pretty && !v.members.empty()) newline(out, level);
      out += '}';
      return;
    }
  }
}

// Builds a Value from parser events, keeping order and repeated keys.
class TreeBuilder {
 public:
  using json = nlohmann::json;
  TreeBuilder(std::size_t max_depth, std::size_t max_values, std::size_t size)
      : max_depth_(max_depth), max_values_(max_values), size_(size) {}

  bool null() { return put(Value::null()); }
  bool boolean(bool b) { return put(Value::of_bool(b)); }
  bool number_integer(json::number_integer_t i) { return put(Value::of_int(i)); }
  bool number_unsigned(json::number_unsigned_t u) { return put(Value::of_uint(u)); }
  bool number_float(json::number_float_t f, const json::string_t&) { return put(Value::of_float(f)); }
  bool string(json::string_t& s) { return put(Value::of_string(std::move(s))); }
  // The SAX interface requires this handler, though JSON text has no binary values.
  bool binary(json::binary_t&) { return put(Value::null()); }
  bool start_object(std::size_t) { return open(Value::object()); }
  bool start_array(std::size_t) { return open(Value::array()); }
  bool key(json::string_t& k) {
    // Waits in the object's own frame until its value is placed. A nested object has a separate
    // frame, so its keys cannot overwrite this one.
    stack_.back().key = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    std::string what = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (const auto at = what.find("] "); what.rfind("[json.exception", 0) == 0 && at != std::string::npos) {
      what.erase(0, at + 2);
    }
    error_ = Error::io(position >= size_ ? IoKind::UnexpectedEof : IoKind::InvalidData, what);
    return false;
  }

  Result<Value> finish(bool parsed) {
    // Checked before parsed, because a limit stops the parser without a parse_error event and its
    // message would otherwise be lost.
    if (error_) return *error_;
    if (!parsed) return Error::io(IoKind::InvalidData, "invalid JSON document");
    // Moves the tree out, so finish may be called only once.
    return std::move(root_);
  }

 private:
  struct Frame {
    Value v;
    std::string key;
  };

  // Counted as each value begins, before it takes any memory.
  bool count() {
    // Testing before adding lets exactly max_values_ values through: with a limit of 3 the fourth
    // fails.
    if (values_ < max_values_) {
      ++values_;
      return true;
    }
    error_ = Error::io(IoKind::InvalidData, fmt::format("value limit exceeded: more than {} values", max_values_));
    return false;
  }
  bool put(Value v) {
    if (!count()) return false;
    return place(std::move(v));
  }
  // Attaches a finished value to the innermost open container, or makes it the root when none is
  // open.
  bool place(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
    } else if (stack_.back().v.kind == Kind::Object) {
      // The pending key is moved out here; the next key event fills it again.
      stack_.back().v.add(std::move(stack_.back().key), std::move(v));
    } else {
      stack_.back().v.items.push_back(std::move(v));
    }
    return true;
  }
  bool open(Value v) {
    if (!count()) return false;
    // The stack size is the number of containers already open. With a limit of 2, "[[" is accepted
    // and a third bracket fails; a limit of 0 admits only a scalar document.
    if (stack_.size() >= max_depth_) {
      error_ =
          Error::io(IoKind::InvalidData, fmt::format("recursion limit exceeded: nesting deeper than {}", max_depth_));
      return false;
    }
    stack_.push_back({std::move(v), {}});
    return true;
  }
  bool close() {
    // The frame must be popped before placing, since place takes the top of the stack as the
    // parent. It calls place, not put, because open has already counted this container.
    Value done = std::move(stack_.back().v);
    stack_.pop_back();
    return place(std::move(done));
  }

  std::size_t max_depth_;
  std::size_t max_values_;
  std::size_t values_ = 0;
  // Length of the input in bytes, compared with the error position to recognise a document that
  // ended early.
  std::size_t size_;
  // Open containers, outermost first.
  std::vector<Frame> stack_;
  Value root_;
  // Once set, it takes precedence over whatever root_ holds.
  std::optional<Error> error_;
};

}  // namespace

std::string write_json(const Value& v, JsonStyle style) {
  std::string out;
  write_value(out, v, style == JsonStyle::Pretty, 0);
  return out;
}

Result<Value> parse_json(std::string_view text, std::size_t max_depth, std::size_t max_values) {
  // The library ends its input at a NUL, which JSON never holds unescaped:
  // "{...}\0anything" would read as the part before it.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    return Error::io(IoKind::InvalidData, fmt::format("invalid JSON document: a NUL byte at offset {}", nul));
  }
  TreeBuilder builder(max_depth, max_values, text.size());
  // sax_parse is strict by default, so further text after the document is reported as a parse
  // error.
  const bool parsed = nlohmann::json::sax_parse(text, &builder);
  return builder.finish(parsed);
}

Value from_dom(const nlohmann::json& j) {
  using T = nlohmann::json::value_t;
  switch (j.type()) {
    case T::null:
    // The library marks a failed parse as discarded; here it can no longer be told from a real
    // null.
    case T::discarded:
      return Value::null();
    case T::boolean:
      return Value::of_bool(j.get<bool>());
    case T::number_integer:
      return Value::of_int(j.get<std::int64_t>());
    // Kept apart from the signed case so that numbers above INT64_MAX survive.
    case T::number_unsigned:
      return Value::of_uint(j.get<std::uint64_t>());
    case T::number_float:
      return Value::of_float(j.get<double>());
    case T::string:
      return Value::of_string(j.get<std::string>());
    // Becomes null, as in TreeBuilder::binary.
    case T::binary:
      return Value::null();
    case T::array: {
      Value v = Value::array();
      v.items.reserve(j.size());
      for (const auto& e : j) v.items.push_back(from_dom(e));
      return v;
    }
    case T::object: {
      Value v = Value::object();
      for (const auto& [k, e] : j.items()) v.add(k, from_dom(e));
      return v;
    }
  }
  // Reached only if type() matches none of the cases above, each of which returns.
  return Value::null();
}

}  // namespace orlo::serial
