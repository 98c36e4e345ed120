/*
 * Starts a program under test in its own folder and process group, follows it through pipes, files
 * and a WebSocket, and sums up the measured times. spawn fills a Child, the wait functions read
 * from it, and end or wait_exit stops and reaps it; end also removes its folder. Deadlines are
 * absolute times on the now_s clock. Bytes read past a line or frame stay in a buffer for the next
 * call. Failures mostly end the whole process through die, and child_failed first adds the tail of
 * the program's stderr.
 */
#include "child.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace bench {

namespace fs = std::filesystem;

// Does not return, and callers rely on that: they go on without a check of their own after a
// failed call.
void die(const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, message.c_str());
  std::exit(1);
}

// Reads errno as it is now, so call it before anything else can overwrite the value.
std::string errno_text() { return std::strerror(errno); }

// The monotonic clock does not jump when the system time is set, so differences and deadlines stay
// valid. Its zero is arbitrary: compare only with other now_s values.
double now_s() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Turns a deadline into a poll timeout. The cast cuts the fraction off and the 1 makes up for it:
// 0.4 ms left gives 1, not a 0 that would make the caller spin. With `most` 1000, 0.25 s left
// gives about 251 and 5 s gives 1001.
int ms_until(double deadline, int most) {
  const double left = (deadline - now_s()) * 1000;
  if (left <= 0) return 0;
  return static_cast<int>(std::min<double>(left, most)) + 1;
}

// Nothing means the file could not be opened; an empty file gives an empty string.
std::optional<std::string> read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

namespace {

// Folders and variables that would lead a spawn back to the caller's files.
bool replaced_variable(std::string_view entry) {
  // Each name keeps its "=", so that "HOME=" does not also match a longer name such as
  // "HOMEPAGE=".
  for (std::string_view name : {"HOME=",
                                "XDG_RUNTIME_DIR=",
                                "XDG_CONFIG_HOME=",
                                "XDG_DATA_HOME=",
                                "XDG_CACHE_HOME=",
                                "XDG_STATE_HOME=",
                                "VANTOR_BENCH_FIRST_ANSWER="}) {
    if (entry.substr(0, name.size()) == name) return true;
  }
  return false;
}

}  // namespace

