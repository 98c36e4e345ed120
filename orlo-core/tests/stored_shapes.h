#pragma once

// What may stand where one of our stored files should be (the settings, the
// custom rules file, the scan history, a restore-area record) and must never
// hang or exhaust its reader: each shape made at a path, what the reader
// answers for it, and a child process to try each one in.

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "util/error.h"

namespace orlo::testing {

enum class StoredShape {
  Fifo,
  LinkToFifo,
  LinkToDevZero,
  LinkToDevUrandom,
  Socket,
  Folder,
  OverTheBound,  // a sparse file one byte larger than the bound
  AtTheBound,    // a sparse file of exactly the bound: read whole (its NUL bytes then fail to parse)
};

inline constexpr StoredShape kStoredShapes[] = {
    StoredShape::Fifo,
    StoredShape::LinkToFifo,
    StoredShape::LinkToDevZero,
    StoredShape::LinkToDevUrandom,
    StoredShape::Socket,
    StoredShape::Folder,
    StoredShape::OverTheBound,
    StoredShape::AtTheBound,
};

const char* name_of(StoredShape shape);

// Makes `shape` at `path` (its parent folders too) for a reader bounded at
// `bound`; a FIFO that a link points at is made in `aside`, which must exist.
void make_stored_shape(StoredShape shape, const std::string& path, const std::string& aside, std::size_t bound);

// What fs::read_stored_file answers for the shape at `path`; none for the
// one it reads whole.
std::optional<std::string> stored_shape_refusal(StoredShape shape, const std::string& path, std::size_t bound);

// A child's check of an error: its outermost message, and its first cause
// when `cause` is given; says what it got when it fails.
bool child_expect(const Error& e, const std::string& message, const std::optional<std::string>& cause);

// Runs `body` as run_with_deadline does (0: passed, 1: a check failed, 2:
// crashed or hung), its address space capped at what it holds plus
// `headroom`, so that a reader that reads /dev/zero to its end fails at once
// instead of taking the machine's memory. There is no cap under
// AddressSanitizer, whose shadow is address space reserved up front.
int run_capped(const std::function<bool()>& body, unsigned seconds, std::size_t headroom = std::size_t{1} << 30);

// Every entry at or below `root` as relative path -> type, mode, size,
// modification time, inode and link target, the root as "": what tells a
// file that was rewritten or replaced, without reading any content.
std::map<std::string, std::string> metadata_state(const std::string& root);

}  // namespace orlo::testing
