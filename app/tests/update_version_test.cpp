/*
 * Tests how version text is read and how versions are ordered. parse_version drops leading v's,
 * trims white space and reads the rest strictly; compare and is_newer work on what it gives. The
 * ordering test parses through version(), so a text that cannot be read fails there as well.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "update/version.h"

namespace vantor::update {
namespace {

TEST(UpdateVersion, ReadsAfterLeadingVsAndWhiteSpace) {
  struct Case {
    std::string_view text;
    std::string_view read_as;  // the version text the parser saw
  };
  // The v's go first and white space at both ends after them, so "v 1.2.0" can be read. The trim
  // also takes Unicode spaces beyond ASCII.
  const Case good[] = {
      {"1.2.0", "1.2.0"},
      {"v1.2.0", "1.2.0"},
      {"vvv1.2.0-rc.1+b.7", "1.2.0-rc.1+b.7"},
      {"v 1.2.0\t\n", "1.2.0"},
      {"\u00a0\u30001.2.0\u2029", "1.2.0"},
  };
  for (const auto& [text, read_as] : good) {
    auto v = parse_version(text);
    ASSERT_TRUE(v.ok()) << text << ": " << v.error().message();
    EXPECT_EQ(v->text, read_as) << text;
  }

  // Only leading lower-case v's go, and before the trim: what follows is read strictly.
  const std::pair<std::string_view, std::string_view> bad[] = {
      {"V1.2.0",
       "invalid update version V1.2.0: invalid version \"V1.2.0\": expected major.minor.patch of decimal numbers"},
      {" v1.2.0",
       "invalid update version  v1.2.0: invalid version \"v1.2.0\": expected major.minor.patch of decimal numbers"},
      {"1.2.0v",
       "invalid update version 1.2.0v: invalid version \"1.2.0v\": expected major.minor.patch of decimal numbers"},
      {"1.2", "invalid update version 1.2: invalid version \"1.2\": expected major.minor.patch of decimal numbers"},
      {"v", "invalid update version v: invalid version \"\": expected major.minor.patch of decimal numbers"},
      {"1.02.0", "invalid update version 1.02.0: invalid version \"1.02.0\": a number has a leading zero"},
      {"1.2.0-01",
       "invalid update version 1.2.0-01: invalid version \"1.2.0-01\": a numeric pre-release identifier has a leading zero"},
  };
  // A message holds the text twice, first as given, then in quotes as the parser saw it. For "
  // v1.2.0" only the first has the space.
  for (const auto& [text, message] : bad) {
    auto v = parse_version(text);
    ASSERT_FALSE(v.ok()) << text;
    EXPECT_EQ(v.error().message(), message);
  }
}

// A failed parse gives an empty Version, so the test goes on to its other pairs.
Version version(std::string_view text) {
  auto v = parse_version(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : Version{};
}

// Numeric identifiers compare by value, 2 below 10, even where they do not fit in 64 bits, as with
// the twenty nines. They stand below words, and a pre-release stands below its release. Build text
// compares by bytes: 001, 1, a.
TEST(UpdateVersion, OrdersByPrecedenceThenBuildBytes) {
  // Each below the next.
  const std::vector<std::string_view> ascending = {
      "0.9.99",
      "1.0.0-0",
      "1.0.0-2",
      "1.0.0-10",
      "1.0.0-99999999999999999999",
      "1.0.0-alpha",
      "1.0.0-alpha.1",
      "1.0.0-alpha.beta",
      "1.0.0-beta",
      "1.0.0-beta.2",
      "1.0.0-beta.11",
      "1.0.0-rc.1",
      "1.0.0",
      "1.0.0+001",
      "1.0.0+1",
      "1.0.0+a",
      "1.0.1",
      "1.9.0",
      "1.10.0",
      "2.0.0-rc.1",
      "2.0.0",
      "10.0.0",
  };
  // Compares neighbours, so the loop stops one short of the end.
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    const Version lower = version(ascending[i]);
    const Version higher = version(ascending[i + 1]);
    EXPECT_TRUE(compare(lower, higher) < 0) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_TRUE(compare(higher, lower) > 0) << ascending[i + 1] << " > " << ascending[i];
  }
  // The written form is not compared.
  EXPECT_TRUE(compare(version("v1.2.0"), version("1.2.0")) == 0);
  // The candidate comes first, the version it is measured against second.
  EXPECT_FALSE(is_newer(version("1.2.0-beta.1"), version("1.2.0")));
  EXPECT_TRUE(is_newer(version("v1.2.0"), version("1.1.0")));
}

}  // namespace
}  // namespace vantor::update