// args[0] must be a path, since execve does not search PATH. Streams not named in `capture` go to
// log files in the child's folder, and stdin then reads /dev/null. The caller gets the parent's
// pipe ends in `in`, `out` and `err`.
Child spawn(const std::vector<std::string>& args, const std::string& work, unsigned capture,
            const std::vector<std::string>& extra_env) {
  static int serial = 0;
  Child child;
  // The pid and the counter keep the folders of several benches, and of several spawns in one
  // bench, apart. A leftover folder of the same name is removed first.
  child.dir = work + "/spawn-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
  fs::remove_all(child.dir);
  const std::string home = child.dir + "/home";
  child.runtime = child.dir + "/run";
  fs::create_directories(home);
  fs::create_directories(child.runtime);
  // create_directories applies the umask, while a runtime folder must be open to its owner alone,
  // so the mode is set outright.
  if (chmod(child.runtime.c_str(), 0700) != 0) die("cannot make " + child.runtime + " private: " + errno_text());

  // A variable of `extra_env` replaces the caller's and the defaults.
  auto given = [&](std::string_view entry) {
    // Compares up to and including the "=": for "HOME=/a" the name is "HOME=", so any "HOME=..."
    // in `extra_env` wins.
    const std::string_view name = entry.substr(0, entry.find('=') + 1);
    return std::any_of(extra_env.begin(), extra_env.end(), [&](const std::string& e) { return e.starts_with(name); });
  };
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!replaced_variable(*e) && !given(*e)) env.emplace_back(*e);
  }
  for (std::string entry : {"HOME=" + home, "XDG_RUNTIME_DIR=" + child.runtime}) {
    if (!given(entry)) env.push_back(std::move(entry));
  }
  for (const std::string& e : extra_env) env.push_back(e);
  // These pointers, and those in argv below, point into the strings of `env` and `argv_copy`,
  // which must not change from here until the exec. Both arrays end in a null pointer, as execve
  // requires.
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = args;
  std::vector<char*> argv;
  for (std::string& a : argv_copy) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Close-on-exec keeps these ends out of other spawned programs. A stray copy of a write end
  // would hold the pipe open, and the reader would never see it end.
  int in_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  if ((capture & kStdin) != 0 && pipe2(in_pipe, O_CLOEXEC) != 0) die("pipe: " + errno_text());
  if ((capture & kStdout) != 0 && pipe2(out_pipe, O_CLOEXEC) != 0) die("pipe: " + errno_text());
  if ((capture & kStderr) != 0 && pipe2(err_pipe, O_CLOEXEC) != 0) die("pipe: " + errno_text());
  const std::string out_log = child.dir + "/stdout.log";
  const std::string err_log = child.dir + "/stderr.log";
  const int out_file = open(out_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err_file = open(err_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int null_in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (out_file < 0 || err_file < 0 || null_in < 0) die("cannot open the logs in " + child.dir + ": " + errno_text());

  // Taken just before the fork, so times measured from it include process creation and exec.
  child.spawned = now_s();
  const pid_t pid = fork();
  if (pid < 0) die("fork: " + errno_text());
  if (pid == 0) {
    // Parent and child both set the group, so it exists whichever runs first. The later kill(-pid)
    // calls need it to reach the program's own children too.
    setpgid(0, 0);
    // dup2 clears close-on-exec on the copy, so just the three standard streams survive the exec.
    dup2((capture & kStdin) != 0 ? in_pipe[0] : null_in, STDIN_FILENO);
    dup2((capture & kStdout) != 0 ? out_pipe[1] : out_file, STDOUT_FILENO);
    dup2((capture & kStderr) != 0 ? err_pipe[1] : err_file, STDERR_FILENO);
    execve(argv[0], argv.data(), envp.data());
    // _exit skips the exit handlers and stdio buffers copied from the parent. 127 is the shell's
    // status for a command that cannot be run.
    _exit(127);
  }
  setpgid(pid, pid);
  child.pid = pid;
  close(out_file);
  close(err_file);
  close(null_in);
  if ((capture & kStdin) != 0) {
    close(in_pipe[0]);
    child.in = in_pipe[1];
  }
  if ((capture & kStdout) != 0) {
    // The parent must give up its write end, or reading would not report the end of output after
    // the program exits.
    close(out_pipe[1]);
    child.out = out_pipe[0];
  }
  if ((capture & kStderr) != 0) {
    close(err_pipe[1]);
    child.err = err_pipe[0];
  }
  return child;
}

// WNOWAIT leaves an ended child unreaped, so its pid stays reserved and reap can still fetch the
// status. With WNOHANG, waitid succeeds with si_pid 0 while the child runs; a child already reaped
// makes it fail, which counts as not alive.
bool alive(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

// Joins captured text still in the buffer with the log file, so it works whether stderr was
// captured or not. Keeps the last 2000 bytes, where the cause of a failure usually stands.
std::string stderr_tail(const Child& child) {
  std::string text = child.err_buf + read_text(child.dir + "/stderr.log").value_or("");
  if (text.size() > 2000) text = text.substr(text.size() - 2000);
  return text.empty() ? "(no output)" : text;
}

// Does not return, as it ends in die; wait_line and others have no path after it.
void child_failed(const Child& child, const std::string& what) {
  die(what + (alive(child.pid) ? "" : " (the program ended)") + "; its output:\n" + stderr_tail(child));
}

namespace {

// One read of `fd` into `buf` before `deadline`: false at the deadline, or
// when the pipe has ended (`ended` then set).
bool fill_pipe(int fd, std::string& buf, double deadline, bool& ended) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, ms_until(deadline, 1000)) < 0 && errno != EINTR) die("poll: " + errno_text());
  // No event means a timeout or an interrupted poll. True before the deadline tells the caller to
  // search its buffer and try again.
  if (p.revents == 0) return now_s() <= deadline;
  char chunk[65536];
  const ssize_t n = read(fd, chunk, sizeof chunk);
  // A closed pipe also wakes poll, and read returns 0 only once the remaining bytes have been
  // taken, so no output is lost.
  if (n == 0) {
    ended = true;
    return false;
  }
  if (n > 0) buf.append(chunk, static_cast<std::size_t>(n));
  return true;
}

}  // namespace

