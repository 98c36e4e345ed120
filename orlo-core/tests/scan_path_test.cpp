/*
 * Checks three small helpers for paths and times: expanding a leading tilde, turning a time point
 * into whole Unix seconds, and telling hidden names. They work on their arguments alone, apart
 * from the one that reads the current time, so most checks are tables of input and expected
 * output.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "scan/path.h"
#include "util/pathx.h"

namespace orlo::scan::path {
namespace {

using namespace std::chrono_literals;

// In "~//tmp" the part after "~/" is "/tmp", an absolute path, and it replaces the home instead of
// being appended to it.
TEST(ScanPathExpandTilde, LeadingTildeOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"~", "/Users/u"},
      {"~/", "/Users/u/"},
      {"~/Library/Caches", "/Users/u/Library/Caches"},
      {"~//tmp", "/tmp"},
      {"~user/x", "~user/x"},
      {"~x", "~x"},
      {"x/~", "x/~"},
      {"x/~/y", "x/~/y"},
      {" ~", " ~"},
      {"", ""},
      {"/abs/path", "/abs/path"},
  };
  for (const auto& [raw, expanded] : cases) EXPECT_EQ(expand_tilde(raw, "/Users/u"), expanded) << raw;
  EXPECT_TRUE(pathx::equal(expand_tilde("~/", "/Users/u"), "/Users/u"));
  // A home folder given with a trailing "/" gets no second one.
  EXPECT_EQ(expand_tilde("~/a", "/Users/u/"), "/Users/u/a");
  EXPECT_EQ(expand_tilde("~", "/Users/u/"), "/Users/u/");
}

TEST(ScanPathUnixTime, WholeSecondsAndZeroBeforeTheEpoch) {
  using std::chrono::system_clock;
  const system_clock::time_point epoch{};
  EXPECT_EQ(unix_seconds(epoch), 0u);
  EXPECT_EQ(unix_seconds(epoch + 1999ms), 1u);
  EXPECT_EQ(unix_seconds(epoch + 1'700'000'000s), 1'700'000'000u);
  EXPECT_EQ(unix_seconds(epoch - 1s), 0u);
  // Half a second before the epoch must also give 0; a negative count put into the unsigned result
  // would become huge.
  EXPECT_EQ(unix_seconds(epoch - 500ms), 0u);
  EXPECT_EQ(unix_seconds(epoch - 24h * 365 * 30), 0u);

  const auto before = unix_seconds(system_clock::now());
  const auto now = unix_time_now();
  const auto after = unix_seconds(system_clock::now());
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

// A name that is not valid UTF-8 is not hidden, even with a leading dot.
TEST(ScanPathIsHidden, LastComponentStartsWithADot) {
  const std::pair<std::string, bool> cases[] = {
      {"/a/.git", true},
      {".env", true},
      {"/a/.git/", true},
      {"/a//.cache//", true},
      {"a/...", true},
      {"/a/b", false},
      {"/a/b.hidden", false},
      {"/.a/b", false},
      {"/", false},
      {"", false},
      {"/a/..", false},
      {"..", false},
      {".", false},
      {"/a/.", false},  // an interior "." does not count: the name is "a"
      {"/a/.\xFF", false},
      {"/a/.caf\xC3\xA9", true},
  };
  for (const auto& [path, hidden] : cases) EXPECT_EQ(is_hidden(path), hidden) << path;
}

}  // namespace
}  // namespace orlo::scan::path
