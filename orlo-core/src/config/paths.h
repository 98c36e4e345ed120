#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace orlo::config {

// A configured path made absolute: "~" expanded against `home`, then the
// result must start at "/" (no existence check, no normalisation). Otherwise
// "config path must be absolute: {raw}".
Result<std::string> resolve_config_path(std::string_view raw, std::string_view home);

// Each text resolved in order; the first failure is the result.
Result<std::vector<std::string>> resolve_config_paths(const std::vector<std::string>& raws, std::string_view home);

}  // namespace orlo::config
