/*
 * Checks a whole rule list in order and trims trailing slashes from its paths in place, stopping
 * at the first problem. validate_rules tests each id and title, then check_kind picks the tests
 * for the rule's detection variant and passes its path lists to normalize_paths. Edits happen
 * during the walk, so after an error the earlier rules are already trimmed and the list is only
 * partly normalised.
 */
#include "rules/validate.h"

#include <fmt/format.h>

#include <string_view>
#include <unordered_set>
#include <variant>

#include "util/utf8.h"

namespace orlo::rules {

namespace {

using types::rule::Rule;

bool is_blank(std::string_view text) { return utf8::trim_white_space(text).empty(); }

// A rule with no place here (`placed` false) may hold none.
Result<void> check_kind(types::rule::DetectKind& detect, const std::string& id, bool placed) {
  using namespace types::rule;
  return std::visit(
      [&](auto& d) -> Result<void> {
        using D = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<D, Paths>) {
          if (placed && d.paths.empty())
            return Error::message(fmt::format("rule {} must define at least one path", id));
          return normalize_paths(d.paths);
        } else if constexpr (std::is_same_v<D, ProjectDirectories>) {
          // Empty roots are fine here: the scan roots stand in for them.
          ORLO_CHECK(normalize_paths(d.roots));
          return normalize_paths(d.exclude);
        } else if constexpr (std::is_same_v<D, AppResidue>) {
          if (placed && d.library_dirs.empty())
            return Error::message(fmt::format("rule {} must define at least one library_dir", id));
          ORLO_CHECK(normalize_paths(d.library_dirs));
          return normalize_paths(d.app_dirs);
        } else {
          // This branch takes every alternative not named above, so a new one without `roots` and
          // `exclude` stops compiling here.
          if (placed && d.roots.empty())
            return Error::message(fmt::format("rule {} must define at least one root", id));
          ORLO_CHECK(normalize_paths(d.roots));
          return normalize_paths(d.exclude);
        }
      },
      detect);
}

}  // namespace

Result<void> normalize_paths(std::vector<std::string>& paths) {
  for (auto& p : paths) {
    if (is_blank(p)) return Error::message("rule path must not be empty");
    // For "/a/b//" the last other character is at 3, so the text shrinks to 4 characters, "/a/b".
    // Doubled slashes inside a path stay.
    const std::size_t last = p.find_last_not_of('/');
    // Only slashes (and not blank, so at least one): keep the first.
    p.resize(last == std::string::npos ? 1 : last + 1);
  }
  return ok();
}

Result<void> validate_rules(std::vector<Rule>& rules) {
  std::unordered_set<std::string> seen;
  for (auto& rule : rules) {
    if (is_blank(rule.id)) return Error::message("rule id must not be empty");
    if (is_blank(rule.title)) return Error::message(fmt::format("rule title must not be empty for {}", rule.id));
    // Ids are compared exactly, so two that differ only in case both pass.
    if (!seen.insert(rule.id).second) return Error::message(fmt::format("duplicate rule id: {}", rule.id));
    ORLO_CHECK(check_kind(rule.detect, rule.id, rule.placed));
  }
  return ok();
}

}  // namespace orlo::rules
