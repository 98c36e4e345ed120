/*
 * Builds a Value tree from libyaml's event stream without recursion. parse_yaml pulls one event at
 * a time and hands it to Builder, which keeps open sequences and mappings on a stack of frames; a
 * finished node goes to the innermost frame, or becomes the root when none is open. Anchored nodes
 * are stored as full copies next to their Stats, so an alias can be checked against the depth and
 * copy limits before it is copied. An error ends the parse at once.
 */
#include "serial/yaml.h"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <yaml.h>

namespace orlo::serial {

namespace {

// The library counts lines and columns from 0, Position from 1.
Position position_of(const yaml_mark_t& m) {
  return {static_cast<std::uint32_t>(m.line + 1), static_cast<std::uint32_t>(m.column + 1)};
}

std::string at(const yaml_mark_t& m) { return fmt::format("at line {} column {}", m.line + 1, m.column + 1); }

Error invalid(std::string text) { return Error::io(IoKind::InvalidData, std::move(text)); }

// The line and column (in characters) of a byte offset, as the library's marks count them.
yaml_mark_t mark_at(std::string_view text, std::size_t offset) {
  yaml_mark_t m{};
  const std::size_t end = std::min(offset, text.size());
  for (std::size_t i = 0; i < end; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      ++m.line;
      m.column = 0;
    } else if ((c & 0xC0) != 0x80) {
      // Bytes of the form 10xxxxxx continue a character, so `é`, two bytes long, moves the column
      // by one.
      ++m.column;
    }
  }
  return m;
}

Error library_error(const yaml_parser_t& p, std::string_view input) {
  if (p.error == YAML_MEMORY_ERROR) return invalid("out of memory while parsing YAML");
  std::string text = p.problem ? p.problem : "invalid YAML";
  if (p.error == YAML_READER_ERROR) {
    // The reader gives a byte offset, not a mark.
    if (p.problem_value != -1) text += fmt::format(" (#{:X})", p.problem_value);
    return invalid(fmt::format("{} {}", text, at(mark_at(input, p.problem_offset))));
  }
  text += ' ' + at(p.problem_mark);
  if (p.context) text += fmt::format(" ({} {})", p.context, at(p.context_mark));
  return invalid(std::move(text));
}

// What a finished node costs when copied, and how many levels it spans.
struct Stats {
  // For `[a, [b]]` the inner list has 2 nodes and height 1; the outer one ends with 4 nodes, 2
  // bytes and height 2.
  std::size_t nodes = 0;
  std::size_t bytes = 0;
  std::size_t height = 0;  // 0 for a scalar, 1 + the deepest child for a collection

  void add_child(const Stats& s) {
    nodes += s.nodes;
    bytes += s.bytes;
    height = std::max(height, s.height);
  }
};

struct Anchored {
  Value value;
  Stats stats;
};

// A sequence or mapping whose end has not been seen yet.
struct Frame {
  Value value;
  // Totals of the finished children; the frame's own node and level are added in collection_end.
  Stats children;
  std::optional<std::string> anchor;
  bool have_key = false;
  Member key;  // a mapping's key waiting for its value
};

std::optional<std::string> anchor_of(const yaml_char_t* a) {
  if (a == nullptr) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(a));
}

class Builder {
 public:
  // Each returns an error, or nothing when the event was taken.
  std::optional<Error> document_start(const yaml_event_t& ev) {
    if (documents_++ > 0)
      return invalid("expected a single document in the stream, found another " + at(ev.start_mark));
    return std::nullopt;
  }

  std::optional<Error> scalar(const yaml_event_t& ev) {
    const auto& s = ev.data.scalar;
    // Built from the length, since a quoted scalar may hold a NUL character.
    Value v = Value::scalar(std::string(reinterpret_cast<const char*>(s.value), s.length),
                            s.style == YAML_PLAIN_SCALAR_STYLE);
    v.pos = position_of(ev.start_mark);
    const Stats stats{1, s.length, 0};
    return finish_node(std::move(v), stats, anchor_of(s.anchor), ev.start_mark);
  }

