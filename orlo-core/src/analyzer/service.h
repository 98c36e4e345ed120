#pragma once

#include "scan/control.h"

// The engine service will live here; for now it only names the shared cancel test.
namespace orlo::analyzer::service {

using scan::is_cancelled_or_timed_out;

}  // namespace orlo::analyzer::service
