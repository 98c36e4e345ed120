/*
 * Builds an Environment around a home folder: from_process() finds the home, lets for_home() fill
 * in the rest, then replaces the default XDG folders with the process's own.
 */
#include "platform/environment.h"

#include <utility>

#include "platform/env.h"

namespace orlo::platform {

Clocks Clocks::system() {
  return Clocks{[] { return std::chrono::system_clock::now(); }, [] { return std::chrono::steady_clock::now(); }};
}

Result<Environment> Environment::from_process() {
  auto home = home_dir();
  if (!home) return Error::message("home directory not found");
  Environment env = for_home(std::move(*home));
  env.xdg = XdgDirs::from_process(env.home);
  return env;
}

Environment Environment::for_home(std::string home) {
  Environment env;
  env.platform = this_build_platform(home);
  env.xdg = XdgDirs::defaults(home);
  // Moved last, since the platform and the XDG defaults above still read home.
  env.home = std::move(home);
  env.temp = temp_dir();
  env.clocks = Clocks::system();
  return env;
}

}  // namespace orlo::platform