  std::optional<Error> collection_start(const yaml_event_t& ev, bool mapping) {
    // Checked before the push: 256 open collections are allowed and the next one is refused.
    if (frames_.size() >= kYamlMaxDepth) {
      return invalid(fmt::format("nesting deeper than {} levels {}", kYamlMaxDepth, at(ev.start_mark)));
    }
    Frame f;
    f.value = mapping ? Value::object() : Value::array();
    f.value.pos = position_of(ev.start_mark);
    f.anchor = anchor_of(mapping ? ev.data.mapping_start.anchor : ev.data.sequence_start.anchor);
    // An alias inside the node cannot refer to the node itself (the tree has no
    // cycles), nor to an older node of the same name.
    if (f.anchor) anchors_.erase(*f.anchor);
    frames_.push_back(std::move(f));
    return std::nullopt;
  }

  std::optional<Error> collection_end(const yaml_event_t& ev) {
    if (frames_.empty()) return invalid("unbalanced collection end " + at(ev.start_mark));
    Frame f = std::move(frames_.back());
    frames_.pop_back();
    // Counting the collection itself gives an empty one 1 node and height 1.
    Stats stats = f.children;
    stats.nodes += 1;
    stats.height += 1;
    return finish_node(std::move(f.value), stats, std::move(f.anchor), ev.start_mark);
  }

  std::optional<Error> alias(const yaml_event_t& ev) {
    const std::string name(reinterpret_cast<const char*>(ev.data.alias.anchor));
    const auto it = anchors_.find(name);
    if (it == anchors_.end()) return invalid(fmt::format("undefined alias `{}` {}", name, at(ev.start_mark)));
    const Stats& stats = it->second.stats;
    // The copy adds its own levels to those already open: with 250 frames open, height 6 still
    // fits and height 7 is refused.
    if (frames_.size() + stats.height > kYamlMaxDepth) {
      return invalid(fmt::format("nesting deeper than {} levels {}", kYamlMaxDepth, at(ev.start_mark)));
    }
    if (auto e = charge(stats, ev.start_mark)) return e;
    Value v = it->second.value;
    // Only the top of the copy takes the alias's position; nodes inside it keep the positions of
    // the anchored text.
    v.pos = position_of(ev.start_mark);
    deliver(std::move(v), stats);
    return std::nullopt;
  }

  Value take_root() {
    if (!root_) {
      Value empty = Value::object();
      empty.pos = {1, 1};
      return empty;
    }
    return std::move(*root_);
  }

 private:
  // Copies are what aliases multiply; charging them to one budget stops the
  // exponential documents before they cost time or memory.
  std::optional<Error> charge(const Stats& s, const yaml_mark_t& mark) {
    // Subtracting from the limit cannot wrap, because the copied totals never pass it. Both checks
    // come before either total changes.
    if (s.nodes > kYamlMaxCopiedNodes - copied_nodes_) {
      return invalid(
          fmt::format("more than {} nodes copied through anchors and aliases {}", kYamlMaxCopiedNodes, at(mark)));
    }
    if (s.bytes > kYamlMaxCopiedBytes - copied_bytes_) {
      return invalid(fmt::format(
          "more than {} bytes of text copied through anchors and aliases {}", kYamlMaxCopiedBytes, at(mark)));
    }
    copied_nodes_ += s.nodes;
    copied_bytes_ += s.bytes;
    return std::nullopt;
  }

  std::optional<Error> finish_node(Value v, const Stats& stats, std::optional<std::string> anchor,
                                   const yaml_mark_t& mark) {
    // The copy kept for aliases is charged even if no alias ever uses it. It must be taken before
    // deliver, which moves the node away. A reused anchor name replaces the older entry.
    if (anchor) {
      if (auto e = charge(stats, mark)) return e;
      anchors_.insert_or_assign(std::move(*anchor), Anchored{v, stats});
    }
    deliver(std::move(v), stats);
    return std::nullopt;
  }

