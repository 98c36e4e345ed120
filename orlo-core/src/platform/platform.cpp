/*
 * Answers whether protected folders can be read, by trying to list them on macOS and with a
 * constant on Linux. The build target decides which of the two classes this_build_platform()
 * creates.
 */
#include "platform/platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "util/pathx.h"

namespace orlo::platform {
namespace {

enum class Probe { Readable, Refused, Undecided };

bool is_refusal(int err) { return err == EPERM || err == EACCES; }

// Opens the folder for listing and reads its first entry.
Probe probe_folder(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return is_refusal(errno) ? Probe::Refused : Probe::Undecided;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    // Saved before close(), which may overwrite errno. A failed fdopendir leaves the descriptor
    // with the caller, so it is closed here; after success closedir() closes it.
    const int err = errno;
    ::close(fd);
    return is_refusal(err) ? Probe::Refused : Probe::Undecided;
  }
  // readdir returns null both at the end and on an error, and sets errno only on the error, so it
  // must be zero beforehand.
  errno = 0;
  const dirent* entry = ::readdir(dir);
  const int err = errno;
  ::closedir(dir);
  // An entry, or the end of an empty listing, both mean the folder could be read.
  if (entry != nullptr || err == 0) return Probe::Readable;
  return is_refusal(err) ? Probe::Refused : Probe::Undecided;
}

}  // namespace

FullDiskAccessStatus MacOsPlatform::full_disk_access_status() const {
  if (!home_) return FullDiskAccessStatus::Unknown;
  for (const char* folder : {"Library/Mail", "Library/Messages", "Library/Safari"}) {
    switch (probe_folder(pathx::join(*home_, folder))) {
      case Probe::Readable:
        return FullDiskAccessStatus::Granted;
      case Probe::Refused:
        return FullDiskAccessStatus::Denied;
      case Probe::Undecided:
        // Leaves only the switch, so the loop tries the next folder: with Mail missing and
        // Messages refused, the answer is Denied and Safari is not opened.
        break;
    }
  }
  return FullDiskAccessStatus::Unknown;
}

FullDiskAccessStatus LinuxPlatform::full_disk_access_status() const { return FullDiskAccessStatus::Granted; }

std::shared_ptr<const Platform> this_build_platform(std::optional<std::string> home) {
#if defined(__APPLE__)
  return std::make_shared<const MacOsPlatform>(std::move(home));
#else
  (void)home;
  return std::make_shared<const LinuxPlatform>();
#endif
}

}  // namespace orlo::platform
