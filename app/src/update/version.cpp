/*
 * Reads version texts for the updater and puts two versions in order. Parsing strips the leading
 * "v" and outer white space, then leaves the rest to the manifest's parser. Comparison goes from
 * the numbers through the pre-release to the build text and stops at the first difference.
 */
#include "update/version.h"

#include <fmt/format.h>

#include "util/utf8.h"

namespace vantor::update {
namespace {

// True for an empty identifier too, since no non-digit is found in it.
bool is_numeric(std::string_view id) { return id.find_first_not_of("0123456789") == std::string_view::npos; }

// One pre-release identifier against another: numbers by value (they have no
// leading zeros, so by length first), below any alphanumeric one, which
// compare in ASCII order.
std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  const bool a_num = is_numeric(a);
  const bool b_num = is_numeric(b);
  if (a_num && b_num) {
    // Comparing lengths avoids converting to an integer, so long digit runs cannot overflow: "9"
    // is below "10" because 1 < 2.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  if (a_num != b_num) return a_num ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_pre_release(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return a.empty() <=> b.empty();  // a release is above its pre-releases
  for (;;) {
    const std::size_t a_dot = a.find('.');
    const std::size_t b_dot = b.find('.');
    if (auto order = compare_identifier(a.substr(0, a_dot), b.substr(0, b_dot)); order != 0) return order;
    if (a_dot == std::string_view::npos || b_dot == std::string_view::npos) {
      // With all shared identifiers equal, the longer list wins: "alpha" against "alpha.1" gives
      // false <=> true, which is less.
      return (a_dot != std::string_view::npos) <=> (b_dot != std::string_view::npos);
    }
    a.remove_prefix(a_dot + 1);
    b.remove_prefix(b_dot + 1);
  }
}

}  // namespace

orlo::Result<Version> parse_version(std::string_view text) {
  std::string_view rest = text;
  while (!rest.empty() && rest.front() == 'v') rest.remove_prefix(1);
  // Trimming follows the removal of the "v", so "v 1.2.3" becomes "1.2.3" while " v1.2.3" still
  // has its "v" here.
  auto parsed = manifest::parse_version(orlo::utf8::trim_white_space(rest));
  if (!parsed)
    return orlo::Error::message(fmt::format("invalid update version {}: {}", text, parsed.error().message()));
  return parsed;
}

std::strong_ordering compare(const Version& a, const Version& b) {
  if (auto order = a.major <=> b.major; order != 0) return order;
  if (auto order = a.minor <=> b.minor; order != 0) return order;
  if (auto order = a.patch <=> b.patch; order != 0) return order;
  if (auto order = compare_pre_release(a.pre_release, b.pre_release); order != 0) return order;
  return a.build.compare(b.build) <=> 0;
}

}  // namespace vantor::update
