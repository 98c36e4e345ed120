#pragma once

#include <functional>
#include <string>
#include <string_view>

// Structured audit events for every move into the restore area, permanent
// deletion from it and restore. Events go to the installed sink only; the
// application installs none, tests install one to read them.
namespace orlo::audit {

struct Event {
  std::string target;   // always "orlo_audit"
  std::string message;  // always "audit"
  std::string action;   // "move_to_trash", "permanent_delete" or "restore"
  std::string path;
  std::string detail;
};

using Sink = std::function<void(const Event&)>;

// Installs `sink` (an empty function removes it) and returns the previous one.
Sink set_sink(Sink sink);

// Hands one event to the sink, if any. Never fails; safe from any thread.
void log(std::string_view action, std::string_view path, std::string_view detail);

}  // namespace orlo::audit
