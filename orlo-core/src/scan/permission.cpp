#include "scan/permission.h"

namespace orlo::scan::permission {

platform::FullDiskAccessStatus full_disk_access_status() {
  return platform::current_platform().full_disk_access_status();
}

}  // namespace orlo::scan::permission
