#include "analyzer/tree.h"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <utility>

#include "util/pathx.h"

namespace orlo::analyzer::tree {

namespace {

using types::analyzer::CategorySummary;
using types::analyzer::DirectoryNode;
using types::category::Category;
using types::scan::ScanEntry;
using types::scan::ScanEntryKind;

// A last component that names an entry of its own below the text before
// its "/": then the folder of "P/name" is the folder of "P" and one more name.
bool is_plain_name(std::string_view name) { return !name.empty() && !pathx::is_dot_component(name); }

void add_to(std::vector<CategorySummary>& totals, Category category, std::uint64_t size, std::uint64_t count) {
  for (CategorySummary& s : totals) {
    if (s.category == category) {
      s.total_size += size;
      s.entry_count += count;
      return;
    }
  }
  totals.push_back({category, size, count});
}

}  // namespace

NodeMap::NodeMap(std::string root) {
  for (std::string_view c : pathx::components(root)) root_components_.emplace_back(c);
  NodeDraft draft;
  if (const auto name = pathx::file_name(root)) draft.name_at = static_cast<std::size_t>(name->data() - root.data());
  draft.path = std::move(root);
  drafts_.push_back(std::move(draft));
}

void NodeMap::key_of(std::size_t parent, std::string_view name) const {
  key_.assign(sizeof parent, '\0');
  std::memcpy(key_.data(), &parent, sizeof parent);
  key_.append(name);
}

std::optional<std::size_t> NodeMap::child(std::size_t parent, std::string_view name) const {
  key_of(parent, name);
  const auto it = children_.find(key_);
  if (it == children_.end()) return std::nullopt;
  return it->second;
}

std::size_t NodeMap::child_or_new(std::size_t parent, std::string_view name) {
  key_of(parent, name);
  const auto [it, added] = children_.try_emplace(key_, drafts_.size());
  if (!added) return it->second;
  NodeDraft draft;
  draft.path = pathx::join(drafts_[parent].path, name);
  draft.name_at = draft.path.size() - name.size();
  drafts_[parent].children.push_back(drafts_.size());
  drafts_.push_back(std::move(draft));
  return it->second;
}

std::optional<std::size_t> NodeMap::find(std::string_view path) const {
  const std::vector<std::string_view> components = pathx::components(path);
  const std::size_t depth = root_components_.size();
  if (components.size() < depth) return std::nullopt;
  for (std::size_t i = 0; i < depth; ++i) {
    if (components[i] != root_components_[i]) return std::nullopt;
  }
  std::size_t current = 0;
  for (std::size_t i = depth; i < components.size(); ++i) {
    const std::optional<std::size_t> next = child(current, components[i]);
    if (!next) return std::nullopt;
    current = *next;
  }
  return current;
}

std::vector<NodeDraft> NodeMap::take_drafts() && {
  children_ = {};
  links_ = {};
  chain_ = {};
  return std::move(drafts_);
}

// The folder whose text is exactly `folder_text`, when it is on the chain;
// the folders below it leave the chain, as the walk has left them.
std::optional<std::size_t> NodeMap::on_chain(std::string_view folder_text) {
  for (std::size_t k = links_.size(); k-- > 0;) {
    if (links_[k].text_size == folder_text.size() && std::string_view(chain_).starts_with(folder_text)) {
      links_.resize(k + 1);
      chain_.resize(folder_text.size());
      return links_[k].draft;
    }
  }
  return std::nullopt;
}

// The entry's folder found through its components, creating the folders
// between the root and it; the chain then starts over from that folder.
std::optional<std::size_t> NodeMap::owner_by_components(const ScanEntry& entry, bool is_dir) {
  links_.clear();
  chain_.clear();
  const std::vector<std::string_view> components = pathx::components(entry.path);
  const std::size_t depth = root_components_.size();
  if (components.size() < depth) return std::nullopt;
  for (std::size_t i = 0; i < depth; ++i) {
    if (components[i] != root_components_[i]) return std::nullopt;
  }
  const bool has_parent = !components.empty() && !(components.size() == 1 && components[0] == "/");
  std::size_t count = components.size();
  if (!is_dir) {
    // A non-folder at the root itself has its folder above the root.
    if (!has_parent) return 0;
    if (count - 1 < depth) return std::nullopt;
    --count;
  }
  std::size_t owner = 0;
  for (std::size_t i = depth; i < count; ++i) owner = child_or_new(owner, components[i]);

  // The folder's own text, when the entry's path shows where it ends.
  const std::string_view path = entry.path;
  const std::size_t slash = path.rfind('/');
  if (slash != std::string_view::npos && slash > 0 && is_plain_name(path.substr(slash + 1))) {
    const std::string_view folder_text = is_dir ? path : path.substr(0, slash);
    chain_.assign(folder_text);
    links_.push_back({folder_text.size(), owner});
  }
  return owner;
}

void NodeMap::add(const ScanEntry& entry) {
  if (entry.skipped) return;
  const bool is_dir = entry.kind == ScanEntryKind::Directory;
  const std::string_view path = entry.path;

  std::optional<std::size_t> owner;
  const std::size_t slash = path.rfind('/');
  if (slash != std::string_view::npos && slash > 0 && is_plain_name(path.substr(slash + 1))) {
    if (const std::optional<std::size_t> folder = on_chain(path.substr(0, slash))) {
      owner = *folder;
      if (is_dir) {
        owner = child_or_new(*folder, path.substr(slash + 1));
        chain_.append(path.substr(slash));
        links_.push_back({chain_.size(), *owner});
      }
    }
  }
  if (!owner) owner = owner_by_components(entry, is_dir);
  if (!owner) return;

  NodeDraft& draft = drafts_[*owner];
  if (!is_dir) {
    draft.direct_size += entry.size;
    draft.direct_entry_count += 1;
  }
  if (entry.category) add_to(draft.categories, *entry.category, entry.size, 1);
}

namespace {

// The node of draft `top` with every folder below it, without recursion.
// With non-const drafts their texts are moved into the nodes, not copied.
template <class Drafts>
DirectoryNode build_from(std::string_view path, std::size_t top, Drafts& drafts) {
  // Every folder of the subtree, each after its parent; built in reverse, so
  // each node's children are complete before it is.
  std::vector<std::size_t> order;
  std::vector<std::size_t> slot(drafts.size());
  for (std::vector<std::size_t> stack{top}; !stack.empty();) {
    const std::size_t i = stack.back();
    stack.pop_back();
    slot[i] = order.size();
    order.push_back(i);
    stack.insert(stack.end(), drafts[i].children.begin(), drafts[i].children.end());
  }

  std::vector<DirectoryNode> built(order.size());
  std::vector<std::size_t> children;
  for (std::size_t k = order.size(); k-- > 0;) {
    auto& draft = drafts[order[k]];
    DirectoryNode node;
    node.name = pathx::text_file_name_or_path(draft.path);
    if constexpr (std::is_const_v<Drafts>) {
      node.path = draft.path;
      node.categories = draft.categories;
    } else {
      node.path = std::move(draft.path);
      node.categories = std::move(draft.categories);
    }
    node.direct_size = draft.direct_size;
    node.total_size = draft.direct_size;
    node.entry_count = draft.direct_entry_count;

    children = draft.children;
    // The children are built: their names are read from their nodes' paths.
    const auto name_of = [&](std::size_t i) { return std::string_view(built[slot[i]].path).substr(drafts[i].name_at); };
    std::sort(children.begin(), children.end(), [&](std::size_t a, std::size_t b) { return name_of(a) < name_of(b); });
    node.children.reserve(children.size());
    for (const std::size_t c : children) {
      DirectoryNode& child = built[slot[c]];
      node.total_size += child.total_size;
      node.entry_count += child.entry_count;
      for (const CategorySummary& s : child.categories)
        add_to(node.categories, s.category, s.total_size, s.entry_count);
      node.children.push_back(std::move(child));
    }
    built[k] = std::move(node);
  }

  DirectoryNode result = std::move(built[0]);
  result.path = std::string(path);
  result.name = pathx::text_file_name_or_path(path);
  return result;
}

DirectoryNode empty_node(std::string_view path) {
  DirectoryNode empty;
  empty.path = std::string(path);
  empty.name = pathx::text_file_name_or_path(path);
  return empty;
}

}  // namespace

DirectoryNode build_node(std::string_view path, const NodeMap& map) {
  const std::optional<std::size_t> top = map.find(path);
  if (!top) return empty_node(path);
  return build_from(path, *top, map.drafts());
}

DirectoryNode build_directory_tree(std::string_view root, std::span<const ScanEntry> entries) {
  NodeMap map{std::string(root)};
  for (const ScanEntry& entry : entries) map.add(entry);
  // The map ends here, so the nodes take its texts over.
  const std::optional<std::size_t> top = map.find(root);
  if (!top) return empty_node(root);
  std::vector<NodeDraft> drafts = std::move(map).take_drafts();
  return build_from(root, *top, drafts);
}

}  // namespace orlo::analyzer::tree