// Returns the first line that starts with `prefix`, without its newline, and the time it was
// found. A match also drops the lines before it, so wait for lines in the order they are printed.
std::pair<std::string, double> wait_line(Child& child, int fd, std::string& buf, std::string_view prefix) {
  const double deadline = now_s() + kDeadlineSeconds;
  for (;;) {
    for (std::size_t start = 0, end; (end = buf.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string line = buf.substr(start, end - start);
      if (line.substr(0, prefix.size()) == prefix) {
        buf.erase(0, end + 1);
        return {line, now_s()};
      }
    }
    bool ended = false;
    if (!fill_pipe(fd, buf, deadline, ended)) {
      if (ended) child_failed(child, "the output ended before \"" + std::string(prefix) + "\"");
      child_failed(child, "no line \"" + std::string(prefix) + "\" in time");
    }
  }
}

// Returns lines in order, and nothing once the output has ended; a last piece without a newline is
// not returned. Passing the deadline ends the bench.
std::optional<std::string> next_out_line(Child& child, double deadline) {
  for (;;) {
    // A long line arrives in many reads: only the new bytes are searched.
    const std::size_t end = child.out_buf.find('\n', child.out_scanned);
    if (end != std::string::npos) {
      std::string line = child.out_buf.substr(0, end);
      child.out_buf.erase(0, end + 1);
      // The erase moved the unread bytes to the front, and they may already hold whole lines, so
      // the search restarts at 0.
      child.out_scanned = 0;
      return line;
    }
    child.out_scanned = child.out_buf.size();
    bool ended = false;
    if (!fill_pipe(child.out, child.out_buf, deadline, ended)) {
      if (ended) return std::nullopt;
      child_failed(child, "no output line in time");
    }
  }
}

// Takes `fd` over: the thread closes it, so the caller must not read or close it afterwards.
// Reading on keeps the program from blocking on a full pipe, and goes on even if the log could not
// be opened. Both arguments are captured by value because the detached thread outlives this call.
void drain(int fd, const std::string& log) {
  std::thread([fd, log] {
    const int file = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    char chunk[4096];
    for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      if (file >= 0 && write(file, chunk, static_cast<std::size_t>(n)) < 0) break;
    }
    if (file >= 0) close(file);
    close(fd);
  }).detach();
}

