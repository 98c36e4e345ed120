#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "fs/steps.h"
#include "platform/env.h"
#include "platform/platform.h"
#include "util/result.h"

namespace orlo::audit {
struct Event;
}

// Everything the engine reads of its surroundings, as one value: the engine
// service keeps one and hands it to every operation (the scans take its
// clocks, the restore area all of it), so nothing is read from the process
// behind the caller's back and two services in one process never share a
// clock, a sink or a hook.
namespace orlo::platform {

using WallClock = std::function<std::chrono::system_clock::time_point()>;
using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

// The clocks of one environment. Both may be called from several threads at once.
struct Clocks {
  WallClock wall;      // timestamps: reports, restore-area records, ages of files
  SteadyClock steady;  // durations and time limits

  // The system's clocks.
  static Clocks system();
};

// Receives each audit event (audit.h); called one event at a time.
using AuditSink = std::function<void(const audit::Event&)>;
// Receives each restore-area warning as one line.
using WarningSink = std::function<void(const std::string& line)>;

struct Environment {
  std::string home;  // absolute
  std::string temp;  // the system's temporary folder, absolute
  // The temporary root the development-cache catalogue searches for the AI
  // tools' files; the system's folder is searched too when this is "/tmp".
  std::string temp_root = "/tmp";
  // Where this user's tools keep their caches, settings, data and state.
  XdgDirs xdg;
  Clocks clocks;
  AuditSink audit;       // empty: audit events go nowhere
  WarningSink warnings;  // empty: warnings go to standard error
  fs::steps::Steps steps;
  std::shared_ptr<const Platform> platform;  // never null

  // The running process: home_dir(), temp_dir() and the XDG folders its
  // environment names, the system's clocks, no sinks, no hook, syncs on,
  // this build's platform. "home directory not found" when there is no home
  // folder.
  static Result<Environment> from_process();
  // The same around `home` (a temporary one in tests): the temporary folder
  // is still temp_dir(), but the XDG folders are the defaults under `home`,
  // never the process's own; a caller may replace any member afterwards.
  static Environment for_home(std::string home);
};

}  // namespace orlo::platform
