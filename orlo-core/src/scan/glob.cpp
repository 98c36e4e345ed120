#include "scan/glob.h"

#include <fmt/format.h>

#include "util/utf8.h"

namespace orlo::scan::glob {

namespace detail {

namespace {

// The key of the character at byte i and its length in bytes. An invalid
// sequence counts one byte at a time.
std::uint32_t key_at(std::string_view s, std::size_t i, std::size_t& len) {
  const unsigned char b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    len = 1;
    return b;
  }
  const utf8::Char c = utf8::decode(s, i);
  if (!c.valid) {
    len = 1;
    return kInvalidBase + b;
  }
  len = c.len;
  return static_cast<std::uint32_t>(c.cp);
}

// A set of state indices with O(1) clear, insert and lookup (the sparse-set
// trick: `sparse` needs no clearing because `dense` confirms each entry).
struct StateSet {
  std::vector<std::uint32_t> dense;
  std::vector<std::uint32_t> sparse;
  std::uint32_t count = 0;

  void prepare(std::size_t n) {
    if (dense.size() < n) {
      dense.resize(n);
      sparse.resize(n);
    }
    count = 0;
  }
  bool contains(std::uint32_t s) const { return sparse[s] < count && dense[sparse[s]] == s; }
  void insert(std::uint32_t s) {
    sparse[s] = count;
    dense[count++] = s;
  }
};

struct Scratch {
  StateSet a;
  StateSet b;
  std::vector<std::uint32_t> stack;
};

// Per thread, so a shared automaton needs no lock and a call allocates only
// when it meets a larger automaton than this thread has run before.
thread_local Scratch scratch;

// Adds `from` and every state reachable from it without reading a character.
void close_over(const Automaton& a, StateSet& set, std::vector<std::uint32_t>& stack, std::uint32_t from) {
  stack.clear();
  stack.push_back(from);
  while (!stack.empty()) {
    const std::uint32_t s = stack.back();
    stack.pop_back();
    if (set.contains(s)) continue;
    set.insert(s);
    const State& st = a.states[s];
    if (st.op == Op::Split) {
      stack.push_back(st.out2);
      stack.push_back(st.out);
    }
  }
}

}  // namespace

bool CharSet::contains(std::uint32_t key) const {
  bool in = false;
  for (const auto& [lo, hi] : ranges) {
    if (key >= lo && key <= hi) {
      in = true;
      break;
    }
  }
  return in != negated;
}

bool Automaton::matches(std::string_view text) const {
  bool any_start = false;
  for (const std::string& tail : tails) any_start = any_start || text.ends_with(tail);
  if (!any_start) return false;
  Scratch& s = scratch;
  StateSet* cur = &s.a;
  StateSet* next = &s.b;
  cur->prepare(states.size());
  next->prepare(states.size());
  if (s.stack.capacity() < 2 * states.size() + 2) s.stack.reserve(2 * states.size() + 2);

  for (std::size_t k = 0; k < starts.size(); ++k) {
    if (text.ends_with(tails[k])) close_over(*this, *cur, s.stack, starts[k]);
  }
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 1;
    const std::uint32_t key = key_at(text, i, len);
    i += len;
    next->count = 0;
    for (std::uint32_t k = 0; k < cur->count; ++k) {
      const State& st = states[cur->dense[k]];
      bool step = false;
      switch (st.op) {
        case Op::Char:
          step = st.arg == key;
          break;
        case Op::Any:
          step = true;
          break;
        case Op::Set:
          step = sets[st.arg].contains(key);
          break;
        case Op::Split:
        case Op::Match:
          break;
      }
      if (step) close_over(*this, *next, s.stack, st.out);
    }
    std::swap(cur, next);
    if (cur->count == 0) return false;
  }
  for (std::uint32_t k = 0; k < cur->count; ++k) {
    if (states[cur->dense[k]].op == Op::Match) return true;
  }
  return false;
}

void Automaton::absorb(const Automaton& other) {
  const auto state_offset = static_cast<std::uint32_t>(states.size());
  const auto set_offset = static_cast<std::uint32_t>(sets.size());
  for (State st : other.states) {
    if (st.op != Op::Match) {
      st.out += state_offset;
      if (st.op == Op::Split) st.out2 += state_offset;
    }
    if (st.op == Op::Set) st.arg += set_offset;
    states.push_back(st);
  }
  for (const std::uint32_t start : other.starts) starts.push_back(start + state_offset);
  tails.insert(tails.end(), other.tails.begin(), other.tails.end());
  sets.insert(sets.end(), other.sets.begin(), other.sets.end());
}

}  // namespace detail

namespace {

using detail::Op;
using detail::State;

struct Token {
  enum class Kind { Literal, Any, Star, DoubleStar, Set, Group };
  Kind kind = Kind::Literal;
  std::uint32_t key = 0;                           // Literal
  std::uint32_t set = 0;                           // Set: index into the automaton's sets
  std::vector<std::vector<Token>> alternatives{};  // Group
};

bool is_slash(const Token& t) { return t.kind == Token::Kind::Literal && t.key == '/'; }

class Compiler {
 public:
  explicit Compiler(std::string_view pattern) : p_(pattern) {}

