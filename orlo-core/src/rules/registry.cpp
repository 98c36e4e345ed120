/*
 * Turns the built-in rules and the user's configuration into a validated RuleRegistry. from_config
 * gathers overrides from an optional rules file and the settings, refuses unknown ids, then
 * settles `enabled`, `placed` and `detect` for each rule, with apply_detect_config working out the
 * last. `placed` has to be settled first, because it decides whether the project roots may stand
 * in for missing roots. A failure along the way returns an Error and no registry.
 */
#include "rules/registry.h"

#include <fmt/format.h>

#include <map>
#include <set>
#include <type_traits>
#include <utility>
#include <variant>

#include "config/custom_rules.h"
#include "config/paths.h"
#include "rules/catalogue.h"
#include "rules/validate.h"
#include "util/utf8.h"

namespace orlo::rules {

namespace {

using types::config::RuleConfig;
using types::rule::DetectKind;
using types::rule::Rule;

// Configured paths made absolute and stored as text.
Result<std::vector<std::string>> resolve_as_text(const std::vector<std::string>& raws, const std::string& home) {
  ORLO_TRY(std::vector<std::string> resolved, config::resolve_config_paths(raws, home));
  for (auto& p : resolved) p = utf8::lossy(p);
  return resolved;
}

// An empty list counts as not given, so an override cannot blank out a rule's own places or
// markers.
bool non_empty(const std::optional<std::vector<std::string>>& list) { return list.has_value() && !list->empty(); }

// Whether the override names places of the kind the rule looks in: paths for
// a fixed-path rule, roots for every other.
bool gives_places(const Rule& rule, const RuleConfig& o) {
  // The wrong kind of list does not count: `roots` given for "trash_empty", a Paths rule, leaves
  // it as unplaced as before.
  return std::holds_alternative<types::rule::Paths>(rule.detect) ? non_empty(o.paths) : non_empty(o.roots);
}

}  // namespace

// The first non-empty source wins whole: override, then the rule's own roots, then the defaults.
// Only the override is resolved here; own roots keep their "~", and from_config has already
// resolved the defaults.
Result<std::vector<std::string>> resolved_roots(const std::string& home, const RuleConfig* override_config,
                                                const std::vector<std::string>& own,
                                                const std::vector<std::string>& defaults) {
  if (override_config != nullptr && non_empty(override_config->roots))
    return resolve_as_text(*override_config->roots, home);
  if (!own.empty()) return own;
  return defaults;
}

// Adds to the rule's excludes and never replaces them. Own entries stay bare names such as
// "vendor"; only the configured ones are made absolute.
Result<std::vector<std::string>> resolved_excludes(const std::string& home, const std::vector<std::string>& own,
                                                   const std::vector<std::string>& configured) {
  ORLO_TRY(std::vector<std::string> extra, resolve_as_text(configured, home));
  std::vector<std::string> out = own;
  out.insert(out.end(), std::make_move_iterator(extra.begin()), std::make_move_iterator(extra.end()));
  return out;
}

Result<DetectKind> apply_detect_config(const std::string& home, const Rule& rule, const RuleConfig* override_config,
                                       const std::vector<std::string>& default_roots) {
  using namespace types::rule;
  // Stands in for a missing override, so the code below needs no null checks; its empty fields
  // change nothing.
  static const RuleConfig kNoOverride{};
  const RuleConfig& o = override_config != nullptr ? *override_config : kNoOverride;

  return std::visit(
      [&](const auto& own) -> Result<DetectKind> {
        using D = std::decay_t<decltype(own)>;
        // Starting from a copy carries over whatever no override touches, such as `claimed` in
        // Paths.
        D d = own;
        if constexpr (std::is_same_v<D, Paths>) {
          if (non_empty(o.paths)) {
            ORLO_TRY(d.paths, resolve_as_text(*o.paths, home));
          }
        } else if constexpr (std::is_same_v<D, AppResidue>) {
          // The defaults are empty on purpose: project roots must not stand in for library or
          // application folders.
          ORLO_TRY(d.library_dirs, resolved_roots(home, &o, own.library_dirs, {}));
          ORLO_TRY(d.app_dirs, resolved_roots(home, &o, own.app_dirs, {}));
          if (o.max_depth) d.max_depth = o.max_depth;
        } else {
          // NamedEntries, ProjectDirectories, StaleFiles, Duplicates: roots before excludes.
          ORLO_TRY(d.roots, resolved_roots(home, &o, own.roots, default_roots));
          ORLO_TRY(d.exclude, resolved_excludes(home, own.exclude, o.exclude));
          if (o.max_depth) d.max_depth = o.max_depth;
          if constexpr (std::is_same_v<D, ProjectDirectories>) {
            // Taken as written, without resolving, because markers are file names and not paths.
            if (non_empty(o.project_markers)) d.project_markers = *o.project_markers;
          }
        }
        return DetectKind(std::move(d));
      },
      rule.detect);
}

// Validation comes before the move, which leaves `rules` empty.
Result<RuleRegistry> RuleRegistry::create(std::vector<Rule> rules) {
  ORLO_CHECK(validate_rules(rules));
  return RuleRegistry(std::move(rules));
}

Result<RuleRegistry> RuleRegistry::from_config(const std::string& home, const types::config::AppConfig& config) {
  return from_config(home, config, platform::XdgDirs::defaults(home));
}

Result<RuleRegistry> RuleRegistry::from_config(const std::string& home, const types::config::AppConfig& config,
                                               const platform::XdgDirs& xdg) {
  std::vector<Rule> rules = builtin_rules(home, xdg);

  // Keyed by rule id. If the file gives a rule max_depth 3 and the settings give it only
  // `enabled`, the depth from the file is lost.
  std::map<std::string, RuleConfig> overrides;
  if (config.scan.custom_rules_file) {
    // A value of nothing but white space counts as no file.
    const std::string_view file = utf8::trim_white_space(*config.scan.custom_rules_file);
    if (!file.empty()) {
      ORLO_TRY(types::config::ExternalRulesFile external, config::load_external_rules_from_file(file, home));
      overrides = std::move(external.rules);
    }
  }
  // The settings' record replaces the file's whole: no merging of keys.
  for (const auto& [id, rule_config] : config.rules) overrides.insert_or_assign(id, rule_config);

  if (!overrides.empty()) {
    std::set<std::string, std::less<>> known;
    for (const auto& rule : rules) known.insert(rule.id);
    // The map is sorted, so of several unknown ids the first in sort order is reported.
    for (const auto& [id, rule_config] : overrides) {
      if (!known.contains(id)) return Error::message(fmt::format("unknown rule id in config: {}", id));
    }
  }

  ORLO_TRY(std::vector<std::string> default_roots, resolve_as_text(config.scan.project_roots, home));
  if (default_roots.empty()) return Error::message("scan.project_roots must not be empty");

  for (auto& rule : rules) {
    const auto found = overrides.find(rule.id);
    const RuleConfig* o = found != overrides.end() ? &found->second : nullptr;
    // An override that leaves `enabled` unset keeps the default, so changing a rule's paths does
    // not switch it on.
    rule.enabled = o != nullptr && o->enabled ? *o->enabled : rule.enabled_by_default;
    // Places the user gives are places here, whatever the catalogue's were.
    if (o != nullptr && gives_places(rule, *o)) rule.placed = true;
    static const std::vector<std::string> kNone;
    // A rule without a place keeps none: the project roots do not stand in for it.
    ORLO_TRY(rule.detect, apply_detect_config(home, rule, o, rule.placed ? default_roots : kNone));
  }

  // Validated after the overrides are applied, so the check covers the user's values too.
  return create(std::move(rules));
}

}  // namespace orlo::rules
