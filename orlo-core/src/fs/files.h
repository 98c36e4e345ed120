#pragma once

#include <string>
#include <string_view>
#include <sys/stat.h>

#include "fs/steps.h"
#include "util/result.h"

// Small file helpers over the POSIX calls. Every failure is an OS error
// ("<strerror> (os error N)") with no context; callers add their own.
namespace orlo::fs {

// The whole content of a file, as bytes.
Result<std::string> read_file(const std::string& path);

// The whole content as UTF-8 text; content that is not UTF-8 is an
// invalid-data error "stream did not contain valid UTF-8".
Result<std::string> read_utf8_file(const std::string& path);

// stat(2), following links.
Result<struct stat> metadata(const std::string& path);

// Creates the folder and every missing parent with `mode` (before umask); an
// existing folder is fine.
Result<void> create_dir_all(const std::string& path, mode_t mode = 0777);

// Replaces the file's content as one step: a temporary file beside the target
// (beside a link's final target, so the link stays a link), written, synced,
// renamed over the target, then the folder synced (both syncs through
// `steps`). An existing file keeps its mode; a new one gets 0666 before
// umask. On failure the target is untouched and the temporary file is removed.
Result<void> atomic_replace(const steps::Steps& steps, const std::string& path, std::string_view bytes);

}  // namespace orlo::fs
