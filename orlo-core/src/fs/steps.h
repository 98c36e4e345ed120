#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>
#include <unistd.h>

// Every change the restore area makes on disk (to user data and to its own
// files) is announced through a Steps value right before it happens, and
// every fsync of those changes goes through it. The running application
// passes one without a hook. Tests pass one with a hook to record the order
// of the steps or to stop the process at a chosen step, which shows what a
// crash at that point leaves behind.
namespace orlo::fs::steps {

enum class Op : std::uint8_t {
  Rename,        // a -> b, about to be tried
  Renamed,       // a -> b, done
  SyncDir,       // fsync of folder a
  MakeDir,       // a
  RemoveDir,     // rmdir of a
  Unlink,        // a (a file, link or FIFO of user data or a tombstone)
  CreateFile,    // copy of file a to b (written and synced as one step)
  MakeLink,      // link b recreated from a
  MakeHardLink,  // b made another name of a, the copy of a file with several names
  MakeFifo,      // FIFO b recreated from a
  SetMode,       // chmod of a
  WriteOwn,      // atomic replace of our own file a (marker, manifest)
  RemoveOwn,     // removal of our own file a (marker, manifest, temporary file)
  CompareTree,   // tree a compared with its copy b (changes nothing: a point to stop at)
  StageOwn,      // the new content of our own file a written beside it, not yet synced or in place
  PlaceOwn,      // that staged file a renamed over our own file b
  SyncEach,      // fsync of every path b lists (one a line), at once, for a batch in a
};

using Hook = std::function<void(Op op, std::string_view a, std::string_view b)>;

// A folder every change of user data stays below, as it was found when the
// operation began (fs/roots.h makes them).
struct Root {
  std::string text;  // as the caller names it: the home, a temporary folder
  std::string real;  // its links resolved then: a path without links
  dev_t dev = 0;     // the folder found at `real` then
  ino_t ino = 0;
};

struct Steps {
  // Called before each step, on the thread making it; empty: nothing is told.
  Hook hook;
  // fsync(2) of user data, of our own files and of our folders. Tests of
  // crash points may turn it off: a killed process leaves the page cache as
  // it was, so a sync changes nothing they can see, and on a disk it costs
  // milliseconds per step.
  bool syncs = true;
  // Tests: whether the file system's fsyncs are taken to hold for a batch
  // (see moves::syncs_are_barriers); none: the file system's type says.
  std::optional<bool> fs_barrier;
  // Tests: the errno a barrier's fsync of `path` fails with, as a failing
  // disk's would (0: none). Asked by moves::sync_each only, also without syncs.
  std::function<int(std::string_view path)> sync_fault;
  // The folders every change of user data stays below (moves.h, "Roots").
  // Empty: paths are taken as the system resolves them.
  std::vector<Root> roots;

  void announce(Op op, std::string_view a, std::string_view b = {}) const {
    if (hook) hook(op, a, b);
  }
  int sync_fd(int fd) const { return syncs ? ::fsync(fd) : 0; }
};

}  // namespace orlo::fs::steps
