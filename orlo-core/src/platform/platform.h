#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "serial/codec.h"

// What differs between the desktop systems the engine runs on.
namespace orlo::platform {

// Whether the process may read the folders that macOS keeps behind Full Disk
// Access.
enum class FullDiskAccessStatus { Granted, Denied, Unknown };

// The desktop system itself: the page words its texts and its ways to the
// system's settings after it.
enum class System { Linux, MacOs };

// The system this build runs on.
#if defined(__APPLE__)
inline constexpr System kThisBuildSystem = System::MacOs;
#else
inline constexpr System kThisBuildSystem = System::Linux;
#endif

class Platform {
 public:
  virtual ~Platform() = default;
  // Never fails; may be called from any thread.
  virtual FullDiskAccessStatus full_disk_access_status() const = 0;
  virtual System system() const = 0;
};

// The macOS answer: lists Library/Mail, Library/Messages and Library/Safari
// of the home folder it was made for, in turn. The first that opens and reads
// decides Granted, the first refused (EPERM, EACCES) Denied; a folder that is
// missing or fails otherwise passes on to the next. Unknown when none decides
// or there is no home folder. Holds nothing but that folder.
class MacOsPlatform final : public Platform {
 public:
  explicit MacOsPlatform(std::optional<std::string> home) : home_(std::move(home)) {}
  FullDiskAccessStatus full_disk_access_status() const override;
  System system() const override { return System::MacOs; }

 private:
  std::optional<std::string> home_;
};

// Linux has no such gate: always Granted.
class LinuxPlatform final : public Platform {
 public:
  FullDiskAccessStatus full_disk_access_status() const override;
  System system() const override { return System::Linux; }
};

// The platform of this build, probing `home` where the platform asks about it.
std::shared_ptr<const Platform> this_build_platform(std::optional<std::string> home);

}  // namespace orlo::platform

namespace orlo::serial {

// The names the status command answers with.
template <>
struct EnumNames<platform::FullDiskAccessStatus> {
  static constexpr std::array<std::string_view, 3> names = {"granted", "denied", "unknown"};
};

template <>
struct EnumNames<platform::System> {
  static constexpr std::array<std::string_view, 2> names = {"linux", "macos"};
};

}  // namespace orlo::serial
