#pragma once

// What the application benches share: spawning a program with a fresh home
// and runtime folder in a process group of its own, reading its output by
// lines, ending it, and a WebSocket client of the loopback backend.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bench {

// Every wait ends here at the latest: a hang is a failure, not a figure.
inline constexpr double kDeadlineSeconds = 60;

[[noreturn]] void die(const std::string& message);
std::string errno_text();

// CLOCK_MONOTONIC in seconds.
double now_s();
// Milliseconds left until `deadline`, at most `most`, for poll.
int ms_until(double deadline, int most);

std::optional<std::string> read_text(const std::string& path);

struct Child {
  pid_t pid = -1;
  std::string dir;      // holds home/, run/ and the logs
  std::string runtime;  // XDG_RUNTIME_DIR
  double spawned = 0;   // just before fork
  int in = -1;          // the stdin pipe when fed
  int out = -1;         // the stdout pipe when captured
  int err = -1;         // the stderr pipe when captured
  std::string out_buf, err_buf;
  std::size_t out_scanned = 0;  // bytes of out_buf known to hold no newline
};

enum Capture : unsigned { kNone = 0, kStdout = 1, kStderr = 2, kStdin = 4 };

// Starts `args` (argv[0] a path) under WORK/spawn-<pid>-<n>/ with HOME and
// XDG_RUNTIME_DIR there, the caller's other variables but the XDG folders,
// and `extra_env` ("NAME=value") added, each in place of the variable of
// that name (HOME and XDG_RUNTIME_DIR too).
Child spawn(const std::vector<std::string>& args, const std::string& work, unsigned capture,
            const std::vector<std::string>& extra_env = {});

bool alive(pid_t pid);
std::string stderr_tail(const Child& child);
[[noreturn]] void child_failed(const Child& child, const std::string& what);

// Reads `fd` into `buf` until a whole line starting with `prefix` arrives;
// gives the line and the moment it was read.
std::pair<std::string, double> wait_line(Child& child, int fd, std::string& buf, std::string_view prefix);

// The next whole line of the child's stdout, none when it ended; fails the
// bench at the deadline.
std::optional<std::string> next_out_line(Child& child, double deadline);

// After its mark the rest of a pipe goes to the log, so the program never
// blocks on a full pipe; the thread ends when every writer has gone.
void drain(int fd, const std::string& log);

// Ends the child's process group (the program and its helpers), unless
// wait_exit saw it end, and removes its folder.
void end(Child& child);

// Waits for the child to exit by itself, then ends the rest of its group;
// its exit status (128 + signal), or -1 at the deadline (the group is then
// ended and its folder removed). The folder and its logs stay until end().
int wait_exit(Child& child, double deadline);

struct LaunchUrl {
  int port = 0;
  std::string token;
};

// Waits for <runtime>/vantor/launch-url with inotify.
LaunchUrl wait_launch_url(Child& child);

// A WebSocket client of one path of the loopback backend (the token as the
// query parameter, Host and Origin as the page's): text frames, masked as a
// client's.
class Socket {
 public:
  Socket(const LaunchUrl& url, Child& child, std::string_view path = "/bridge");
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  void send_text(std::string_view text);

  // The next text frame before `deadline`, answering pings on the way; none
  // at the deadline.
  std::optional<std::string> next_text(double deadline);

 private:
  void send_all(const std::string& bytes);
  void send_frame(unsigned opcode, std::string_view payload);
  std::optional<std::pair<unsigned, std::string>> take_frame();
  bool fill(double deadline);

  Child& child_;
  int fd_ = -1;
  std::string buf_;
};

double median(std::vector<double> v);
// The value below which `fraction` of the values lie (nearest rank).
double percentile(std::vector<double> v, double fraction);

// "KEY: v v v" and "KEY_median: m".
void print_list(const std::string& key, const std::vector<double>& values, const char* format = "%.1f");

}  // namespace bench
