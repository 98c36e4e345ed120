// Times and weighs the program against its references for `make bench`:
// start-up to the page's first answer, idle cost and memory, for the
// loopback backend and for the window. Every spawn gets a fresh home and
// runtime folder under WORK and runs in a process group of its own, which is
// ended (SIGTERM, then SIGKILL) once measured. Prints "key: value" lines.
//
//   shell-bench loopback-start RUNS WORK VANTOR SHELL_REF
//   shell-bench loopback-idle SECONDS WORK VANTOR SHELL_REF
//   shell-bench window-start RUNS WORK VANTOR HELLO PAGE_DIR
//   shell-bench window-idle RUNS SECONDS WORK VANTOR HELLO PAGE_DIR
//
// Runs of the program and of its reference alternate. The window commands
// need a display (scripts/bench runs them under xvfb-run).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Every wait ends here at the latest: a hang is a failure, not a figure.
constexpr double kDeadlineSeconds = 60;
constexpr std::string_view kHistoryCall = R"({"id":1,"cmd":"scheduled_scan_history","args":{}})";
constexpr std::string_view kHistoryAnswer = R"({"id":1,"ok":true,"value":{"entries":[]}})";
constexpr std::string_view kHistoryJson = R"({"entries":[]})";
constexpr std::string_view kFirstAnswerMark = "vantor-bench first-answer ";
constexpr std::string_view kHelloLoadedMark = "hello-bench loaded ";

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "shell-bench: %s\n", message.c_str());
  std::exit(1);
}

std::string errno_text() { return std::strerror(errno); }

double now_s() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

int ms_until(double deadline, int most) {
  const double left = (deadline - now_s()) * 1000;
  if (left <= 0) return 0;
  return static_cast<int>(std::min<double>(left, most)) + 1;
}

std::optional<std::string> read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// ---- spawning ----------------------------------------------------------------

struct Child {
  pid_t pid = -1;
  std::string dir;      // holds home/, run/ and the logs
  std::string runtime;  // XDG_RUNTIME_DIR
  double spawned = 0;   // just before fork
  int out = -1;         // the stdout pipe when captured
  int err = -1;         // the stderr pipe when captured
  std::string out_buf, err_buf;
};

enum Capture : unsigned { kNone = 0, kStdout = 1, kStderr = 2 };

// Folders and variables that would lead a spawn back to the caller's files.
bool replaced_variable(std::string_view entry) {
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

Child spawn(const std::vector<std::string>& args, const std::string& work, unsigned capture,
            const std::vector<std::string>& extra_env = {}) {
  static int serial = 0;
  Child child;
  child.dir = work + "/spawn-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
  fs::remove_all(child.dir);
  const std::string home = child.dir + "/home";
  child.runtime = child.dir + "/run";
  fs::create_directories(home);
  fs::create_directories(child.runtime);
  if (chmod(child.runtime.c_str(), 0700) != 0) die("cannot make " + child.runtime + " private: " + errno_text());

  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!replaced_variable(*e)) env.emplace_back(*e);
  }
  env.push_back("HOME=" + home);
  env.push_back("XDG_RUNTIME_DIR=" + child.runtime);
  for (const std::string& e : extra_env) env.push_back(e);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = args;
  std::vector<char*> argv;
  for (std::string& a : argv_copy) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  if ((capture & kStdout) != 0 && pipe2(out_pipe, O_CLOEXEC) != 0) die("pipe: " + errno_text());
  if ((capture & kStderr) != 0 && pipe2(err_pipe, O_CLOEXEC) != 0) die("pipe: " + errno_text());
  const std::string out_log = child.dir + "/stdout.log";
  const std::string err_log = child.dir + "/stderr.log";
  const int out_file = open(out_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err_file = open(err_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out_file < 0 || err_file < 0) die("cannot open the logs in " + child.dir + ": " + errno_text());

  child.spawned = now_s();
  const pid_t pid = fork();
  if (pid < 0) die("fork: " + errno_text());
  if (pid == 0) {
    setpgid(0, 0);
    dup2((capture & kStdout) != 0 ? out_pipe[1] : out_file, STDOUT_FILENO);
    dup2((capture & kStderr) != 0 ? err_pipe[1] : err_file, STDERR_FILENO);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  setpgid(pid, pid);
  child.pid = pid;
  close(out_file);
  close(err_file);
  if ((capture & kStdout) != 0) {
    close(out_pipe[1]);
    child.out = out_pipe[0];
  }
  if ((capture & kStderr) != 0) {
    close(err_pipe[1]);
    child.err = err_pipe[0];
  }
  return child;
}

bool alive(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

std::string stderr_tail(const Child& child) {
  std::string text = child.err_buf + read_text(child.dir + "/stderr.log").value_or("");
  if (text.size() > 2000) text = text.substr(text.size() - 2000);
  return text.empty() ? "(no output)" : text;
}

[[noreturn]] void child_failed(const Child& child, const std::string& what) {
  die(what + (alive(child.pid) ? "" : " (the program ended)") + "; its output:\n" + stderr_tail(child));
}

// Reads `fd` into `buf` until a whole line starting with `prefix` arrives;
// gives the line and the moment it was read.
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
    if (now_s() > deadline) child_failed(child, "no line \"" + std::string(prefix) + "\" in time");
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms_until(deadline, 1000)) < 0 && errno != EINTR) die("poll: " + errno_text());
    if (p.revents == 0) continue;
    char chunk[4096];
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n == 0) child_failed(child, "the output ended before \"" + std::string(prefix) + "\"");
    if (n > 0) buf.append(chunk, static_cast<std::size_t>(n));
  }
}

