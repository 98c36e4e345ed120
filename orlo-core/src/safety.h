#pragma once

#include <string>
#include <string_view>

#include "platform/environment.h"

// The last test before a path is moved away. Both guards read the file system
// (the path's parent, the home and temporary folders, resolved) and take the
// home and temporary folders from the environment; they never fail: anything
// they cannot establish is a refusal. Where env.steps.roots holds the roots
// an operation fixed when it began (trash::confined), the home and the
// temporary folders are taken as resolved then, as the moves will reach
// them. Safe on any thread.
namespace orlo::safety {

// True when the path may be removed as part of the home folder: it lies
// strictly inside the home folder (env.home) by its text and, with
// its parent's links resolved, strictly inside the resolved home folder; no
// "." or ".." component; not a system location; nothing at or below
// ~/.vantor or ~/.van-tor, by text or once resolved; no NUL and no U+FFFD in
// its text (the system would act on another file than the text names: the
// part before the NUL, or the name the lossy text stood for). A link inside
// the home folder may itself be moved; paths through it that lead out may
// not. A home of "/" refuses everything.
bool is_path_safe_to_delete(const platform::Environment& env, const std::string& path);

// The temporary-folder exception, for development-cache findings only: the
// path is absolute, has no "." or ".." component and lies strictly inside a
// temporary root (env.temp and "/tmp"; "/" never counts, also
// when a root resolves to it), by its text and with its parent's links
// resolved; the entry exists and belongs to the process's effective user;
// the same refusals of our own folders, of NUL and of U+FFFD as above.
bool is_temp_path_safe_to_delete(const platform::Environment& env, const std::string& path);

// The guard's tests on the text alone, against a given home folder: not the
// home itself, beginning with all of its components, no "." or ".."
// component, not a system location. is_path_safe_to_delete runs these first.
bool passes_home_text_rules(std::string_view path, std::string_view home);

// The path's named components (non-UTF-8 ones left out) begin with one of
// the system prefixes ("System", "usr", "private/var", "Library", ...).
bool is_system_location(std::string_view path);

}  // namespace orlo::safety