namespace {

void close_pipes(Child& child) {
  for (int* fd : {&child.in, &child.out}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

// Ends what is left of the group while its ended leader still holds the
// group's id, then reaps the leader.
int reap(Child& child) {
  kill(-child.pid, SIGKILL);
  int status = 0;
  while (waitpid(child.pid, &status, 0) < 0) {
    if (errno != EINTR) die("waitpid: " + errno_text());
  }
  // Marks the child as reaped, so a later end sends no signal to an id the system may have reused.
  child.pid = -1;
  close_pipes(child);
  return status;
}

}  // namespace

// Asks the group to stop, allows up to 5 seconds, then lets reap kill what remains. After
// wait_exit has reaped the child, this just removes the folder.
void end(Child& child) {
  if (child.pid > 0) {
    kill(-child.pid, SIGTERM);
    const double deadline = now_s() + 5;
    while (alive(child.pid) && now_s() < deadline) usleep(10000);
    (void)reap(child);
  }
  std::error_code ignored;
  fs::remove_all(child.dir, ignored);
}

// Returns the exit status, or 128 plus the signal number: a child killed by SIGKILL (9) gives 137.
// At the deadline it ends the child, removes its folder and returns -1, which no real status
// equals.
int wait_exit(Child& child, double deadline) {
  // A pidfd wakes the wait the moment the child ends.
  const auto pidfd = static_cast<int>(syscall(SYS_pidfd_open, child.pid, 0));
  if (pidfd < 0) die("pidfd_open: " + errno_text());
  for (;;) {
    pollfd p{pidfd, POLLIN, 0};
    if (poll(&p, 1, ms_until(deadline, 1000)) < 0 && errno != EINTR) die("poll: " + errno_text());
    // Checked before the deadline, so an exit seen by the last poll still counts. The pidfd only
    // signals the end; reap fetches the status.
    if (p.revents != 0) break;
    if (now_s() > deadline) {
      close(pidfd);
      end(child);
      return -1;
    }
  }
  close(pidfd);
  const int status = reap(child);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

namespace {

std::optional<LaunchUrl> parse_launch_url(const std::string& text) {
  int port = 0;
  char token[256] = {};
  if (std::sscanf(text.c_str(), "http://127.0.0.1:%d/#token=%255[0-9a-fA-F]", &port, token) != 2) return std::nullopt;
  return LaunchUrl{port, token};
}

}  // namespace

// The folder first, then the file, which is renamed into place whole.
LaunchUrl wait_launch_url(Child& child) {
  const std::string dir = child.runtime + "/vantor";
  const std::string file = dir + "/launch-url";
  const int in = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (in < 0) die("inotify: " + errno_text());
  if (inotify_add_watch(in, child.runtime.c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR) < 0) {
    die("inotify on " + child.runtime + ": " + errno_text());
  }
  bool watching_dir = false;
  const double deadline = now_s() + kDeadlineSeconds;
  for (;;) {
    // Fails until the program has created the folder, so it is tried on each round. The watch
    // comes before the read below: a file already there is read at once, and one renamed in later
    // wakes the poll.
    if (!watching_dir && inotify_add_watch(in, dir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE | IN_ONLYDIR) >= 0) {
      watching_dir = true;
    }
    if (watching_dir) {
      if (auto text = read_text(file); text && !text->empty()) {
        close(in);
        if (auto url = parse_launch_url(*text)) return *url;
        child_failed(child, "launch-url holds no loopback address: " + *text);
      }
    }
    if (now_s() > deadline || !alive(child.pid)) child_failed(child, "no launch-url in " + dir);
    pollfd p{in, POLLIN, 0};
    // The cap of 200 ms bounds how late the end of the program is noticed, since inotify does not
    // report it.
    poll(&p, 1, ms_until(deadline, 200));
    alignas(inotify_event) char events[4096];
    // The events' content does not matter, as the next round looks at the file itself. They must
    // still be emptied, or poll would return at once each time; the non-blocking descriptor ends
    // the loop.
    while (read(in, events, sizeof events) > 0) {
    }
  }
}

Socket::Socket(const LaunchUrl& url, Child& child, std::string_view path) : child_(child) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) die("socket: " + errno_text());
  int one = 1;
  // Sends small frames at once instead of holding them back to be merged, which would add delay to
  // measured round trips.
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(url.port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    child_failed(child, "cannot connect to port " + std::to_string(url.port) + ": " + errno_text());
  }
  const std::string host = "127.0.0.1:" + std::to_string(url.port);
  send_all("GET " + std::string(path) + "?token=" + url.token + " HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" +
           host +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: c2hlbGwtYmVuY2gta2V5MQ==\r\n"
           "Sec-WebSocket-Version: 13\r\n\r\n");
  const double deadline = now_s() + kDeadlineSeconds;
  std::size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(deadline)) child_failed(child_, "the backend did not answer the upgrade of " + std::string(path));
  }
  const std::string head = buf_.substr(0, end);
  // Frames may arrive together with the answer's header, so only the header and its blank line are
  // removed; take_frame reads the rest.
  buf_.erase(0, end + 4);
  if (head.rfind("HTTP/1.1 101", 0) != 0) {
    child_failed(child_, "the backend refused the upgrade of " + std::string(path) + ": " + head);
  }
}

Socket::~Socket() { close(fd_); }

void Socket::send_text(std::string_view text) { send_frame(0x1, text); }

// Pings are answered with a pong of the same payload while waiting, a close frame ends the bench,
// and other frames are skipped.
std::optional<std::string> Socket::next_text(double deadline) {
  for (;;) {
    if (auto frame = take_frame()) {
      auto [opcode, payload] = *frame;
      if (opcode == 0x1) return payload;
      if (opcode == 0x9) send_frame(0xA, payload);
      if (opcode == 0x8) child_failed(child_, "the backend closed the socket");
      continue;
    }
    if (!fill(deadline)) return std::nullopt;
  }
}

