#include "audit.h"

#include <mutex>
#include <utility>

namespace orlo::audit {
namespace {

std::mutex& sink_mutex() {
  static std::mutex mutex;
  return mutex;
}

Sink& installed_sink() {
  static Sink sink;
  return sink;
}

}  // namespace

Sink set_sink(Sink sink) {
  std::lock_guard lock(sink_mutex());
  return std::exchange(installed_sink(), std::move(sink));
}

void log(std::string_view action, std::string_view path, std::string_view detail) {
  std::lock_guard lock(sink_mutex());
  const Sink& sink = installed_sink();
  if (!sink) return;
  sink(Event{"orlo_audit", "audit", std::string(action), std::string(path), std::string(detail)});
}

}  // namespace orlo::audit
