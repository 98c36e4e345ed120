/*
 * Decodes, checks, repairs and trims UTF-8 held in byte strings. The loops of is_valid, lossy and
 * trim_white_space rest on decode(), which accepts only well-formed sequences and otherwise
 * reports how many bytes to skip, at least one, so that they always move forward.
 */
#include "util/utf8.h"

namespace orlo::utf8 {

Char decode(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) -> unsigned { return static_cast<unsigned char>(s[k]); };
  const unsigned b0 = byte(i);
  if (b0 < 0x80) return {b0, 1, true};

  std::size_t need = 0;
  unsigned lo = 0x80, hi = 0xBF;  // range of the second byte
  char32_t cp = 0;
  // 0xC0 and 0xC1 could only start overlong forms, so they end in the invalid case below, as do
  // stray continuation bytes and bytes above 0xF4.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    // A smaller second byte would encode a value below 0x800, which has a shorter form.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    // F0 needs at least 90 to reach 0x10000, and F4 at most 8F to stay within 0x10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0, 1, false};
  }

  std::size_t k = 1;
  for (; k <= need; ++k) {
    if (i + k >= s.size()) return {0, k, false};
    const unsigned b = byte(i + k);
    const unsigned min = k == 1 ? lo : 0x80;
    const unsigned max = k == 1 ? hi : 0xBF;
    // The offending byte is not counted, so it gets decoded afresh: E2 82 41 gives an invalid part
    // of length 2, then "A".
    if (b < min || b > max) return {0, k, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need + 1, true};
}

bool is_valid(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    const Char c = decode(s, i);
    if (!c.valid) return false;
    i += c.len;
  }
  return true;
}

void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    // U+00E9 gives 0xC0 | 3 = C3, then 0x80 | 0x29 = A9.
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string lossy(std::string_view s) {
  if (is_valid(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size();) {
    const Char c = decode(s, i);
    if (c.valid) {
      out.append(s.substr(i, c.len));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += c.len;
  }
  return out;
}

bool is_white_space(char32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Char c = decode(text, begin);
    if (!c.valid || !is_white_space(c.cp)) break;
    begin += c.len;
  }
  // Scan forward once more, remembering where the last non-white character ends:
  // UTF-8 cannot be decoded reliably backwards through ill-formed bytes.
  std::size_t end = begin;
  for (std::size_t i = begin; i < text.size();) {
    const Char c = decode(text, i);
    i += c.len;
    // Inner white space stays: in " a b " end moves to 2 after "a" and to 4 after "b". Text of
    // white space alone leaves end at begin, giving an empty view.
    if (!c.valid || !is_white_space(c.cp)) end = i;
  }
  return text.substr(begin, end - begin);
}

}  // namespace orlo::utf8