// After its mark the rest of a pipe goes to the log, so the program never
// blocks on a full pipe; the thread ends when every writer has gone.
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

// Ends the child's process group (the program and its helpers) and removes
// its folder.
void end(Child& child) {
  kill(-child.pid, SIGTERM);
  const double deadline = now_s() + 5;
  int status = 0;
  while (waitpid(child.pid, &status, WNOHANG) == 0) {
    if (now_s() > deadline) {
      kill(-child.pid, SIGKILL);
      waitpid(child.pid, &status, 0);
      break;
    }
    usleep(10000);
  }
  // Helpers that outlived the program.
  kill(-child.pid, SIGKILL);
  std::error_code ignored;
  fs::remove_all(child.dir, ignored);
}

// ---- the process tree ----------------------------------------------------------

std::vector<pid_t> process_tree(pid_t root) {
  std::vector<pid_t> tree{root};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(tree[i]) + "/task", ec)) {
      std::istringstream children(read_text(task.path().string() + "/children").value_or(""));
      for (long pid; children >> pid;) tree.push_back(static_cast<pid_t>(pid));
    }
  }
  return tree;
}

struct Usage {
  double cpu_ms = 0;
  long long voluntary = 0;
  std::size_t processes = 0;
};

// utime+stime of each process, voluntary switches of each thread.
struct Sample {
  std::map<pid_t, long long> ticks;
  std::map<std::pair<pid_t, pid_t>, long long> voluntary;
};

Sample sample(pid_t root) {
  Sample s;
  for (pid_t pid : process_tree(root)) {
    const std::string dir = "/proc/" + std::to_string(pid);
    auto stat = read_text(dir + "/stat");
    if (!stat) continue;
    // The fields after the name, which may hold spaces and parentheses.
    std::istringstream fields(stat->substr(stat->rfind(')') + 2));
    std::string field;
    long long utime = 0;
    long long stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14) utime = std::atoll(field.c_str());
      if (i == 15) stime = std::atoll(field.c_str());
    }
    s.ticks[pid] = utime + stime;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(dir + "/task", ec)) {
      std::istringstream status(read_text(task.path().string() + "/status").value_or(""));
      for (std::string line; std::getline(status, line);) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
          const auto tid = static_cast<pid_t>(std::atol(task.path().filename().c_str()));
          s.voluntary[{pid, tid}] = std::atoll(line.c_str() + 24);
        }
      }
    }
  }
  return s;
}

Usage usage_between(const Sample& before, const Sample& after) {
  Usage u;
  long long ticks = 0;
  for (const auto& [pid, t] : after.ticks) {
    auto was = before.ticks.find(pid);
    ticks += t - (was == before.ticks.end() ? 0 : was->second);
  }
  for (const auto& [key, v] : after.voluntary) {
    auto was = before.voluntary.find(key);
    u.voluntary += v - (was == before.voluntary.end() ? 0 : was->second);
  }
  u.cpu_ms = static_cast<double>(ticks) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  u.processes = after.ticks.size();
  return u;
}