  Result<detail::Automaton> run() {
    std::vector<Token> top;
    Token group;
    bool in_group = false;
    std::vector<Token>* seq = &top;

    std::size_t i = 0;
    while (i < p_.size()) {
      const char c = p_[i];
      switch (c) {
        case '\\': {
          if (i + 1 == p_.size()) return fault("dangling '\\' at the end of the pattern");
          std::size_t len = 1;
          seq->push_back(literal(detail::key_at(p_, i + 1, len)));
          i += 1 + len;
          continue;
        }
        case '*':
          if (i + 1 < p_.size() && p_[i + 1] == '*') {
            seq->push_back(Token{Token::Kind::DoubleStar});
            i += 2;
          } else {
            seq->push_back(Token{Token::Kind::Star});
            ++i;
          }
          continue;
        case '?':
          seq->push_back(Token{Token::Kind::Any});
          ++i;
          continue;
        case '[': {
          Token t{Token::Kind::Set};
          ORLO_TRY(i, parse_set(i, t.set));
          seq->push_back(std::move(t));
          continue;
        }
        case '{':
          if (in_group) return fault("nested '{' inside alternatives");
          in_group = true;
          group = Token{Token::Kind::Group};
          group.alternatives.emplace_back();
          seq = &group.alternatives.back();
          ++i;
          continue;
        case ',':
          if (in_group) {
            group.alternatives.emplace_back();
            seq = &group.alternatives.back();
            ++i;
            continue;
          }
          break;
        case '}':
          if (!in_group) return fault("unmatched '}'");
          in_group = false;
          top.push_back(std::move(group));
          seq = &top;
          ++i;
          continue;
        default:
          break;
      }
      std::size_t len = 1;
      seq->push_back(literal(detail::key_at(p_, i, len)));
      i += len;
    }
    if (in_group) return fault("unclosed '{': no matching '}'");

    ORLO_CHECK(check_double_stars(top, true));
    for (const Token& t : top) {
      if (t.kind != Token::Kind::Group) continue;
      for (const auto& alt : t.alternatives) ORLO_CHECK(check_double_stars(alt, false));
    }

    emit_sequence(top);
    add_state(State{Op::Match});
    a_.starts.push_back(0);
    a_.tails.push_back(literal_tail(top));
    return std::move(a_);
  }

 private:
  static Error fault(std::string text) { return Error::message(std::move(text)); }

  static Token literal(std::uint32_t key) {
    Token t{Token::Kind::Literal};
    t.key = key;
    return t;
  }

  // "**" only means "any folders" as a whole component: between "/" or the
  // ends of the whole pattern. Anything else ("a**", "{**,x}") is refused
  // rather than quietly read as "*".
  static Result<void> check_double_stars(const std::vector<Token>& seq, bool whole_pattern) {
    for (std::size_t j = 0; j < seq.size(); ++j) {
      if (seq[j].kind != Token::Kind::DoubleStar) continue;
      const bool left = j == 0 ? whole_pattern : is_slash(seq[j - 1]);
      const bool right = j + 1 == seq.size() ? whole_pattern : is_slash(seq[j + 1]);
      if (!left || !right) return fault("'**' must be a whole path component");
    }
    return ok();
  }

  // The trailing literal characters as bytes. A text's last characters
  // encode to its last bytes, so a match always ends with these.
  static std::string literal_tail(const std::vector<Token>& seq) {
    std::size_t from = seq.size();
    while (from > 0 && seq[from - 1].kind == Token::Kind::Literal) --from;
    // The "/" after "**" is optional ("**/x" matches "x"), so it is no part of the tail.
    if (from > 0 && from < seq.size() && seq[from - 1].kind == Token::Kind::DoubleStar) ++from;
    std::string tail;
    for (std::size_t j = from; j < seq.size(); ++j) {
      if (seq[j].key >= detail::kInvalidBase) {
        tail += static_cast<char>(seq[j].key - detail::kInvalidBase);
      } else {
        utf8::append(tail, seq[j].key);
      }
    }
    return tail;
  }

