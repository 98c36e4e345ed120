#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "types/rule.h"
#include "util/result.h"

namespace orlo::rules {

// Checks the rules in order and normalises their path lists in place; the
// first problem is the error.
Result<void> validate_rules(std::vector<types::rule::Rule>& rules);

// Checks one list and removes trailing slashes in place ("///" becomes "/").
Result<void> normalize_paths(std::vector<std::string>& paths);

}  // namespace orlo::rules
