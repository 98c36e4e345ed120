#pragma once

#include "platform/platform.h"

namespace orlo::scan::permission {

// The Full Disk Access status `platform` reports (the environment's). Never
// fails; cheap enough to ask on every request; any thread.
platform::FullDiskAccessStatus full_disk_access_status(const platform::Platform& platform);

}  // namespace orlo::scan::permission
