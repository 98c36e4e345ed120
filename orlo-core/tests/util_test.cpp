/*
 * Checks the small helpers under util/ through tables of inputs and expected results, one group of
 * tests for each header. The tests share no state and need no order. Most loops stream the input
 * into the assertion, so a failure names the row that broke. A new edge case is normally one more
 * row in a table.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>

#include "util/duration.h"
#include "util/error.h"
#include "util/fnv.h"
#include "util/pathx.h"
#include "util/pool.h"
#include "util/saturating.h"
#include "util/utf8.h"

namespace orlo {
namespace {

using namespace std::chrono_literals;

// The largest unit that leaves a whole part of at least 1 is chosen, and the rest becomes a
// fraction without trailing zeros: 1500us prints as 1.5ms, 1000000001ns keeps all nine digits.
// Seconds are the largest unit, so 60s does not turn into a minute.
TEST(Duration, PrintsLikeTheTimeOutMessage) {
  const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
      {300s, "300s"},
      {1500ms, "1.5s"},
      {250ms, "250ms"},
      {1ns, "1ns"},
      {0ns, "0ns"},
      {1500us, "1.5ms"},
      {12us, "12\xC2\xB5s"},
      {1000000001ns, "1.000000001s"},
      {60s, "60s"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(duration_text(d), text) << d.count();
}

// Adding context puts a new text on top and moves the OS error down to be its cause. message()
// then gives the top text alone, while full_text() joins the levels with a colon. EACCES and EPERM
// must map to the same kind.
TEST(Error, OsErrorsReadLikeTheSystemAndKeepTheirKind) {
  const Error e = Error::os(ENOENT).context("failed to read config: /x");
  EXPECT_EQ(e.message(), "failed to read config: /x");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->text, "No such file or directory (os error 2)");
  EXPECT_EQ(e.cause()->io_kind, IoKind::NotFound);
  EXPECT_EQ(Error::os(EACCES).top().io_kind, IoKind::PermissionDenied);
  EXPECT_EQ(Error::os(EPERM).top().io_kind, IoKind::PermissionDenied);
  EXPECT_EQ(e.full_text(), "failed to read config: /x: No such file or directory (os error 2)");
}

TEST(Error, AnExceptionReadsAsItsWhatOrAsUnknown) {
  EXPECT_EQ(exception_text(std::make_exception_ptr(std::runtime_error("boom"))), "boom");
  EXPECT_EQ(exception_text(std::make_exception_ptr(std::bad_alloc())), std::bad_alloc().what());
  // A thrown int has no what(), so a fixed text stands in for it.
  EXPECT_EQ(exception_text(std::make_exception_ptr(7)), "unknown exception");
}

// The limit is twice the hardware threads, capped at 256, and the result is never below 1. With 2
// threads a request for 3000 gives 4; with 129 the doubled 258 is cut to 256. A hardware count of
// 0 is treated as 1, so a request for 5 gives 2.
TEST(Pool, TheEffectiveParallelismIsBoundedByTheHardwareAndTheCap) {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // The low 32 bits of this value are all zero: narrowed to 32 bits it would read as 0 and give 1
  // worker instead of 16.
  constexpr std::uint64_t huge = std::uint64_t{1} << 40;
  struct Case {
    std::uint64_t requested;
    std::size_t hardware_threads;
    std::size_t workers;
  };
  const Case cases[] = {
      {0, 8, 1},        {1, 8, 1},       {4, 8, 4},           {16, 8, 16},         {17, 8, 16},
      {257, 8, 16},     {huge, 8, 16},   {max, 8, 16},        {3000, 2, 4},        {0, 0, 1},
      {5, 0, 2},        {max, 1, 2},     {255, 200, 255},     {256, 200, 256},     {257, 200, 256},
      {huge, 200, 256}, {max, max, 256}, {100'000, 128, 256}, {100'000, 129, 256}, {200, 100, 200},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pool::effective_parallelism_for(c.requested, c.hardware_threads), c.workers)
        << c.requested << " on " << c.hardware_threads;
  }
  // This machine: twice its hardware threads, at most kMaxWorkers.
  const std::size_t bound =
      std::min<std::size_t>(std::max<std::size_t>(std::thread::hardware_concurrency(), 1) * 2, pool::kMaxWorkers);
  // hardware_concurrency() may return 0 when the count is unknown, which is why the bound raises
  // it to 1 before doubling.
  const std::pair<std::uint64_t, std::size_t> here[] = {
      {0, 1}, {1, 1}, {bound, bound}, {257, bound}, {huge, bound}, {max, bound}};
  for (const auto& [requested, workers] : here) EXPECT_EQ(pool::effective_parallelism(requested), workers) << requested;
}

// FNV-1a xors each byte in before it multiplies. Swapping the two steps gives different hashes for
// "a" and "foobar", so these rows pin the order.
TEST(Fnv, KnownVectors) {
  EXPECT_EQ(fnv1a64_hex(""), "cbf29ce484222325");
  EXPECT_EQ(fnv1a64_hex("a"), "af63dc4c8601ec8c");
  EXPECT_EQ(fnv1a64_hex("foobar"), "85944171f73967e8");
}

TEST(Utf8, LossyReplacesEachMaximalSubpart) {
  // Some literals are split because a hex escape takes every hex digit after it: written in one
  // piece, the b after \xFF would become part of the escape.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      // A truncated three-byte sequence is one subpart: one replacement.
      {"\xE2\x82"
       "x",
       "\xEF\xBF\xBD"
       "x"},
      // A surrogate's lead byte is a subpart of its own, then each continuation byte.
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(utf8::lossy(in), out);
    // Text is valid exactly when the lossy conversion leaves it unchanged, so one table serves
    // both functions.
    EXPECT_EQ(utf8::is_valid(in), in == out);
  }
}

// Only the ends are trimmed. Bytes that are not valid UTF-8 stop the trim, even the cut-off
// \xE2\x80, which is how the encoding of U+2000 begins.
TEST(Utf8, TrimWhiteSpaceTakesUnicodeWhiteSpaceFromBothEnds) {
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"  a b  ", "a b"},
      {"\t\n\r\v\f", ""},
      {"", ""},
      {"\xC2\xA0x\xE3\x80\x80", "x"},
      // U+2000 and U+200A close the range, U+0085 and U+205F stand alone.
      {"\xE2\x80\x80\xC2\x85y\xE2\x81\x9F\xE2\x80\x8A", "y"},
      // U+200B has no White_Space property.
      {"\xE2\x80\x8Bz\xE2\x80\x8B", "\xE2\x80\x8Bz\xE2\x80\x8B"},
      {" \xFF ", "\xFF"},
      {"\xFF", "\xFF"},
      {"a\xE2\x80", "a\xE2\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::trim_white_space(c.in), c.out) << ::testing::PrintToString(std::string(c.in));
  }
}

TEST(Pathx, ComponentsIgnoreRepeatedTrailingAndInteriorDot) {
  EXPECT_TRUE(pathx::equal("/a/b/", "/a//b"));
  EXPECT_TRUE(pathx::equal("/a/./b", "/a/b"));
  // The ".." stays a component of its own: if /a is a link, /a/../b need not be /b.
  EXPECT_FALSE(pathx::equal("/a/../b", "/b"));
  EXPECT_FALSE(pathx::equal("a/b", "/a/b"));
  EXPECT_TRUE(pathx::starts_with("/a/b/c", "/a/b"));
  EXPECT_TRUE(pathx::starts_with("/a/b", "/a/b/"));
  EXPECT_FALSE(pathx::starts_with("/a/bc", "/a/b"));
  EXPECT_FALSE(pathx::starts_with("/a", "/a/b"));
  EXPECT_LT(pathx::compare("/a/b", "/a/b/c"), 0);
  // As text the order would be the reverse, since '/' (0x2F) sorts after '-' (0x2D); by components
  // "b" comes before "b-c".
  EXPECT_LT(pathx::compare("/a/b/c", "/a/b-c"), 0);  // by components, not by text
  EXPECT_EQ(pathx::compare("/a//b", "/a/b/"), 0);
}

TEST(Pathx, NameParentAndJoin) {
  EXPECT_EQ(pathx::file_name("/a/b/"), "b");
  EXPECT_EQ(pathx::file_name("/a/b/."), "b");
  EXPECT_FALSE(pathx::file_name("/"));
  EXPECT_FALSE(pathx::file_name("/a/.."));
  EXPECT_EQ(pathx::parent("/a/b"), "/a");
  EXPECT_EQ(pathx::parent("/a/b//"), "/a");
  EXPECT_EQ(pathx::parent("/a"), "/");
  // A lone name has a parent that is present but empty, whereas "/" below has none at all.
  EXPECT_EQ(pathx::parent("a"), "");
  EXPECT_FALSE(pathx::parent("/"));
  EXPECT_EQ(pathx::join("/home/u", ""), "/home/u/");
  EXPECT_EQ(pathx::join("/home/u/", "x"), "/home/u/x");
  // An absolute second path replaces the first one.
  EXPECT_EQ(pathx::join("/home/u", "/tmp"), "/tmp");
  EXPECT_EQ(pathx::join("", "x"), "x");
}

TEST(Pathx, NormalFormAndWhereTheLastNameEnds) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view path;
    std::string_view normal;
    bool ends_at_name;
  };
  // Normalising drops repeated separators and "." components, except a "." that starts a relative
  // path, and keeps "..". The flag is true only when the text stops right at a name, so a trailing
  // slash, "." or ".." clears it.
  const Case cases[] = {
      {"/a/b", "/a/b", true},
      {"/a/b/", "/a/b", false},
      {"/a/b/.", "/a/b", false},
      {"/a/b/./", "/a/b", false},
      {"//a///b", "/a/b", true},
      {"/./a/./b", "/a/b", true},
      {"/a/../b", "/a/../b", true},
      {"/a/b/..", "/a/b/..", false},
      {"/", "/", false},
      {"/.", "/", false},
      {"", "", false},
      {"./a/", "./a", false},
      {"a//b", "a/b", true},
      {"/a/b\0"sv, "/a/b\0"sv, true},  // a NUL is no separator
  };
  for (const Case& c : cases) {
    const std::string path(c.path);
    EXPECT_EQ(pathx::normal(path), c.normal) << path;
    EXPECT_EQ(pathx::ends_at_name(path), c.ends_at_name) << path;
  }
}

// This gives "." both where parent() is empty, as for "a", and where it has no value, as for "/".
TEST(Pathx, ParentOrDotAndDotComponents) {
  const std::pair<std::string_view, std::string_view> parents[] = {
      {"/a/b", "/a"},
      {"/a", "/"},
      {"a/b", "a"},
      {"a", "."},
      {"", "."},
      {"/", "."},
      {"a/./b", "a"},
  };
  for (const auto& [path, parent] : parents) EXPECT_EQ(pathx::parent_or_dot(path), parent) << path;

  const std::pair<std::string_view, bool> dots[] = {
      {".", true},
      {"..", true},
      {"...", false},
      {".a", false},
      {"", false},
      {"/", false},
      {"./", false},
  };
  for (const auto& [name, dot] : dots) EXPECT_EQ(pathx::is_dot_component(name), dot) << name;
}

TEST(Pathx, TextFileNameAndItsTwoFallbacks) {
  struct Case {
    std::string_view path;
    std::optional<std::string_view> name;  // none: no name, or not UTF-8
    std::string_view or_path;              // the whole path's text instead
  };
  const Case cases[] = {
      {"/a/b", "b", "b"},
      {"/a/b/", "b", "b"},
      {"/a/\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"/a/b\xFF", std::nullopt, "/a/b\xEF\xBF\xBD"},
      {"/\xFF/b", "b", "b"},  // only the last component counts
      {"/", std::nullopt, "/"},
      {"/a/..", std::nullopt, "/a/.."},
      {"", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pathx::text_file_name(c.path), c.name) << c.path;
    // A missing name and a name that is not UTF-8 both lead to the caller's fallback.
    EXPECT_EQ(pathx::text_file_name_or(c.path, "item"), c.name ? std::string(*c.name) : "item") << c.path;
    EXPECT_EQ(pathx::text_file_name_or_path(c.path), c.or_path) << c.path;
  }
}

// Unsigned addition would wrap: max - 1 plus 2 would give 0. Each pair is added in both orders, so
// an overflow check that looks at one operand only is caught.
TEST(Saturating, AddStopsAtTheLargestValue) {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const std::array<std::array<std::uint64_t, 3>, 6> cases = {{
      {0, 0, 0},
      {1, 2, 3},
      {max - 1, 1, max},
      {max - 1, 2, max},
      {max, max, max},
      {1, max, max},
  }};
  for (const auto& [a, b, sum] : cases) {
    EXPECT_EQ(saturating_add(a, b), sum) << a << " + " << b;
    EXPECT_EQ(saturating_add(b, a), sum) << b << " + " << a;
  }
  // This compiles only while saturating_add can be used in constant expressions.
  static_assert(saturating_add(max, 1) == max);
}

}  // namespace
}  // namespace orlo
