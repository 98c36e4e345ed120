#pragma once

#include <string_view>

#include "types/config.h"
#include "util/result.h"

namespace orlo::config {

// Reads the user's custom rules file (TOML or YAML, chosen by the extension,
// any letter case: .toml, .yaml, .yml). `path` is taken as given ("~" expanded
// against `home`) and must then be absolute. The file is read before its
// extension is looked at, so a missing file reports the read failure whatever
// its name. Rule ids are not checked against any catalogue. Keeps no state;
// safe to call from several threads at once.
Result<types::config::ExternalRulesFile> load_external_rules_from_file(std::string_view path, std::string_view home);

}  // namespace orlo::config
