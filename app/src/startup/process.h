#pragma once

#include <sys/resource.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/result.h"

// What the process does to itself at start-up and at a restart.
namespace vantor::process {

// The name the system shows for the process (at most 15 bytes are kept).
orlo::Result<void> set_name(std::string_view name);

// The running program's file with every link resolved (/proc/self/exe), read
// once at start-up: a restart runs it again, and the installed tree's
// ../lib/ is found beside its bin/.
orlo::Result<std::string> real_executable_path();

// Raises the soft open-files limit to the hard one: descriptors run out as
// late as the system allows (the common soft limit of 1024 is soon reached by
// a listener that local users can connect to). Gives the limit the process
// started with, which the programs it starts get back (none when it could
// not be read), and keeps it for restart(). Called once, before any thread.
std::optional<rlimit> raise_file_limit();

// Runs `real_path` in place of this process with `argv` (the program name
// first): no descriptor above standard error survives, and the new program
// starts with an empty signal mask, every signal at its default action and
// the open-files limit this process started with. Returns only when that
// failed, after one line on standard error, with this process's mask,
// signal actions and limit as they were and its descriptors open (left
// close-on-exec, which no child of ours needs otherwise).
void restart(const std::string& real_path, const std::vector<std::string>& argv);

// Marks every descriptor above standard error close-on-exec; through the
// listing of /proc/self/fd when `use_listing` or when the system lacks the
// one call that does it. False when neither way worked.
bool mark_descriptors_close_on_exec(bool use_listing = false);

// The start-up error as main prints it before exit 1: "Error: <message>",
// then, when it has causes, "Caused by:" and one line per cause indented by
// four blanks, outermost first. Every line ends with a newline.
std::string format_startup_error(const orlo::Error& error);

}  // namespace vantor::process
