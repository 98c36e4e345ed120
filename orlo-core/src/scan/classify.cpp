/*
 * Tests an Error by the type and, for I/O, the kind of its chain members, so a cause wrapped deep
 * inside counts as much as the outermost one. The tests are independent: a chain with several
 * members can satisfy more than one.
 */
#include "scan/classify.h"

#include <algorithm>

namespace orlo::scan {

namespace {

template <class Pred>
bool any_member(const Error& e, Pred pred) {
  const auto& chain = e.chain();
  return std::any_of(chain.begin(), chain.end(), pred);
}

bool is_io(const Error::Member& m, IoKind kind) { return m.type == ErrorType::Io && m.io_kind == kind; }

}  // namespace

bool is_scan_control_error(const Error& e) {
  return any_member(e, [](const Error::Member& m) { return m.type == ErrorType::ScanControl; });
}

bool is_ignorable_scan_error(const Error& e) {
  return any_member(e, [](const Error::Member& m) {
    return is_io(m, IoKind::NotFound) || is_io(m, IoKind::InvalidData) || is_io(m, IoKind::UnexpectedEof);
  });
}

bool is_permission_denied_error(const Error& e) {
  return any_member(e, [](const Error::Member& m) { return is_io(m, IoKind::PermissionDenied); });
}

}  // namespace orlo::scan
