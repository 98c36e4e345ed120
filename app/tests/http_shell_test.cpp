#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "shell/glib/loop.h"
#include "shell/http/bounded_stream.h"
#include "shell/http/http_shell.h"
#include "support.h"

namespace vantor::shell::http {
namespace {

using namespace std::chrono_literals;

// Answers each message with "echo:" and the message; on "flood" sends
// ~70 MiB to a page that is not reading.
class EchoHost final : public PageHost {
 public:
  PageId page_opened(std::string_view window, bool local, std::shared_ptr<PageSink> sink) override {
    std::lock_guard lock(mu);
    opened.push_back(std::string(window) + (local ? " local" : " remote"));
    sinks[next] = std::move(sink);
    return next++;
  }
  Received page_message(PageId page, std::string_view text) override {
    if (text.size() > kMaxPageMessage) return Received::TooLarge;
    if (text == "flood") {
      std::string chunk(1 << 20, 'x');
      for (int i = 0; i < 70; ++i) sinks[page]->deliver(chunk);
      return Received::Taken;
    }
    sinks[page]->deliver("echo:" + std::string(text));
    return Received::Taken;
  }
  void page_closed(PageId page) override {
    std::lock_guard lock(mu);
    closed.push_back(page);
    sinks.erase(page);
    cv.notify_all();
  }
  bool wait_closed(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return closed.size() >= n; });
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> opened;
  std::vector<PageId> closed;
  std::map<PageId, std::shared_ptr<PageSink>> sinks;
  PageId next = 1;
};

shell::FileResponse serve(std::string_view path) {
  if (path == "/" || path == "/index.html") return {200, "text/html; charset=utf-8", "<!doctype html>hi"};
  if (path == "/assets/a.js") return {200, "text/javascript", "1;"};
  return {404, "", ""};
}

// The backend on a main loop of its own thread, for the length of a test.
class Running {
 public:
  Running() {
    std::promise<void> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, &ready] {
      glib::MainLoop loop;
      glib::Notifier notifier("Vantor");
      dir_fd_ = open(dir_.path().c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
      auto shell = HttpShell::create(Options{dir_fd_, serve, "default-src 'self'"}, loop, notifier);
      if (!shell) {
        error_ = shell.error().full_text();
        ready.set_value();
        return;
      }
      (*shell)->set_page_host(&host);
      shell_ = shell->get();
      ready.set_value();
      exit_code_ = (*shell)->run();
      shell_ = nullptr;
    });
    started.wait();
    if (error_.empty()) {
      url = orlo::testing::read_file(dir_ / "launch-url");
      auto colon = url.find(':', 7);
      port = static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1)));
      token = url.substr(url.find("#token=") + 7);
    }
  }
  ~Running() { stop(); }
  void stop() {
    if (!thread_.joinable()) return;
    if (shell_ != nullptr) shell_->exit(0);
    thread_.join();
    close(dir_fd_);
  }
  const std::string& error() const { return error_; }
  std::string path(std::string_view name) const { return dir_ / name; }

  EchoHost host;
  std::string url;
  std::string token;
  std::uint16_t port = 0;
  int exit_code_ = -1;

 private:
  orlo::testing::TempDir dir_;
  int dir_fd_ = -1;
  std::string error_;
  HttpShell* shell_ = nullptr;
  std::thread thread_;
};

int connect_to(const char* ip, std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  inet_pton(AF_INET, ip, &addr.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads until the end of the response's headers (and the body of a short
// response with Content-Length).
std::string read_response(int fd) {
  std::string got;
  char buf[4096];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
    auto end = got.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    if (got.rfind("HTTP/1.1 101", 0) == 0) break;
    auto cl = got.find("Content-Length: ");
    if (cl == std::string::npos || cl > end) break;
    std::size_t length = std::stoul(got.substr(cl + 16));
    if (got.size() >= end + 4 + length) break;
  }
  return got;
}

std::string request(std::uint16_t port, std::string_view text) {
  int fd = connect_to("127.0.0.1", port);
  if (fd < 0) return "no connection";
  send_all(fd, text);
  std::string got = read_response(fd);
  close(fd);
  return got;
}

std::string status_line(const std::string& response) { return response.substr(0, response.find("\r\n")); }

std::string upgrade_text(std::string_view target, std::string_view host, const char* origin) {
  std::string text = fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n",
                                 target,
                                 host);
  if (origin != nullptr) text += fmt::format("Origin: {}\r\n", origin);
  return text + "\r\n";
}

