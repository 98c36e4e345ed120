#include "analyzer/tree.h"

#include <algorithm>
#include <utility>

#include "util/pathx.h"

namespace orlo::analyzer::tree {

namespace {

using types::analyzer::CategorySummary;
using types::analyzer::DirectoryNode;
using types::category::Category;
using types::scan::ScanEntry;
using types::scan::ScanEntryKind;

// Appends one component to a component-form key: "/" starts an absolute
// path, every other name follows a single "/".
void append_component(std::string& key, std::string_view component) {
  if (component == "/") {
    key += '/';
    return;
  }
  if (!key.empty() && key.back() != '/') key += '/';
  key += component;
}

std::string component_key(std::string_view path) {
  std::string key;
  for (std::string_view c : pathx::components(path)) append_component(key, c);
  return key;
}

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
  root_key_ = component_key(root);
  NodeDraft draft;
  if (const auto name = pathx::file_name(root)) draft.name_at = static_cast<std::size_t>(name->data() - root.data());
  draft.path = std::move(root);
  drafts_.push_back(std::move(draft));
  index_.emplace(root_key_, 0);
}

std::optional<std::size_t> NodeMap::find(std::string_view path) const {
  const auto it = index_.find(component_key(path));
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

// The draft of the folder made of the first `count` components (count >= the
// root's), created with every missing folder above it.
std::size_t NodeMap::owner_of(const std::vector<std::string_view>& components, std::size_t count) {
  const std::size_t depth = root_components_.size();
  key_ = root_key_;
  key_ends_.clear();
  for (std::size_t i = depth; i < count; ++i) {
    append_component(key_, components[i]);
    key_ends_.push_back(key_.size());
  }
  if (const auto it = index_.find(key_); it != index_.end()) return it->second;

  // Entries come in walk order, so the nearest existing folder is usually the parent.
  // Components below the root known to exist; the whole key was just missed.
  std::size_t level = key_ends_.size() - 1;
  std::size_t current = 0;
  while (level > 0) {
    probe_.assign(key_, 0, key_ends_[level - 1]);
    if (const auto it = index_.find(probe_); it != index_.end()) {
      current = it->second;
      break;
    }
    --level;
  }
  for (std::size_t k = level; k < key_ends_.size(); ++k) {
    const std::string_view name = components[depth + k];
    NodeDraft draft;
    draft.path = pathx::join(drafts_[current].path, name);
    draft.name_at = draft.path.size() - name.size();
    const std::size_t next = drafts_.size();
    drafts_.push_back(std::move(draft));
    drafts_[current].children.push_back(next);
    index_.emplace(key_.substr(0, key_ends_[k]), next);
    current = next;
  }
  return current;
}

void NodeMap::add(const ScanEntry& entry) {
  if (entry.skipped) return;
  const std::vector<std::string_view> components = pathx::components(entry.path);
  const std::size_t depth = root_components_.size();
  if (components.size() < depth) return;
  for (std::size_t i = 0; i < depth; ++i) {
    if (components[i] != root_components_[i]) return;
  }

  const bool is_dir = entry.kind == ScanEntryKind::Directory;
  const bool has_parent = !components.empty() && !(components.size() == 1 && components[0] == "/");
  std::size_t owner = 0;
  if (is_dir) {
    owner = owner_of(components, components.size());
  } else if (has_parent) {
    // A non-folder at the root itself has its folder above the root.
    if (components.size() - 1 < depth) return;
    owner = owner_of(components, components.size() - 1);
  }

  NodeDraft& draft = drafts_[owner];
  if (!is_dir) {
    draft.direct_size += entry.size;
    draft.direct_entry_count += 1;
  }
  if (entry.category) add_to(draft.categories, *entry.category, entry.size, 1);
}

DirectoryNode build_node(std::string_view path, const NodeMap& map) {
  const std::optional<std::size_t> top = map.find(path);
  if (!top) {
    DirectoryNode empty;
    empty.path = std::string(path);
    empty.name = pathx::text_file_name_or_path(path);
    return empty;
  }
  const std::vector<NodeDraft>& drafts = map.drafts();

  // Every folder of the subtree, each after its parent; built in reverse, so
  // each node's children are complete before it is.
  std::vector<std::size_t> order;
  std::vector<std::size_t> slot(drafts.size());
  for (std::vector<std::size_t> stack{*top}; !stack.empty();) {
    const std::size_t i = stack.back();
    stack.pop_back();
    slot[i] = order.size();
    order.push_back(i);
    stack.insert(stack.end(), drafts[i].children.begin(), drafts[i].children.end());
  }

  std::vector<DirectoryNode> built(order.size());
  std::vector<std::size_t> children;
  for (std::size_t k = order.size(); k-- > 0;) {
    const NodeDraft& draft = drafts[order[k]];
    DirectoryNode node;
    node.path = draft.path;
    node.name = pathx::text_file_name_or_path(draft.path);
    node.direct_size = draft.direct_size;
    node.total_size = draft.direct_size;
    node.entry_count = draft.direct_entry_count;
    node.categories = draft.categories;

    children = draft.children;
    const auto name_of = [&](std::size_t i) { return std::string_view(drafts[i].path).substr(drafts[i].name_at); };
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

DirectoryNode build_directory_tree(std::string_view root, std::span<const ScanEntry> entries) {
  NodeMap map{std::string(root)};
  for (const ScanEntry& entry : entries) map.add(entry);
  return build_node(root, map);
}

}  // namespace orlo::analyzer::tree
