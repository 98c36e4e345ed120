#include "command/opener.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "build_settings.h"
#include "command/support.h"

extern char** environ;

namespace vantor::command {
namespace {

using orlo::Error;
using orlo::Result;

// Everything the child needs, made before the fork: after it, the child may
// only make async-signal-safe calls (another thread may have held the
// allocator's lock at the fork).
struct ChildPlan {
  std::vector<std::string> paths;  // where the tool may be, in PATH's order
  std::vector<const char*> path_texts;
  char* const* argv = nullptr;
  std::optional<rlimit> file_limit;
  int error_fd = -1;   // the pipe's write end, close-on-exec
  rlim_t highest = 0;  // the descriptors to close when close_range cannot
};

// The places posix_spawnp would try, in order.
std::vector<std::string> tool_paths(const std::string& program) {
  if (program.find('/') != std::string::npos) return {program};
  const char* path = std::getenv("PATH");
  const std::string_view dirs = path != nullptr ? path : "/bin:/usr/bin";
  std::vector<std::string> out;
  for (std::size_t at = 0;;) {
    const std::size_t end = dirs.find(':', at);
    const std::string_view dir = dirs.substr(at, end == std::string_view::npos ? end : end - at);
    out.push_back(dir.empty() ? program : std::string(dir) + "/" + program);
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return out;
}

void put_null(int target, int flags) {
  const int fd = ::open("/dev/null", flags | O_CLOEXEC);
  if (fd < 0) return;
  if (fd != target) {
    ::dup2(fd, target);  // the copy is not close-on-exec
    ::close(fd);
  } else {
    ::fcntl(fd, F_SETFD, 0);
  }
}

// The forked child: async-signal-safe calls only, then the exec. Its
// errno goes to the pipe when no exec succeeded.
[[noreturn]] void run_child(const ChildPlan& plan) noexcept {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) (void)::sigaction(sig, &dfl, nullptr);
  if (plan.file_limit) (void)::setrlimit(RLIMIT_NOFILE, &*plan.file_limit);
  // The error pipe moves to 3, above which everything closes; it closes
  // itself at the exec.
  if (plan.error_fd != 3) ::dup2(plan.error_fd, 3);
  ::fcntl(3, F_SETFD, FD_CLOEXEC);
  put_null(0, O_RDONLY);
  put_null(1, O_WRONLY);
  // Whatever this process holds open (pages, the instance socket, files of
  // a running scan) is none of the tool's business.
  if (::close_range(4, ~0U, 0) != 0) {
    for (rlim_t fd = 4; fd < plan.highest; ++fd) ::close(static_cast<int>(fd));
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // As execvp: a place the tool is not, or may not be run from, leads to the next.
  int err = ENOENT;
  bool denied = false;
  for (const char* path : plan.path_texts) {
    ::execve(path, plan.argv, environ);
    err = errno;
    if (err == EACCES) denied = true;
    if (err != EACCES && err != ENOENT && err != ENOTDIR && err != ESTALE && err != ENODEV && err != ETIMEDOUT) break;
  }
  if (denied && (err == ENOENT || err == ENOTDIR)) err = EACCES;
  [[maybe_unused]] const ssize_t n = ::write(3, &err, sizeof err);
  ::_exit(127);
}

// Forks the child of `plan`; its pid, or the errno that kept it from its exec.
Result<pid_t> start_child(ChildPlan plan) {
  for (const auto& path : plan.paths) plan.path_texts.push_back(path.c_str());
  rlimit now{};
  plan.highest = ::getrlimit(RLIMIT_NOFILE, &now) == 0 ? now.rlim_cur : 1024;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return Error::os(errno);
  plan.error_fd = pipe_fds[1];
  // No handler of this process may run in the child before it resets them.
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::fork();
  if (pid == 0) run_child(plan);
  const int fork_err = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(pipe_fds[1]);
  if (pid < 0) {
    ::close(pipe_fds[0]);
    return Error::os(fork_err);
  }
  int child_err = 0;
  ssize_t n = 0;
  do {
    n = ::read(pipe_fds[0], &child_err, sizeof child_err);
  } while (n < 0 && errno == EINTR);
  ::close(pipe_fds[0]);
  if (n == static_cast<ssize_t>(sizeof child_err)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return Error::os(child_err);
  }
  return pid;
}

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
  std::string tool = "xdg-open";
  std::string arg = argument;
  char* argv[] = {tool.data(), arg.data(), nullptr};
  ORLO_TRY(const pid_t pid,
           start_child(ChildPlan{.paths = tool_paths(options_.program),
                                 .path_texts = {},
                                 .argv = argv,
                                 .file_limit = options_.file_limit,
                                 .error_fd = -1,
                                 .highest = 0}));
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