long long status_kib(pid_t pid, std::string_view key, const std::string& file) {
  std::istringstream in(read_text("/proc/" + std::to_string(pid) + "/" + file).value_or(""));
  for (std::string line; std::getline(in, line);) {
    if (line.substr(0, key.size()) == key) return std::atoll(line.c_str() + key.size());
  }
  return -1;
}

long long rss_kib(pid_t pid) { return status_kib(pid, "VmRSS:", "status"); }

long long pss_tree_kib(pid_t root) {
  long long sum = 0;
  for (pid_t pid : process_tree(root)) {
    const long long pss = status_kib(pid, "Pss:", "smaps_rollup");
    if (pss > 0) sum += pss;
  }
  return sum;
}

// Libraries of a toolkit mapped into the process.
std::string toolkit_libraries(pid_t pid) {
  std::set<std::string> found;
  std::istringstream maps(read_text("/proc/" + std::to_string(pid) + "/maps").value_or(""));
  for (std::string line; std::getline(maps, line);) {
    const std::size_t slash = line.rfind('/');
    if (slash == std::string::npos) continue;
    const std::string name = line.substr(slash + 1);
    for (std::string_view toolkit : {"libgtk-",
                                     "libgdk-",
                                     "libwebkit2gtk",
                                     "libwebkitgtk",
                                     "libjavascriptcoregtk",
                                     "libayatana-appindicator",
                                     "libappindicator",
                                     "libayatana-indicator",
                                     "libdbusmenu-gtk"}) {
      if (name.rfind(toolkit, 0) == 0) found.insert(name);
    }
  }
  std::string list;
  for (const std::string& name : found) list += (list.empty() ? "" : " ") + name;
  return list.empty() ? "none" : list;
}

// ---- the loopback page -----------------------------------------------------------

struct LaunchUrl {
  int port = 0;
  std::string token;
};

std::optional<LaunchUrl> parse_launch_url(const std::string& text) {
  int port = 0;
  char token[256] = {};
  if (std::sscanf(text.c_str(), "http://127.0.0.1:%d/#token=%255[0-9a-fA-F]", &port, token) != 2) return std::nullopt;
  return LaunchUrl{port, token};
}

// Waits for <runtime>/vantor/launch-url with inotify: the folder first,
// then the file, which is renamed into place whole.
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
    poll(&p, 1, ms_until(deadline, 200));
    alignas(inotify_event) char events[4096];
    while (read(in, events, sizeof events) > 0) {
    }
  }
}

// A WebSocket client of the page's bridge: text frames, masked as a client's.
class Socket {
 public:
  Socket(const LaunchUrl& url, Child& child) : child_(child) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) die("socket: " + errno_text());
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(url.port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      child_failed(child, "cannot connect to port " + std::to_string(url.port) + ": " + errno_text());
    }
    const std::string host = "127.0.0.1:" + std::to_string(url.port);
    send_all("GET /bridge?token=" + url.token + " HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
             "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: c2hlbGwtYmVuY2gta2V5MQ==\r\n"
             "Sec-WebSocket-Version: 13\r\n\r\n");
    const double deadline = now_s() + kDeadlineSeconds;
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(deadline)) child_failed(child_, "the bridge did not answer the upgrade");
    }
    const std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    if (head.rfind("HTTP/1.1 101", 0) != 0) child_failed(child_, "the bridge refused the upgrade: " + head);
  }
  ~Socket() { close(fd_); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  void send_text(std::string_view text) { send_frame(0x1, text); }

  // The next text frame before `deadline`, answering pings on the way; none
  // at the deadline.
  std::optional<std::string> next_text(double deadline) {
    for (;;) {
      if (auto frame = take_frame()) {
        auto [opcode, payload] = *frame;
        if (opcode == 0x1) return payload;
        if (opcode == 0x9) send_frame(0xA, payload);
        if (opcode == 0x8) child_failed(child_, "the bridge closed the socket");
        continue;
      }
      if (!fill(deadline)) return std::nullopt;
    }
  }

 private:
  void send_all(const std::string& bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
      const ssize_t n = send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) child_failed(child_, "cannot send to the bridge: " + errno_text());
      at += static_cast<std::size_t>(n);
    }
  }

  void send_frame(unsigned opcode, std::string_view payload) {
    static constexpr unsigned char kMask[4] = {0x5a, 0x17, 0xc3, 0x8e};
    std::string frame;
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
  std::optional<std::pair<unsigned, std::string>> take_frame() {
    if (buf_.size() < 2) return std::nullopt;
    const auto* b = reinterpret_cast<const unsigned char*>(buf_.data());
    const unsigned opcode = b[0] & 0x0fu;
    std::uint64_t length = b[1] & 0x7fu;
    std::size_t at = 2;
    if (length >= 126) {
      const std::size_t bytes = length == 126 ? 2 : 8;
      if (buf_.size() < at + bytes) return std::nullopt;
      length = 0;
      for (std::size_t i = 0; i < bytes; ++i) length = (length << 8) | b[at + i];
      at += bytes;
    }
    if (buf_.size() < at + length) return std::nullopt;
    std::string payload = buf_.substr(at, static_cast<std::size_t>(length));
    buf_.erase(0, at + static_cast<std::size_t>(length));
    return std::make_pair(opcode, std::move(payload));
  }

  bool fill(double deadline) {
    pollfd p{fd_, POLLIN, 0};
    const int ready = poll(&p, 1, ms_until(deadline, 1000));
    if (ready <= 0) return false;
    char chunk[4096];
    const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n == 0) child_failed(child_, "the bridge closed the connection");
    if (n > 0) buf_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  Child& child_;
  int fd_ = -1;
  std::string buf_;
};

