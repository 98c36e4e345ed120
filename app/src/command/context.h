#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app.h"
#include "platform/platform.h"
#include "scan/dev_cache/types.h"
#include "util/result.h"

namespace vantor::update {
class Updater;
}

// What every command is handed besides its request: the shell, the state and
// the seams (App), and the seams of the commands' own that tests replace.
namespace vantor::command {

// Hands one argument to the system's opener (a folder or a web address).
class Opener {
 public:
  virtual ~Opener() = default;
  // Null once the opener has exited with 0 or is still running at the
  // bound; the failure's text otherwise.
  virtual orlo::Result<void> open(const std::string& argument) const = 0;
};

// A platform that always answers one Full Disk Access status, on this
// build's system unless told another: what the tests and the command tool
// put in place of the system's.
class FixedPlatform final : public orlo::platform::Platform {
 public:
  explicit FixedPlatform(orlo::platform::FullDiskAccessStatus status,
                         orlo::platform::System system = orlo::platform::kThisBuildSystem)
      : status_(status), system_(system) {}
  orlo::platform::FullDiskAccessStatus full_disk_access_status() const override { return status_; }
  orlo::platform::System system() const override { return system_; }

 private:
  orlo::platform::FullDiskAccessStatus status_;
  orlo::platform::System system_;
};

// What the development-cache scan's progress throttle is offered: each
// record with the instant read for it (the bench's log).
using ProgressOffered = std::function<void(std::chrono::steady_clock::time_point now,
                                           const orlo::scan::dev_cache::DevelopmentCacheScanProgress& record)>;

// Where tests and the bench step into a command. Each is called on the
// command's own thread; an exception thrown from one leaves through the
// command as an exception of its job would.
struct Hooks {
  // Just before a command's engine job runs, with the command's name.
  std::function<void(std::string_view command)> before_job;
  // On the settings worker, before a settings command runs.
  std::function<void(std::string_view command)> before_settings;
  // Under the development-cache throttle's lock, for every record offered.
  ProgressOffered progress_offered;
  // On the thread of a cleanup preview's or a cleanup's input scan, before
  // it scans, with the command's name.
  std::function<void(std::string_view command)> input_scan;
  // On the thread that builds the rule registry for config_update (it reads
  // the custom rules file), before it builds.
  std::function<void()> rules_read;
};

// How long config_update waits for the custom rules file to be read: a file
// on a mount that never answers leaves its reader behind, not the settings.
inline constexpr std::chrono::milliseconds kRulesReadBound{10'000};

// The two host names the page may open links on (build settings); an empty
// one admits nothing.
struct WebHosts {
  std::string first;
  std::string second;
};

struct Context {
  App app;
  // Full Disk Access and the system, as the platform answers them. Never null.
  std::shared_ptr<const orlo::platform::Platform> platform;
  // Never null.
  std::shared_ptr<const Opener> opener;
  // Null, or one without a host or key: every update command answers that
  // the service is unavailable.
  std::shared_ptr<update::Updater> updater;
  WebHosts web_hosts;
  Hooks hooks;
  std::chrono::milliseconds rules_read_bound = kRulesReadBound;
};

}  // namespace vantor::command
