#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include <unistd.h>

// Every change the restore area makes on disk (to user data and to its own
// files) is announced here right before it happens. Production installs no
// hook, so the cost is one atomic load per step. Tests install one to record
// the order of the steps or to stop the process at a chosen step, which shows
// what a crash at that point leaves behind.
namespace orlo::fs::steps {

enum class Op : std::uint8_t {
  Rename,       // a -> b, about to be tried
  Renamed,      // a -> b, done
  SyncDir,      // fsync of folder a
  MakeDir,      // a
  RemoveDir,    // rmdir of a
  Unlink,       // a (a file, link or FIFO of user data or a tombstone)
  CreateFile,   // copy of file a to b (written and synced as one step)
  MakeLink,     // link b recreated from a
  MakeHardLink, // b made another name of a, the copy of a file with several names
  MakeFifo,     // FIFO b recreated from a
  SetMode,      // chmod of a
  WriteOwn,     // atomic replace of our own file a (marker, manifest)
  RemoveOwn,    // removal of our own file a (marker, manifest, temporary file)
  CompareTree,  // tree a compared with its copy b (changes nothing: a point to stop at)
};

using Hook = void (*)(Op op, std::string_view a, std::string_view b);

namespace detail {
inline std::atomic<Hook> hook{nullptr};
inline std::atomic<bool> syncs{true};
}

// Installs `hook` (nullptr removes it) and returns the previous one.
inline Hook set_hook(Hook hook) { return detail::hook.exchange(hook); }

inline void announce(Op op, std::string_view a, std::string_view b = {}) {
  if (const Hook h = detail::hook.load(std::memory_order_relaxed)) h(op, a, b);
}

// fsync(2) of user data and of our folders. Tests of crash points may turn it
// off: a killed process leaves the page cache as it was, so a sync changes
// nothing they can see, and on a disk it costs milliseconds per step.
inline int sync_fd(int fd) { return detail::syncs.load(std::memory_order_relaxed) ? ::fsync(fd) : 0; }
inline void set_syncs(bool on) { detail::syncs.store(on); }

}  // namespace orlo::fs::steps
