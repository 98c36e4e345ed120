#include "scan/entries.h"

#include <sys/stat.h>

#include <array>
#include <utility>
#include <variant>

#include "fs/walk.h"
#include "scan/canonical.h"
#include "scan/classification.h"
#include "scan/exclude.h"
#include "util/utf8.h"

namespace orlo::scan {

namespace {

using types::scan::ScanEntry;
using types::scan::ScanEntryKind;

// Folders listed but never entered: their contents are one record's worth to the analysis.
constexpr std::array<std::string_view, 4> kUnenteredNames = {".git", "target", "pnpm-store", "node_modules"};

ScanEntryKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return ScanEntryKind::File;
  if (S_ISDIR(mode)) return ScanEntryKind::Directory;
  if (S_ISLNK(mode)) return ScanEntryKind::Symlink;
  return ScanEntryKind::Other;
}

bool is_unentered_name(std::string_view name) {
  for (const std::string_view n : kUnenteredNames) {
    if (name == n) return true;
  }
  return false;
}

std::string joined(const std::string& folder, std::string_view name) {
  std::string out;
  out.reserve(folder.size() + 1 + name.size());
  out.append(folder);
  if (out.empty() || out.back() != '/') out += '/';
  out.append(name);
  return out;
}

}  // namespace

Result<std::vector<ScanEntry>> scan_root_entries_internal(std::string_view root,
                                                          const std::vector<std::string>& excluded_paths,
                                                          const std::vector<std::string>& patterns) {
  ORLO_TRY(const exclude::ScanExcludes excludes, exclude::ScanExcludes::from_parts(excluded_paths, patterns));

  fs::walk::WalkOptions options;
  options.min_depth = 1;
  options.stat_entries = true;  // the one status each entry gets
  fs::walk::Walker walker(std::string(root), options);

  // folders[d] is the folder last met at depth d, resolved, so an entry's
  // canonical path is its folder's joined with its name: one resolution for
  // the root and one per link, instead of one per entry.
  struct Folder {
    std::string path;
    bool utf8 = false;
  };
  std::vector<Folder> folders(1);
  folders[0].path = canonicalize_entry_path(std::string(root));
  folders[0].utf8 = utf8::is_valid(folders[0].path);

  std::vector<ScanEntry> out;
  fs::walk::Item item;
  while (walker.next(item)) {
    auto* entry = std::get_if<fs::walk::Entry>(&item);
    if (entry == nullptr) continue;  // folders that cannot be listed, loops: no record
    const std::string_view name = entry->file_name();
    const Folder& folder = folders[entry->depth - 1];
    std::string path;
    bool utf8_path = false;
    if (entry->type == fs::walk::EntryType::Symlink) {
      path = canonicalize_entry_path(joined(folder.path, name));
      utf8_path = utf8::is_valid(path);
    } else {
      path = joined(folder.path, name);
      utf8_path = folder.utf8 && utf8::is_valid(name);
    }
    if (entry->type == fs::walk::EntryType::Dir) {
      if (folders.size() <= entry->depth) folders.resize(entry->depth + 1);
      folders[entry->depth].path = path;
      folders[entry->depth].utf8 = utf8_path;
    }

    if (excludes.is_match(path)) {
      walker.skip_current_dir();
      continue;
    }
    if (!entry->has_stat) continue;  // the walker still enters such a folder

    ScanEntry record;
    record.kind = kind_of(entry->st.st_mode);
    if (record.kind == ScanEntryKind::Directory && is_unentered_name(name)) {
      record.skipped = true;
      walker.skip_current_dir();
    }
    // The analysis records cannot carry such a path; the entry drops out
    // instead of failing the whole analysis.
    if (!utf8_path) continue;

    auto classified = classification::classify_scan_entry_path(path);
    record.category = classified.category;
    record.subcategory = std::move(classified.subcategory);
    record.ai_data_kind = classified.ai_data_kind;
    record.risk_level = classified.risk_level;
    record.size = static_cast<std::uint64_t>(entry->st.st_size);
    record.path = std::move(path);
    out.push_back(std::move(record));
  }
  return out;
}

}  // namespace orlo::scan
