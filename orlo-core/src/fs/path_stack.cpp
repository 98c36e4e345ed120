/*
 * Opens each folder of a descent relative to a handle already held, so that only the start is
 * opened by its full path.
 */
#include "fs/path_stack.h"

#include <utility>

namespace orlo::fs {

Result<dir::Handle> PathStack::open(std::size_t depth, const std::string& path, std::size_t name_at,
                                    dir::Follow follow) const {
  if (depth == 0) return dir::open(path, follow);
  if (depth - 1 < kKeptHandles && handles_[depth - 1].is_open()) {
    return dir::open_at(handles_[depth - 1].fd(), path.c_str() + name_at);
  }
  // Skips the "/" after the kept folder's path: with a leading one, openat would ignore the handle
  // and start at "/".
  const char* rel = path.c_str() + deepest_len_;
  while (*rel == '/') ++rel;
  return dir::open_at(handles_[kKeptHandles - 1].fd(), rel);
}

void PathStack::keep(std::size_t depth, dir::Handle handle, std::size_t path_len) {
  if (depth >= kKeptHandles) return;  // closed as it goes
  handles_[depth] = std::move(handle);
  if (depth == kKeptHandles - 1) deepest_len_ = path_len;
}

void PathStack::leave(std::size_t depth) {
  if (depth < kKeptHandles) handles_[depth].close();
}

}  // namespace orlo::fs
