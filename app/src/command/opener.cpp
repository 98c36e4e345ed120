#include "command/opener.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "build_settings.h"
#include "command/support.h"

extern char** environ;

namespace vantor::command {
namespace {

using orlo::Error;
using orlo::Result;

// What the child starts with, released whichever way the start goes.
class SpawnSetup {
 public:
  SpawnSetup() = default;
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    if (have_actions_) posix_spawn_file_actions_destroy(&actions_);
    if (have_attr_) posix_spawnattr_destroy(&attr_);
  }

  // 0, or the errno of the step that failed.
  int prepare() {
    if (int err = posix_spawn_file_actions_init(&actions_); err != 0) return err;
    have_actions_ = true;
    if (int err = posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0); err != 0) return err;
    if (int err = posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0); err != 0) return err;
    // Whatever this process holds open (pages, the instance socket, files of
    // a running scan) is none of the tool's business.
    if (int err = posix_spawn_file_actions_addclosefrom_np(&actions_, 3); err != 0) return err;
    if (int err = posix_spawnattr_init(&attr_); err != 0) return err;
    have_attr_ = true;
    // The calling thread's mask and this process's ignored signals (SIGPIPE)
    // would otherwise pass through the exec.
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    if (int err = posix_spawnattr_setsigmask(&attr_, &none); err != 0) return err;
    if (int err = posix_spawnattr_setsigdefault(&attr_, &all); err != 0) return err;
    return posix_spawnattr_setflags(&attr_, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attr_{};
  bool have_actions_ = false;
  bool have_attr_ = false;
};

// The child's end, once its waiter has reaped it.
struct ExitWait {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<int> status;
};

void reap(pid_t pid, ExitWait& exit) {
  int status = 0;
  pid_t reaped = -1;
  do {
    reaped = ::waitpid(pid, &status, 0);
  } while (reaped < 0 && errno == EINTR);
  // Reaped elsewhere (SIGCHLD ignored): the request went out, nothing to say.
  if (reaped != pid) status = 0;
  {
    std::lock_guard lock(exit.mu);
    exit.status = status;
  }
  exit.cv.notify_all();
}

std::string describe_status(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const char* name = ::sigabbrev_np(sig);
    std::string text = name != nullptr ? fmt::format("signal: {} (SIG{})", sig, name) : fmt::format("signal: {}", sig);
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return fmt::format("wait status: {}", status);
}

}  // namespace

SpawnOpener::SpawnOpener(SpawnOptions options) : options_(std::move(options)) {}

Result<void> SpawnOpener::open(const std::string& argument) const {
  // The tool would see a shorter argument than the one checked.
  if (!names_one_path(argument)) return Error::os(EINVAL);
  SpawnSetup setup;
  if (int err = setup.prepare(); err != 0) return Error::os(err);
  std::string tool = "xdg-open";
  std::string arg = argument;
  char* argv[] = {tool.data(), arg.data(), nullptr};
  pid_t pid = 0;
  if (int err = ::posix_spawnp(&pid, options_.program.c_str(), setup.actions(), setup.attr(), argv, environ);
      err != 0) {
    return Error::os(err);
  }
  auto exit = std::make_shared<ExitWait>();
  try {
    std::thread([pid, exit] { reap(pid, *exit); }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: wait here, past the bound if need be, rather than
    // leave the child unreaped.
    reap(pid, *exit);
  }
  std::unique_lock lock(exit->mu);
  if (!exit->cv.wait_for(lock, options_.bound, [&] { return exit->status.has_value(); })) return orlo::ok();
  const int status = *exit->status;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return orlo::ok();
  return Error::message(describe_status(status));
}

WebHosts compiled_web_hosts() {
  return WebHosts{std::string(manifest::build_settings::kWebHost1), std::string(manifest::build_settings::kWebHost2)};
}

}  // namespace vantor::command
