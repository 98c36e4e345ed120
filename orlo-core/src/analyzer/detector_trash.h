#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "scan/control.h"
#include "scan/exclude.h"
#include "types/candidate.h"
#include "types/rule.h"
#include "types/scan.h"
#include "util/result.h"

// The Trash rule's detector where the desktop keeps a freedesktop Trash: one
// candidate per trashed item, never the Trash's own folders.
namespace orlo::analyzer::detector {

inline constexpr std::string_view kTrashRule = "trash_empty";

// What a Trash candidate is, under the metadata key kTrashItemKey.
inline constexpr std::string_view kTrashItemKey = "trash_item";
inline constexpr std::string_view kTrashPair = "pair";           // files/<name>: the item, with its info
inline constexpr std::string_view kTrashFileOnly = "file_only";  // files/<name> whose info is missing
inline constexpr std::string_view kTrashInfoOnly = "info_only";  // info/<name>.trashinfo whose item is missing
inline constexpr std::string_view kTrashOtherMount = "mount";    // a Trash folder of another file system
// Of a pair: its info's path; of a pair or an orphan info: the base name of
// the original place, when the info names one.
inline constexpr std::string_view kTrashInfoKey = "trash_info";
inline constexpr std::string_view kTrashOriginalNameKey = "original_name";

// Whether `rule` reads the context's desktop Trash item by item.
bool reads_desktop_trash(const types::rule::Rule& rule, const types::scan::ScanContext& context);

// The items of context.desktop_trash (each pair as its file, each orphan as
// itself), then each Trash folder of context.mount_points for this user;
// what `excludes` matches is left out. Errors: the cancel check's, and the
// OS error of a Trash folder that cannot be listed.
Result<std::vector<types::candidate::Candidate>> detect_desktop_trash(const types::rule::Rule& rule,
                                                                      const types::scan::ScanContext& context,
                                                                      const scan::exclude::ScanExcludes& excludes,
                                                                      const scan::CancelCheck& cancel_check);

}  // namespace orlo::analyzer::detector
