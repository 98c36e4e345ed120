/*
 * Pins down the glob dialect through tables of pattern, text and expected answer, then its error
 * messages, its speed on long texts and sets of patterns. A pattern is first compiled, which may
 * fail with a description, and the compiled Glob is then asked about whole texts. PatternSet is
 * built from compiled globs and answers for them together. Backslashes are doubled in the C++
 * literals, so "\\*" is the two-character pattern of a backslash and a star.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scan/glob.h"

namespace orlo::scan::glob {
namespace {

struct MatchCase {
  const char* pattern;
  std::string text;
  bool expected;
};

// ASSERT_TRUE returns from this helper alone: a pattern that fails to compile skips the rest of
// its table, while the calling test goes on.
void expect_matches(const std::vector<MatchCase>& cases) {
  for (const auto& c : cases) {
    auto g = Glob::compile(c.pattern);
    ASSERT_TRUE(g.ok()) << c.pattern << ": " << g.error().full_text();
    EXPECT_EQ(g->is_match(c.text), c.expected) << "pattern " << c.pattern << " text " << c.text;
  }
}

TEST(GlobDialect, StarsAndQuestionMarksCrossSlashes) {
  expect_matches({
      {"*.app", "Safari.app", true},
      {"*.app", "/Applications/Safari.app", true},
      {"*.app", "/Applications/Safari.app/Contents", false},
      {"*", "", true},
      {"*", "a/b/c", true},
      {"a*c", "a/b/c", true},
      {"a*c", "a/b/cd", false},
      {"?", "a", true},
      {"?", "/", true},
      {"?", "", false},
      {"?", "ab", false},
      {"a?c", "a/c", true},
      // Whole text, case-sensitive.
      {"abc", "xabc", false},
      {"abc", "abcx", false},
      {"*.App", "x.app", false},
      {"*.app", "x.APP", false},
  });
}

TEST(GlobDialect, DoubleStarIsAnyNumberOfFolders) {
  expect_matches({
      {"**/node_modules", "node_modules", true},
      {"**/node_modules", "a/b/node_modules", true},
      {"**/node_modules", "/abs/node_modules", true},
      {"**/node_modules", "/node_modules", true},
      {"**/node_modules", "/abs/node_modules/pkg", false},
      {"**/node_modules", "/abs/xnode_modules", false},
      {"**/*.app", "/Users/u/Apps/Tool.app", true},
      {"**/*.app", "/Applications/Safari.app/Contents", false},
      {"a/**", "a/b", true},
      {"a/**", "a/b/c", true},
      {"a/**", "a/", true},
      {"a/**", "a", false},
      {"a/**", "ab/c", false},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "a/xb", false},
      {"a/**/b", "ab", false},
      {"**", "", true},
      {"**", "/x/y", true},
      {"**/", "", true},
      {"**/", "a/", true},
      {"**/", "a", false},
      {"**/**/x", "x", true},
      {"**/**/x", "/p/q/x", true},
      {"/**", "/", true},
      {"/**", "/x/y", true},
      {"/**", "x", false},
      // An escaped "/" is still a component boundary.
      {"a\\/**", "a/b", true},
  });
}

