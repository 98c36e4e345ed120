#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

// The exclude-pattern matcher. A pattern matches a whole path text,
// case-sensitively, one character at a time (a character is one UTF-8
// sequence, or one byte that is not valid UTF-8):
//   *       any run of characters, "/" included
//   ?       any one character, "/" included
//   **      as a whole path component: any number of folders ("**/x" matches
//           "x", "a/b/x" and "/a/x"; "a/**" everything below "a";
//           "a/**/b" also "a/b")
//   {a,b}   either alternative (no nesting)
//   [...]   one character of a set or range; [!...] one outside it
//   \c      the character c itself
// Patterns compile to an automaton that is run over a set of states, so a
// match takes time linear in the text whatever the pattern.
namespace orlo::scan::glob {

namespace detail {

enum class Op : std::uint8_t { Char, Any, Set, Split, Match };

// One automaton state. Char compares `arg` with the character's key, Set
// looks up sets[arg]; Split moves on to both `out` and `out2` without
// reading a character.
struct State {
  Op op = Op::Match;
  std::uint32_t out = 0;
  std::uint32_t out2 = 0;
  std::uint32_t arg = 0;
};

// Keys are code points for valid characters and kInvalidBase + byte for a
// byte that is not valid UTF-8, so both compare in one domain.
inline constexpr std::uint32_t kInvalidBase = 0x110000;

struct CharSet {
  bool negated = false;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;  // inclusive key ranges
  bool contains(std::uint32_t key) const;
};

struct Automaton {
  std::vector<State> states;
  std::vector<std::uint32_t> starts;  // one per pattern
  // Per pattern, the bytes every text it matches ends with (its trailing
  // literal characters): a cheap test that skips most texts unsimulated.
  std::vector<std::string> tails;
  std::vector<CharSet> sets;

  // Whole-text match. Safe to call from many threads at once: the working
  // state sets live in per-thread buffers that are reused between calls.
  bool matches(std::string_view text) const;
  // Adds `other`'s patterns as further alternatives.
  void absorb(const Automaton& other);
};

}  // namespace detail

// One compiled pattern; read-only after compile, so is_match may be called
// from any thread.
class Glob {
 public:
  // Compiles `pattern`; the error's message describes the fault (an unclosed
  // "[" or "{", nested "{", an unmatched "}", a dangling "\" at the end, a
  // reversed range, a range bound that is not a valid character, "**" that
  // is not a whole path component).
  static Result<Glob> compile(std::string_view pattern);

  const std::string& pattern() const { return pattern_; }
  bool is_match(std::string_view text) const { return automaton_.matches(text); }

 private:
  Glob() = default;
  friend class PatternSet;

  std::string pattern_;
  detail::Automaton automaton_;
};

// Several globs run together in one pass: matches when any of them matches.
// Built once, then read-only; is_match may be called from any thread.
class PatternSet {
 public:
  PatternSet() = default;  // matches nothing
  explicit PatternSet(const std::vector<Glob>& globs);

  bool is_match(std::string_view text) const { return automaton_.matches(text); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  detail::Automaton automaton_;
  std::size_t size_ = 0;
};

}  // namespace orlo::scan::glob
