#pragma once

// A real program started by a test: its standard streams piped, its
// environment and working folder given, every wait bounded so that a hang
// fails the test instead of stalling it.

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "startup/process.h"
#include "util/pathx.h"

extern char** environ;

namespace vantor::testing {

// The test-only program built beside the test binary.
inline std::string probe_path() {
  auto self = process::real_executable_path();
  if (!self) throw std::runtime_error(self.error().full_text());
  return orlo::pathx::join(orlo::pathx::parent_or_dot(*self), "vantor-app-probe");
}

struct Finished {
  int code = -1;  // the exit code, or -1 when it was killed or did not end in time
  std::string out;
  std::string err;
};

class Child {
 public:
  // Starts `program` with `args` (the program name is added), this process's
  // environment with `env` replacing or adding variables, in `cwd` when given.
  Child(const std::string& program, const std::vector<std::string>& args,
        const std::map<std::string, std::string>& env = {}, const std::string& cwd = "") {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envp;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (!env.contains(entry.substr(0, entry.find('=')))) envp.push_back(entry);
    }
    for (const auto& [k, v] : env) envp.push_back(k + "=" + v);
    // Everything the child needs is made before the fork: the parent has threads.
    std::vector<char*> cargv, cenvp;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : envp) cenvp.push_back(e.data());
    cenvp.push_back(nullptr);
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe");
    }
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
      ::execve(cargv[0], cargv.data(), cenvp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    close_stdin();
    ::close(out_);
    ::close(err_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // Writes `text` to the child's standard input, whole.
  bool send(std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = ::write(in_, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  void close_stdin() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

  // The next line of standard output (without its newline); none when the
  // output ended or nothing came within `limit`.
  std::optional<std::string> line(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return next_line(out_, out_buf_, limit);
  }
  // The same for standard error.
  std::optional<std::string> err_line(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return next_line(err_, err_buf_, limit);
  }

  void kill(int sig) { ::kill(pid_, sig); }

  // Waits for the end, killing the child at `limit`; the rest of its output.
  Finished wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    Finished f;
    while (read_some(out_, out_buf_, deadline)) {
    }
    while (read_some(err_, err_buf_, deadline)) {
    }
    int status = 0;
    for (;;) {
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        status = -1;
        break;
      }
      ::usleep(10'000);
    }
    pid_ = -1;
    f.code = status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    f.out = std::move(out_buf_);
    f.err = std::move(err_buf_);
    return f;
  }

 private:
  // Appends what the stream has; false at its end or at the deadline.
  static bool read_some(int fd, std::string& buf, std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[4096];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  static std::optional<std::string> next_line(int fd, std::string& buf, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (const auto nl = buf.find('\n'); nl != std::string::npos) {
        std::string l = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return l;
      }
      if (!read_some(fd, buf, deadline)) return std::nullopt;
    }
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string out_buf_;
  std::string err_buf_;
};

}  // namespace vantor::testing
