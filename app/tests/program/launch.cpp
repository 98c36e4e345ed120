/*
 * Runs the real program for the tests and talks to it as its clients would. A test launches it
 * through the fixture, reads its standard error until the address line appears, takes port and
 * token from the launch-url file, and then connects over HTTP, WebSocket or the Unix socket. Lines
 * read from standard error are also gathered in one string, so a line consumed by one wait can
 * still be searched later. Socket timeouts and limits on the child turn a stalled program into a
 * failed result instead of a hung run.
 */
#include "program/launch.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace vantor::testing {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

ino_t inode_of(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

orlo::testing::Snapshot tree_state(const std::string& root) {
  orlo::testing::Snapshot state = orlo::testing::snapshot(root);
  // The root's own entry has an empty relative name and is looked up without a slash. The inode
  // reveals a file replaced by another with the same name, mode and contents, as a write to a
  // temporary file and a rename would do.
  for (auto& [rel, what] : state) what += fmt::format(" inode {}", inode_of(rel.empty() ? root : root + "/" + rel));
  return state;
}

// Non-blocking, so that made() can drain the queue and return instead of waiting for the next
// event. If either call fails, watch_ stays negative and ok() is false.
FolderWatch::FolderWatch(const std::string& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
  if (fd_.is_open()) watch_ = ::inotify_add_watch(fd_.fd(), dir.c_str(), IN_CREATE | IN_MOVED_TO);
}

std::vector<std::string> FolderWatch::made() {
  alignas(inotify_event) char buf[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd_.fd(), buf, sizeof buf);
    // An empty queue ends the loop here with EAGAIN; names gathered by earlier calls stay in
    // made_.
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      inotify_event event{};
      std::memcpy(&event, buf + at, sizeof event);
      // The name is padded with NUL bytes and len counts the padding: the string stops at the
      // first NUL, while the step below must skip all of len. For the name "a" with len 16, the
      // next event starts 32 bytes on.
      if (event.len > 0) made_.emplace_back(buf + at + sizeof event);
      at += static_cast<ssize_t>(sizeof event + event.len);
    }
  }
  return made_;
}

std::optional<std::string> First::err_line(std::chrono::milliseconds limit) {
  auto line = child_->err_line(limit);
  // The newline put back here is what lets traces() split err_ into lines again.
  if (line) err_ += *line + "\n";
  return line;
}

