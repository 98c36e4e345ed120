#pragma once

#include "shell/shell.h"
#include "util/result.h"

// The one way a thread other than the main loop waits for the path picker.
namespace vantor::shell {

// Hands the picker to the main loop and waits until the user has answered.
// The outer error: the answer never came back (the loop dropped the task or
// the picker). The inner result: the path, none when the user cancelled, or
// why the picker could not be shown (on the main loop, whose wait would stop
// it: "the path picker cannot wait on the main loop"; a loop that takes no
// more work: its text). Where the posted task runs off the main loop, as a
// test may run it, nothing is shown and no path comes back.
orlo::Result<PanelResult> wait_for_panel(Shell& shell, bool choose_file);

}  // namespace vantor::shell
