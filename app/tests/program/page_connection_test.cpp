// What a local user without the token, or a page with it, can do to the
// loopback listener of the real program: neither silent connections nor a
// frame that inflates to far more than the limit takes it down.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "child_process.h"
#include "program/launch.h"
#include "shell/http/http_shell.h"

namespace vantor::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kIsMaximized = R"({"id":1,"cmd":"plugin:window|is_maximized","args":{"label":"main"}})";
constexpr std::string_view kIsMaximizedAnswer = R"({"id":1,"ok":true,"value":false})";

// The open-files limit of this process, set for the length of a scope.
class FileLimit {
 public:
  FileLimit() { ::getrlimit(RLIMIT_NOFILE, &saved_); }
  ~FileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  bool set(rlim_t soft, rlim_t hard) {
    const rlimit limit{soft, hard};
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
  }
  const rlimit& saved() const { return saved_; }

 private:
  rlimit saved_{};
};

// The soft and hard open-files limits /proc/<pid>/limits shows.
std::pair<std::string, std::string> file_limits_of(pid_t pid) {
  const std::string text = orlo::testing::read_file(fmt::format("/proc/{}/limits", pid));
  const auto at = text.find("Max open files");
  if (at == std::string::npos) return {};
  std::vector<std::string> words;
  std::string_view rest = std::string_view(text).substr(at + 14);
  rest = rest.substr(0, rest.find('\n'));
  while (!rest.empty()) {
    const auto start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const auto end = rest.find(' ');
    words.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  return words.size() >= 2 ? std::pair{words[0], words[1]} : std::pair<std::string, std::string>{};
}

// The open-files limit under which the process can open exactly `spare`
// more descriptors (new ones take the lowest free numbers below it).
rlim_t limit_leaving(pid_t pid, std::size_t spare) {
  std::vector<rlim_t> open;
  for (const std::string& name : orlo::testing::names_in(fmt::format("/proc/{}/fd", pid))) {
    open.push_back(std::stoul(name));
  }
  std::sort(open.begin(), open.end());
  std::size_t below = 0;
  for (rlim_t limit = 0;; ++limit) {
    while (below < open.size() && open[below] < limit) ++below;
    if (limit - below == spare) return limit;
  }
}

// A connection to 127.0.0.1:<port> begun without waiting for it to be taken.
orlo::fs::Fd begin_connect(std::uint16_t port) {
  orlo::fs::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!fd.is_open()) return fd;
  if (::connect(fd.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
    return {};
  }
  return fd;
}

// One masked client frame with its first byte given (FIN, RSV bits, opcode).
std::string client_frame(unsigned char first, std::string_view payload) {
  std::string frame(1, static_cast<char>(first));
  const std::uint64_t n = payload.size();
  frame += static_cast<char>(0x80 | 127);
  for (int i = 7; i >= 0; --i) frame += static_cast<char>((n >> (8 * i)) & 0xff);
  constexpr char kMask[4] = {0x5a, 0x13, 0x77, 0x21};
  frame.append(kMask, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ kMask[i % 4]);
  return frame;
}

// `total` blanks as a permessage-deflate payload: raw deflate, flushed, the
// final empty block's 00 00 ff ff left off.
std::string deflated_blanks(std::size_t total) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::string chunk(std::size_t{1} << 20, ' ');
  std::string out;
  char buf[64 * 1024];
  for (std::size_t fed = 0; fed <= total; fed += chunk.size()) {
    const bool last = fed == total;
    z.next_in = reinterpret_cast<Bytef*>(chunk.data());
    z.avail_in = last ? 0 : static_cast<uInt>(chunk.size());
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      deflate(&z, last ? Z_SYNC_FLUSH : Z_NO_FLUSH);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  if (out.size() >= 4 && out.compare(out.size() - 4, 4, std::string("\0\0\xff\xff", 4)) == 0)
    out.resize(out.size() - 4);
  return out;
}

class PageConnection : public ProgramTest {};

TEST_F(PageConnection, SilentConnectionsNeverStarveThePage) {
  constexpr std::size_t kSilent = 2000;
  constexpr rlim_t kStartLimit = 1024;
  FileLimit limit;
  rlim_t hard = limit.saved().rlim_max;
  if (hard != RLIM_INFINITY && hard < kSilent + 256) {
    hard = kSilent + 256;
    if (!limit.set(hard, hard)) GTEST_SKIP() << "cannot raise the open-files limit to " << hard;
  }

  // Started below its hard limit, the program raises its own soft one.
  ASSERT_TRUE(limit.set(kStartLimit, hard));
  auto first = start_first();
  ASSERT_TRUE(limit.set(hard, hard));
  ASSERT_NE(first, nullptr);
  const auto address = this->address();
  ASSERT_TRUE(address.has_value());
  const auto [soft_seen, hard_seen] = file_limits_of(first->pid());
  EXPECT_EQ(soft_seen, hard_seen);
  EXPECT_NE(soft_seen, std::to_string(kStartLimit));

  // Then it is held to room for twice the connections it keeps waiting,
  // far fewer than kSilent.
  const rlim_t program_limit = limit_leaving(first->pid(), 2 * shell::http::kMaxPendingConnections);
  const rlimit held{program_limit, program_limit};
  ASSERT_EQ(::prlimit(first->pid(), RLIMIT_NOFILE, &held, nullptr), 0) << std::strerror(errno);

  std::vector<orlo::fs::Fd> silent;
  silent.reserve(kSilent);
  for (std::size_t i = 0; i < kSilent; ++i) {
    silent.push_back(begin_connect(address->port));
    ASSERT_TRUE(silent.back().is_open()) << "connection " << i << ": " << std::strerror(errno);
  }
  // Let them all complete, past the program's limit; a listener that
  // stopped accepting leaves the rest waiting (each retried after 1, 3, 7 s…).
  const auto settle = std::chrono::steady_clock::now() + 20s;
  std::vector<pollfd> waiting;
  for (const auto& fd : silent) waiting.push_back({fd.fd(), POLLOUT, 0});
  while (!waiting.empty() && std::chrono::steady_clock::now() < settle) {
    if (::poll(waiting.data(), waiting.size(), 100) <= 0) continue;
    std::erase_if(waiting, [](const pollfd& p) { return p.revents != 0; });
    for (auto& p : waiting) p.revents = 0;
  }

  // The page's own connection: its connect and each read give up after 5 s.
  EXPECT_EQ(call_through_page(*address, kIsMaximized, R"("id":1,)"), kIsMaximizedAnswer) << first->err();
  EXPECT_EQ(get_status(address->port), "HTTP/1.1 200 OK");

  silent.clear();
  EXPECT_EQ(call_through_page(*address, kIsMaximized, R"("id":1,)"), kIsMaximizedAnswer);
  EXPECT_EQ(first->stop(SIGTERM), 0) << first->err();
}

// One 1 MiB frame that would inflate to 1 GiB: compression is not offered,
// the compressed frame ends its connection, and the program goes on.
TEST_F(PageConnection, AFrameThatInflatesToAGibibyteEndsOnlyItsConnection) {
  auto first = start_first();
  ASSERT_NE(first, nullptr);
  const auto address = this->address();
  ASSERT_TRUE(address.has_value());

  const std::string payload = deflated_blanks(std::size_t{1} << 30);
  ASSERT_GT(payload.size(), std::size_t{512} << 10);
  ASSERT_LT(payload.size(), std::size_t{2} << 20);

  auto page = open_page(*address, "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->head.find("Sec-WebSocket-Extensions"), std::string::npos) << page->head;
  // FIN, RSV1 (compressed), text.
  (void)send_all(page->fd.fd(), client_frame(0xC1, payload));
  // A close frame, or the end of the stream; never an answer.
  std::optional<std::pair<int, std::string>> frame;
  while ((frame = next_frame(page->fd.fd(), page->buf)) && frame->first != 0x8) {
  }
  if (frame) {
    EXPECT_EQ(frame->first, 0x8);
  }

  EXPECT_EQ(call_through_page(*address, kIsMaximized, R"("id":1,)"), kIsMaximizedAnswer) << first->err();
  EXPECT_EQ(first->stop(SIGTERM), 0) << first->err();
}

// A message sent as 1 MiB continuation frames that never end: the program
// ends that connection once the fragments pass the message bound, instead
// of gathering them until its memory runs out, and serves the next page.
TEST_F(PageConnection, AMessageInEndlessFragmentsEndsOnlyItsConnection) {
  auto first = start_first();
  ASSERT_NE(first, nullptr);
  const auto address = this->address();
  ASSERT_TRUE(address.has_value());

  auto page = open_page(*address, "");
  ASSERT_TRUE(page.has_value());
  const std::string mib(std::size_t{1} << 20, 'f');
  // Text without FIN, then continuations without FIN: at most 64 MiB are
  // offered, far past the bound; a send fails once the program has closed.
  bool sent = send_all(page->fd.fd(), client_frame(0x01, mib));
  for (int i = 0; i < 63 && sent; ++i) sent = send_all(page->fd.fd(), client_frame(0x00, mib));
  EXPECT_FALSE(sent);
  std::optional<std::pair<int, std::string>> frame;
  while ((frame = next_frame(page->fd.fd(), page->buf)) && frame->first != 0x8) {
  }

  EXPECT_EQ(call_through_page(*address, kIsMaximized, R"("id":1,)"), kIsMaximizedAnswer) << first->err();
  EXPECT_EQ(first->stop(SIGTERM), 0) << first->err();
}

// The program raises its open-files soft limit for itself; the desktop's
// opener it starts (a recording stand-in first on PATH) sees the limit the
// program was started with.
TEST_F(PageConnection, TheOpenerStartsWithTheOpenFilesLimitTheProgramStartedWith) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max <= 512) GTEST_SKIP() << "a hard limit of 512 or less";
  const std::string bin = tmp / "bin";
  orlo::testing::make_dirs(bin);
  orlo::testing::write_file(bin + "/xdg-open", orlo::testing::read_file(VANTOR_FAKE_OPENER), 0755);
  const char* path = std::getenv("PATH");
  auto child = std::make_unique<Child>(
      "/usr/bin/prlimit",
      std::vector<std::string>{fmt::format("--nofile=512:{}", limit.rlim_max), "--", kProgram, "--backend=http"},
      std::map<std::string, std::string>{
          {"HOME", home}, {"XDG_RUNTIME_DIR", xdg}, {"PATH", bin + ":" + (path ? path : "")}},
      home);
  First first(std::move(child));
  ASSERT_TRUE(first.wait_ready()) << first.err();
  const auto address = this->address();
  ASSERT_TRUE(address.has_value());

  const std::string open = fmt::format(R"({{"id":2,"cmd":"open_path","args":{{"request":{{"path":"{}"}}}}}})", home);
  const auto answer = call_through_page(*address, open, R"("id":2,)");
  ASSERT_TRUE(answer.has_value()) << first.err();
  EXPECT_NE(answer->find(R"("ok":true)"), std::string::npos) << *answer;
  const std::string report = orlo::testing::read_file(bin + "/xdg-open.report");
  EXPECT_NE(report.find("\nopen files 512\n"), std::string::npos) << report;
  // The program itself kept the raised limit.
  const std::string limits = orlo::testing::read_file(fmt::format("/proc/{}/limits", first.pid()));
  EXPECT_NE(limits.find(fmt::format("Max open files            {}", limit.rlim_max)), std::string::npos) << limits;
  EXPECT_EQ(first.stop(SIGTERM), 0) << first.err();
}

}  // namespace
}  // namespace vantor::testing
