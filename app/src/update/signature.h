#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "util/result.h"

// Update packages are signed in the minisign format: Ed25519 over the package
// itself ("Ed") or over its BLAKE2b-512 hash ("ED"), and a global signature
// over that signature and the trusted comment, which names the version.
namespace vantor::update {

// The key every package is verified against.
struct PublicKey {
  std::array<std::uint8_t, 8> id{};
  std::array<std::uint8_t, 32> key{};
};

// The manifest's form of the key: base64 text of the public-key file (an
// "untrusted comment: " line, then the key line). Fails with a message when
// it is not one.
orlo::Result<PublicKey> parse_public_key(std::string_view manifest_text);

// Checks `signature` (base64 of a minisign signature file, as the update
// service sends it) for `package`: the key id is `key`'s, the package signature and the global
// signature hold, and the trusted comment has the tab-separated field
// "version:<version>" (exactly one such field, equal byte for byte). Any
// fault fails with "signature verification failed".
orlo::Result<void> verify_package(const PublicKey& key, std::span<const std::uint8_t> package,
                                  std::string_view signature, std::string_view version);

}  // namespace vantor::update
