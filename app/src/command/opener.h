#pragma once

#include <sys/resource.h>

#include <chrono>
#include <optional>
#include <string>

#include "command/context.h"
#include "util/result.h"

// The desktop's opener as the production commands reach it, and the link
// hosts this build admits.
namespace vantor::command {

struct SpawnOptions {
  // The tool started; looked up on PATH unless it holds a "/". Its argv[0]
  // is "xdg-open" whatever file stands here (tests start a fake).
  std::string program = "xdg-open";
  // How long open() waits for the tool to exit before it counts the request
  // as handed over.
  std::chrono::milliseconds bound = std::chrono::seconds(10);
  // The open-files limit the tool starts with: the one the program started
  // with, before it raised its own. None: this process's.
  std::optional<rlimit> file_limit = std::nullopt;
};

// Starts the tool with argv {"xdg-open", argument}, never through a shell:
// standard input and output on /dev/null, no descriptor above standard
// error, an empty signal mask, every signal's default action and the
// options' open-files limit. The child is forked (posix_spawn has no limit
// to set) and does only async-signal-safe calls before its exec. Waits on
// the calling thread (never the main loop) at most the bound; a tool still
// running then is reaped by a waiter of its own.
class SpawnOpener final : public Opener {
 public:
  explicit SpawnOpener(SpawnOptions options = {});

  // Null when the tool exited with 0 or still runs at the bound. A tool that
  // cannot start gives the operating system's error (an I/O error: "<strerror>
  // (os error N)"); one that failed gives a plain message, "exit status: N"
  // or "signal: N (SIGNAME)".
  orlo::Result<void> open(const std::string& argument) const override;

 private:
  SpawnOptions options_;
};

// The two web-site hosts of this build (VANTOR_WEB_HOST_1, _2); empty ones
// admit nothing.
WebHosts compiled_web_hosts();

}  // namespace vantor::command