// One masked client frame: a final text frame unless told otherwise.
std::string client_frame(std::string_view payload, int opcode = 1, bool fin = true) {
  std::string frame;
  frame += static_cast<char>((fin ? 0x80 : 0) | opcode);
  const std::size_t n = payload.size();
  if (n < 126) {
    frame += static_cast<char>(0x80 | n);
  } else if (n < 65536) {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>(n >> 8);
    frame += static_cast<char>(n & 0xff);
  } else {
    frame += static_cast<char>(0x80 | 127);
    for (int i = 7; i >= 0; --i) frame += static_cast<char>((n >> (8 * i)) & 0xff);
  }
  const char mask[4] = {1, 2, 3, 4};
  frame.append(mask, 4);
  for (std::size_t i = 0; i < n; ++i) frame += static_cast<char>(payload[i] ^ mask[i % 4]);
  return frame;
}

// One server frame: opcode and payload (none on a closed connection).
std::optional<std::pair<int, std::string>> read_frame(int fd) {
  auto read_n = [&](std::size_t n) -> std::optional<std::string> {
    std::string out;
    while (out.size() < n) {
      char buf[65536];
      ssize_t got = recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) return std::nullopt;
      out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
  };
  auto head = read_n(2);
  if (!head) return std::nullopt;
  int opcode = (*head)[0] & 0x0f;
  std::size_t n = static_cast<unsigned char>((*head)[1]) & 0x7f;
  if (n == 126 || n == 127) {
    auto ext = read_n(n == 126 ? 2 : 8);
    if (!ext) return std::nullopt;
    n = 0;
    for (char c : *ext) n = (n << 8) | static_cast<unsigned char>(c);
  }
  auto body = read_n(n);
  if (!body) return std::nullopt;
  return std::make_pair(opcode, *body);
}

int open_bridge(const Running& run) {
  int fd = connect_to("127.0.0.1", run.port);
  std::string host = fmt::format("127.0.0.1:{}", run.port);
  send_all(fd, upgrade_text("/bridge?token=" + run.token, host, ("http://" + host).c_str()));
  if (status_line(read_response(fd)) != "HTTP/1.1 101 Switching Protocols") {
    close(fd);
    return -1;
  }
  return fd;
}

