#pragma once

#include <string>
#include <string_view>

#include "platform/environment.h"

// Structured audit events for every move into the restore area, permanent
// deletion from it and restore. Events go to the environment's sink only;
// the application passes none, tests pass one to read them.
namespace orlo::audit {

struct Event {
  std::string target;   // always "orlo_audit"
  std::string message;  // always "audit"
  std::string action;   // "move_to_trash", "permanent_delete" or "restore"
  std::string path;
  std::string detail;
};

using Sink = platform::AuditSink;

// Hands one event to `sink`, if it is set. Never fails; safe from any thread:
// events reach a sink one at a time.
void log(const Sink& sink, std::string_view action, std::string_view path, std::string_view detail);

}  // namespace orlo::audit
