#pragma once

#include "seams.h"
#include "shell/shell.h"

namespace vantor::state {
class AppState;
}

// What the background tasks and the commands are handed: the shell, the
// application's state and the seams. All three live until the process ends.
namespace vantor {

struct App {
  shell::Shell& shell;
  state::AppState& state;
  const Seams& seams;
};

}  // namespace vantor
