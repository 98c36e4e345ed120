#include "fs/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <random>

#include <fmt/format.h>

#include "util/pathx.h"
#include "util/utf8.h"

namespace orlo::fs {

namespace {

// Follows a chain of symbolic links to the path that is not a link (or does not
// exist yet), so that replacing it leaves the links in place.
Result<std::string> final_target(const std::string& path) {
  std::string current = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(current.c_str(), &st) != 0) {
      if (errno == ENOENT) return current;
      return Error::os(errno);
    }
    if (!S_ISLNK(st.st_mode)) return current;
    std::string buf(PATH_MAX, '\0');
    const ssize_t n = ::readlink(current.c_str(), buf.data(), buf.size());
    if (n < 0) return Error::os(errno);
    buf.resize(static_cast<std::size_t>(n));
    current = pathx::join(pathx::parent_or_dot(current), buf);
  }
  return Error::os(ELOOP);
}

mode_t current_umask() {
  const mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.release();
  }
  return *this;
}

void Fd::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int Fd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

Result<void> write_all(int fd, std::string_view bytes, std::optional<off_t> at) {
  while (!bytes.empty()) {
    const ssize_t n = at ? ::pwrite(fd, bytes.data(), bytes.size(), *at) : ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::os(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    if (at) *at += n;
  }
  return ok();
}

std::optional<std::string> real_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  const std::unique_ptr<char, decltype(&std::free)> real(::realpath(std::string(path).c_str(), nullptr), &std::free);
  if (real == nullptr) return std::nullopt;
  return std::string(real.get());
}

std::string replace_temp_name(std::string_view target_name, std::uint32_t nonce) {
  return fmt::format(".{}.{:08x}.tmp", target_name, nonce);
}

bool is_replace_temp_name(std::string_view name, std::string_view target_name) {
  // ".<target>.<nonce>.tmp", read in place: no string is joined for a name
  // that is only compared.
  constexpr std::string_view suffix = ".tmp";
  const std::size_t prefix_size = target_name.size() + 2;
  return name.size() > prefix_size + suffix.size() && name.front() == '.' &&
         name.substr(1, target_name.size()) == target_name && name[prefix_size - 1] == '.' && name.ends_with(suffix);
}

namespace {

// Appends what `fd` holds from its offset on, until its end or until `out`
// holds `limit` bytes.
Result<void> read_into(int fd, std::string& out, std::size_t limit) {
  char buf[65536];
  while (out.size() < limit) {
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::os(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return ok();
}

Error refused(std::string text) { return Error::io(IoKind::InvalidData, std::move(text)); }

}  // namespace

Result<std::string> read_file(const std::string& path) {
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f.is_open()) return Error::os(errno);
  std::string out;
  ORLO_CHECK(read_into(f.fd(), out, out.max_size()));
  return out;
}

Result<std::string> read_stored_file(const std::string& path, std::size_t bound, AtLink at_link) {
  const std::string shown = utf8::lossy(path);
  const bool refuse = at_link == AtLink::Refuse;
  // Without O_NONBLOCK, opening a FIFO waits for a writer that never comes.
  Fd f(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (refuse ? O_NOFOLLOW : 0)));
  struct stat st;
  if (!f.is_open()) {
    const int err = errno;
    if (refuse && err == ELOOP) return refused(fmt::format("not a regular file: {}", shown));
    // A socket cannot be opened at all: say what it is rather than ENXIO.
    if (err == ENXIO && ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
      return refused(fmt::format("not a regular file: {}", shown));
    }
    return Error::os(err);
  }
  // The descriptor's own type: the path may have been swapped since the open.
  if (::fstat(f.fd(), &st) != 0) return Error::os(errno);
  if (S_ISDIR(st.st_mode)) return Error::os(EISDIR);
  if (!S_ISREG(st.st_mode)) return refused(fmt::format("not a regular file: {}", shown));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > bound) return refused(fmt::format("file too large: {} ({} bytes, at most {})", shown, size, bound));
  std::string out;
  out.reserve(static_cast<std::size_t>(size));
  // One byte past the bound tells a file that grew since the fstat.
  ORLO_CHECK(read_into(f.fd(), out, bound + 1));
  if (out.size() > bound)
    return refused(fmt::format("file too large: {} (grew past {} bytes while read)", shown, bound));
  return out;
}

