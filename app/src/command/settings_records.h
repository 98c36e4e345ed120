#pragma once

#include <string>
#include <vector>

#include "types/command.h"
#include "types/config.h"

// The flat settings object both settings commands answer with.
namespace vantor::command {

// The page reads the settings with exactly the 19 keys, types and order it
// writes them with, so the answer is the request's record: one description
// (types/command.h), compact JSON, `custom_rules_file` null when absent.
using ConfigReadCommandResponse = orlo::types::command::ConfigUpdateCommandRequest;

// The answer for the stored settings `config`; its privacy folders as
// normalized_allowed_privacy_scoped_dirs leaves them.
ConfigReadCommandResponse config_response(const orlo::types::config::AppConfig& config);

// Each item trimmed, kept when it is one of the five privacy keys and not
// kept already; order of first appearance. Nothing else is an error.
std::vector<std::string> normalized_allowed_privacy_scoped_dirs(const std::vector<std::string>& items);

}  // namespace vantor::command
