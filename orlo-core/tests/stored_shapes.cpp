/*
 * Plants the awkward things that can stand where a stored file belongs and gives the answer a
 * bounded reader owes for each, so a test can make a shape, read it in a child and compare the
 * error text. Making and answering switch over the same enum and take their sizes from the same
 * bound, so the two must change together. run_capped supplies the child, and child_expect reports
 * from inside it through its result and stderr. metadata_state describes a tree without reading
 * file content, for comparing before and after.
 */
#include "stored_shapes.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include <fmt/format.h>

#include "support.h"
#include "util/pathx.h"

namespace orlo::testing {

namespace {

// Throws on every call, which is what keeps callers from going on with a bad descriptor.
void fail(const std::string& what, const std::string& path) {
  throw std::runtime_error(fmt::format("cannot make {} at {}: {}", what, path, std::strerror(errno)));
}

void make_parent(const std::string& path) {
  // A bare file name has no folder to create, whether its parent comes back absent or empty.
  if (const auto parent = pathx::parent(path); parent && !parent->empty()) make_dirs(std::string(*parent));
}

// A file of `size` bytes that holds no blocks: every byte reads as NUL.
void make_sparse(const std::string& path, std::size_t size) {
  // O_EXCL makes anything already at the path an error, a dangling link included, instead of
  // reusing it.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) fail("a sparse file", path);
  // Growing an empty file this way writes no data, so even a large bound costs almost no disk.
  const int r = ::ftruncate(fd, static_cast<off_t>(size));
  ::close(fd);
  if (r != 0) fail("a sparse file", path);
}

// A socket bound at `path`, then closed: the name stays, and opening it fails.
void make_socket(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The size must stay below the array's so that the terminating NUL fits: with Linux's 108 bytes,
  // 107 characters are the most.
  if (path.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("a socket", path);
  // It is bind that creates the entry, and it fails if the name is already taken.
  const int r = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  ::close(fd);
  if (r != 0) fail("a socket", path);
}

}  // namespace

const char* name_of(StoredShape shape) {
  switch (shape) {
    case StoredShape::Fifo:
      return "a FIFO";
    case StoredShape::LinkToFifo:
      return "a link to a FIFO";
    case StoredShape::LinkToDevZero:
      return "a link to /dev/zero";
    case StoredShape::LinkToDevUrandom:
      return "a link to /dev/urandom";
    case StoredShape::Socket:
      return "a Unix socket";
    case StoredShape::Folder:
      return "a folder";
    case StoredShape::OverTheBound:
      return "a file one byte over the bound";
    case StoredShape::AtTheBound:
      return "a file of exactly the bound";
  }
  // Reached only by a value outside the enum. With no default label above, a compiler can warn
  // about a shape left without a name.
  return "?";
}

void make_stored_shape(StoredShape shape, const std::string& path, const std::string& aside, std::size_t bound) {
  make_parent(path);
  switch (shape) {
    case StoredShape::Fifo:
      make_fifo(path);
      return;
    case StoredShape::LinkToFifo: {
      // The name is fixed, so one `aside` folder serves a single linked FIFO: a second mkfifo
      // there throws.
      const std::string fifo = pathx::join(aside, "fifo");
      make_fifo(fifo);
      make_symlink(fifo, path);
      return;
    }
    case StoredShape::LinkToDevZero:
      make_symlink("/dev/zero", path);
      return;
    case StoredShape::LinkToDevUrandom:
      make_symlink("/dev/urandom", path);
      return;
    case StoredShape::Socket:
      make_socket(path);
      return;
    case StoredShape::Folder:
      make_dirs(path);
      return;
    case StoredShape::OverTheBound:
      // The smallest size that must be refused: a bound of 100 gives 101 bytes.
      make_sparse(path, bound + 1);
      return;
    case StoredShape::AtTheBound:
      make_sparse(path, bound);
      return;
  }
}

std::optional<std::string> stored_shape_refusal(StoredShape shape, const std::string& path, std::size_t bound) {
  switch (shape) {
    case StoredShape::Folder:
      // 21 is EISDIR on Linux.
      return std::string("Is a directory (os error 21)");
    case StoredShape::OverTheBound:
      // With a bound of 100 this ends in "(101 bytes, at most 100)", matching the file
      // make_stored_shape leaves.
      return fmt::format("file too large: {} ({} bytes, at most {})", path, bound + 1, bound);
    case StoredShape::AtTheBound:
      return std::nullopt;
    default:
      // FIFOs, sockets and the device links share one answer, which names the path asked for and
      // not a link's target.
      return "not a regular file: " + path;
  }
}

bool child_expect(const Error& e, const std::string& message, const std::optional<std::string>& cause) {
  // Without an expected cause, whatever cause the error carries is ignored; with one, an error
  // that has no cause fails.
  const bool ok = e.message() == message && (!cause || (e.cause() != nullptr && e.cause()->text == *cause));
  return child_check(
      ok, fmt::format("got \"{}\", want \"{}{}{}\"", e.full_text(), message, cause ? ": " : "", cause.value_or("")));
}

int run_capped(const std::function<bool()>& body, unsigned seconds, std::size_t headroom) {
  // The cap is set after the fork, so the suite's own limit stays as it was.
  return run_with_deadline(
      [&] {
#if !defined(ORLO_SANITIZED)
        std::size_t pages = 0;
        // The first field of statm is the total virtual size, counted in pages.
        std::ifstream("/proc/self/statm") >> pages;
        // For example 5000 pages of 4096 bytes plus 1 GiB of headroom give a cap of 1,094,221,824
        // bytes.
        const auto cap = static_cast<rlim_t>(pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) + headroom);
        const rlimit limit{cap, cap};
        // Zero pages means /proc could not be read; the check fails then instead of running the
        // body under a wrong cap.
        if (pages == 0 || ::setrlimit(RLIMIT_AS, &limit) != 0) return child_check(false, "cannot cap the memory");
#else
        (void)headroom;
#endif
        // An exception must end the child here, not run the rest of the suite in it.
        try {
          return body();
        } catch (const std::exception& e) {
          // An allocation past the cap usually arrives here as std::bad_alloc and counts as a
          // failed check (1), not a crash (2).
          return child_check(false, fmt::format("threw: {}", e.what()));
        }
      },
      seconds);
}

std::map<std::string, std::string> metadata_state(const std::string& root) {
  std::map<std::string, std::string> out;
  // A std::function, since a lambda needs a name it can capture to call itself.
  const std::function<void(const std::string&, const std::string&)> visit = [&](const std::string& path,
                                                                                const std::string& rel) {
    struct stat st;
    // A missing entry is left out, so a missing root gives an empty map.
    if (::lstat(path.c_str(), &st) != 0) return;
    // A rewrite with equal content still shows in the nanosecond time, and a replacement by rename
    // in the inode.
    std::string what = fmt::format("{} {:o} {} bytes, mtime {}.{:09}, inode {}",
                                   type_letter(st.st_mode),
                                   st.st_mode & 07777,
                                   st.st_size,
                                   st.st_mtim.tv_sec,
                                   st.st_mtim.tv_nsec,
                                   st.st_ino);
    if (S_ISLNK(st.st_mode)) {
      char buf[PATH_MAX];
      const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
      // readlink adds no NUL, so the length has to come from its result.
      what += " -> " + std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    out[rel] = what;
    if (S_ISDIR(st.st_mode)) {
      // The root's children get "a", not "/a". lstat reported the type, so a link to a folder is
      // not entered and cannot cause a loop.
      for (const auto& name : names_in(path)) visit(pathx::join(path, name), rel.empty() ? name : rel + "/" + name);
    }
  };
  visit(root, "");
  return out;
}

}  // namespace orlo::testing