// The history answer to the page's first call, after any events.
double await_history_answer(Socket& socket, Child& child) {
  socket.send_text(kHistoryCall);
  const double deadline = now_s() + kDeadlineSeconds;
  for (;;) {
    auto text = socket.next_text(deadline);
    const double at = now_s();
    if (!text) child_failed(child, "no answer to the history call");
    if (text->rfind("{\"id\":", 0) != 0) continue;
    if (*text != kHistoryAnswer) child_failed(child, "unexpected answer: " + *text);
    return at;
  }
}

// ---- the measures ------------------------------------------------------------------

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void print_list(const std::string& key, const std::vector<double>& values, const char* format = "%.1f") {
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

double ms_since(const Child& child, double at) { return (at - child.spawned) * 1000; }

// Seconds of a "<mark><monotonic seconds>" line.
double stamp_of(const std::string& line, std::string_view mark) { return std::atof(line.c_str() + mark.size()); }

double loopback_start(const std::string& work, const std::string& vantor) {
  Child child = spawn({vantor, "--backend=http"}, work, kNone);
  Socket socket(wait_launch_url(child), child);
  const double at = await_history_answer(socket, child);
  end(child);
  return ms_since(child, at);
}

// The reference's one line; the child is left running with `stay`.
double ref_start(Child& child) {
  auto [line, at] = wait_line(child, child.out, child.out_buf, "");
  if (line != kHistoryJson) child_failed(child, "shell-ref printed " + line);
  return ms_since(child, at);
}

struct Window {
  Child child;
  double started_ms = 0;  // spawn -> the mark
};

Window open_window(const std::string& work, const std::vector<std::string>& args, bool ours) {
  Window w;
  w.child = ours ? spawn(args, work, kStderr, {"VANTOR_BENCH_FIRST_ANSWER=1"}) : spawn(args, work, kStderr);
  const std::string_view mark = ours ? kFirstAnswerMark : kHelloLoadedMark;
  auto [line, read_at] = wait_line(w.child, w.child.err, w.child.err_buf, mark);
  (void)read_at;
  w.started_ms = (stamp_of(line, mark) - w.child.spawned) * 1000;
  drain(w.child.err, w.child.dir + "/stderr.log");
  return w;
}

int to_int(const char* text, const char* what) {
  const int v = std::atoi(text);
  if (v <= 0) die(std::string(what) + " must be a positive number: " + text);
  return v;
}

int loopback_start_command(int runs, const std::string& work, const std::string& vantor, const std::string& ref) {
  std::vector<double> ours, refs;
  for (int i = 0; i < runs; ++i) {
    Child r = spawn({ref}, work, kStdout);
    refs.push_back(ref_start(r));
    end(r);
    ours.push_back(loopback_start(work, vantor));
  }
  print_list("ref_ms", refs);
  print_list("ours_ms", ours);
  return 0;
}

int loopback_idle_command(int seconds, const std::string& work, const std::string& vantor, const std::string& ref) {
  Child child = spawn({vantor, "--backend=http"}, work, kNone);
  Socket socket(wait_launch_url(child), child);
  (void)await_history_answer(socket, child);
  // The disk monitor's first pass ran before the loop took the call.
  const Sample before = sample(child.pid);
  const double deadline = now_s() + seconds;
  while (now_s() < deadline) (void)socket.next_text(deadline);
  const Usage used = usage_between(before, sample(child.pid));
  std::printf("idle_seconds: %d\n", seconds);
  std::printf("ours_cpu_ms: %.1f\n", used.cpu_ms);
  std::printf("ours_voluntary_switches: %lld\n", used.voluntary);
  std::printf("ours_processes: %zu\n", used.processes);
  std::printf("ours_rss_kib: %lld\n", rss_kib(child.pid));
  std::printf("toolkit_libraries: %s\n", toolkit_libraries(child.pid).c_str());
  end(child);

  Child r = spawn({ref, "--stay"}, work, kStdout);
  (void)ref_start(r);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::printf("ref_rss_kib: %lld\n", rss_kib(r.pid));
  end(r);
  return 0;
}

int window_start_command(int runs, const std::string& work, const std::vector<std::string>& ours_args,
                         const std::vector<std::string>& hello_args) {
  std::vector<double> ours, refs;
  for (int i = 0; i < runs; ++i) {
    Window h = open_window(work, hello_args, false);
    refs.push_back(h.started_ms);
    end(h.child);
    Window w = open_window(work, ours_args, true);
    ours.push_back(w.started_ms);
    end(w.child);
  }
  print_list("ref_ms", refs);
  print_list("ours_ms", ours);
  return 0;
}

int window_idle_command(int runs, int seconds, const std::string& work, const std::vector<std::string>& ours_args,
                        const std::vector<std::string>& hello_args) {
  std::map<std::string, std::vector<double>> figures;
  for (int i = 0; i < runs; ++i) {
    for (bool ours : {false, true}) {
      Window w = open_window(work, ours ? ours_args : hello_args, ours);
      const Sample before = sample(w.child.pid);
      std::this_thread::sleep_for(std::chrono::seconds(seconds));
      const Usage used = usage_between(before, sample(w.child.pid));
      const std::string who = ours ? "ours" : "ref";
      figures[who + "_cpu_ms"].push_back(used.cpu_ms);
      figures[who + "_voluntary_switches"].push_back(static_cast<double>(used.voluntary));
      figures[who + "_processes"].push_back(static_cast<double>(used.processes));
      figures[who + "_pss_kib"].push_back(static_cast<double>(pss_tree_kib(w.child.pid)));
      end(w.child);
    }
  }
  std::printf("idle_seconds: %d\n", seconds);
  for (const auto& [key, values] : figures)
    print_list(key, values, key.find("cpu") != std::string::npos ? "%.1f" : "%.0f");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> a(argv, argv + argc);
  const std::string_view cmd = argc > 1 ? argv[1] : "";
  if (cmd == "loopback-start" && argc == 6) {
    return loopback_start_command(to_int(argv[2], "RUNS"), a[3], a[4], a[5]);
  }
  if (cmd == "loopback-idle" && argc == 6) {
    return loopback_idle_command(to_int(argv[2], "SECONDS"), a[3], a[4], a[5]);
  }
  if (cmd == "window-start" && argc == 7) {
    return window_start_command(to_int(argv[2], "RUNS"), a[3], {a[4]}, {a[5], a[6]});
  }
  if (cmd == "window-idle" && argc == 8) {
    return window_idle_command(to_int(argv[2], "RUNS"), to_int(argv[3], "SECONDS"), a[4], {a[5]}, {a[6], a[7]});
  }
  std::fprintf(stderr,
               "usage: shell-bench loopback-start RUNS WORK VANTOR SHELL_REF\n"
               "       shell-bench loopback-idle SECONDS WORK VANTOR SHELL_REF\n"
               "       shell-bench window-start RUNS WORK VANTOR HELLO PAGE_DIR\n"
               "       shell-bench window-idle RUNS SECONDS WORK VANTOR HELLO PAGE_DIR\n");
  return 2;
}
