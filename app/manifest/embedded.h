#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "util/result.h"

// The page compiled into the program: a constant table made at build time by
// embed-page.mjs from the web build's output folder (or the placeholder page
// while there is no web build). Nothing is read from disk at run time.
namespace vantor::manifest {

// One file of the page.
struct EmbeddedFile {
  // The file's path from the page folder's root with a leading "/", such as
  // "/index.html" or "/assets/index-1a2b3c4d.js".
  std::string_view key;
  // The file's bytes as one Brotli stream (window 2^22). Files with the same
  // bytes share one stream: their views point at the same storage.
  std::string_view stream;
  // The decoded length and the XXH3-64 of the decoded bytes.
  std::size_t length;
  std::uint64_t xxh3;
};

// The whole table, sorted by key in byte order; the entry document
// "/index.html" is always in it.
std::span<const EmbeddedFile> embedded_files();

// The Content-Security-Policy of the entry document's first <meta>, as
// written there (the build fails without it).
std::string_view entry_policy();

// The entry with exactly this key in a table sorted like embedded_files(),
// or nullptr.
const EmbeddedFile* find_file(std::span<const EmbeddedFile> table, std::string_view key);

// The file's bytes. Fails when the stream does not decode to exactly
// `length` bytes (a table that does not belong to this program).
orlo::Result<std::string> decode(const EmbeddedFile& file);

}  // namespace vantor::manifest
