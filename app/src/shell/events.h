#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

// Where the commands and the background tasks send the pages' events. The
// bridge implements it for the program and the command tool; the tests'
// fake shell records each in its log.
namespace vantor::shell {

class Events {
 public:
  virtual ~Events() = default;
  // Sends an event to every page; each page hands it to its own listeners.
  // `payload` is compact JSON text. Queued behind everything already sent;
  // any thread. Fails only when the pages' main loop takes no more work.
  virtual orlo::Result<void> emit(std::string_view name, std::string payload) = 0;
};

}  // namespace vantor::shell
