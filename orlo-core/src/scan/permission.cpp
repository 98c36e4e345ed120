/*
 * Hands the status query straight to the given platform, caching nothing.
 */
#include "scan/permission.h"

namespace orlo::scan::permission {

platform::FullDiskAccessStatus full_disk_access_status(const platform::Platform& platform) {
  return platform.full_disk_access_status();
}

}  // namespace orlo::scan::permission
