#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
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

std::string client_frame(std::string_view payload) {
  std::string frame;
  frame += static_cast<char>(0x81);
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
      {good, "evil.example:" + std::to_string(run.port), origin, "HTTP/1.1 403 Forbidden"},
      {good, other_port, "http://" + other_port, "HTTP/1.1 403 Forbidden"},
      {good, host, std::nullopt, "HTTP/1.1 403 Forbidden"},
      {good, host, "null", "HTTP/1.1 403 Forbidden"},
      {good, host, "http://evil.example", "HTTP/1.1 403 Forbidden"},
      {good, host, "https://" + host, "HTTP/1.1 403 Forbidden"},
      {good, host, origin, "HTTP/1.1 101 Switching Protocols"},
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
