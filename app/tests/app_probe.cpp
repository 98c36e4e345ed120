// A small program the single-instance and restart tests start as a real
// process. Never installed.
//
//   vantor-app-probe instance HOME [ARG...]   start up as main does, with
//       $XDG_RUNTIME_DIR, HOME and the ARGs as the launch's own. The first
//       prints "primary <runtime folder>", writes launch-url, reports each
//       callback as a line and serves until its standard input ends; a later
//       launch prints "forwarded". $VANTOR_PROBE_FORWARD_MS shortens the
//       wait for the first.
//   vantor-app-probe restart [ARG...]          opens descriptors, blocks and
//       handles signals, restarts itself and reports what the new program got.
//   vantor-app-probe restart-fails             a restart of a missing program,
//       then what is left of the mask and the actions.

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "serial/json.h"
#include "startup/instance.h"
#include "startup/process.h"

namespace {

using namespace vantor;

std::mutex out_mu;

void say(const std::string& line) {
  std::lock_guard lock(out_mu);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string json_list(const std::vector<std::string>& items) {
  auto list = orlo::serial::Value::array();
  for (const auto& s : items) list.items.push_back(orlo::serial::Value::of_string(s));
  return orlo::serial::write_json(list);
}

int run_instance(int argc, char** argv) {
  // argv[2] is the home and stands where launch_options expects the program name.
  auto options = instance::launch_options(argv[2], argc - 2, argv + 2);
  if (const char* ms = std::getenv("VANTOR_PROBE_FORWARD_MS")) {
    options.limits.forward = std::chrono::milliseconds(std::atoi(ms));
  }
  auto acquired = instance::acquire(std::move(options));
  if (!acquired) {
    std::fputs(process::format_startup_error(acquired.error()).c_str(), stderr);
    return 1;
  }
  if (std::holds_alternative<instance::Forwarded>(*acquired)) {
    say("forwarded");
    return 0;
  }
  auto& primary = *std::get<std::unique_ptr<instance::Primary>>(*acquired);
  const std::string url = fmt::format("http://127.0.0.1:1/#token={}", ::getpid());
  const int fd = ::openat(primary.dir_fd(), "launch-url", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0 || ::write(fd, url.data(), url.size()) != static_cast<ssize_t>(url.size())) {
    std::perror("launch-url");
    return 1;
  }
  ::close(fd);
  auto started = primary.start({
      .on_second_instance = [](const std::vector<std::string>& args,
                               const std::string& cwd) { say(fmt::format("second {} {}", json_list(args), cwd)); },
      .on_deep_link = [](const std::string& urls) { say("links " + urls); },
  });
  if (!started) {
    std::fputs(process::format_startup_error(started.error()).c_str(), stderr);
    return 1;
  }
  say("primary " + primary.runtime_dir());
  primary.deliver_own_links();
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  ::unlinkat(primary.dir_fd(), "launch-url", 0);
  primary.release();
  say("released");
  return 0;
}

std::string joined(const std::vector<int>& numbers, const char* none) {
  if (numbers.empty()) return none;
  std::string out;
  for (int n : numbers) out += (out.empty() ? "" : " ") + std::to_string(n);
  return out;
}

// Blocked signals and signals whose action is not the default.
void report_signals() {
  sigset_t mask;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  std::vector<int> blocked, actions;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sigismember(&mask, sig) == 1) blocked.push_back(sig);
    struct sigaction act {};
    if (::sigaction(sig, nullptr, &act) == 0 && act.sa_handler != SIG_DFL) actions.push_back(sig);
  }
  say("mask " + joined(blocked, "empty"));
  say("actions " + joined(actions, "default"));
}

void on_signal(int) {}

void disturb_signals() {
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &block, nullptr);
  struct sigaction handler {};
  handler.sa_handler = on_signal;
  ::sigaction(SIGUSR2, &handler, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
}

int run_restart(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (std::getenv("VANTOR_PROBE_RESTARTED") == nullptr) {
    // Descriptors that would survive an exec if nothing marked them.
    int pipe_fds[2];
    if (::open("/dev/null", O_RDONLY) < 0 || ::dup(2) < 0 || ::pipe(pipe_fds) != 0) return 3;
    disturb_signals();
    ::setenv("VANTOR_PROBE_RESTARTED", "1", 1);
    auto self = process::real_executable_path();
    if (!self) return 3;
    process::restart(*self, args);
    say("restart returned");
    return 3;
  }
  std::string line = "args";
  for (int i = 1; i < argc; ++i) line += std::string(i == 1 ? " " : "|") + argv[i];
  say(line);
  report_signals();
  std::vector<int> open;
  for (int fd = 3; fd < 1024; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0) open.push_back(fd);
  }
  say("descriptors " + joined(open, "none"));
  return 0;
}

int run_restart_fails(char** argv) {
  disturb_signals();
  process::restart("/nonexistent/vantor", {argv[0]});
  say("restart returned");
  report_signals();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "instance" && argc > 2) return run_instance(argc, argv);
  if (mode == "restart") return run_restart(argc, argv);
  if (mode == "restart-fails") return run_restart_fails(argv);
  std::fputs("usage: vantor-app-probe instance HOME [ARG...] | restart [ARG...] | restart-fails\n", stderr);
  return 2;
}
