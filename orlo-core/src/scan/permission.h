#pragma once

#include "platform/platform.h"

namespace orlo::scan::permission {

// The Full Disk Access status of this build's platform. Never fails; cheap
// enough to ask on every request; any thread.
platform::FullDiskAccessStatus full_disk_access_status();

}  // namespace orlo::scan::permission