TEST(HttpShell, ServesTheFilesOnLoopbackWithThePolicy) {
  Running run;
  ASSERT_EQ(run.error(), "");
  EXPECT_EQ(run.url, fmt::format("http://127.0.0.1:{}/#token={}", run.port, run.token));
  EXPECT_EQ(run.token.size(), 64u);
  struct stat st {};
  ASSERT_EQ(lstat(run.path("launch-url").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  const std::string host = fmt::format("Host: 127.0.0.1:{}\r\n", run.port);
  std::string entry = request(run.port, "GET / HTTP/1.1\r\n" + host + "\r\n");
  EXPECT_EQ(status_line(entry), "HTTP/1.1 200 OK");
  EXPECT_NE(entry.find("Content-Security-Policy: default-src 'self'; frame-ancestors 'none'\r\n"), std::string::npos);
  EXPECT_NE(entry.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos);
  EXPECT_NE(entry.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos);
  EXPECT_EQ(entry.find("Access-Control-Allow-Origin"), std::string::npos);
  EXPECT_EQ(entry.substr(entry.size() - 17), "<!doctype html>hi");

  std::string script = request(run.port, "GET /assets/a.js HTTP/1.1\r\n" + host + "\r\n");
  EXPECT_EQ(status_line(script), "HTTP/1.1 200 OK");
  EXPECT_EQ(script.find("Content-Security-Policy"), std::string::npos);

  struct Case {
    std::string text;
    std::string status;
  };
  const Case cases[] = {
      {"GET /missing HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 404 Not Found"},
      {"GET /../etc/passwd HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 404 Not Found"},
      {"GET //etc/passwd HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 404 Not Found"},
      {"POST / HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
      {"DELETE /bridge HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 405 Method Not Allowed"},
      {"GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n", "HTTP/1.1 421 Misdirected Request"},
  };
  for (const Case& c : cases) EXPECT_EQ(status_line(request(run.port, c.text)), c.status) << c.text;

  // Bound to 127.0.0.1 alone: another loopback address finds nobody.
  EXPECT_EQ(connect_to("127.0.0.2", run.port), -1);

  run.stop();
  EXPECT_EQ(run.exit_code_, 0);
  EXPECT_FALSE(orlo::testing::exists(run.path("launch-url")));
}

TEST(HttpShell, OnlyThisLaunchsPageOpensTheBridge) {
  Running run;
  ASSERT_EQ(run.error(), "");
  const std::string host = fmt::format("127.0.0.1:{}", run.port);
  const std::string origin = "http://" + host;
  const std::string good = "/bridge?token=" + run.token;
  struct Case {
    std::string target;
    std::string host;
    std::optional<std::string> origin;
    const char* status;
  };
  const std::string other_port = fmt::format("127.0.0.1:{}", run.port == 65535 ? 1 : run.port + 1);
  const Case cases[] = {
      {"/bridge", host, origin, "HTTP/1.1 403 Forbidden"},
      {"/bridge?token=" + std::string(64, '0'), host, origin, "HTTP/1.1 403 Forbidden"},
      {"/bridge?token=" + run.token.substr(0, 63), host, origin, "HTTP/1.1 403 Forbidden"},
      // The whole parameter is the token, bytes after a NUL too.
      {"/bridge?token=" + run.token + "%00", host, origin, "HTTP/1.1 403 Forbidden"},
      {"/bridge?token=" + run.token + "%00anything", host, origin, "HTTP/1.1 403 Forbidden"},
      {"/bridge?token=" + run.token.substr(0, 32) + "%00" + run.token.substr(33),
       host,
       origin,
       "HTTP/1.1 403 Forbidden"},
      {"/bridge?token=" + run.token + "x", host, origin, "HTTP/1.1 403 Forbidden"},
      {"/bridge?token=" + run.token + "&token=x", host, origin, "HTTP/1.1 403 Forbidden"},
      {good, "evil.example:" + std::to_string(run.port), origin, "HTTP/1.1 403 Forbidden"},
      {good, other_port, "http://" + other_port, "HTTP/1.1 403 Forbidden"},
      {good, host, std::nullopt, "HTTP/1.1 403 Forbidden"},
      {good, host, "null", "HTTP/1.1 403 Forbidden"},
      {good, host, "http://evil.example", "HTTP/1.1 403 Forbidden"},
      {good, host, "https://" + host, "HTTP/1.1 403 Forbidden"},
      {good, host, origin, "HTTP/1.1 101 Switching Protocols"},
      // Read as a form: escapes decoded, the last of a repeated name counts.
      {fmt::format("/bridge?token=%{:02X}{}", run.token[0], run.token.substr(1)),
       host,
       origin,
       "HTTP/1.1 101 Switching Protocols"},
      {"/bridge?token=x&token=" + run.token + "&other=1", host, origin, "HTTP/1.1 101 Switching Protocols"},
      {good,
       "localhost:" + std::to_string(run.port),
       "http://localhost:" + std::to_string(run.port),
       "HTTP/1.1 101 Switching Protocols"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(status_line(request(run.port, upgrade_text(c.target, c.host, c.origin ? c.origin->c_str() : nullptr))),
              c.status)
        << c.target << " " << c.host << " " << c.origin.value_or("(none)");
  }
}

TEST(HttpShell, PagesTalkOverTheBridgeAndOversizedOnesAreDropped) {
  Running run;
  ASSERT_EQ(run.error(), "");
  int fd = open_bridge(run);
  ASSERT_GE(fd, 0);
  send_all(fd, client_frame("hello"));
  auto answer = read_frame(fd);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, std::make_pair(1, std::string("echo:hello")));
  EXPECT_EQ(run.host.opened, std::vector<std::string>{"main local"});

  // A message of exactly the limit passes, one byte more closes the page.
  std::string big(kMaxPageMessage, 'y');
  send_all(fd, client_frame(big));
  answer = read_frame(fd);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->second.size(), big.size() + 5);
  send_all(fd, client_frame(big + "y"));
  answer = read_frame(fd);
  if (answer) {
    EXPECT_EQ(answer->first, 8);  // a close frame, or the connection simply ends
  }
  EXPECT_TRUE(run.host.wait_closed(1));
  close(fd);
}

// The meter's verdict on frame sequences, the bytes given whole and one by
// one: the bound holds for each message's fragments together, control
// frames between them and earlier messages left out.
TEST(FrameMeter, CountsEachMessageWhole) {
  constexpr std::uint64_t kBound = 300;
  const std::string p100(100, 'a');
  const std::string p200(200, 'b');
  const std::string p301(301, 'c');
  struct Case {
    const char* name;
    std::string bytes;
    bool within;
  };
  const std::vector<Case> cases = {
      {"one frame at the bound", client_frame(p100 + p200), true},
      {"one frame past it", client_frame(p301), false},
      {"fragments at the bound", client_frame(p100, 1, false) + client_frame(p200, 0, true), true},
      {"fragments past it", client_frame(p200, 1, false) + client_frame(p200, 0, false), false},
      {"a ping between fragments",
       client_frame(p100, 2, false) + client_frame("ping", 9) + client_frame(p200, 0, true),
       true},
      {"messages each at the bound",
       client_frame(p100 + p200) + client_frame(p200, 1, false) + client_frame(p100, 0, true),
       true},
      {"a 64-bit length", client_frame(std::string(70000, 'd')), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto* data = reinterpret_cast<const std::uint8_t*>(c.bytes.data());
    FrameMeter whole(kBound);
    EXPECT_EQ(whole.feed(data, c.bytes.size()), c.within);
    FrameMeter bytewise(kBound);
    bool within = true;
    for (std::size_t i = 0; i < c.bytes.size(); ++i) within = bytewise.feed(data + i, 1) && within;
    EXPECT_EQ(within, c.within);
  }
}

bool still_open(int fd);

// One message in fragments, as a client may send it: the bound holds for the
// whole message, so the connection ends once the fragments so far pass it,
// without waiting for a last one that never comes; a message of exactly the
// bound in fragments, with a ping between them, still passes.
TEST(HttpShell, AMessageInFragmentsIsBoundWhole) {
  Running run;
  ASSERT_EQ(run.error(), "");
  int fd = open_bridge(run);
  ASSERT_GE(fd, 0);
  constexpr std::size_t kPiece = kMaxPageMessage / 4;
  const std::string piece(kPiece, 'f');
  send_all(fd, client_frame(piece, 1, false));
  send_all(fd, client_frame(piece, 0, false));
  send_all(fd, client_frame("ping", 9));
  send_all(fd, client_frame(piece, 0, false));
  send_all(fd, client_frame(piece, 0, true));
  auto answer = read_frame(fd);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->first, 10);  // the pong, sent at once
  answer = read_frame(fd);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->first, 1);
  EXPECT_EQ(answer->second.size(), 4 * kPiece + 5);

  // 1 MiB fragments without end: the fifth passes the bound.
  const std::string mib(std::size_t{1} << 20, 'g');
  send_all(fd, client_frame(mib, 1, false));
  for (int i = 0; i < 16 && still_open(fd); ++i) send_all(fd, client_frame(mib, 0, false));
  EXPECT_TRUE(run.host.wait_closed(1));
  answer = read_frame(fd);
  if (answer) {
    // A close frame saying "too big" (1009), or the connection simply ends.
    EXPECT_EQ(*answer, std::make_pair(8, std::string("\x03\xF1")));
  }
  close(fd);
}

// True when the server ended the connection by `deadline` (it reads as
// the end of the stream, or a reset).
bool ended_by(int fd, std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) != 1) return false;
  char byte = 0;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

