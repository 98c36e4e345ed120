/*
 * Fixes a set of folders by path, device and inode, and later reopens one only if the same folder
 * is still there. `resolve` takes each identity from a handle opened component by component;
 * `open` repeats that walk and compares. In between, `find` and `decided_real` answer by text from
 * the recorded list.
 */
#include "fs/roots.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "util/pathx.h"
#include "util/utf8.h"

namespace orlo::fs::roots {

namespace {

constexpr int kDirPath = O_PATH | O_DIRECTORY | O_CLOEXEC;

Error left(std::string_view text) {
  return Error::os(ELOOP).context(fmt::format("path leaves its root: {}", utf8::lossy(text)));
}

// `real` opened from "/" without following a link anywhere on the way.
Result<Fd> open_no_links(std::string_view real) {
  Fd at(::open("/", kDirPath));
  if (!at.is_open()) return Error::os(errno);
  for (const auto c : pathx::components(real)) {
    if (c == "/") continue;
    if (pathx::is_dot_component(c)) return Error::os(ELOOP);
    // O_PATH with O_NOFOLLOW alone would open the link itself; O_DIRECTORY in kDirPath makes a
    // link fail instead.
    Fd next(::openat(at.fd(), std::string(c).c_str(), kDirPath | O_NOFOLLOW));
    if (!next.is_open()) return Error::os(errno);
    at = std::move(next);
  }
  return at;
}

}  // namespace

std::vector<steps::Root> resolve(const std::vector<std::string>& texts) {
  std::vector<steps::Root> out;
  for (const std::string& text : texts) {
    if (!pathx::is_absolute(text) || pathx::equal(text, "/") || find(out, text)) continue;
    const auto real = real_path(text);
    if (!real || pathx::equal(*real, "/")) continue;
    auto opened = open_no_links(*real);
    struct stat st;
    // The identity is read from the handle, not by path, so it belongs to the very folder the walk
    // reached.
    if (!opened.ok() || ::fstat(opened->fd(), &st) != 0) continue;
    out.push_back(steps::Root{text, *real, st.st_dev, st.st_ino});
  }
  return out;
}

const steps::Root* find(const std::vector<steps::Root>& roots, std::string_view text) {
  for (const steps::Root& r : roots) {
    if (pathx::equal(r.text, text)) return &r;
  }
  return nullptr;
}

std::optional<std::string> decided_real(const std::vector<steps::Root>& roots, std::string_view text) {
  if (const steps::Root* r = find(roots, text)) return r->real;
  if (!roots.empty()) return std::nullopt;  // decided: it is no root
  return real_path(text);
}

Result<Fd> open(const steps::Root& root) {
  auto opened = open_no_links(root.real);
  if (!opened.ok()) return left(root.text);
  struct stat st;
  if (::fstat(opened->fd(), &st) != 0) return Error::os(errno);
  // A path without links can still name a folder put there since; device and inode tell the two
  // apart.
  if (st.st_dev != root.dev || st.st_ino != root.ino) return left(root.text);
  return opened;
}

}  // namespace orlo::fs::roots
