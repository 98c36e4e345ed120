/*
 * Checks which packages and signature files the update verifier accepts. A test key signs a
 * package, the signature file is altered a line at a time, and verify_package must then refuse it.
 * parse_public_key is held to one form of the key, the whole two-line key file in base64. The last
 * test lets the real minisign program sign, so that the test keys and the verifier cannot merely
 * agree with each other.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

#include "support.h"
#include "update/signature.h"
#include "update_server.h"

namespace vantor::update {
namespace {

using testing::base64;
using testing::TestKey;

// A view onto the string's own memory, not a copy, so the string must outlive the call it is
// passed to.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A bad key fails the test without ending it: the caller goes on with an empty PublicKey instead
// of the value of a failed parse.
PublicKey key_of(const TestKey& key) {
  auto parsed = parse_public_key(key.manifest_form());
  EXPECT_TRUE(parsed.ok()) << parsed.error().message();
  return parsed.ok() ? *parsed : PublicKey{};
}

// Splits at line breaks and drops them. Text after the last break is lost: "a\nb\n" gives a and b,
// "a\nb" gives only a.
std::vector<std::string> lines_of(const std::string& file) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = file.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(file.substr(start, nl - start));
  }
  return lines;
}

// The line `n` (0-based) of a signature file.
std::string line_of(const std::string& file, std::size_t n) { return lines_of(file).at(n); }

// The file with its line `n` replaced.
std::string with_line(const std::string& file, std::size_t n, const std::string& line) {
  std::vector<std::string> lines = lines_of(file);
  // at() throws when there is no line `n`, so a wrong index cannot pass as an unchanged file.
  lines.at(n) = line;
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST(UpdateSignature, HoldsOnlyForThePackageTheKeyAndTheVersionSigned) {
  const TestKey key;
  const TestKey stranger;
  const std::string package = "the package's bytes\n";
  const std::string comment = "timestamp:1700000000\tversion:1.2.0\tfile:vantor.tar.gz";
  struct Case {
    std::string name;
    std::string signature;  // as the service sends it
    std::string package;
    std::string version;
    bool holds;
  };
  // Kept as plain text so that cases can change one line: 0 is the untrusted comment, 1 the
  // signature, 2 the trusted comment, 3 the global signature. base64() over the whole text then
  // makes the form the service sends.
  const std::string prehashed = key.signature_file(package, comment);
  const std::string legacy = key.signature_file(package, comment, {.prehashed = false, .id = std::nullopt});
  const Case cases[] = {
      {"prehashed", base64(prehashed), package, "1.2.0", true},
      {"legacy", base64(legacy), package, "1.2.0", true},
      {"the version alone", key.signature(package, "version:1.2.0"), package, "1.2.0", true},
      {"no final line break", base64(prehashed.substr(0, prehashed.size() - 1)), package, "1.2.0", true},
      {"an empty package", key.signature("", "version:1.2.0"), "", "1.2.0", true},
      {"a changed package", base64(prehashed), package + "x", "1.2.0", false},
      {"legacy, a changed package", base64(legacy), "The package's bytes\n", "1.2.0", false},
      {"another key", stranger.signature(package, comment), package, "1.2.0", false},
      {"another key id",
       key.signature(package, comment, {.prehashed = true, .id = std::array<std::uint8_t, 8>{1}}),
       package,
       "1.2.0",
       false},
      {"another version named", key.signature(package, "version:1.1.0"), package, "1.2.0", false},
      {"the version written otherwise", key.signature(package, "version:v1.2.0"), package, "1.2.0", false},
      {"the version as a prefix", key.signature(package, "version:1.2.0.1"), package, "1.2.0", false},
      {"no version field", key.signature(package, "timestamp:1700000000\tfile:x"), package, "1.2.0", false},
      {"two version fields", key.signature(package, "version:1.2.0\tversion:1.3.0"), package, "1.2.0", false},
      {"the version field with a space", key.signature(package, "version: 1.2.0"), package, "1.2.0", false},
      {"a changed trusted comment",
       base64(with_line(prehashed, 2, "trusted comment: timestamp:1700000001\tversion:1.2.0\tfile:vantor.tar.gz")),
       package,
       "1.2.0",
       false},
      {"the global signature of another comment",
       base64(with_line(prehashed, 3, line_of(key.signature_file(package, "version:1.2.0"), 3))),
       package,
       "1.2.0",
       false},
      {"an algorithm of no kind",
       base64(with_line(prehashed, 1, base64("Ex" + std::string(72, 'a')))),
       package,
       "1.2.0",
       false},
      {"truncated", base64(prehashed.substr(0, prehashed.size() / 2)), package, "1.2.0", false},
      {"a signature line cut short",
       base64(with_line(prehashed, 1, base64(std::string(73, 'E')))),
       package,
       "1.2.0",
       false},
      {"without its untrusted comment", base64(with_line(prehashed, 0, "comment: x")), package, "1.2.0", false},
      {"bad base64", base64(prehashed).substr(1), package, "1.2.0", false},
      {"base64 with a line break", base64(prehashed) + "\n", package, "1.2.0", false},
      {"empty", "", package, "1.2.0", false},
  };
  const PublicKey trusted = key_of(key);
  for (const Case& c : cases) {
    auto verified = verify_package(trusted, bytes(c.package), c.signature, c.version);
    EXPECT_EQ(verified.ok(), c.holds) << c.name;
    if (!verified.ok()) {
      // Each refusal gives the same message, so it does not tell which check failed.
      EXPECT_EQ(verified.error().message(), "signature verification failed") << c.name;
    }
  }
}

TEST(UpdateSignature, ReadsTheManifestFormOfTheKeyOnly) {
  const TestKey key;
  EXPECT_TRUE(parse_public_key(key.manifest_form()).ok());
  // The key line decodes to 42 bytes: "Ed", 8 of key id and 32 of key. The short key below has 41.
  const std::string file = "untrusted comment: minisign public key 0\n" + base64("Ed" + std::string(40, 'k')) + "\n";
  const std::pair<std::string, std::string> bad[] = {
      {"empty", ""},
      {"the key file not in base64", file},
      {"the key line alone", base64(base64("Ed" + std::string(40, 'k')))},
      {"another algorithm", base64("untrusted comment: x\n" + base64("ED" + std::string(40, 'k')) + "\n")},
      {"a short key", base64("untrusted comment: x\n" + base64("Ed" + std::string(39, 'k')) + "\n")},
      {"a third line", base64(file + "more\n")},
  };
  // The same text passes once it is in base64, so the filler bytes are not why the bad cases fail.
  EXPECT_TRUE(parse_public_key(base64(file)).ok());
  for (const auto& [name, text] : bad) {
    auto parsed = parse_public_key(text);
    ASSERT_FALSE(parsed.ok()) << name;
    EXPECT_EQ(parsed.error().message(), "the update key is not a minisign public key in base64") << name;
  }
}

// The format as Debian's minisign writes it, both ways of signing.
TEST(UpdateSignature, VerifiesWhatMinisignSigns) {
  const std::string minisign = testing::find_program("minisign");
  if (minisign.empty()) ORLO_MISSING_FACILITY("minisign is not installed");
  orlo::testing::TempDir dir;
  // -G makes a key pair and -W leaves the secret key without a password, so the tool has nothing
  // to ask for.
  testing::run_tool(minisign, {"-G", "-W", "-p", "key.pub", "-s", "key.sec"}, dir.path());
  std::string package(100'000, 'p');
  package.append("end");
  orlo::testing::write_file(dir / "package.tar.gz", package);
  // minisign writes the key file as plain text, and the manifest form is that whole file in
  // base64.
  auto key = parse_public_key(base64(orlo::testing::read_file(dir / "key.pub")));
  ASSERT_TRUE(key.ok()) << key.error().message();

  struct Case {
    std::vector<std::string> extra;  // to -S
    std::string comment;
    // Two base64 characters hold 12 bits, all of the first letter and the upper half of the
    // second. E is 0x45 and gives R; after it D, 0x44, gives U and d, 0x64, gives W.
    std::string_view line_start;  // of the signature line: "RU" is "ED", "RW" is "Ed"
    bool holds;
  };
  // -l asks for the legacy way of signing. The last case is properly signed, but for 2.0.1, while
  // 2.0.0 is asked for below.
  const Case cases[] = {
      {{}, "timestamp:1700000000\tversion:2.0.0", "RU", true},
      {{"-l"}, "version:2.0.0", "RW", true},
      {{}, "version:2.0.1", "RU", false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{
        "-S", "-s", "key.sec", "-m", "package.tar.gz", "-x", "package.minisig", "-t", c.comment};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    testing::run_tool(minisign, args, dir.path());
    const std::string file = orlo::testing::read_file(dir / "package.minisig");
    EXPECT_TRUE(line_of(file, 1).starts_with(c.line_start)) << file;
    auto verified = verify_package(*key, bytes(package), base64(file), "2.0.0");
    EXPECT_EQ(verified.ok(), c.holds) << c.comment << (c.extra.empty() ? "" : " (legacy)");
    std::string changed = package;
    // One more byte must break the signatures that held just before.
    changed.push_back('!');
    EXPECT_FALSE(verify_package(*key, bytes(changed), base64(file), "2.0.0").ok());
  }
}

}  // namespace
}  // namespace vantor::update