bool still_open(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

// Connections that never open the bridge: past the cap the oldest go at
// once, the rest when the upgrade deadline has passed; the page stays.
TEST(HttpShell, ConnectionsThatNeverUpgradeAreCappedAndTimedOut) {
  Running run;
  ASSERT_EQ(run.error(), "");
  const int page = open_bridge(run);
  ASSERT_GE(page, 0);
  constexpr std::size_t kOver = 8;
  std::vector<int> silent;
  for (std::size_t i = 0; i < kMaxPendingConnections + kOver; ++i) {
    silent.push_back(connect_to("127.0.0.1", run.port));
    ASSERT_GE(silent.back(), 0);
  }
  const auto soon = std::chrono::steady_clock::now() + 10s;
  for (std::size_t i = 0; i < kOver; ++i) EXPECT_TRUE(ended_by(silent[i], soon)) << "connection " << i;
  for (std::size_t i = kOver; i < silent.size(); ++i) EXPECT_TRUE(still_open(silent[i])) << "connection " << i;
  // A file request on a connection of its own is served meanwhile.
  EXPECT_EQ(status_line(request(run.port, fmt::format("GET / HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", run.port))),
            "HTTP/1.1 200 OK");
  const auto later = std::chrono::steady_clock::now() + kUpgradeDeadline + 10s;
  for (std::size_t i = kOver; i < silent.size(); ++i) EXPECT_TRUE(ended_by(silent[i], later)) << "connection " << i;
  for (int fd : silent) close(fd);

  // Older than the deadline by now, the page still talks.
  send_all(page, client_frame("hello"));
  EXPECT_EQ(read_frame(page), std::make_pair(1, std::string("echo:hello")));
  EXPECT_TRUE(run.host.closed.empty());
  close(page);
}

// The descriptors taken for the length of a scope: the soft limit lowered
// to just above what is open, and the rest filled.
class DescriptorsTaken {
 public:
  DescriptorsTaken() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    int highest = 0;
    for (int fd = 0; fd < 4096; ++fd) {
      if (::fcntl(fd, F_GETFD) != -1) highest = fd;
    }
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(highest) + 16;
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (;;) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      taken_.push_back(fd);
    }
  }
  ~DescriptorsTaken() {
    for (int fd : taken_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  bool exhausted() const {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    return fd < 0 && errno == EMFILE;
  }

 private:
  rlimit saved_{};
  std::vector<int> taken_;
};

std::size_t open_sockets() {
  std::size_t n = 0;
  for (const std::string& name : orlo::testing::names_in("/proc/self/fd")) {
    char target[64] = {};
    const std::string link = "/proc/self/fd/" + name;
    if (::readlink(link.c_str(), target, sizeof target - 1) > 0 && std::string_view(target).starts_with("socket:")) ++n;
  }
  return n;
}

// A socket made while descriptors can be had, connected (which needs none)
// when they cannot.
class Waiting {
 public:
  explicit Waiting(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    addr_.sin_family = AF_INET;
    addr_.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &addr_.sin_addr);
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Waiting() { close(fd_); }
  bool connect() { return ::connect(fd_, reinterpret_cast<sockaddr*>(&addr_), sizeof addr_) == 0; }
  std::string get(std::uint16_t port) {
    send_all(fd_, fmt::format("GET / HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", port));
    return status_line(read_response(fd_));
  }

 private:
  int fd_;
  sockaddr_in addr_{};
};

// accept() fails while no descriptor is free: a connection that has not
// opened the bridge gives its own up to the one that waits; with none to
// give, the listener takes the waiting one once descriptors are free again.
TEST(HttpShell, TheListenerOutlivesRunningOutOfDescriptors) {
  Running run;
  ASSERT_EQ(run.error(), "");
  Waiting first(run.port);
  Waiting second(run.port);
  const std::size_t before = open_sockets();
  const int silent = connect_to("127.0.0.1", run.port);
  ASSERT_GE(silent, 0);
  // Both ends of it are open once the server has taken it.
  for (int i = 0; i < 1000 && open_sockets() < before + 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(open_sockets(), before + 2);
  const auto taken_at = std::chrono::steady_clock::now();
  {
    DescriptorsTaken taken;
    ASSERT_TRUE(taken.exhausted());
    ASSERT_TRUE(first.connect()) << std::strerror(errno);
    // Ended for the waiting one, not by its own deadline.
    EXPECT_TRUE(ended_by(silent, taken_at + kUpgradeDeadline - 1s));
    EXPECT_EQ(first.get(run.port), "HTTP/1.1 200 OK");
  }
  close(silent);
  {
    DescriptorsTaken taken;
    ASSERT_TRUE(taken.exhausted());
    ASSERT_TRUE(second.connect()) << std::strerror(errno);
    // The listener meets EMFILE meanwhile, with nothing to give up.
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_EQ(second.get(run.port), "HTTP/1.1 200 OK");
  const std::string host = fmt::format("Host: 127.0.0.1:{}\r\n", run.port);
  EXPECT_EQ(status_line(request(run.port, "GET / HTTP/1.1\r\n" + host + "\r\n")), "HTTP/1.1 200 OK");
}

// Compression is never agreed, so a compressed frame is a protocol error:
// what a frame inflates to cannot pass the limit.
TEST(HttpShell, CompressionIsDeclinedAndACompressedFrameEndsThePage) {
  Running run;
  ASSERT_EQ(run.error(), "");
  int fd = connect_to("127.0.0.1", run.port);
  ASSERT_GE(fd, 0);
  const std::string host = fmt::format("127.0.0.1:{}", run.port);
  std::string upgrade = upgrade_text("/bridge?token=" + run.token, host, ("http://" + host).c_str());
  upgrade.insert(upgrade.size() - 2, "Sec-WebSocket-Extensions: permessage-deflate\r\n");
  send_all(fd, upgrade);
  const std::string response = read_response(fd);
  EXPECT_EQ(status_line(response), "HTTP/1.1 101 Switching Protocols");
  EXPECT_EQ(response.find("Sec-WebSocket-Extensions"), std::string::npos) << response;
  std::string frame = client_frame("hello");
  frame[0] = static_cast<char>(0xC1);  // RSV1: compressed
  send_all(fd, frame);
  EXPECT_TRUE(run.host.wait_closed(1));
  close(fd);
}

TEST(HttpShell, APageThatStopsReadingIsCutOff) {
  Running run;
  ASSERT_EQ(run.error(), "");
  int fd = open_bridge(run);
  ASSERT_GE(fd, 0);
  int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  send_all(fd, client_frame("flood"));
  EXPECT_TRUE(run.host.wait_closed(1));
  close(fd);
}

}  // namespace
}  // namespace vantor::shell::http
