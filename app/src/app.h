#pragma once

#include "seams.h"
#include "shell/events.h"
#include "shell/shell.h"

namespace vantor::state {
class AppState;
}

// What the background tasks and the commands are handed: the shell, where
// the pages' events go, the application's state and the seams. All four live
// until the process ends.
namespace vantor {

struct App {
  shell::Shell& shell;
  shell::Events& events;
  state::AppState& state;
  const Seams& seams;
};

}  // namespace vantor
