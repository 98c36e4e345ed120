#pragma once

#include <optional>
#include <string>

// The process's home and temporary folders, read in one place so that tests
// steer them through HOME and TMPDIR.
namespace orlo::platform {

// $HOME when it is set, non-empty and absolute; otherwise the password
// database's entry for the real user id; none when neither gives an absolute path.
std::optional<std::string> home_dir();

// $TMPDIR when it is set, non-empty and absolute; otherwise "/tmp".
std::string temp_dir();

}  // namespace orlo::platform