bool First::wait_ready() {
  const auto deadline = Clock::now() + kStartLimit;
  while (Clock::now() < deadline) {
    // Each read gets only the time left until the one deadline, so a program that keeps printing
    // other lines cannot extend the wait.
    auto line = err_line(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    if (!line) return false;
    if (line->starts_with(kAddressLine)) return true;
  }
  return false;
}

std::vector<std::string> First::next_traces(std::size_t n) {
  std::vector<std::string> got;
  const auto deadline = Clock::now() + 10s;
  while (got.size() < n && Clock::now() < deadline) {
    auto line = err_line(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    if (!line) break;
    // Other lines do not count towards n, but err_line() has already kept them in err_.
    if (line->starts_with(kTracePrefix)) got.push_back(*line);
  }
  return got;
}

int First::stop(int sig) {
  child_->kill(sig);
  Finished end = child_->wait(kStartLimit);
  // Adds the output that wait() hands back, so traces() also covers the shutdown. out_ is filled
  // only here and stays empty until stop() is called.
  err_ += end.err;
  out_ += end.out;
  return end.code;
}

std::vector<std::string> First::traces() const {
  std::vector<std::string> got;
  std::string_view rest = err_;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    if (line.starts_with(kTracePrefix)) got.emplace_back(line);
    // A last line without a newline has been checked above before the loop ends.
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return got;
}

std::optional<Address> parse_launch_url(std::string_view text) {
  constexpr std::string_view kStart = "http://127.0.0.1:";
  constexpr std::string_view kToken = "/#token=";
  const auto token_at = text.find(kToken);
  if (!text.starts_with(kStart) || token_at == std::string_view::npos) return std::nullopt;
  const std::string port(text.substr(kStart.size(), token_at - kStart.size()));
  // Checked before std::stoul, which would accept a sign or leading blanks and throw on an empty
  // or huge number.
  if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5) return std::nullopt;
  const unsigned long number = std::stoul(port);
  // Five digits reach 99999, so the range is checked before the value is narrowed to 16 bits.
  if (number == 0 || number > 65535) return std::nullopt;
  return Address{static_cast<std::uint16_t>(number), std::string(text.substr(token_at + kToken.size()))};
}

namespace {

// A connection to 127.0.0.1:<port> whose every send and receive gives up
// after a few seconds, so that a server that stops answering fails the test.
orlo::fs::Fd connect_loopback(std::uint16_t port) {
  orlo::fs::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!fd.is_open()) return {};
  // Set first: the guard also bounds the connect of a listener that stopped accepting.
  const timeval guard{5, 0};
  ::setsockopt(fd.fd(), SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  ::setsockopt(fd.fd(), SOL_SOCKET, SO_SNDTIMEO, &guard, sizeof guard);
  if (::connect(fd.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return {};
  return fd;
}

// Appends what came; false at the end of the stream or the guard.
bool receive_more(int fd, std::string& into) {
  char buf[16 * 1024];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n <= 0) return false;
  into.append(buf, static_cast<std::size_t>(n));
  return true;
}

// The response's head; `rest` keeps whatever followed it.
std::string read_head(int fd, std::string& rest) {
  std::string got;
  for (;;) {
    if (const auto end = got.find("\r\n\r\n"); end != std::string::npos) {
      rest = got.substr(end + 4);
      // Keeps the CRLF of the last header line and drops the blank line. If the stream ends first,
      // the partial head is returned and `rest` is left untouched.
      return got.substr(0, end + 2);
    }
    if (!receive_more(fd, got)) return got;
  }
}

std::string status_line(const std::string& head) { return head.substr(0, head.find("\r\n")); }

// One masked client text frame.
std::string text_frame(std::string_view payload) {
  // 0x81 is FIN with the text opcode: the whole message is in this one frame.
  std::string frame{'\x81'};
  if (payload.size() < 126) {
    frame += static_cast<char>(0x80 | payload.size());
  } else {
    // 126 announces a two-byte length, high byte first: 300 bytes give FE 01 2C. This form carries
    // at most 65535 bytes, which bounds the message.
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>((payload.size() >> 8) & 0xff);
    frame += static_cast<char>(payload.size() & 0xff);
  }
  constexpr char kMask[4] = {0x11, 0x22, 0x33, 0x44};
  frame.append(kMask, 4);
  // Clients must mask what they send; the key repeats every four payload bytes.
  for (std::size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ kMask[i % 4]);
  return frame;
}

}  // namespace

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // Without MSG_NOSIGNAL, a peer that has closed would kill the test with SIGPIPE instead of
    // giving false.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<std::pair<int, std::string>> next_frame(int fd, std::string& buf) {
  // Reads until buf holds at least n bytes. Surplus bytes stay there, since one receive may bring
  // several frames.
  auto have = [&](std::size_t n) {
    while (buf.size() < n) {
      if (!receive_more(fd, buf)) return false;
    }
    return true;
  };
  if (!have(2)) return std::nullopt;
  const int opcode = buf[0] & 0x0f;
  std::size_t length = static_cast<unsigned char>(buf[1]) & 0x7f;
  std::size_t head = 2;
  if (length >= 126) {
    const std::size_t ext = length == 126 ? 2 : 8;
    if (!have(2 + ext)) return std::nullopt;
    length = 0;
    // The length is big-endian: 81 7E 01 2C gives 300 with a head of 4, so 304 bytes must be
    // present before the frame is taken.
    for (std::size_t i = 0; i < ext; ++i) length = (length << 8) | static_cast<unsigned char>(buf[2 + i]);
    head += ext;
  }
  if (!have(head + length)) return std::nullopt;
  std::pair<int, std::string> frame{opcode, buf.substr(head, length)};
  // Removes just this frame; the start of the next one stays for the following call.
  buf.erase(0, head + length);
  return frame;
}

std::string get_status(std::uint16_t port, std::string_view target) {
  orlo::fs::Fd fd = connect_loopback(port);
  if (!fd.is_open()) return "no connection";
  if (!send_all(fd.fd(),
                fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", target, port))) {
    return "no request";
  }
  std::string rest;
  return status_line(read_head(fd.fd(), rest));
}

std::optional<PageConnection> open_page(const Address& address, std::string_view extra_headers) {
  PageConnection page;
  page.fd = connect_loopback(address.port);
  if (!page.fd.is_open()) return std::nullopt;
  const std::string host = fmt::format("127.0.0.1:{}", address.port);
  const std::string upgrade = fmt::format(
      "GET /bridge?token={} HTTP/1.1\r\nHost: {}\r\nOrigin: http://{}\r\nUpgrade: websocket\r\n"
      "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n{}\r\n",
      address.token,
      host,
      host,
      extra_headers);
  if (!send_all(page.fd.fd(), upgrade)) return std::nullopt;
  // Frames that arrived together with the head land in page.buf, so reading must go on through
  // next_frame() with that same buffer.
  page.head = read_head(page.fd.fd(), page.buf);
  if (status_line(page.head) != "HTTP/1.1 101 Switching Protocols") return std::nullopt;
  return page;
}

std::optional<std::string> call_through_page(const Address& address, std::string_view message,
                                             std::string_view answer_id) {
  std::optional<PageConnection> page = open_page(address);
  if (!page) return std::nullopt;
  const int fd = page->fd.fd();
  std::string& buf = page->buf;
  if (!send_all(fd, text_frame(message))) return std::nullopt;
  // Events for every page may come first.
  while (auto frame = next_frame(fd, buf)) {
    if (frame->first == 0x8) return std::nullopt;
    // Pings and events are skipped. The id is matched as plain text, so a caller should include
    // the comma after it: "id":1, does not match "id":10.
    if (frame->first == 0x1 && frame->second.find(answer_id) != std::string::npos) return frame->second;
  }
  return std::nullopt;
}

const char* name_of(PeerOutcome outcome) {
  constexpr const char* kNames[] = {"acknowledged", "dropped", "no connection"};
  // Indexed by the enumerator's value, so a new outcome needs its name at the same position.
  return kNames[static_cast<std::size_t>(outcome)];
}

PeerOutcome send_to_instance(const std::string& socket_path, std::string_view bytes, bool end) {
  orlo::fs::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path that fills sun_path is refused, because one byte must remain for the closing NUL that
  // the zeroed struct supplies.
  if (!fd.is_open() || socket_path.size() >= sizeof addr.sun_path) return PeerOutcome::NoConnection;
  std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
  if (::connect(fd.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return PeerOutcome::NoConnection;
  // Longer than the listener lets a silent peer wait.
  const timeval guard{5, 0};
  ::setsockopt(fd.fd(), SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  ::setsockopt(fd.fd(), SOL_SOCKET, SO_SNDTIMEO, &guard, sizeof guard);
  // A listener that stops reading part way closes on the rest: its answer tells.
  (void)send_all(fd.fd(), bytes);
  // Closes only the sending half, so the acknowledgement can still be received.
  if (end) ::shutdown(fd.fd(), SHUT_WR);
  char ack = 0;
  // An end of stream, an error and a timeout all count as dropped.
  return ::recv(fd.fd(), &ack, 1, 0) == 1 ? PeerOutcome::Acknowledged : PeerOutcome::Dropped;
}

void ProgramTest::SetUpTestSuite() {
  // Never the machine's display or session bus: the program must need neither.
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"}) ::unsetenv(name);
}

void ProgramTest::SetUp() {
  orlo::testing::make_dirs(home);
  // Only the parent is made here; its "vantor" subfolder is left for the program to create.
  ASSERT_EQ(::mkdir(xdg.c_str(), 0700), 0) << std::strerror(errno);
}

std::unique_ptr<Child> ProgramTest::launch(const std::vector<std::string>& args, const char* program) const {
  return std::make_unique<Child>(
      program,
      args,
      std::map<std::string, std::string>{{"HOME", home}, {"XDG_RUNTIME_DIR", xdg}, {"VANTOR_TRACE_SHELL", "1"}},
      home);
}

std::unique_ptr<First> ProgramTest::start_first(std::vector<std::string> extra_args) const {
  extra_args.insert(extra_args.begin(), "--backend=http");
  auto first = std::make_unique<First>(launch(extra_args));
  if (!first->wait_ready()) {
    // Stopped before the message is built, so that err() also holds what the program wrote last.
    const int code = first->stop(SIGKILL);
    ADD_FAILURE() << "the first instance did not start (exit " << code << "):\n" << first->err();
    return nullptr;
  }
  return first;
}

Finished ProgramTest::second_launch(std::vector<std::string> args) const {
  args.insert(args.begin(), "--backend=http");
  return launch(args)->wait(kSecondLaunchLimit);
}

std::optional<Address> ProgramTest::address() const {
  // Before the program has written its address there is no file, which gives none rather than a
  // read error.
  if (!orlo::testing::exists(runtime_file("launch-url"))) return std::nullopt;
  return parse_launch_url(orlo::testing::read_file(runtime_file("launch-url")));
}

}  // namespace vantor::testing
