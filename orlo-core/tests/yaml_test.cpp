/*
 * Checks the YAML reader at two levels: parse_yaml, which builds an untyped tree with positions,
 * and from_yaml, which fills an ExternalRulesFile from a document. Most tree tests pass a result
 * through parsed and render, so a single string comparison covers shape, order and quoting. The
 * rules tests compare whole structs on success and the text of the message on failure. Tables pair
 * a document with its expectation, and a failing row prints the document or its start. Small
 * builders make the oversized inputs for the depth, alias and failure checks.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <string>

#include "serial/yaml.h"
#include "types/config.h"

namespace orlo::serial {
namespace {

using types::config::ExternalRulesFile;
using types::config::RuleConfig;

// A compact picture of a tree: quoted scalars in '', plain ones bare, complex
// keys as <seq>/<map>.
std::string render(const Value& v) {
  switch (v.kind) {
    case Kind::Scalar:
      // The quotes keep '123' apart from 123, a difference the typed reader depends on. Text is
      // not escaped, so expected trees show it raw.
      return v.plain ? v.text : "'" + v.text + "'";
    case Kind::Array: {
      std::string out = "[";
      for (std::size_t i = 0; i < v.items.size(); ++i) out += (i ? "," : "") + render(v.items[i]);
      return out + "]";
    }
    case Kind::Object: {
      std::string out = "{";
      for (std::size_t i = 0; i < v.members.size(); ++i) {
        const Member& m = v.members[i];
        out += i ? "," : "";
        // Keys are never quoted and complex keys lose their contents: {'': d} renders as {:d}, and
        // a key of {k: v} as <map>.
        out += m.key_kind == KeyKind::Text ? m.key : m.key_kind == KeyKind::Sequence ? "<seq>" : "<map>";
        out += ":" + render(m.value);
      }
      return out + "}";
    }
    // No expected tree contains a question mark, so any other kind fails the comparison.
    default:
      return "?";
  }
}

// Turns a failure into text, so a table row that should have parsed shows the parser's message
// instead of dereferencing an empty result.
std::string parsed(std::string_view doc) {
  auto r = parse_yaml(doc);
  return r.ok() ? render(*r) : "error: " + r.error().message();
}

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  // The final size is known, so the inputs with 100000 repetitions grow without reallocating.
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Nine times more nodes at each level: far beyond any bound if aliases were
// expanded without one.
std::string billion_laughs() {
  // Level a holds 9 scalars, b would expand to 81, and j, the tenth level, to 9^10 = 3486784401,
  // from a document of ten short lines.
  std::string doc = "a: &a [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (char c = 'b'; c <= 'j'; ++c) {
    const char prev = static_cast<char>(c - 1);
    // The first pass, with c = 'b' and prev = 'a', writes b: &b [*a, *a, ...]. Each anchor must be
    // defined on an earlier line than its aliases.
    doc += fmt::format("{0}: &{0} [*{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}]\n", c, prev);
  }
  return doc;
}

// Looks at the tree before any typing: ~ and null stay plain text here, and a document without
// content is an empty mapping, not an error.
TEST(YamlTree, MappingsSequencesAndScalars) {
  const struct {
    const char* doc;
    const char* tree;
  } cases[] = {
      {"b: 1\na: 'x'\nb: \"2\"\n", "{b:1,a:'x',b:'2'}"},  // order and repeated keys kept
      {"roots:\n  - ~/a\n  - \"~\"\n  - 123\n", "{roots:[~/a,'~',123]}"},
      {"rules:\nx: ~\ny: null\n", "{rules:,x:~,y:null}"},  // an empty value is an empty plain scalar
      {"? [a, b]\n: 1\n? {k: v}\n: 2\n", "{<seq>:1,<map>:2}"},
      {"{a: [1, {b: c}], '': d}\n", "{a:[1,{b:c}],:d}"},
      {"!!str 5\n", "5"},  // explicit tags are ignored: the target decides
      {"", "{}"},
      {"# only\n\n# comments\n", "{}"},
      {"---\na: 1\n...\n", "{a:1}"},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed(c.doc), c.tree) << c.doc;
}

TEST(YamlTree, PositionsAreOneBased) {
  auto r = parse_yaml("a: 1\nlist:\n  - x\n  - 'y'\n");
  ASSERT_TRUE(r.ok());
  const Member& a = r->members[0];
  EXPECT_EQ(a.pos.line, 1u);
  EXPECT_EQ(a.pos.column, 1u);
  EXPECT_EQ(a.value.pos.line, 1u);
  // The value starts after "a: ", hence column 4.
  EXPECT_EQ(a.value.pos.column, 4u);
  const Value& second = r->members[1].value.items[1];
  EXPECT_EQ(second.pos.line, 4u);
  EXPECT_EQ(second.pos.column, 5u);
  EXPECT_FALSE(second.plain);
}

// An alias renders exactly as if the anchored value had been written out, quoting included. In the
// key row the space before the colon matters, since a colon could otherwise be read as part of the
// alias name.
TEST(YamlTree, AliasesCopyTheAnchoredValue) {
  const struct {
    const char* doc;
    const char* tree;
  } cases[] = {
      {"a: &x {k: [1, 2]}\nb: *x\n", "{a:{k:[1,2]},b:{k:[1,2]}}"},
      {"a: &s 'text'\nb: [*s, *s]\n", "{a:'text',b:['text','text']}"},
      {"&k key: 1\n*k : 2\n", "{key:1,key:2}"},        // an alias as a key gives the scalar's text
      {"a: &x 1\nb: &x 2\nc: *x\n", "{a:1,b:2,c:2}"},  // the latest anchor of a name wins
  };
  for (const auto& c : cases) EXPECT_EQ(parsed(c.doc), c.tree) << c.doc;
}

TEST(YamlTree, DepthIsBoundedAtTheLimit) {
  const std::size_t limit = kYamlMaxDepth;
  EXPECT_TRUE(parse_yaml(repeat("[", limit) + repeat("]", limit)).ok());
  // The bound is inclusive: exactly kYamlMaxDepth nested sequences pass and one more is refused.
  EXPECT_FALSE(parse_yaml(repeat("[", limit + 1) + repeat("]", limit + 1)).ok());
  // An alias counts with the depth of what it copies.
  const std::string deep = "a: &d " + repeat("[", 200) + repeat("]", 200) + "\n";
  // 50 + 200 = 250 nested sequences pass and 60 + 200 = 260 fail, plus the mapping around them,
  // though no literal run of brackets is deeper than 200. A new kYamlMaxDepth outside that range
  // needs new numbers here.
  EXPECT_TRUE(parse_yaml(deep + "b: " + repeat("[", 50) + "*d" + repeat("]", 50) + "\n").ok());
  EXPECT_FALSE(parse_yaml(deep + "b: " + repeat("[", 60) + "*d" + repeat("]", 60) + "\n").ok());
}

// Every failure is invalid data and none of them crashes or hangs.
TEST(YamlTree, FailuresAreInvalidData) {
  // One mebibyte of text, aliased 80 times below, would copy 80 MiB while adding few nodes, so a
  // bound on the number of nodes alone would not stop it.
  const std::string big(1 << 20, 'x');
  // The row with a NUL byte passes its length, 7, because a plain literal would end at the NUL and
  // leave the valid document "a: b".
  const std::string cases[] = {
      "a: [1, 2\n",
      "a: b: c\n",
      "a: \"open\n",
      "a: 1\n---\nb: 2\n",
      "--- 1\n--- 2\n",
      "a: *nowhere\n",
      "a: &self [*self]\n",
      std::string("a: b\0c\n", 7),
      "a: \x01\n",
      billion_laughs(),
      "a: &big " + big + "\nb: [" + repeat("*big, ", 80) + "]\n",
      repeat("[", 100000),
      repeat("{a: ", 100000),
      repeat("- ", 100000) + "x\n",
  };
  for (const auto& doc : cases) {
    const auto started = std::chrono::steady_clock::now();
    auto r = parse_yaml(doc);
    const auto took = std::chrono::steady_clock::now() - started;
    // Some of these documents exceed a megabyte, so only the first 60 bytes are printed.
    ASSERT_FALSE(r.ok()) << doc.substr(0, 60);
    EXPECT_EQ(r.error().top().type, ErrorType::Io);
    EXPECT_EQ(r.error().top().io_kind, IoKind::InvalidData);
    EXPECT_LT(took, std::chrono::seconds(10)) << doc.substr(0, 60);
  }
}

TEST(YamlTree, SyntaxErrorsGiveTheirPosition) {
  auto r = parse_yaml("a: 1\nb: 2\nc: d: e\n");
  ASSERT_FALSE(r.ok());
  // For the nested colon only the line is pinned. The control character below is pinned to its
  // column too: 4, right after "b: ".
  EXPECT_NE(r.error().message().find("at line 3 column"), std::string::npos) << r.error().message();
  auto control = parse_yaml("a: 1\nb: \x01\n");
  ASSERT_FALSE(control.ok());
  EXPECT_NE(control.error().message().find("at line 2 column 4"), std::string::npos) << control.error().message();
}

// An absent roots is nullopt, which is not the same as an empty list. Fields without a parameter
// keep RuleConfig's defaults.
RuleConfig rule(std::optional<bool> enabled, std::optional<std::vector<std::string>> roots = std::nullopt,
                std::vector<std::string> exclude = {}) {
  RuleConfig r;
  r.enabled = enabled;
  r.roots = std::move(roots);
  r.exclude = std::move(exclude);
  return r;
}

TEST(YamlRules, CoreSchemaAndEmptyValues) {
  // What the row with every known key must give. Unquoted 123, true and 1.5 become strings because
  // the target is a list of strings, and paths is an empty list rather than unset.
  RuleConfig full;
  full.enabled = true;
  full.roots = {{"~/a", "123", "true", "1.5", "~"}};
  full.exclude = {"x"};
  full.paths = std::vector<std::string>{};
  full.max_depth = 0;
  full.project_markers = {{"Cargo.toml"}};

  // Unknown keys are skipped at the top level and inside a rule. When a rule name repeats, the
  // later entry replaces the earlier one whole: x keeps roots [b] and loses enabled.
  const struct {
    std::string doc;
    ExternalRulesFile expected;
  } cases[] = {
      {"rules:\n", {}},
      {"other: [1, 2]\nversion: 3\n", {}},
      {"rules:\n  x:\n", {{{"x", RuleConfig{}}}}},
      {"rules:\n  x:\n    enabled:\n    roots: ~\n    paths: null\n    max_depth: Null\n    project_markers: NULL\n",
       {{{"x", RuleConfig{}}}}},
      {"rules:\n  x:\n    exclude:\n", {{{"x", RuleConfig{}}}}},
      {"rules:\n  x:\n    enabled: True\n    roots: [~/a, 123, true, 1.5, \"~\"]\n    exclude: [x]\n"
       "    paths: []\n    max_depth: 0\n    project_markers:\n      - Cargo.toml\n    unknown: {a: b}\n",
       {{{"x", full}}}},
      {"rules:\n  x: {enabled: TRUE}\n  y: {enabled: false}\n  z: {enabled: False}\n  w: {enabled: FALSE}\n",
       {{{"x", rule(true)}, {"y", rule(false)}, {"z", rule(false)}, {"w", rule(false)}}}},
      {"rules:\n  x: {enabled: true}\n  x: {roots: [b]}\n", {{{"x", rule(std::nullopt, {{"b"}})}}}},
      {"base: &b\n  enabled: false\n  roots: [a]\n  exclude: [c]\nrules:\n  x: *b\n",
       {{{"x", rule(false, {{"a"}}, {"c"})}}}},
      {"rules:\n  'Enabled': {Enabled: false}\n", {{{"Enabled", RuleConfig{}}}}},  // keys match exactly
  };
  for (const auto& c : cases) {
    auto r = from_yaml<ExternalRulesFile>(c.doc);
    // Must be an ASSERT, since the next line dereferences the result.
    ASSERT_TRUE(r.ok()) << c.doc << "\n" << r.error().message();
    EXPECT_EQ(*r, c.expected) << c.doc;
  }
}

// Marks where leniency ends. A repeated field is refused although a repeated rule name is
// accepted, an empty exclude is accepted but an explicit null is not, and yes, no, on and off are
// strings, not booleans.
TEST(YamlRules, TypeErrorsAndDuplicates) {
  const struct {
    const char* doc;
    const char* message_start;
  } cases[] = {
      {"rules:\n  x:\n    enabled: yes\n",
       "invalid type: string \"yes\", expected a boolean for key `rules.x.enabled`"},
      {"rules:\n  x:\n    enabled: no\n", "invalid type: string \"no\", expected a boolean"},
      {"rules:\n  x:\n    enabled: on\n", "invalid type: string \"on\", expected a boolean"},
      {"rules:\n  x:\n    enabled: off\n", "invalid type: string \"off\", expected a boolean"},
      {"rules:\n  x:\n    enabled: 'true'\n", "invalid type: string \"true\", expected a boolean"},
      {"rules:\n  x:\n    max_depth: -1\n", "invalid value: integer `-1`, expected usize for key `rules.x.max_depth`"},
      {"rules:\n  x:\n    max_depth: '3'\n", "invalid type: string \"3\", expected usize"},
      {"rules:\n  x:\n    exclude: ~\n", "invalid type: null, expected a sequence for key `rules.x.exclude`"},
      {"rules:\n  x:\n    exclude: null\n", "invalid type: null, expected a sequence"},
      {"rules:\n  x:\n    roots: [[a]]\n", "invalid type: sequence, expected a string for key `rules.x.roots[0]`"},
      {"rules: {}\nrules: {}\n", "duplicate field `rules`"},
      {"rules:\n  x:\n    enabled: true\n    enabled: false\n", "duplicate field `enabled`"},
      {"- rules\n", "invalid type: sequence, expected struct ExternalRulesFile"},
      {"rules: [x]\n", "invalid type: sequence, expected a map for key `rules`"},
      {"rules:\n  x: [true, ~, [], ~, 3]\n", "invalid type: sequence, expected struct RuleConfig for key `rules.x`"},
      {"? [rules]\n: {}\n", "invalid type: sequence, expected field identifier"},
      {"rules:\n  x:\n    ? {enabled: true}\n    : 1\n", "invalid type: map, expected field identifier"},
      {"rules:\n  ? [x]\n  : {}\n", "invalid type: sequence, expected a string"},
  };
  for (const auto& c : cases) {
    auto r = from_yaml<ExternalRulesFile>(c.doc);
    ASSERT_FALSE(r.ok()) << c.doc;
    // Searching backwards from index 0 can match only at the start, so this is a prefix test. Rows
    // may therefore leave out the key path and position that follow.
    EXPECT_EQ(r.error().message().rfind(c.message_start, 0), 0u) << c.doc << "\n" << r.error().message();
    EXPECT_EQ(r.error().top().io_kind, IoKind::InvalidData);
  }
  auto dup = from_yaml<ExternalRulesFile>("rules:\n  x:\n    enabled: true\n    enabled: false\n");
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().message(), "duplicate field `enabled` for key `rules.x` at line 4 column 5");
}

}  // namespace
}  // namespace orlo::serial
