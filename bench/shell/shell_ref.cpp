// The loopback backend's reference: the same libraries, and only the work a
// first answer needs. It builds the application state on $HOME, prints the
// scan history as the page's first call gets it, and ends; with --stay it
// then waits to be ended, so its resident memory can be read.
//
//   shell-ref [--stay]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

#include <libsoup/soup.h>

#include "platform/environment.h"
#include "serial/json.h"
#include "state/state.h"

int main(int argc, char** argv) {
  const bool stay = argc > 1 && std::string_view(argv[1]) == "--stay";
  // Keeps libsoup a real dependency, as it is the backend's.
  if (soup_get_major_version() < 3) return 2;
  auto env = orlo::platform::Environment::from_process();
  if (!env) {
    std::fprintf(stderr, "shell-ref: %s\n", env.error().full_text().c_str());
    return 1;
  }
  auto state = vantor::state::AppState::create(std::move(env).value());
  if (!state) {
    std::fprintf(stderr, "shell-ref: %s\n", state.error().full_text().c_str());
    return 1;
  }
  auto history = (*state)->scheduled_scan_history();
  if (!history) {
    std::fprintf(stderr, "shell-ref: %s\n", history.error().full_text().c_str());
    return 1;
  }
  auto json = orlo::serial::to_json(*history);
  if (!json) {
    std::fprintf(stderr, "shell-ref: %s\n", json.error().full_text().c_str());
    return 1;
  }
  std::printf("%s\n", json->c_str());
  std::fflush(stdout);
  if (stay) {
    for (;;) pause();
  }
  // Like the program: no static destructors while the state's threads run.
  std::_Exit(0);
}