  // In a mapping, nodes arrive alternately as key and value, and have_key tells which one is due.
  // Stats are added for both, so key text counts toward the size of the mapping.
  void deliver(Value v, const Stats& stats) {
    if (frames_.empty()) {
      root_ = std::move(v);
      return;
    }
    Frame& f = frames_.back();
    f.children.add_child(stats);
    if (f.value.kind == Kind::Array) {
      f.value.items.push_back(std::move(v));
      return;
    }
    if (!f.have_key) {
      f.key = Member{};
      f.key.pos = v.pos;
      if (v.kind == Kind::Scalar) {
        f.key.key = std::move(v.text);
      } else {
        // The content of a sequence or mapping used as a key is dropped; only its kind and
        // position remain.
        f.key.key_kind = v.kind == Kind::Array ? KeyKind::Sequence : KeyKind::Map;
      }
      f.have_key = true;
      return;
    }
    f.key.value = std::move(v);
    f.value.members.push_back(std::move(f.key));
    f.have_key = false;
  }

  std::vector<Frame> frames_;
  // Holds finished nodes only: an anchor enters when its node ends, so an alias cannot find it
  // earlier.
  std::unordered_map<std::string, Anchored> anchors_;
  std::optional<Value> root_;
  int documents_ = 0;
  std::size_t copied_nodes_ = 0;
  std::size_t copied_bytes_ = 0;
};

// Owns the library parser. Copying is barred because two destructors would free the same buffers,
// and `ready` keeps the destructor off a parser whose initialisation failed.
struct Parser {
  yaml_parser_t p;
  bool ready = false;
  Parser() { ready = yaml_parser_initialize(&p) != 0; }
  ~Parser() {
    if (ready) yaml_parser_delete(&p);
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
};

// Frees the event at the end of its loop turn, after Builder has copied what it needs; `live`
// stays false when the parse call failed.
struct Event {
  yaml_event_t e;
  bool live = false;
  ~Event() {
    if (live) yaml_event_delete(&e);
  }
};

}  // namespace

Result<Value> parse_yaml(std::string_view text) {
  Parser parser;
  if (!parser.ready) return invalid("out of memory while parsing YAML");
  // The library refuses a null input even when it is empty.
  static const unsigned char nothing[1] = {0};
  const auto* input = text.empty() ? nothing : reinterpret_cast<const unsigned char*>(text.data());
  yaml_parser_set_input_string(&parser.p, input, text.size());
  // The text is UTF-8; a leading byte-order mark must not switch the decoding.
  yaml_parser_set_encoding(&parser.p, YAML_UTF8_ENCODING);

  Builder b;
  for (;;) {
    Event ev;
    if (!yaml_parser_parse(&parser.p, &ev.e)) return library_error(parser.p, text);
    ev.live = true;
    std::optional<Error> err;
    switch (ev.e.type) {
      case YAML_STREAM_END_EVENT:
        return b.take_root();
      case YAML_DOCUMENT_START_EVENT:
        err = b.document_start(ev.e);
        break;
      case YAML_SCALAR_EVENT:
        err = b.scalar(ev.e);
        break;
      case YAML_SEQUENCE_START_EVENT:
        err = b.collection_start(ev.e, false);
        break;
      case YAML_MAPPING_START_EVENT:
        err = b.collection_start(ev.e, true);
        break;
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        err = b.collection_end(ev.e);
        break;
      case YAML_ALIAS_EVENT:
        err = b.alias(ev.e);
        break;
      case YAML_NO_EVENT:
        // Only after the stream's end; never loop on it.
        return invalid("unexpected end of the YAML stream");
      case YAML_STREAM_START_EVENT:
      case YAML_DOCUMENT_END_EVENT:
        break;
    }
    if (err) return std::move(*err);
  }
}

}  // namespace orlo::serial
