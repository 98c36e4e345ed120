/*
 * Gives read access to a file recorded by an earlier walk, through a descriptor with a single
 * owner. Identity is checked on the open descriptor, not the path, so a later swap of the path
 * cannot change what is read.
 */
#include "fs/content.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/utf8.h"

namespace orlo::fs::content {

Result<WalkedFile> WalkedFile::open(const std::string& path, dev_t dev, ino_t ino) {
  // O_NONBLOCK: opening a FIFO that replaced the file must not wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Error::os(errno);
  // Owns the descriptor from here on, so both failure returns below close it.
  WalkedFile file(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return Error::os(errno);
  // An inode number is unique only within its device, so both must match.
  if (!S_ISREG(st.st_mode) || st.st_dev != dev || st.st_ino != ino) {
    return Error::io(IoKind::Other, fmt::format("{}: not the file that was walked", utf8::lossy(path)));
  }
  return file;
}

WalkedFile::~WalkedFile() {
  // Opened read-only: nothing to flush, a failing close loses nothing.
  if (fd_ >= 0) ::close(fd_);
}

WalkedFile& WalkedFile::operator=(WalkedFile&& other) noexcept {
  // Without this test a self-move would close the descriptor and lose it.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

// A count below `size` does not mean the end; callers read on until 0.
Result<std::size_t> WalkedFile::read_some(char* buf, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd_, buf, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Error::os(errno);
  }
}

Result<void> WalkedFile::seek(std::uint64_t offset) {
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return Error::os(errno);
  return ok();
}

void WalkedFile::advise_sequential() { ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL); }

}  // namespace orlo::fs::content
