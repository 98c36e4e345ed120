#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "util/result.h"

// Reading the contents of files found by a walk without ever blocking on
// something that is not the walked file: a path swapped for a FIFO, a device
// or a link (to /dev/zero, say) is refused instead of read.
namespace orlo::fs::content {

// A regular file open for reading only. Move-only; closed when destroyed.
class WalkedFile {
 public:
  // Opens `path` with O_RDONLY|O_NOFOLLOW|O_NONBLOCK|O_CLOEXEC and fstats
  // it: it must be a regular file with the walked device and inode. Fails
  // with the OS error of the open or fstat, or "{path}: not the file that was
  // walked" (an I/O error of kind Other).
  static Result<WalkedFile> open(const std::string& path, dev_t dev, ino_t ino);

  WalkedFile() = default;
  ~WalkedFile();
  WalkedFile(WalkedFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  WalkedFile& operator=(WalkedFile&& other) noexcept;
  WalkedFile(const WalkedFile&) = delete;
  WalkedFile& operator=(const WalkedFile&) = delete;

  // One read request of at most `size` bytes (retried on EINTR): the count
  // read, 0 at the end of the file.
  Result<std::size_t> read_some(char* buf, std::size_t size);

  // The next read starts `offset` bytes from the file's start.
  Result<void> seek(std::uint64_t offset);

  // Tells the kernel the file is read once from start to end.
  void advise_sequential();

 private:
  explicit WalkedFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace orlo::fs::content
