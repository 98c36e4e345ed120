/*
 * Makes the secret for one launch, publishes it and checks who comes back with it. The text from
 * make_token goes into launch_url, and write_launch_url puts that address into the folder; for a
 * later connection query_value decodes the query and refusal weighs the token, then Host, then
 * Origin. No state is kept between calls, and the folder descriptor stays the caller's to close.
 */
#include "shell/loopback.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "fs/files.h"

namespace vantor::shell::loopback {

using orlo::Error;
using orlo::Result;

Result<std::string> make_token() {
  std::array<unsigned char, 32> bytes{};
  std::size_t got = 0;
  // getrandom may give fewer bytes than asked or be interrupted by a signal, so each round fills
  // on from `got`.
  while (got < bytes.size()) {
    ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::os(errno).context("cannot make the page's token");
    }
    got += static_cast<std::size_t>(n);
  }
  std::string token;
  token.reserve(64);
  // Zero-padded to two digits, so byte 0x0a gives "0a" and the length stays 64.
  for (unsigned char b : bytes) token += fmt::format("{:02x}", b);
  return token;
}

bool token_equal(std::string_view expected, std::string_view given) {
  if (expected.size() != given.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // A differing bit, once ORed in, stays; leaving the loop early would show through timing how
    // much of a guess matched.
    diff = static_cast<unsigned char>(diff |
                                      (static_cast<unsigned char>(expected[i]) ^ static_cast<unsigned char>(given[i])));
  }
  return diff == 0;
}

bool host_allowed(std::string_view host, std::uint16_t port) {
  for (std::string_view name : {std::string_view("127.0.0.1:"), std::string_view("localhost:")}) {
    if (host.substr(0, name.size()) != name) continue;
    std::string_view digits = host.substr(name.size());
    // Five digits at most keep the value within `unsigned`, and a leading zero is refused, so
    // "080" does not pass for port 80.
    if (digits.empty() || digits.size() > 5 || digits[0] == '0') return false;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return ec == std::errc() && end == digits.data() + digits.size() && value == port;
  }
  return false;
}

bool origin_allowed(std::string_view origin, std::string_view host) {
  constexpr std::string_view scheme = "http://";
  return origin.size() == scheme.size() + host.size() && origin.substr(0, scheme.size()) == scheme &&
         origin.substr(scheme.size()) == host;
}

namespace {

// One side of a form pair decoded; none when an escape is cut short or not hex.
std::optional<std::string> form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] != '%') {
      out += text[i];
    } else {
      // "%4" at the end of the text stops here; "%41" goes on and gives "A".
      if (i + 2 >= text.size()) return std::nullopt;
      unsigned byte = 0;
      const char* end = text.data() + i + 3;
      const auto [stop, ec] = std::from_chars(text.data() + i + 1, end, byte, 16);
      // from_chars accepts a valid start, so "%4g" is caught only by where it stopped.
      if (ec != std::errc() || stop != end) return std::nullopt;
      out += static_cast<char>(byte);
      i += 2;
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> query_value(std::string_view query, std::string_view name) {
  std::optional<std::string> found;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    // The pair is taken off before any `continue`, so every round shortens the query and the loop
    // ends.
    query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
    const std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    const std::optional<std::string> key = form_decode(pair.substr(0, eq));
    std::optional<std::string> value = form_decode(pair.substr(eq + 1));
    // A later pair that does not decode leaves the earlier value: "a=1&a=%zz" gives "1", while
    // "a=" gives an empty value rather than none.
    if (key && value && *key == name) found = std::move(value);
  }
  return found;
}

std::string_view refusal(std::string_view expected_token, std::optional<std::string_view> token, const char* host,
                         const char* origin, std::uint16_t port) {
  if (!token || !token_equal(expected_token, *token)) return "missing or wrong token";
  if (host == nullptr || !host_allowed(host, port)) return "host not allowed";
  // Host must have passed by now, because origin_allowed compares against it without checking it.
  if (origin == nullptr || !origin_allowed(origin, host)) return "origin not allowed";
  return {};
}

std::string launch_url(std::uint16_t port, std::string_view token) {
  // Browsers do not send the part after "#" in a request, so the token has to be read by the page
  // itself.
  return fmt::format("http://127.0.0.1:{}/#token={}", port, token);
}

Result<void> write_launch_url(int dir_fd, std::string_view url) {
  const std::string temp = fmt::format(".{}.{}.tmp", kLaunchUrlName, getpid());
  // The error arrives already built from errno, so the unlink here cannot overwrite the cause.
  auto fail = [&](Error error) -> Result<void> {
    (void)unlinkat(dir_fd, temp.c_str(), 0);
    return std::move(error).context("cannot write the page's address");
  };
  (void)unlinkat(dir_fd, temp.c_str(), 0);
  orlo::fs::Fd fd(openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.is_open()) return fail(Error::os(errno));
  // The umask cannot widen 0600, but make the mode certain all the same.
  if (fchmod(fd.fd(), 0600) != 0) return fail(Error::os(errno));
  if (auto written = orlo::fs::write_all(fd.fd(), url); !written) return fail(std::move(written).error());
  // The content reaches the disk before the rename, so a crash does not leave the final name on an
  // unwritten file.
  if (fsync(fd.fd()) != 0) return fail(Error::os(errno));
  fd.close();
  if (renameat(dir_fd, temp.c_str(), dir_fd, std::string(kLaunchUrlName).c_str()) != 0) return fail(Error::os(errno));
  (void)fsync(dir_fd);
  return orlo::ok();
}

void remove_launch_url(int dir_fd) { (void)unlinkat(dir_fd, std::string(kLaunchUrlName).c_str(), 0); }

}  // namespace vantor::shell::loopback