Result<std::string> read_utf8_file(const std::string& path, std::size_t bound, AtLink at_link) {
  ORLO_TRY(std::string bytes, read_stored_file(path, bound, at_link));
  if (!utf8::is_valid(bytes)) return Error::io(IoKind::InvalidData, "stream did not contain valid UTF-8");
  return bytes;
}

Result<struct stat> metadata(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Error::os(errno);
  return st;
}

Result<void> create_dir_all(const std::string& path, mode_t mode) {
  if (path.empty()) return ok();
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return ok();
    return Error::os(EEXIST);
  }
  if (const auto parent = pathx::parent(path); parent && !parent->empty()) {
    ORLO_CHECK(create_dir_all(std::string(*parent), mode));
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Someone else may have made it in between.
    const int err = errno;
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ok();
    return Error::os(err);
  }
  return ok();
}

namespace {

// The new content written to a temporary file beside the target; `sync`
// (through the caller's steps) runs on it before it is closed.
Result<StagedFile> write_temp(const std::string& path, std::string_view bytes, const steps::Steps* sync,
                              AtLink at_link) {
  const bool refuse = at_link == AtLink::Refuse;
  ORLO_TRY(std::string target, refuse ? Result<std::string>(path) : final_target(path));
  const std::string dir = pathx::parent_or_dot(target);
  const auto name = pathx::file_name(target);
  if (!name) return Error::os(EISDIR);

  mode_t mode = 0666 & ~current_umask();
  struct stat st;
  if ((refuse ? ::lstat(target.c_str(), &st) : ::stat(target.c_str(), &st)) == 0) {
    if (S_ISDIR(st.st_mode)) return Error::os(EISDIR);
    if (!refuse || S_ISREG(st.st_mode)) mode = st.st_mode & 07777;  // a link replaced gets a mode of its own
  }

  std::random_device rd;
  std::string temp;
  Fd f;
  for (int attempt = 0; attempt < 16 && !f.is_open(); ++attempt) {
    temp = pathx::join(dir, replace_temp_name(*name, rd()));
    f = Fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!f.is_open() && errno != EEXIST) return Error::os(errno);
  }
  if (!f.is_open()) return Error::os(EEXIST);

  const auto fail = [&](int err) -> Result<StagedFile> {
    ::unlink(temp.c_str());
    return Error::os(err);
  };
  if (auto r = write_all(f.fd(), bytes); !r.ok()) {
    ::unlink(temp.c_str());
    return std::move(r).error();
  }
  if (::fchmod(f.fd(), mode) != 0) return fail(errno);
  if (sync && sync->sync_fd(f.fd()) != 0) return fail(errno);
  if (::close(f.release()) != 0) return fail(errno);
  return StagedFile{std::move(temp), std::move(target)};
}

}  // namespace

Result<void> atomic_replace(const steps::Steps& steps, const std::string& path, std::string_view bytes,
                            AtLink at_link) {
  ORLO_TRY(const StagedFile staged, write_temp(path, bytes, &steps, at_link));
  ORLO_CHECK(place_staged(staged));
  const Fd d(::open(pathx::parent_or_dot(staged.target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.is_open()) steps.sync_fd(d.fd());  // the rename is done; a folder that cannot be synced is not a failed save
  return ok();
}

Result<StagedFile> stage_replace(const std::string& path, std::string_view bytes, AtLink at_link) {
  return write_temp(path, bytes, nullptr, at_link);
}

Result<void> place_staged(const StagedFile& staged) {
  if (::rename(staged.temp.c_str(), staged.target.c_str()) != 0) {
    const int err = errno;
    ::unlink(staged.temp.c_str());
    return Error::os(err);
  }
  return ok();
}

}  // namespace orlo::fs
