/*
 * Decodes minisign keys and signatures from base64 and checks a package against them.
 * parse_public_key builds the PublicKey that verify_package later takes, and both unwrap two
 * layers: the outer base64 gives a small text file, and one of its lines is base64 again with an
 * exact byte count. signature_holds works from cheap layout checks to the signatures and reads the
 * version last. All its failures become one false, so verify_package has a single message for
 * them.
 */
#include "update/signature.h"

#include <sodium.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace vantor::update {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";
constexpr std::string_view kVersionField = "version:";
constexpr std::size_t kIdBytes = 8;
// The decoded key line is 2 algorithm bytes, 8 id bytes and the 32-byte key, 42 in all; a
// signature line ends in 64 signature bytes instead, 74 in all.
constexpr std::size_t kKeyLineBytes = 2 + kIdBytes + crypto_sign_PUBLICKEYBYTES;
constexpr std::size_t kSignatureLineBytes = 2 + kIdBytes + crypto_sign_BYTES;

// sodium_init returns 0 the first time, 1 if already done and -1 on failure, hence >= 0. The
// static runs it once, even when threads race here.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// The bytes of strict base64 (the standard alphabet, padded, nothing else).
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  if (!sodium_ready()) return std::nullopt;
  // Three bytes per four characters, plus 3 for a remainder the division drops: 56 characters get
  // 45 bytes of room for 42 decoded.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium reports success even if it stopped early at a foreign
  // character; comparing `end` with the text's end is what rejects trailing data.
  if (sodium_base642bin(
          out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) !=
          0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

// Empty parts are kept, so an empty text gives one part and a stray blank line changes the count
// that callers test. The parts point into `text`, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// The lines of a small text file; one final line break is allowed.
std::vector<std::string_view> lines_of(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  return split(text, '\n');
}

std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Whether the trusted comment names this version, and no other.
bool names_version(std::string_view comment, std::string_view version) {
  // Counting rejects repeats: two "version:" fields fail even when both equal `version`.
  int named = 0;
  bool equal = false;
  for (std::string_view field : split(comment, '\t')) {
    if (!field.starts_with(kVersionField)) continue;
    ++named;
    equal = field.substr(kVersionField.size()) == version;
  }
  return named == 1 && equal;
}

// A base64 line that must hold exactly `size` bytes.
std::optional<std::vector<std::uint8_t>> decode_exact(std::string_view line, std::size_t size) {
  auto bytes = decode_base64(line);
  if (!bytes || bytes->size() != size) return std::nullopt;
  return bytes;
}

bool verify(std::span<const std::uint8_t> signature, std::span<const std::uint8_t> message, const PublicKey& key) {
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), key.key.data()) == 0;
}

bool signature_holds(const PublicKey& key, std::span<const std::uint8_t> package, std::string_view signature_base64,
                     std::string_view version) {
  const auto file = decode_base64(signature_base64);
  if (!file) return false;
  // These views point into `file`, so it stays a named local until the end.
  const auto lines = lines_of(as_text(*file));
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) return false;
  const auto signature_line = decode_exact(lines[1], kSignatureLineBytes);
  const auto global = decode_exact(lines[3], crypto_sign_BYTES);
  if (!signature_line || !global) return false;

  const std::span<const std::uint8_t> line(*signature_line);
  const std::string_view algorithm = as_text(*signature_line).substr(0, 2);
  const auto id = line.subspan(2, kIdBytes);
  if (!std::equal(key.id.begin(), key.id.end(), id.begin())) return false;
  const auto signature = line.subspan(2 + kIdBytes);
  // "ED" signs the 64-byte hash, "Ed" the package bytes themselves; another tag is refused.
  if (algorithm == "ED") {
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    if (crypto_generichash(digest.data(), digest.size(), package.data(), package.size(), nullptr, 0) != 0) {
      return false;
    }
    if (!verify(signature, digest, key)) return false;
  } else if (algorithm == "Ed") {
    if (!verify(signature, package, key)) return false;
  } else {
    return false;
  }

  // The global signature covers the 64 signature bytes followed by the comment without its prefix.
  // Because && stops at the first false, the version is read only from a comment that signature
  // covers. The comment on the first line is covered by neither signature.
  const std::string_view comment = lines[2].substr(kTrusted.size());
  std::vector<std::uint8_t> signed_comment(signature.begin(), signature.end());
  signed_comment.insert(signed_comment.end(), comment.begin(), comment.end());
  return verify(*global, signed_comment, key) && names_version(comment, version);
}

}  // namespace

orlo::Result<PublicKey> parse_public_key(std::string_view manifest_text) {
  const auto fault = [] { return orlo::Error::message("the update key is not a minisign public key in base64"); };
  const auto file = decode_base64(manifest_text);
  if (!file) return fault();
  const auto lines = lines_of(as_text(*file));
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) return fault();
  const auto key_line = decode_exact(lines[1], kKeyLineBytes);
  // A key line must say "Ed"; "ED" is accepted only in signatures.
  if (!key_line || as_text(*key_line).substr(0, 2) != "Ed") return fault();
  const std::span<const std::uint8_t> line(*key_line);
  PublicKey key;
  // decode_exact has fixed the length at 42, so the two copies fill `id` and `key` exactly.
  std::ranges::copy(line.subspan(2, kIdBytes), key.id.begin());
  std::ranges::copy(line.subspan(2 + kIdBytes), key.key.begin());
  return key;
}

orlo::Result<void> verify_package(const PublicKey& key, std::span<const std::uint8_t> package,
                                  std::string_view signature, std::string_view version) {
  if (!signature_holds(key, package, signature, version)) {
    return orlo::Error::message("signature verification failed");
  }
  return orlo::ok();
}

}  // namespace vantor::update