// An alternative may be empty, so "x{,y}" matches "x". In a set, "]" is a member when it comes
// first, also after "!", and "-" is one at either end or when escaped: "[a\\-z]" holds just a, -
// and z. In "\\**" the first star is literal and the second a wildcard, so the two do not form a
// "**".
TEST(GlobDialect, AlternativesSetsAndEscapes) {
  expect_matches({
      {"{a,b}c", "ac", true},
      {"{a,b}c", "bc", true},
      {"{a,b}c", "c", false},
      {"{a,b}c", "abc", false},
      {"x{,y}", "x", true},
      {"x{,y}", "xy", true},
      {"{}", "", true},
      {"*.{app,bundle}", "/A/X.bundle", true},
      {"*.{app,bundle}", "/A/X.bund", false},
      {"**/{node_modules,target}", "/p/target", true},
      {"{a*,b?}z", "a/x/yz", true},
      {"{a*,b?}z", "bxyz", false},
      {"a,b", "a,b", true},  // a comma outside braces is literal
      {"[abc]", "b", true},
      {"[abc]", "d", false},
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[!a-c]", "d", true},
      {"[!a-c]", "b", false},
      {"[!a-c]", "/", true},
      {"[/]", "/", true},
      {"[]]", "]", true},
      {"[!]]", "a", true},
      {"[!]]", "]", false},
      {"[a-]", "-", true},
      {"[-a]", "-", true},
      {"[\\]]", "]", true},
      {"[a\\-z]", "-", true},
      {"[a\\-z]", "b", false},
      {"[\xC3\xA9-\xC3\xAB]", "\xC3\xAA", true},  // é-ë holds ê: ranges are over characters
      {"[\xC3\xA9-\xC3\xAB]", "e", false},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"\\?", "?", true},
      {"\\?", "a", false},
      {"\\[a]", "[a]", true},
      {"\\{a,b\\}", "{a,b}", true},
      {"a\\\\b", "a\\b", true},
      {"\\**", "*abc", true},
      {"\\**", "abc", false},
  });
}

TEST(GlobDialect, ACharacterIsOneUtf8SequenceOrOneInvalidByte) {
  // Some literals are split in two because a \x escape takes in as many hex digits as follow:
  // written in one piece, "\xFFabc" would be a single oversized escape.
  expect_matches({
      {"?", "\xC3\xA9", true},  // é: two bytes, one character
      {"??", "\xC3\xA9", false},
      {"?", "\xE2\x82\xAC", true},  // €
      {"?", "\xFF", true},
      {"?", "\xE2\x82", false},  // a cut sequence is two invalid bytes
      {"??", "\xE2\x82", true},
      {"[!a]", "\xFF", true},
      {"[\xC3\xA9]", "\xC3\xA9", true},
      {"[\xC3\xA9]", "\xC3", false},
      {"\xFF*",
       "\xFF"
       "abc",
       true},
      {"*\xFF", "a/\xFF", true},
      // A lone lead byte in the pattern is not the first half of a character in the text.
      {"\xE2*", "\xE2\x82\xAC", false},
      {"*\xAC", "\xE2\x82\xAC", false},
      {"\xE2\x82*",
       "\xE2\x82"
       "x",
       true},
  });
}

TEST(GlobFaults, EachFaultIsRefusedWithItsDescription) {
  const std::string unclosed_set = "unclosed '[': no matching ']'";
  const std::string unclosed_group = "unclosed '{': no matching '}'";
  const std::string double_star = "'**' must be a whole path component";
  const std::pair<std::string, std::string> cases[] = {
      {"[abc", unclosed_set},
      {"[", unclosed_set},
      {"[!", unclosed_set},
      {"[]", unclosed_set},
      {"a[b\\", unclosed_set},
      {"[a-", unclosed_set},
      {"{a,b", unclosed_group},
      {"x{", unclosed_group},
      {"{a,{b}}", "nested '{' inside alternatives"},
      {"a}", "unmatched '}'"},
      {"{a}}", "unmatched '}'"},
      {"abc\\", "dangling '\\' at the end of the pattern"},
      {"\\", "dangling '\\' at the end of the pattern"},
      {"[z-a]", "invalid range 'z-a' in '[...]': its start comes after its end"},
      {"[\xC3\xAB-\xC3\xA9]", "invalid range '\xC3\xAB-\xC3\xA9' in '[...]': its start comes after its end"},
      {"[\xFF-z]", "a range bound in '[...]' is not a valid UTF-8 character"},
      {"a**", double_star},
      {"**a", double_star},
      {"a/**b", double_star},
      {"a/b**/c", double_star},
      {"***", double_star},
      {"**/***", double_star},
      {"{**/a,b}", double_star},
      {"x/{a,**}", double_star},
      {"{a,b}**", double_star},
  };
  for (const auto& [pattern, fault] : cases) {
    const auto g = Glob::compile(pattern);
    ASSERT_FALSE(g.ok()) << pattern;
    // Compares the full error text, so rewording a message or adding context around it fails here.
    EXPECT_EQ(g.error().full_text(), fault) << pattern;
  }
}

