/*
 * Checks the rules that decide who may talk to the page server on the local machine: how a token
 * is made, how it is read from a query, which token, host and origin are let in, and how the
 * address with its token is left in a private file. The first three are tested through plain
 * function calls with no server running, and the last in a temporary folder reached by its
 * descriptor.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <set>

#include "shell/loopback.h"
#include "support.h"

namespace vantor::shell::loopback {
namespace {

// A repeated token would collapse in the set and leave fewer than eight entries. The 64 hex digits
// can spell 32 bytes.
TEST(Loopback, TokensAreFreshAndHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    auto token = make_token();
    ASSERT_TRUE(token.ok());
    EXPECT_EQ(token->size(), 64u);
    EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(*token);
  }
  EXPECT_EQ(seen.size(), 8u);
}

TEST(Loopback, WhoMayOpenTheBridge) {
  const std::string token(64, 'a');
  const std::string short_token(63, 'a');
  std::string wrong(64, 'a');
  // Differs in the last byte only, so a comparison that stops early would let it in.
  wrong.back() = 'b';
  struct Case {
    std::optional<std::string> token;
    const char* host;
    const char* origin;
    std::string_view want;
  };
  // An empty want means admitted, and a null host or origin stands for an absent header. The port
  // must be spelled exactly, so 04000 is refused, and the origin must name the same host as the
  // host header, so localhost does not match 127.0.0.1.
  const Case cases[] = {
      {token, "127.0.0.1:4000", "http://127.0.0.1:4000", ""},
      {token, "localhost:4000", "http://localhost:4000", ""},
      {std::nullopt, "127.0.0.1:4000", "http://127.0.0.1:4000", "missing or wrong token"},
      {wrong, "127.0.0.1:4000", "http://127.0.0.1:4000", "missing or wrong token"},
      {short_token, "127.0.0.1:4000", "http://127.0.0.1:4000", "missing or wrong token"},
      {"", "127.0.0.1:4000", "http://127.0.0.1:4000", "missing or wrong token"},
      // Every byte counts, those after a NUL too.
      {token + '\0', "127.0.0.1:4000", "http://127.0.0.1:4000", "missing or wrong token"},
      {token + std::string("\0anything", 9), "127.0.0.1:4000", "http://127.0.0.1:4000", "missing or wrong token"},
      {token, "evil.example:4000", "http://evil.example:4000", "host not allowed"},
      {token, "127.0.0.1:4001", "http://127.0.0.1:4001", "host not allowed"},
      {token, "127.0.0.1:04000", "http://127.0.0.1:04000", "host not allowed"},
      {token, "127.0.0.1", "http://127.0.0.1", "host not allowed"},
      {token, nullptr, "http://127.0.0.1:4000", "host not allowed"},
      {token, "127.0.0.1:4000", nullptr, "origin not allowed"},
      {token, "127.0.0.1:4000", "null", "origin not allowed"},
      {token, "127.0.0.1:4000", "http://localhost:4000", "origin not allowed"},
      {token, "127.0.0.1:4000", "http://evil.example", "origin not allowed"},
      {token, "127.0.0.1:4000", "https://127.0.0.1:4000", "origin not allowed"},
      {token, "127.0.0.1:4000", "http://127.0.0.1:4000/", "origin not allowed"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refusal(token, c.token, c.host, c.origin, 4000), c.want)
        << c.token.value_or("(none)") << " " << (c.host ? c.host : "(none)") << " " << (c.origin ? c.origin : "(none)");
  }
}

TEST(Loopback, TheTokenIsReadFromTheQueryAsAForm) {
  struct Case {
    std::string_view query;
    std::optional<std::string> want;
  };
  // The last pair that decodes wins, so in token=good&token=%zz the earlier value stands. A name
  // without an equals sign gives no value, while token= gives an empty one. Signs as in %+1 are
  // not hex digits, though a lenient number parser would take them.
  const Case cases[] = {
      {"token=abc", "abc"},
      {"a=1&token=abc&b=2", "abc"},
      {"token=abc%00def", std::string("abc\0def", 7)},
      {"token=%61%62c", "abc"},
      {"to%6Ben=abc", "abc"},
      {"token=a+b", "a b"},
      {"token=", ""},
      {"token=first&token=last", "last"},
      // A pair that does not decode is skipped.
      {"token=good&token=%zz", "good"},
      {"token=good&token=%6", "good"},
      {"token=good&token=%+1&token=%-1", "good"},
      {"token", std::nullopt},
      {"", std::nullopt},
      {"tokens=abc&xtoken=abc", std::nullopt},
      {"&&token=abc&&", "abc"},
  };
  for (const Case& c : cases) EXPECT_EQ(query_value(c.query, "token"), c.want) << c.query;
}

TEST(Loopback, TheAddressFileIsPrivateAndReplacedWhole) {
  orlo::testing::TempDir dir;
  // Starts with a readable file of older text, so both its mode and its content have to change.
  orlo::testing::write_file(dir / "launch-url", "stale", 0644);
  int fd = open(dir.path().c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct stat before {};
  ASSERT_EQ(lstat((dir / "launch-url").c_str(), &before), 0);
  ASSERT_TRUE(write_launch_url(fd, launch_url(4000, "abc")).ok());
  struct stat after {};
  ASSERT_EQ(lstat((dir / "launch-url").c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0600u);
  // Another inode means the name now leads to a new file. One rewritten in place would keep its
  // number, and a reader could catch it half written.
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(orlo::testing::read_file(dir / "launch-url"), "http://127.0.0.1:4000/#token=abc");
  // No temporary file may be left beside the finished one.
  EXPECT_EQ(orlo::testing::names_in(dir.path()), std::vector<std::string>{"launch-url"});
  remove_launch_url(fd);
  // A second removal finds nothing and must do no harm.
  remove_launch_url(fd);
  EXPECT_FALSE(orlo::testing::exists(dir / "launch-url"));
  close(fd);
}

}  // namespace
}  // namespace vantor::shell::loopback
