#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "bridge/bridge.h"
#include "scan/dev_cache/types.h"

// Where `make bench` and the window's tests look into the program: one set
// of probes, chosen once at start-up and handed to the backend and the
// assembly. Every build has the standard ones; a bench tree adds its own
// (bench/app/probes.cpp).
namespace vantor::startup {

struct Probes {
  // Each record the development-cache scanner offers its progress throttle,
  // with the instant the throttle read for it, under the throttle's lock.
  std::function<void(std::chrono::steady_clock::time_point now,
                     const orlo::scan::dev_cache::DevelopmentCacheScanProgress& record)>
      progress_offered;
  // Each message text once the window's page has taken it (main loop).
  std::function<void(const std::string& text)> taken;
  // Put in front of the command layer: answers the calls it knows itself and
  // hands every other to `commands`, which outlives it.
  std::function<std::unique_ptr<bridge::Handler>(bridge::Handler& commands)> front;
  // A WebSocket path on the loopback server that sends each text frame back,
  // behind the bridge's own checks; empty: none.
  std::string echo_path;
};

// Every build's: with VANTOR_BENCH_FIRST_ANSWER=1 in the environment, the
// moment the window's page has taken its first answer goes to standard
// error as "vantor-bench first-answer <monotonic seconds>" (start-up time).
Probes standard_probes();

// This build's probes: the standard ones, and a bench tree's.
Probes build_probes();

}  // namespace vantor::startup