TEST(GlobLinearTime, StarHeavyPatternsReturnOnLongTexts) {
  // A backtracking matcher needs time exponential in the number of stars on
  // these; the automaton takes one pass over the text. Each text ends with
  // the pattern's trailing literal, so the pass really runs.
  const std::string many_a(10'000, 'a');
  const auto g = Glob::compile("*a*a*a*a*a*a*b");
  ASSERT_TRUE(g.ok());
  EXPECT_FALSE(g->is_match(many_a));
  // The pattern needs six "a" before the "b", and this text has five, as does the next one, which
  // ends in ten thousand "b".
  EXPECT_FALSE(g->is_match("b" + std::string(5, 'a') + "b"));
  EXPECT_FALSE(g->is_match(many_a.substr(0, 5) + std::string(10'000, 'b')));
  EXPECT_TRUE(g->is_match(many_a + "b"));

  // With a star at the end there is no closing literal to reject a text by, so the whole text has
  // to be scanned. In the second check the last star takes "/x".
  const auto open_end = Glob::compile("*a*a*a*a*a*a*b*");
  ASSERT_TRUE(open_end.ok());
  EXPECT_FALSE(open_end->is_match(many_a));
  EXPECT_TRUE(open_end->is_match(many_a + "b/x"));

  std::string stars;
  for (int i = 0; i < 20; ++i) stars += "*a";
  // Twenty "*a" and then "*b?": the text has no "b", so a backtracking matcher would try the ways
  // to spread twenty stars over ten thousand letters before giving up.
  const auto g2 = Glob::compile(stars + "*b?");
  ASSERT_TRUE(g2.ok());
  EXPECT_FALSE(g2->is_match(many_a));

  std::string folders;
  for (int i = 0; i < 20; ++i) folders += "**/a/";
  const auto g3 = Glob::compile(folders + "x");
  ASSERT_TRUE(g3.ok());
  std::string deep;
  for (int i = 0; i < 2'000; ++i) deep += "a/";
  EXPECT_FALSE(g3->is_match(deep + "ax"));
  EXPECT_TRUE(g3->is_match(deep + "x"));

  // Both alternatives of "{a,a*}" accept an "a", so twenty groups give 2^20, about a million,
  // combinations of choices before the missing "b" settles it.
  std::string groups;
  for (int i = 0; i < 20; ++i) groups += "{a,a*}";
  const auto g4 = Glob::compile(groups + "b?");
  ASSERT_TRUE(g4.ok());
  EXPECT_FALSE(g4->is_match(many_a));
}

TEST(GlobPatternSet, MatchesWhenAnyMemberMatches) {
  // A set without members matches nothing, not even the empty text.
  EXPECT_FALSE(PatternSet().is_match(""));
  EXPECT_FALSE(PatternSet().is_match("/a"));

  std::vector<Glob> globs;
  // Four patterns of different form: a literal ending, a leading set, a literal beginning, and one
  // with no fixed text at either end. An answer must not depend on which form a member has.
  for (const char* p : {"**/*.app", "[0-9]x", "/tmp/**", "{p,q}?[!z]"}) {
    auto g = Glob::compile(p);
    ASSERT_TRUE(g.ok()) << p;
    globs.push_back(std::move(g).value());
  }
  const PatternSet set(globs);
  EXPECT_EQ(set.size(), 4u);
  const std::pair<const char*, bool> cases[] = {
      {"/A/S.app", true},
      {"5x", true},
      {"ax", false},
      {"/tmp/a/b", true},
      {"/tmp", false},
      {"pxy", true},
      {"qxz", false},
      {"/A/S.app/C", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(set.is_match(text), expected) << text;
}

}  // namespace
}  // namespace orlo::scan::glob
