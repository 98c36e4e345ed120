/*
 * Lists the contents of the desktop trash as candidates, followed by the trash paths found on
 * other mount points. Both go through one helper, which drops excluded paths and records the kind
 * of item in the metadata. The detection itself does not test whether the rule applies; that
 * condition is a separate predicate.
 */
#include "analyzer/detector_trash.h"

#include <unistd.h>

#include <map>
#include <utility>

#include "scan/desktop_trash.h"
#include "util/pathx.h"

namespace orlo::analyzer::detector {

namespace desktop_trash = scan::desktop_trash;
using types::candidate::Candidate;

bool reads_desktop_trash(const types::rule::Rule& rule, const types::scan::ScanContext& context) {
  return rule.id == kTrashRule && !context.desktop_trash.empty();
}

Result<std::vector<Candidate>> detect_desktop_trash(const types::rule::Rule& rule,
                                                    const types::scan::ScanContext& context,
                                                    const scan::exclude::ScanExcludes& excludes,
                                                    const scan::CancelCheck& cancel_check) {
  ORLO_CHECK(cancel_check());
  std::vector<Candidate> out;
  const auto add = [&](std::string path, std::string_view kind, std::map<std::string, std::string> meta) {
    // Only the candidate's own path is tested, so for a pair the exclusion is decided by the file,
    // not by its info.
    if (excludes.is_match(path)) return;
    meta.emplace(std::string(kTrashItemKey), std::string(kind));
    out.push_back(Candidate{types::candidate::ConfiguredPath{}, rule.id, std::move(path), std::move(meta)});
  };
  ORLO_TRY(auto items, desktop_trash::list_items(context.desktop_trash));
  for (desktop_trash::Item& item : items) {
    ORLO_CHECK(cancel_check());
    std::map<std::string, std::string> meta;
    // Done before the kinds part ways, so an item of any kind carries its original name when one
    // can be derived.
    if (item.original_path) {
      if (auto name = pathx::text_file_name(*item.original_path)) {
        meta.emplace(std::string(kTrashOriginalNameKey), std::string(*name));
      }
    }
    switch (item.kind) {
      case desktop_trash::ItemKind::Pair:
        // A candidate has one path, the trashed file's, so the info path travels in the metadata.
        meta.emplace(std::string(kTrashInfoKey), item.info);
        add(std::move(item.file), kTrashPair, std::move(meta));
        break;
      case desktop_trash::ItemKind::FileOnly:
        add(std::move(item.file), kTrashFileOnly, std::move(meta));
        break;
      case desktop_trash::ItemKind::InfoOnly:
        add(std::move(item.info), kTrashInfoOnly, std::move(meta));
        break;
    }
  }
  // These are added as whole paths without listing what they hold, so their metadata has nothing
  // but the kind.
  for (std::string& other : desktop_trash::mount_trashes(context.mount_points, ::getuid(), context.desktop_trash)) {
    add(std::move(other), kTrashOtherMount, {});
  }
  return out;
}

}  // namespace orlo::analyzer::detector
