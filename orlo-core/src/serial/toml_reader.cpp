/*
 * Turns TOML text into the neutral Value tree by walking the node tree that toml++ builds.
 * parse_toml parses the whole text first, then convert_table and convert call each other down the
 * tree, so recursion follows the nesting of the document. Tables are reordered by key position,
 * and positions are carried over for later decode errors.
 */
#include <algorithm>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "serial/toml.h"

namespace orlo::serial {

namespace {

Position position_of(const toml::source_region& r) {
  return {static_cast<std::uint32_t>(r.begin.line), static_cast<std::uint32_t>(r.begin.column)};
}

Value convert(const toml::node& n);

Value convert_table(const toml::table& t) {
  Value v = Value::object();
  // The library keeps keys sorted; put them back in document order.
  std::vector<std::pair<const toml::key*, const toml::node*>> entries;
  for (auto&& [k, node] : t) entries.emplace_back(&k, &node);
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const auto& pa = a.first->source().begin;
    const auto& pb = b.first->source().begin;
    return std::tie(pa.line, pa.column) < std::tie(pb.line, pb.column);
  });
  for (const auto& [k, node] : entries) {
    Member m;
    m.key = std::string(k->str());
    m.value = convert(*node);
    m.pos = position_of(k->source());
    v.members.push_back(std::move(m));
  }
  return v;
}

Value convert(const toml::node& n) {
  Value v;
  switch (n.type()) {
    case toml::node_type::table:
      v = convert_table(*n.as_table());
      break;
    case toml::node_type::array: {
      v = Value::array();
      for (const auto& e : *n.as_array()) v.items.push_back(convert(e));
      break;
    }
    case toml::node_type::string:
      v = Value::of_string(n.as_string()->get());
      break;
    case toml::node_type::integer:
      v = Value::of_int(n.as_integer()->get());
      break;
    case toml::node_type::floating_point:
      v = Value::of_float(n.as_floating_point()->get());
      break;
    case toml::node_type::boolean:
      v = Value::of_bool(n.as_boolean()->get());
      break;
    // No record can hold a date or time, so only a describing text is kept; write_toml refuses
    // such a value too.
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time:
      v.kind = Kind::Other;
      v.text = "datetime";
      break;
    case toml::node_type::none:
      break;
  }
  v.pos = position_of(n.source());
  return v;
}

}  // namespace

Result<Value> parse_toml(std::string_view text) {
  try {
    const toml::table root = toml::parse(text);
    Value v = convert_table(root);
    // convert_table sets no position of its own, and the root does not pass through convert.
    v.pos = {1, 1};
    return v;
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    return Error::io(IoKind::InvalidData, fmt::format("{} at line {} column {}", e.description(), at.line, at.column));
  }
}

}  // namespace orlo::serial
