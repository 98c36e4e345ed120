#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "util/result.h"

// Stand-in until the installing half joins: the interface the updater calls.
namespace vantor::update {

struct InstallLimits {
  std::uint64_t max_entries = 10'000;
  std::uint64_t max_bytes = 1ULL << 30;
};

// The application's own tree: the folder above bin/ of `real_executable`
// (resolved at start-up), named "vantor" and holding ".vantor-install"; else
// "failed to install update: not an installed copy".
orlo::Result<std::string> installed_tree(const std::string& real_executable);

// Removes the `.vantor-new-*` siblings a crashed install left; only when the
// tree qualifies.
void remove_install_leftovers(const std::string& tree);

// Unpacks the (already verified) gzip'ed tar of the tree's content into a
// fresh sibling and exchanges it with the tree; errors are the answer's text.
orlo::Result<void> install_package(const std::string& tree, std::span<const std::uint8_t> package,
                                   const InstallLimits& limits = {});

}  // namespace vantor::update
