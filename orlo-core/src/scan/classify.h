#pragma once

#include "util/error.h"

// Classification of a scan's errors by the members of their chain, outermost
// first, each by its own type only: a message that merely mentions a
// permission problem is no I/O error.
namespace orlo::scan {

// A member is a ScanControlError: the scan was stopped, it did not fail.
bool is_scan_control_error(const Error& e);

// A member is an I/O error of kind not found, invalid data or unexpected end
// of file: the entry vanished or was unreadable, and the scan goes on.
bool is_ignorable_scan_error(const Error& e);

// A member is an I/O error of kind permission denied.
bool is_permission_denied_error(const Error& e);

}  // namespace orlo::scan
