#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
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
// matched by components ("/r/a/" and "/r//a" are one folder): each folder is
// found as a named child of its parent. Entries arrive in walk order, so the
// chain of folders last met is kept and an entry whose folder's text is on
// it is counted without splitting its path or any look-up.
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
  // The drafts, the look-up tables freed.
  std::vector<NodeDraft> take_drafts() &&;

 private:
  // One folder of the chain: the first `text_size` bytes of `chain_` name it.
  struct Link {
    std::size_t text_size;
    std::size_t draft;
  };

  std::optional<std::size_t> owner_by_components(const types::scan::ScanEntry& entry, bool is_dir);
  std::optional<std::size_t> on_chain(std::string_view folder_text);
  std::optional<std::size_t> child(std::size_t parent, std::string_view name) const;
  std::size_t child_or_new(std::size_t parent, std::string_view name);
  void key_of(std::size_t parent, std::string_view name) const;

  std::vector<NodeDraft> drafts_;
  std::vector<std::string> root_components_;
  // (parent draft, child name) to the child's draft.
  std::unordered_map<std::string, std::size_t> children_;
  mutable std::string key_;  // reused look-up key
  std::string chain_;        // the text of the deepest folder of `links_`
  std::vector<Link> links_;  // from the outermost folder down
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
