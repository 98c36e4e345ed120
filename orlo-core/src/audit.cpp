#include "audit.h"

#include <mutex>

namespace orlo::audit {

void log(const Sink& sink, std::string_view action, std::string_view path, std::string_view detail) {
  if (!sink) return;
  // A sink may be shared by several services on several threads.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  sink(Event{"orlo_audit", "audit", std::string(action), std::string(path), std::string(detail)});
}

}  // namespace orlo::audit
