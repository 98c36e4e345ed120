/*
 * Lists a folder with getdents64, keeping the names of a listing together in one buffer. The
 * listing is filled in three passes: copy the records, point each entry at its name, then stat the
 * entries the mode asks for. The views wait for the second pass because the buffer may move while
 * it grows. A failed read leaves the listing empty, never partly filled.
 */
#include "fs/dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace orlo::fs::dir {

namespace {

constexpr int open_flags(Follow follow) {
  // O_NOFOLLOW refuses a link only as the last component; links earlier in the path are still
  // followed.
  return O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow == Follow::No ? O_NOFOLLOW : 0);
}

// Offsets of the linux_dirent64 fields; the records are read by copying
// fields out, not by casting the buffer.
constexpr std::size_t kInoAt = offsetof(struct dirent64, d_ino);
constexpr std::size_t kReclenAt = offsetof(struct dirent64, d_reclen);
constexpr std::size_t kTypeAt = offsetof(struct dirent64, d_type);
constexpr std::size_t kNameAt = offsetof(struct dirent64, d_name);

}  // namespace

Result<Handle> open(const std::string& path, Follow follow) {
  const int fd = ::open(path.c_str(), open_flags(follow));
  if (fd < 0) return Error::os(errno);
  return Handle(fd);
}

Result<Handle> open_at(int dirfd, const char* rel, Follow follow) {
  const int fd = ::openat(dirfd, rel, open_flags(follow));
  if (fd < 0) return Error::os(errno);
  return Handle(fd);
}

ReadBuffer::ReadBuffer(std::size_t n) : data(new char[n]), size(n) {}

void stat_entry(int dirfd, Entry& e) {
  // The name is passed as a C string, which works because each one is stored with a NUL behind it.
  if (::fstatat(dirfd, e.name.data(), &e.st, AT_SYMLINK_NOFOLLOW) == 0) {
    e.has_stat = true;
    e.stat_errno = 0;
    // Replaces the type from the directory record, so a DT_UNKNOWN entry gets its real type here.
    e.type = static_cast<unsigned char>(IFTODT(e.st.st_mode));
  } else {
    e.has_stat = false;
    // A failed stat does not fail the listing: an entry deleted since it was read stays, with the
    // reason kept beside it.
    e.stat_errno = errno;
  }
}

// Reads from the descriptor's current position, so a second call on the same descriptor starts
// where the first stopped unless it is rewound.
Result<void> read_listing(int fd, Listing& out, ReadBuffer& buf, StatMode mode) {
  out.entries.clear();
  out.names_.clear();
  for (;;) {
    const ssize_t n = ::getdents64(fd, buf.data.get(), buf.size);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since the clean-up below could change errno.
      const int err = errno;
      out.entries.clear();
      out.names_.clear();
      return Error::os(err);
    }
    if (n == 0) break;
    const char* base = buf.data.get();
    for (std::size_t off = 0; off < static_cast<std::size_t>(n);) {
      const char* rec = base + off;
      std::uint16_t reclen;
      std::memcpy(&reclen, rec + kReclenAt, sizeof reclen);
      // A record the kernel would never write; stop rather than loop or overread.
      if (reclen <= kNameAt || off + reclen > static_cast<std::size_t>(n)) {
        out.entries.clear();
        out.names_.clear();
        return Error::os(EIO);
      }
      const char* name = rec + kNameAt;
      // Records are padded, so the length comes from the NUL: with the name at offset 19, "abc"
      // needs 23 bytes, sits in a record of 24, and the search covers 5 bytes and gives 3.
      const std::size_t len = ::strnlen(name, reclen - kNameAt);
      // Advanced before the test below, whose `continue` would otherwise meet the same record
      // forever.
      off += reclen;
      if ((len == 1 && name[0] == '.') || (len == 2 && name[0] == '.' && name[1] == '.')) continue;
      Entry& e = out.entries.emplace_back();
      std::memcpy(&e.ino, rec + kInoAt, sizeof e.ino);
      e.type = static_cast<unsigned char>(rec[kTypeAt]);
      out.names_.insert(out.names_.end(), name, name + len);
      out.names_.push_back('\0');
    }
  }
  // The name storage is complete only now; point the views into it.
  const char* p = out.names_.data();
  // Names lie in entry order: for "ab" and "c" the pointer moves by 3, then by 2.
  for (Entry& e : out.entries) {
    const std::size_t len = std::strlen(p);
    e.name = std::string_view(p, len);
    p += len + 1;
  }
  if (mode != StatMode::None) {
    for (Entry& e : out.entries) {
      // Some filesystems report no type; outside StatMode::All only those entries cost a stat.
      if (mode == StatMode::All || e.type == DT_UNKNOWN) stat_entry(fd, e);
    }
  }
  return ok();
}

Result<Listing> list(const std::string& path, StatMode mode, Follow follow) {
  ORLO_TRY(Handle h, open(path, follow));
  ReadBuffer buf;
  Listing out;
  ORLO_CHECK(read_listing(h.fd(), out, buf, mode));
  return out;
}

}  // namespace orlo::fs::dir
