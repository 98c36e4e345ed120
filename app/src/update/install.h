#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "fs/steps.h"
#include "util/result.h"

// Installing an update on Linux. The installed layout is P/lib/vantor/ (the
// application's own tree: bin/vantor, its modules and the marker
// .vantor-install) and P/bin/vantor, a relative link into it. Only the tree
// is ever replaced: its content is unpacked into a fresh sibling
// ".vantor-new-<random>", which is then exchanged with it in one rename, so
// that a crash at any moment leaves the old tree or the new one, whole, at
// its place. Nothing outside the tree and those siblings is replaced, moved
// or removed. Every failure reads "failed to install update: <reason>" as
// its outermost message, the text the page is answered.
namespace vantor::update {

// What a package may hold at most, counted over the whole package: entries
// (folders too) and the bytes of its files.
struct InstallLimits {
  std::uint64_t max_entries = 10'000;
  std::uint64_t max_bytes = 1ULL << 30;
};

// The application's own tree: the folder above bin/ of `real_executable` (the
// program's real path, resolved at start-up), when that folder is named
// "vantor", is a folder and not a link, and holds the regular file
// ".vantor-install". Anything else (a build tree, the prefix P itself, a
// copy of the program elsewhere) fails with "failed to install update: not
// an installed copy".
orlo::Result<std::string> installed_tree(const std::string& real_executable);

// Removes every ".vantor-new-*" sibling of `tree` that a crashed install left,
// without following links (a link of that name is removed as a link). Does
// nothing unless `tree` qualifies as installed_tree() checks it. A sibling
// that cannot be removed is told on standard error and left for next time.
// Called once at start-up, after the single-instance guard, before any
// install can run.
void remove_install_leftovers(const std::string& tree);

// What tests replace in an install.
struct InstallSeams {
  // Every change on disk is announced through it first, and every fsync goes
  // through it (the steps' Op::Rename and Op::Renamed frame the exchange).
  orlo::fs::steps::Steps steps;
  // Exchanges the folders at the two paths; 0, or -1 with errno set. Empty:
  // renameat2 with RENAME_EXCHANGE.
  std::function<int(const std::string& a, const std::string& b)> exchange;
};

// Installs `package`, a gzip'ed tar of the tree's whole content whose
// signature the caller has verified, in place of `tree` (as installed_tree()
// answers it). The package may hold regular files and folders only (names
// relative and inside the tree, each once) within `limits`; set-user-ID,
// set-group-ID, sticky and group or other write bits are dropped; it must
// hold an executable bin/vantor and the marker. Every file and folder is
// synced before the exchange; the new tree gets the old one's mode. Before
// the exchange a failure leaves the tree as it was and removes what was
// unpacked; once the trees are exchanged the install has happened, and a
// failure to remove the old one (now at the sibling's name) is only told on
// standard error: the next start-up removes it. Blocks, and installs of one
// process run one at a time; call it off the main thread.
orlo::Result<void> install_package(const std::string& tree, std::span<const std::uint8_t> package,
                                   const InstallLimits& limits = {});
orlo::Result<void> install_package(const InstallSeams& seams, const std::string& tree,
                                   std::span<const std::uint8_t> package, const InstallLimits& limits = {});

}  // namespace vantor::update
