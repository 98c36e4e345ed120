#include "util/pathx.h"

#include <algorithm>

namespace orlo::pathx {

namespace {

// Calls f(component, offset) for each component.
template <class F>
void each_component(std::string_view p, F&& f) {
  std::size_t i = 0;
  if (!p.empty() && p[0] == '/') {
    f(p.substr(0, 1), 0);
    i = 1;
  }
  bool first = true;
  while (i < p.size()) {
    if (p[i] == '/') {
      ++i;
      continue;
    }
    std::size_t end = p.find('/', i);
    if (end == std::string_view::npos) end = p.size();
    const std::string_view c = p.substr(i, end - i);
    // "." only counts at the very start of a relative path.
    if (c != "." || (first && i == 0)) f(c, i);
    first = false;
    i = end;
  }
}

}  // namespace

std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  each_component(p, [&](std::string_view c, std::size_t) { out.push_back(c); });
  return out;
}

bool is_absolute(std::string_view p) { return !p.empty() && p[0] == '/'; }

bool equal(std::string_view a, std::string_view b) { return components(a) == components(b); }

bool starts_with(std::string_view p, std::string_view base) {
  const auto pc = components(p);
  const auto bc = components(base);
  if (bc.size() > pc.size()) return false;
  return std::equal(bc.begin(), bc.end(), pc.begin());
}

int compare(std::string_view a, std::string_view b) {
  const auto ac = components(a);
  const auto bc = components(b);
  const std::size_t n = std::min(ac.size(), bc.size());
  for (std::size_t i = 0; i < n; ++i) {
    const int c = ac[i].compare(bc[i]);  // char_traits<char> compares as unsigned bytes
    if (c != 0) return c < 0 ? -1 : 1;
  }
  if (ac.size() == bc.size()) return 0;
  return ac.size() < bc.size() ? -1 : 1;
}

std::optional<std::string_view> file_name(std::string_view p) {
  std::optional<std::string_view> last;
  each_component(p, [&](std::string_view c, std::size_t) { last = c; });
  if (!last || *last == "/" || *last == ".." || *last == ".") return std::nullopt;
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
  std::string_view head = p.substr(0, last_at);
  while (head.size() > 1 && head.back() == '/') head.remove_suffix(1);
  // Drop interior "." components left at the end ("a/./b" gives "a").
  while (head.size() >= 2 && head.substr(head.size() - 2) == "/.") {
    head.remove_suffix(2);
    while (head.size() > 1 && head.back() == '/') head.remove_suffix(1);
  }
  return head;
}

std::string join(std::string_view base, std::string_view rest) {
  if (is_absolute(rest)) return std::string(rest);
  std::string out(base);
  if (!out.empty() && out.back() != '/') out += '/';
  out += rest;
  return out;
}

}  // namespace orlo::pathx