void Socket::send_all(const std::string& bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed connection
    // into an error, so child_failed can report it instead of SIGPIPE ending the bench.
    const ssize_t n = send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) child_failed(child_, "cannot send to the backend: " + errno_text());
    at += static_cast<std::size_t>(n);
  }
}

void Socket::send_frame(unsigned opcode, std::string_view payload) {
  static constexpr unsigned char kMask[4] = {0x5a, 0x17, 0xc3, 0x8e};
  std::string frame;
  // The high bit marks a final frame; in the next byte the high bit says that the payload is
  // masked, as WebSocket requires of clients. Lengths below 126 fit that byte, while 126 announces
  // two length bytes, high byte first: 300 is sent as 126, 1, 44.
  frame.push_back(static_cast<char>(0x80 | opcode));
  if (payload.size() < 126) {
    frame.push_back(static_cast<char>(0x80 | payload.size()));
  } else {
    frame.push_back(static_cast<char>(0x80 | 126));
    frame.push_back(static_cast<char>((payload.size() >> 8) & 0xff));
    frame.push_back(static_cast<char>(payload.size() & 0xff));
  }
  for (unsigned char m : kMask) frame.push_back(static_cast<char>(m));
  for (std::size_t i = 0; i < payload.size(); ++i) {
    frame.push_back(static_cast<char>(static_cast<unsigned char>(payload[i]) ^ kMask[i % 4]));
  }
  send_all(frame);
}

// One whole frame from the buffer (the server's are unmasked and unfragmented).
std::optional<std::pair<unsigned, std::string>> Socket::take_frame() {
  // Until a whole frame has arrived, this returns nothing and leaves the buffer untouched, so the
  // next try parses from the same start.
  if (buf_.size() < 2) return std::nullopt;
  const auto* b = reinterpret_cast<const unsigned char*>(buf_.data());
  const unsigned opcode = b[0] & 0x0fu;
  std::uint64_t length = b[1] & 0x7fu;
  std::size_t at = 2;
  if (length >= 126) {
    const std::size_t bytes = length == 126 ? 2 : 8;
    if (buf_.size() < at + bytes) return std::nullopt;
    length = 0;
    // Builds the length from its highest byte down: bytes 1 and 44 give 1 * 256 + 44 = 300.
    for (std::size_t i = 0; i < bytes; ++i) length = (length << 8) | b[at + i];
    at += bytes;
  }
  if (buf_.size() < at + length) return std::nullopt;
  std::string payload = buf_.substr(at, static_cast<std::size_t>(length));
  buf_.erase(0, at + static_cast<std::size_t>(length));
  return std::make_pair(opcode, std::move(payload));
}

bool Socket::fill(double deadline) {
  pollfd p{fd_, POLLIN, 0};
  const int ready = poll(&p, 1, ms_until(deadline, 1000));
  if (ready <= 0) return false;
  char chunk[4096];
  const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
  if (n == 0) child_failed(child_, "the backend closed the connection");
  if (n > 0) buf_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

// Sorts its own copy, so the caller's order stays. An even count averages the middle two: 1, 2, 4,
// 9 gives 3. An empty list gives 0.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Returns a measured value, without interpolation: with 10 values and fraction 0.95, the rank is
// ceil(9.5) = 10, the largest. The clamp keeps fraction 0 on the smallest value and rounding
// within the list.
double percentile(std::vector<double> v, double fraction) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(v.size())));
  return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
}

// `format` goes to printf as is and must take exactly one double. Key "x" with 1 and 3 under
// "%.1f" prints "x: 1.0 3.0", then "x_median: 2.0".
void print_list(const std::string& key, const std::vector<double>& values, const char* format) {
  std::printf("%s:", key.c_str());
  for (double v : values) {
    std::printf(" ");
    std::printf(format, v);
  }
  std::printf("\n");
  std::printf("%s_median: ", key.c_str());
  std::printf(format, median(values));
  std::printf("\n");
}

}  // namespace bench
