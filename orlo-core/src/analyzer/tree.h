#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "types/analyzer.h"
#include "types/scan.h"

// The directory tree of a disk analysis, folded from the flat entry list.
// Pure computations over their input: nothing here reads a file or fails.
namespace orlo::analyzer::tree {

// One folder while the tree is being built.
struct NodeDraft {
  std::string path;         // the root as given, or the parent's path joined with one name
  std::size_t name_at = 0;  // where the last component starts in `path`
  // Indices of the child folders' drafts, in the order they were met; the
  // built node orders them by name bytes.
  std::vector<std::size_t> children;
  std::uint64_t direct_size = 0;  // entries counted directly in this folder
  std::uint64_t direct_entry_count = 0;
  // The folder's own classified entries, summed per category in first-met order.
  std::vector<types::analyzer::CategorySummary> categories;
};

// The drafts of one tree, reached by index; draft 0 is the root. Folders are
// matched by components ("/r/a/" and "/r//a" are one folder), through a hash
// of their component form, so adding an entry costs no search among folders.
class NodeMap {
 public:
  explicit NodeMap(std::string root);

  // Counts one entry in its folder, creating the folders between the root and
  // it. Ignored: a skipped entry, one that does not lie under the root, and a
  // non-folder whose own path is the root (its folder lies above the root).
  void add(const types::scan::ScanEntry& entry);

  // The draft of the folder equal (by components) to `path`, or none.
  std::optional<std::size_t> find(std::string_view path) const;

  const std::vector<NodeDraft>& drafts() const { return drafts_; }

 private:
  std::size_t owner_of(const std::vector<std::string_view>& components, std::size_t count);

  std::vector<NodeDraft> drafts_;
  std::vector<std::string> root_components_;
  std::string root_key_;
  // Component form of each folder's path ("/r/a") to its draft.
  std::unordered_map<std::string, std::size_t> index_;
  // Reused buffers for look-ups.
  std::string key_;
  std::vector<std::size_t> key_ends_;
  std::string probe_;
};

// The tree of `entries` below `root` (the caller's root, kept as given as the
// root node's path). Entries that are skipped or outside the root count
// nowhere; every folder between the root and a counted entry gets a node.
// Children are ordered by the bytes of their names; a node's categories list
// its own entries' categories first, then those met through its children.
types::analyzer::DirectoryNode build_directory_tree(std::string_view root,
                                                    std::span<const types::scan::ScanEntry> entries);

// The node of `path` with every folder below it; a path without a draft
// gives an empty node. Builds without recursion, so any depth is fine here.
types::analyzer::DirectoryNode build_node(std::string_view path, const NodeMap& map);

}  // namespace orlo::analyzer::tree
