#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "fs/steps.h"
#include "util/result.h"

// Small file helpers over the POSIX calls. Every failure is an OS error
// ("<strerror> (os error N)") with no context; callers add their own.
namespace orlo::fs {

// An open file descriptor, closed when destroyed (a failing close is not
// reported: whoever must know takes it with release() and closes it). Move-only.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { close(); }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  void close();
  // Hands the descriptor over; this one is left closed.
  int release();

 private:
  int fd_ = -1;
};

// Writes all of `bytes` (retried on EINTR), at the file's offset or, given
// `at`, from there on.
Result<void> write_all(int fd, std::string_view bytes, std::optional<off_t> at = std::nullopt);

// Which file an entry is: its device and inode.
struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;

  static Identity of(const struct stat& st) { return Identity{st.st_dev, st.st_ino}; }
  friend bool operator==(const Identity&, const Identity&) = default;
  friend auto operator<=>(const Identity&, const Identity&) = default;

  struct Hash {
    std::size_t operator()(const Identity& id) const {
      return std::hash<std::uint64_t>()(static_cast<std::uint64_t>(id.dev) * 0x9e3779b97f4a7c15ULL ^
                                        static_cast<std::uint64_t>(id.ino));
    }
  };
};

// The path with every link followed, as the system resolves it (realpath);
// none when it cannot, and for a path holding a NUL, of which the system
// would resolve only the text before it.
std::optional<std::string> real_path(std::string_view path);

// The whole content of a file, as bytes. For the files the system makes
// (/proc's); our stored files are read with read_stored_file.
Result<std::string> read_file(const std::string& path);

// How large a stored file of each kind may be; a larger one is refused unread.
// The settings, the custom rules file and the restore area's manifests and markers:
inline constexpr std::size_t kSmallStoredFileBound = std::size_t{4} << 20;
// The scan history (50 entries of some 5,000 roots each):
inline constexpr std::size_t kHistoryFileBound = std::size_t{16} << 20;

// What a stored file's reader or writer does with a link at its path.
enum class AtLink : std::uint8_t {
  // Followed to the file it leads to: the settings and the history, which
  // the user may have linked (dotfile managers do).
  Follow,
  // Never gone through: the restore area's records, which only we write. A
  // link there reads as "not a regular file: {path}", and a replace puts
  // the new file in the link's own place, never at its target.
  Refuse,
};

// The whole content of the regular file at `path` (a link to one is
// followed, unless `at_link` refuses it), of at most `bound` bytes. It is opened without blocking and
// examined through the open descriptor before anything is read, so that a
// FIFO, a device or a socket in its place fails at once instead of hanging or
// filling memory. Refusals are invalid-data errors naming the file:
//   "not a regular file: {path}"
//   "file too large: {path} ({size} bytes, at most {bound})"
//   "file too large: {path} (grew past {bound} bytes while read)"
// A folder fails with "Is a directory (os error 21)", as a read of one always
// has; other failures are the OS error.
Result<std::string> read_stored_file(const std::string& path, std::size_t bound, AtLink at_link = AtLink::Follow);

// read_stored_file as UTF-8 text; content that is not UTF-8 is an
// invalid-data error "stream did not contain valid UTF-8".
Result<std::string> read_utf8_file(const std::string& path, std::size_t bound, AtLink at_link = AtLink::Follow);

// stat(2), following links.
Result<struct stat> metadata(const std::string& path);

// Creates the folder and every missing parent with `mode` (before umask); an
// existing folder is fine.
Result<void> create_dir_all(const std::string& path, mode_t mode = 0777);

// Replaces the file's content as one step: a temporary file beside the target
// (beside a link's final target, so the link stays a link; named by
// replace_temp_name), written, synced, renamed over the target, then the
// folder synced (both syncs through `steps`). An existing file keeps its
// mode; a new one gets 0666 before umask. On failure the target is untouched
// and the temporary file is removed. With AtLink::Refuse the target is
// `path` itself: a link there is replaced, what it leads to never touched.
Result<void> atomic_replace(const steps::Steps& steps, const std::string& path, std::string_view bytes,
                            AtLink at_link = AtLink::Follow);

// atomic_replace in two halves, for a caller that makes many files durable
// with one barrier: the temporary file written (not synced), then renamed over
// the target (its folder not synced). Its data must be durable (the caller's
// barrier) before it is placed, or a crash could leave the target empty.
struct StagedFile {
  std::string temp;
  std::string target;  // a link's final target, as atomic_replace writes
};
Result<StagedFile> stage_replace(const std::string& path, std::string_view bytes, AtLink at_link = AtLink::Follow);
// On failure the target is untouched and the temporary file is removed.
Result<void> place_staged(const StagedFile& staged);

// The temporary name atomic_replace writes the new content of the file
// `target_name` under: ".<target_name>.<nonce as 8 hex digits>.tmp".
std::string replace_temp_name(std::string_view target_name, std::uint32_t nonce);
// True for a name atomic_replace may have left beside `target_name` when it
// was cut short: ".<target_name>." and at least one more character, then ".tmp".
bool is_replace_temp_name(std::string_view name, std::string_view target_name);

}  // namespace orlo::fs
