/*
 * Splits byte-string paths at "/" with one lazy scanner, Components, which the comparing,
 * splitting and normalising helpers share. Comparison and prefix tests run two scanners in step,
 * while the name and parent helpers remember the last component the scan gives. The views handed
 * out point into the caller's text and live only as long as it does; the helpers returning
 * std::string copy instead.
 */
#include "util/pathx.h"

#include <algorithm>

#include "util/utf8.h"

namespace orlo::pathx {

namespace {

// Steps through the components without allocating.
class Components {
 public:
  explicit Components(std::string_view p) : p_(p) {}

  // The next component and its offset, or false at the end.
  bool next(std::string_view& c, std::size_t& at) {
    // The root is given once as its own component. Further leading slashes fall to the loop below,
    // so "//a" gives "/" and "a".
    if (i_ == 0 && !root_done_ && !p_.empty() && p_[0] == '/') {
      root_done_ = true;
      i_ = 1;
      c = p_.substr(0, 1);
      at = 0;
      return true;
    }
    while (i_ < p_.size()) {
      if (p_[i_] == '/') {
        ++i_;
        continue;
      }
      std::size_t end = p_.find('/', i_);
      if (end == std::string_view::npos) end = p_.size();
      const std::string_view part = p_.substr(i_, end - i_);
      const std::size_t start = i_;
      // In "/./a" the first part starts at offset 1, so its "." is dropped; in "./a" it starts at
      // 0 and is kept.
      const bool first = first_;
      first_ = false;
      i_ = end;
      // "." only counts at the very start of a relative path.
      if (part != "." || (first && start == 0)) {
        c = part;
        at = start;
        return true;
      }
    }
    return false;
  }
  bool next(std::string_view& c) {
    std::size_t at;
    return next(c, at);
  }

 private:
  std::string_view p_;
  std::size_t i_ = 0;
  bool root_done_ = false;
  bool first_ = true;
};

template <class F>
void each_component(std::string_view p, F&& f) {
  Components it(p);
  std::string_view c;
  std::size_t at;
  while (it.next(c, at)) f(c, at);
}

}  // namespace

std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  each_component(p, [&](std::string_view c, std::size_t) { out.push_back(c); });
  return out;
}

bool is_absolute(std::string_view p) { return !p.empty() && p[0] == '/'; }

// Walks both paths in step. The one that runs out first is a prefix of the other and sorts before
// it. As "/" only separates, "/a/b" comes before "/a-b", although "-" is the smaller byte.
int compare(std::string_view a, std::string_view b) {
  Components ia(a), ib(b);
  std::string_view ca, cb;
  for (;;) {
    const bool ha = ia.next(ca);
    const bool hb = ib.next(cb);
    if (!ha || !hb) return ha == hb ? 0 : (ha ? 1 : -1);
    const int c = ca.compare(cb);  // char_traits<char> compares as unsigned bytes
    if (c != 0) return c < 0 ? -1 : 1;
  }
}

bool equal(std::string_view a, std::string_view b) { return compare(a, b) == 0; }

// An empty base has no components and so is a prefix of every path.
bool starts_with(std::string_view p, std::string_view base) {
  Components ip(p), ib(base);
  std::string_view cp, cb;
  while (ib.next(cb)) {
    if (!ip.next(cp) || cp != cb) return false;
  }
  return true;
}

std::optional<std::string_view> file_name(std::string_view p) {
  std::optional<std::string_view> last;
  each_component(p, [&](std::string_view c, std::size_t) { last = c; });
  if (!last || *last == "/" || is_dot_component(*last)) return std::nullopt;
  return last;
}

std::optional<std::string_view> parent(std::string_view p) {
  std::optional<std::string_view> last;
  std::size_t last_at = 0;
  each_component(p, [&](std::string_view c, std::size_t at) {
    last = c;
    last_at = at;
  });
  if (!last || *last == "/") return std::nullopt;
  // The offset cuts the original text: "/a//b/" gives the head "/a//", which the next loop
  // shortens to "/a".
  std::string_view head = p.substr(0, last_at);
  while (head.size() > 1 && head.back() == '/') head.remove_suffix(1);
  // Drop interior "." components left at the end ("a/./b" gives "a").
  while (head.size() >= 2 && head.substr(head.size() - 2) == "/.") {
    head.remove_suffix(2);
    while (head.size() > 1 && head.back() == '/') head.remove_suffix(1);
  }
  return head;
}

std::string parent_or_dot(std::string_view p) {
  const auto up = parent(p);
  return up && !up->empty() ? std::string(*up) : std::string(".");
}

bool is_dot_component(std::string_view c) { return c == "." || c == ".."; }

std::optional<std::string_view> text_file_name(std::string_view p) {
  const auto name = file_name(p);
  if (!name || !utf8::is_valid(*name)) return std::nullopt;
  return name;
}

std::string text_file_name_or(std::string_view p, std::string_view fallback) {
  return std::string(text_file_name(p).value_or(fallback));
}

std::string text_file_name_or_path(std::string_view p) {
  if (const auto name = text_file_name(p)) return std::string(*name);
  return utf8::lossy(p);
}

bool ends_at_name(std::string_view p) {
  const auto name = file_name(p);
  // Both views share one buffer, so comparing end addresses is enough: in "a/b/" the name ends one
  // byte before the path does.
  return name && name->data() + name->size() == p.data() + p.size();
}

std::string normal(std::string_view p) {
  std::string out;
  each_component(p, [&](std::string_view c, std::size_t) {
    // The root component already ends in "/", so "/a//b" grows as "/", "/a", "/a/b" without a
    // doubled slash.
    if (!out.empty() && out.back() != '/') out += '/';
    out += c;
  });
  return out;
}

std::string join(std::string_view base, std::string_view rest) {
  if (is_absolute(rest)) return std::string(rest);
  std::string out(base);
  // An empty base gets no separator: joining "" and "a" gives "a", not the absolute "/a".
  if (!out.empty() && out.back() != '/') out += '/';
  out += rest;
  return out;
}

}  // namespace orlo::pathx
