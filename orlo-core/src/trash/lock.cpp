/*
 * Takes the store's lock in two layers: a mutex for threads of this process, then an exclusive
 * flock against other processes. The returned StoreLock holds both.
 */
#include "trash/records.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "fs/moves.h"

namespace orlo::trash::detail {

namespace {

std::mutex& process_lock() {
  static std::mutex m;
  return m;
}

}  // namespace

Result<StoreLock> StoreLock::take(const Environment& env, const Area& area, bool create) {
  StoreLock lock;
  lock.guard_ = std::unique_lock<std::mutex>(process_lock());
  if (create) {
    for (const std::string& d : {area.vantor, area.trash}) {
      const auto st = lstat_of(d);
      if (st && S_ISDIR(st->st_mode)) continue;
      auto r = fs::moves::make_dir(env.steps, d, 0700);
      // Another process may create the folder between the look and the call, so EEXIST is accepted
      // while the path exists.
      if (!r.ok() && !(r.error().top().os_code == EEXIST && exists(d))) return std::move(r).error();
    }
  }
  lock.fd_ = fs::Fd(::open(area.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock.fd_.is_open()) return Error::os(errno);
  while (::flock(lock.fd_.fd(), LOCK_EX) != 0) {
    // A signal can interrupt the wait; only then is it tried again.
    if (errno != EINTR) return Error::os(errno);
  }
  return lock;
}

}  // namespace orlo::trash::detail
