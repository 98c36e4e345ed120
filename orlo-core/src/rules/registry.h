#pragma once

#include <string>
#include <vector>

#include "platform/env.h"
#include "types/config.h"
#include "types/rule.h"
#include "util/result.h"

// The rules every rule scan runs: the built-in catalogue with the user's
// overrides applied, validated as a whole. Built all-or-nothing; a registry
// never changes after it is built.
namespace orlo::rules {

class RuleRegistry {
 public:
  // The catalogue with the overrides of the settings' `rules` table and of
  // the custom rules file (the settings' record replaces the file's whole).
  // The catalogue's places are this platform's, resolved against `home` and `xdg`.
  static Result<RuleRegistry> from_config(const std::string& home, const types::config::AppConfig& config,
                                          const platform::XdgDirs& xdg);
  // The same with the XDG folders' defaults under `home`.
  static Result<RuleRegistry> from_config(const std::string& home, const types::config::AppConfig& config);

  // Validates `rules` (normalising their path lists) and wraps them.
  static Result<RuleRegistry> create(std::vector<types::rule::Rule> rules);

  // All rules in catalogue order, disabled ones included.
  const std::vector<types::rule::Rule>& rules() const { return rules_; }

 private:
  explicit RuleRegistry(std::vector<types::rule::Rule> rules) : rules_(std::move(rules)) {}
  std::vector<types::rule::Rule> rules_;
};

// The rule's completed detection settings. `override_config` may be null: a
// record with every key unset and an empty `exclude`.
Result<types::rule::DetectKind> apply_detect_config(const std::string& home, const types::rule::Rule& rule,
                                                    const types::config::RuleConfig* override_config,
                                                    const std::vector<std::string>& default_roots);

// The override's non-empty `roots` resolved; else the rule's own non-empty
// list unchanged; else a copy of the default list.
Result<std::vector<std::string>> resolved_roots(const std::string& home,
                                                const types::config::RuleConfig* override_config,
                                                const std::vector<std::string>& own,
                                                const std::vector<std::string>& defaults);

// The rule's own excludes unchanged, then the configured ones resolved.
Result<std::vector<std::string>> resolved_excludes(const std::string& home, const std::vector<std::string>& own,
                                                   const std::vector<std::string>& configured);

}  // namespace orlo::rules
