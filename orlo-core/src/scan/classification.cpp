/*
 * Labels a path by comparing its component names with fixed tables. classify_scan_entry_path
 * filters the components once, walks kPathRules and stops at the first row that applies. An
 * AI-tool row then sends the same components to ai_data_kind_for_path, which walks kKindRules for
 * the kind and the risk; the other groups get a fixed Safe risk. Table order is therefore part of
 * the behaviour: moving a row can change the result of any path that matches more than one.
 */
#include "scan/classification.h"

#include <vector>

#include "util/pathx.h"
#include "util/utf8.h"

namespace orlo::scan::classification {

namespace {

using types::category::Category;
using types::risk::RiskLevel;
using types::scan::AIDataKind;

using Words = std::span<const std::string_view>;

// ---- Path rules, tried in this order.

constexpr std::string_view kCursorSequences[] = {
    "Library/Application Support/Cursor",
    "Library/Caches/Cursor",
    ".config/Cursor",
    ".config/cursor",
    ".cache/Cursor",
    ".cache/cursor",
    "AppData/Roaming/Cursor",
    "AppData/Local/Cursor",
};
constexpr std::string_view kCodexNames[] = {".codex"};
constexpr std::string_view kCodexSequences[] = {
    "Library/Application Support/Codex",
    "Library/Caches/Codex",
    ".config/Codex",
    ".config/codex",
    ".cache/Codex",
    ".cache/codex",
    "AppData/Roaming/Codex",
    "AppData/Local/Codex",
};
constexpr std::string_view kClaudeNames[] = {".claude"};
constexpr std::string_view kClaudeSequences[] = {
    "Library/Application Support/Claude",
    "Library/Caches/Claude",
    ".config/Claude",
    ".config/claude",
    ".cache/Claude",
    ".cache/claude",
    "AppData/Roaming/Claude",
    "AppData/Local/Claude",
};
constexpr std::string_view kChatGptSequences[] = {
    "Library/Application Support/ChatGPT",
    "Library/Caches/ChatGPT",
    ".config/ChatGPT",
    ".config/chatgpt",
    ".cache/ChatGPT",
    ".cache/chatgpt",
    "AppData/Roaming/ChatGPT",
    "AppData/Local/ChatGPT",
};
constexpr std::string_view kWindsurfSequences[] = {
    "Library/Application Support/Windsurf",
    "Library/Caches/Windsurf",
    ".config/Windsurf",
    ".config/windsurf",
    ".cache/Windsurf",
    ".cache/windsurf",
    "AppData/Roaming/Windsurf",
    "AppData/Local/Windsurf",
};
constexpr std::string_view kCopilotNames[] = {"github-copilot"};
constexpr std::string_view kCopilotSequences[] = {
    "Library/Application Support/github-copilot",
    "Library/Caches/github-copilot",
    ".config/github-copilot",
    ".cache/github-copilot",
    "AppData/Roaming/github-copilot",
    "AppData/Local/github-copilot",
};
// These names are general, so their row comes after the named tools: ".claude/worktrees" is
// "claude", while "work/sessions" is "agent". It still precedes the package managers, so
// "sandbox/node_modules" is "agent" too.
constexpr std::string_view kAgentNames[] = {".ai", ".agent", "sandbox", "sessions", "worktrees"};

constexpr std::string_view kNodeModulesNames[] = {"node_modules"};
constexpr std::string_view kPnpmNames[] = {".pnpm-store"};
constexpr std::string_view kPnpmSequences[] = {
    ".local/share/pnpm/store",
    ".cache/pnpm",
    "AppData/Local/pnpm/store",
    "AppData/Local/pnpm-cache",
};
// Just these two folders count; ".cargo/bin" does not match this row.
constexpr std::string_view kCargoSequences[] = {".cargo/registry", ".cargo/git"};
constexpr std::string_view kNpmNames[] = {".npm"};
constexpr std::string_view kNpmSequences[] = {".cache/npm", "AppData/Local/npm-cache", "AppData/Roaming/npm-cache"};
constexpr std::string_view kYarnSequences[] = {"Library/Caches/Yarn", ".cache/yarn", "AppData/Local/Yarn/Cache"};
constexpr std::string_view kPipSequences[] = {"AppData/Local/pip/Cache"};
// Written without a leading slash because "/" is dropped from the components before matching. The
// run may start at any depth, so "/mnt/disk/var/cache/apt" matches as well.
constexpr std::string_view kAptSequences[] = {"var/cache/apt", "var/lib/apt/lists"};
constexpr std::string_view kPacmanSequences[] = {"var/cache/pacman/pkg"};
constexpr std::string_view kDnfSequences[] = {"var/cache/dnf"};

constexpr std::string_view kBuildOutputNames[] = {"out", "dist", "build", ".next", "target"};

enum class Group { AiTool, PackageManager, BuildOutput };

// One match in either list is enough. The spans and the label point at the static arrays above and
// own nothing.
struct PathRule {
  Group group;
  std::string_view label;  // empty: no subcategory
  Words names;             // a component equal to one of these
  Words sequences;         // or one of these runs of components
};

// The first row that applies wins, wherever its name stands in the path: ".claude/node_modules" is
// "claude", and "build/node_modules" is "node_modules" rather than build output.
constexpr PathRule kPathRules[] = {
    {Group::AiTool, "cursor", {}, kCursorSequences},
    {Group::AiTool, "codex", kCodexNames, kCodexSequences},
    {Group::AiTool, "claude", kClaudeNames, kClaudeSequences},
    {Group::AiTool, "chatgpt", {}, kChatGptSequences},
    {Group::AiTool, "windsurf", {}, kWindsurfSequences},
    {Group::AiTool, "copilot", kCopilotNames, kCopilotSequences},
    {Group::AiTool, "agent", kAgentNames, {}},
    {Group::PackageManager, "node_modules", kNodeModulesNames, {}},
    {Group::PackageManager, "pnpm", kPnpmNames, kPnpmSequences},
    {Group::PackageManager, "cargo", {}, kCargoSequences},
    {Group::PackageManager, "npm", kNpmNames, kNpmSequences},
    {Group::PackageManager, "yarn", {}, kYarnSequences},
    {Group::PackageManager, "pip", {}, kPipSequences},
    {Group::PackageManager, "apt", {}, kAptSequences},
    {Group::PackageManager, "pacman", {}, kPacmanSequences},
    {Group::PackageManager, "dnf", {}, kDnfSequences},
    {Group::BuildOutput, "", kBuildOutputNames, {}},
};

// ---- AI data kinds, tried in this order.

constexpr std::string_view kWorkspaceWords[] = {
    "workspace",
    "workspaces",
    "worktree",
    "worktrees",
    "sandbox",
    "sandboxes",
    "temp",
    "tmp",
    "download",
    "downloads",
};
constexpr std::string_view kSessionWords[] = {"session", "sessions"};
constexpr std::string_view kIndexWords[] = {"index", "indexes"};
constexpr std::string_view kCacheWords[] = {"cache", "caches", "log", "logs"};
constexpr std::string_view kArtifactWords[] = {"output", "outputs", "generated", "artifact", "artifacts"};

// The words are matched as separated parts of a name; the aliases must equal the whole lower-cased
// name. They cover run-together forms such as "cacheddata", which the word "cache" does not reach
// because no separator follows it.
struct KindRule {
  AIDataKind kind;
  RiskLevel risk;
  Words words;
  std::string_view alias_a;  // both empty: the row has no aliases
  std::string_view alias_b;
};

// Rows run from the highest risk to the lowest, so a path with words from several rows gets the
// most careful answer: ".codex/cache/sessions" is SessionData with Caution, not ToolCache with
// Safe.
constexpr KindRule kKindRules[] = {
    {AIDataKind::WorkspaceResidue, RiskLevel::Dangerous, kWorkspaceWords, "", ""},
    {AIDataKind::SessionData, RiskLevel::Caution, kSessionWords, "sessionstorage", "sessionstore"},
    {AIDataKind::IndexData, RiskLevel::Caution, kIndexWords, "indexdb", "indices"},
    {AIDataKind::ToolCache, RiskLevel::Safe, kCacheWords, "cacheddata", "cachedata"},
    {AIDataKind::GeneratedArtifacts, RiskLevel::Safe, kArtifactWords, "", ""},
};

// Works on single bytes and changes A to Z only, so the result does not depend on the locale,
// multi-byte UTF-8 characters stay intact and the length is kept.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The names that take part in the classification: "/", "." and ".." and
// names that are not UTF-8 are left out.
std::vector<std::string_view> classified_components(std::string_view path) {
  // The views point into the caller's text, which must outlive them. A dropped component leaves no
  // gap: ".config/./Cursor" gives two neighbours and matches the sequence ".config/Cursor".
  std::vector<std::string_view> out;
  for (std::string_view c : pathx::components(path)) {
    if (c == "/" || pathx::is_dot_component(c)) continue;
    if (!utf8::is_valid(c)) continue;
    out.push_back(c);
  }
  return out;
}

// Whole names, case-sensitive: "Build" is not "build". An empty `names` gives false, which lets a
// rule rely on its sequences alone.
bool has_component(Words components, Words names) {
  for (std::string_view c : components) {
    for (std::string_view n : names) {
      if (c == n) return true;
    }
  }
  return false;
}

// True when the names of `sequence` ("a/b/c") equal some run of consecutive components.
bool has_sequence(Words components, std::string_view sequence) {
  // Splits off the first name. Without a slash, substr takes the whole text and the tail is empty,
  // so a single name is a valid sequence.
  const std::size_t slash = sequence.find('/');
  const std::string_view first = sequence.substr(0, slash);
  const std::string_view tail = slash == std::string_view::npos ? std::string_view() : sequence.substr(slash + 1);
  for (std::size_t start = 0; start < components.size(); ++start) {
    if (components[start] != first) continue;
    // With the components "me", ".config", "Cursor" and the sequence ".config/Cursor", start 1
    // matches the first name, i = 2 matches "Cursor", and the empty rest ends the search. A
    // mismatch goes on from the next start, so ".config/.config/Cursor" is still found.
    std::size_t i = start + 1;
    std::string_view rest = tail;
    for (;;) {
      // Tested before the bounds check so that a sequence ending at the last component counts as
      // found.
      if (rest.empty()) return true;
      const std::size_t next = rest.find('/');
      // The bounds test must come first, as it guards the read of components[i].
      if (i == components.size() || components[i] != rest.substr(0, next)) break;
      ++i;
      rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    }
  }
  return false;
}

bool rule_applies(const PathRule& rule, Words components) {
  if (has_component(components, rule.names)) return true;
  for (std::string_view seq : rule.sequences) {
    if (has_sequence(components, seq)) return true;
  }
  return false;
}

}  // namespace

ScanEntryClassification classify_scan_entry_path(std::string_view path) {
  const std::vector<std::string_view> components = classified_components(path);
  for (const PathRule& rule : kPathRules) {
    if (!rule_applies(rule, components)) continue;
    ScanEntryClassification out;
    if (!rule.label.empty()) out.subcategory = std::string(rule.label);
    switch (rule.group) {
      case Group::AiTool: {
        // All components take part, not just those below the tool's folder:
        // "/tmp/x/.codex/sessions" is WorkspaceResidue because of "tmp".
        const auto [kind, risk] = ai_data_kind_for_path(components);
        out.category = Category::AITools;
        out.ai_data_kind = kind;
        out.risk_level = risk;
        break;
      }
      case Group::PackageManager:
        out.category = Category::PackageManager;
        out.risk_level = RiskLevel::Safe;
        break;
      case Group::BuildOutput:
        out.category = Category::Development;
        out.risk_level = RiskLevel::Safe;
        break;
    }
    return out;
  }
  return {};
}

// Rows form the outer loop, so the row order decides and not the position in the path. A row's
// aliases are tried before the next row's words.
std::pair<AIDataKind, RiskLevel> ai_data_kind_for_path(std::span<const std::string_view> components) {
  for (const KindRule& rule : kKindRules) {
    for (std::string_view c : components) {
      if (component_matches_any(c, rule.words)) return {rule.kind, rule.risk};
    }
    if (!rule.alias_a.empty() && contains_component_alias(components, rule.alias_a, rule.alias_b)) {
      return {rule.kind, rule.risk};
    }
  }
  // Data that no row recognises gets the highest risk used here, so a missing word never makes an
  // entry look harmless.
  return {AIDataKind::Unknown, RiskLevel::Dangerous};
}

bool component_matches_any(std::string_view component, std::span<const std::string_view> words) {
  const std::string lowered = ascii_lower(component);
  const std::string_view text = lowered;
  const auto separator = [](char c) { return c == '-' || c == '_'; };
  for (std::string_view word : words) {
    if (text == word) return true;
    const std::size_t n = word.size();
    // The size test keeps text[n] in range. For "cache-v2" and "cache", n is 5 and text[5] is "-".
    if (text.size() > n && text.starts_with(word) && separator(text[n])) return true;
    // The separator sits just before the word: "tool_cache" has 10 characters, so with n = 5 the
    // index is 4, the "_".
    if (text.size() > n && text.ends_with(word) && separator(text[text.size() - n - 1])) return true;
    // Finds a word that touches neither end, which the two tests above cannot see: "my-cache-dir"
    // holds "-cache-".
    for (const char sep : {'-', '_'}) {
      std::string inner;
      inner.reserve(n + 2);
      inner += sep;
      inner += word;
      inner += sep;
      if (text.find(inner) != std::string_view::npos) return true;
    }
    // Only "index" matches as a bare prefix. "indices" does not begin with it and is caught as an
    // alias instead.
    if (word == "index" && text.starts_with("index")) return true;
  }
  return false;
}

// Only the component is lower-cased, so both aliases must be passed in lower case or they cannot
// match.
bool contains_component_alias(std::span<const std::string_view> components, std::string_view first,
                              std::string_view second) {
  for (std::string_view c : components) {
    const std::string lowered = ascii_lower(c);
    if (lowered == first || lowered == second) return true;
  }
  return false;
}

}  // namespace orlo::scan::classification