  // Parses the bracket expression starting at p_[at] == '['; returns the
  // index just past its ']'.
  Result<std::size_t> parse_set(std::size_t at, std::uint32_t& index) {
    detail::CharSet set;
    std::size_t j = at + 1;
    if (j < p_.size() && p_[j] == '!') {
      set.negated = true;
      ++j;
    }
    const Error unclosed = fault("unclosed '[': no matching ']'");
    bool first = true;
    while (true) {
      if (j >= p_.size()) return unclosed;
      if (p_[j] == ']' && !first) break;  // a ']' first in the set is a member
      first = false;
      bool lo_valid = false;
      std::size_t lo_at = j;
      ORLO_TRY(const std::uint32_t lo, set_char(j, lo_valid));
      if (j + 1 < p_.size() && p_[j] == '-' && p_[j + 1] != ']') {
        ++j;
        bool hi_valid = false;
        const std::size_t hi_at = j;
        ORLO_TRY(const std::uint32_t hi, set_char(j, hi_valid));
        if (!lo_valid || !hi_valid) return fault("a range bound in '[...]' is not a valid UTF-8 character");
        if (lo > hi) {
          return fault(fmt::format("invalid range '{}-{}' in '[...]': its start comes after its end",
                                   p_.substr(lo_at, hi_at - 1 - lo_at),
                                   p_.substr(hi_at, j - hi_at)));
        }
        set.ranges.emplace_back(lo, hi);
      } else {
        set.ranges.emplace_back(lo, lo);
      }
    }
    index = static_cast<std::uint32_t>(a_.sets.size());
    a_.sets.push_back(std::move(set));
    return j + 1;
  }

  // One member character of a set (a "\" takes the next one literally);
  // advances j past it.
  Result<std::uint32_t> set_char(std::size_t& j, bool& valid) {
    if (p_[j] == '\\') {
      if (j + 1 >= p_.size()) return fault("unclosed '[': no matching ']'");
      ++j;
    }
    std::size_t len = 1;
    const std::uint32_t key = detail::key_at(p_, j, len);
    valid = key < detail::kInvalidBase;
    j += len;
    return key;
  }

  // Appends a state; every pending exit is wired to it.
  std::uint32_t add_state(State st) {
    const auto index = static_cast<std::uint32_t>(a_.states.size());
    a_.states.push_back(st);
    for (const auto& [s, second] : pending_) (second ? a_.states[s].out2 : a_.states[s].out) = index;
    pending_.clear();
    return index;
  }

  void emit_sequence(const std::vector<Token>& seq) {
    for (std::size_t j = 0; j < seq.size(); ++j) {
      const Token& t = seq[j];
      switch (t.kind) {
        case Token::Kind::Literal:
          pending_.emplace_back(add_state(State{Op::Char, 0, 0, t.key}), false);
          break;
        case Token::Kind::Any:
          pending_.emplace_back(add_state(State{Op::Any}), false);
          break;
        case Token::Kind::Set:
          pending_.emplace_back(add_state(State{Op::Set, 0, 0, t.set}), false);
          break;
        case Token::Kind::Star:
          emit_star();
          break;
        case Token::Kind::DoubleStar:
          if (j + 1 < seq.size()) {
            // "**/": nothing, or any run that ends in "/"; the "/" is taken here.
            emit_folders();
            ++j;
          } else {
            emit_star();
          }
          break;
        case Token::Kind::Group:
          emit_group(t);
          break;
      }
    }
  }

  // loop: split(any -> loop, exit)
  void emit_star() {
    const std::uint32_t loop = add_state(State{Op::Split});
    pending_.emplace_back(loop, false);
    a_.states[add_state(State{Op::Any})].out = loop;
    pending_.emplace_back(loop, true);
  }

  // entry: split(exit, loop); loop: split(any -> loop, "/" -> exit)
  void emit_folders() {
    const std::uint32_t entry = add_state(State{Op::Split});
    pending_.emplace_back(entry, true);
    const std::uint32_t loop = add_state(State{Op::Split});
    pending_.emplace_back(loop, false);
    a_.states[add_state(State{Op::Any})].out = loop;
    pending_.emplace_back(loop, true);
    const std::uint32_t slash = add_state(State{Op::Char, 0, 0, '/'});
    pending_.emplace_back(entry, false);
    pending_.emplace_back(slash, false);
  }

  // A chain of splits, one per alternative but the last; the exits of all
  // alternatives continue together.
  void emit_group(const Token& g) {
    std::vector<std::pair<std::uint32_t, bool>> exits;
    for (std::size_t k = 0; k < g.alternatives.size(); ++k) {
      std::uint32_t split = 0;
      const bool last = k + 1 == g.alternatives.size();
      if (!last) {
        split = add_state(State{Op::Split});
        pending_.emplace_back(split, false);
      }
      emit_sequence(g.alternatives[k]);
      exits.insert(exits.end(), pending_.begin(), pending_.end());
      pending_.clear();
      if (!last) pending_.emplace_back(split, true);
    }
    pending_ = std::move(exits);
  }

  std::string_view p_;
  detail::Automaton a_;
  std::vector<std::pair<std::uint32_t, bool>> pending_;  // exits waiting for the next state
};

}  // namespace

Result<Glob> Glob::compile(std::string_view pattern) {
  ORLO_TRY(detail::Automaton automaton, Compiler(pattern).run());
  Glob g;
  g.pattern_ = std::string(pattern);
  g.automaton_ = std::move(automaton);
  return g;
}

PatternSet::PatternSet(const std::vector<Glob>& globs) : size_(globs.size()) {
  for (const Glob& g : globs) automaton_.absorb(g.automaton_);
}

}  // namespace orlo::scan::glob
