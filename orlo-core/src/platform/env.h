#pragma once

#include <optional>
#include <string>

// The process's home and temporary folders as HOME and TMPDIR give them.
// Only Environment::from_process reads them; everything else takes the
// folders from the environment it is given.
namespace orlo::platform {

// $HOME when it is set, non-empty and absolute; otherwise the password
// database's entry for the real user id; none when neither gives an absolute path.
std::optional<std::string> home_dir();

// $TMPDIR when it is set, non-empty and absolute; otherwise "/tmp".
std::string temp_dir();

}  // namespace orlo::platform
