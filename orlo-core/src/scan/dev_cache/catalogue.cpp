/*
 * Builds the list of cleanup targets for developer caches, each with a path to show, the paths to
 * reclaim and a safety level. global_targets walks the categories in a fixed order; for each
 * enabled one it turns the matching table rows into targets, then adds those found by listing
 * folders, such as temporary entries. The enabled tool keys are worked out once and gate rows and
 * temporary files alike. The helpers append to one list, and that order decides which of two
 * targets with the same path survives the last step. Nothing is removed here; the result is only a
 * proposal.
 */
#include "scan/dev_cache/catalogue.h"

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "fs/dir.h"
#include "platform/places.h"
#include "scan/path.h"
#include "util/error.h"
#include "util/pathx.h"
#include "util/result.h"
#include "util/utf8.h"

namespace orlo::scan::dev_cache {

namespace {

using C = DevelopmentCacheCategory;
using S = SafetyLevel;

// Exact rows go through the platform's place lookup. ClaudeTransient marks the one row whose
// reclaim paths come from a fixed list of subfolders instead of its own path.
enum class RowKind { Exact, ClaudeTransient };

// One fixed entry of the table. The views point at string literals, so they stay valid for the
// whole run and the table can be constexpr.
struct Row {
  C category;
  RowKind kind;
  std::string_view name;
  // For an Exact row, the text handed to the place lookup, with "~" for the home folder. It can
  // resolve to several places or none, so one row does not always mean one target.
  std::string_view path;
  // Each recommendation text opens with the name of this level, so the two have to be changed
  // together.
  S safety;
  // Has to match a key that scan_enabled_ai_tool_keys can return; a row with any other key would
  // never be offered.
  const char* ai_tool_key;  // nullptr: no key
  std::string_view description;
  std::string_view recommendation;
};

// The table rows of every block, in block and table order; the targets made
// by listing a folder are built below.
constexpr Row rows[] = {
    {C::NodeFrontend,
     RowKind::Exact,
     "npm cache",
     "~/.npm",
     S::Safe,
     nullptr,
     "npm 本地下载缓存。",
     "Safe：可重新下载，默认可清理。"},
    {C::NodeFrontend,
     RowKind::Exact,
     "pnpm store",
     "~/.pnpm-store",
     S::Safe,
     nullptr,
     "pnpm 全局内容寻址缓存。",
     "Safe：依赖可重新下载，默认可清理。"},
    {C::NodeFrontend,
     RowKind::Exact,
     "Yarn cache",
     "~/.yarn/cache",
     S::Safe,
     nullptr,
     "Yarn 包缓存。",
     "Safe：依赖可重新下载，默认可清理。"},
    {C::NodeFrontend,
     RowKind::Exact,
     "Bun install cache",
     "~/.bun/install/cache",
     S::Safe,
     nullptr,
     "Bun install 下载缓存。",
     "Safe：依赖可重新下载，默认可清理。"},
    {C::Rust,
     RowKind::Exact,
     "Cargo registry cache",
     "~/.cargo/registry/cache",
     S::Safe,
     nullptr,
     "Cargo registry crate 压缩包缓存。",
     "Safe：Cargo 可重新下载，默认可清理。"},
    {C::Rust,
     RowKind::Exact,
     "Cargo registry source",
     "~/.cargo/registry/src",
     S::Safe,
     nullptr,
     "Cargo registry 解包源码缓存。",
     "Safe：Cargo 可重新下载，默认可清理。"},
    {C::Rust,
     RowKind::Exact,
     "Cargo git cache",
     "~/.cargo/git",
     S::Safe,
     nullptr,
     "Cargo git 依赖缓存。",
     "Safe：Cargo 可重新拉取，默认可清理。"},
    {C::Go,
     RowKind::Exact,
     "Go module cache",
     "~/go/pkg/mod",
     S::Safe,
     nullptr,
     "Go module 下载缓存。",
     "Safe：Go 可重新下载 module，默认可清理。"},
    {C::Go,
     RowKind::Exact,
     "Go build cache",
     "~/Library/Caches/go-build",
     S::Safe,
     nullptr,
     "Go 编译缓存（XDG）。",
     "Safe：Go 会重新生成编译缓存，默认可清理。"},
    {C::Go,
     RowKind::Exact,
     "Go build cache",
     "~/.cache/go-build",
     S::Safe,
     nullptr,
     "Go 编译缓存（XDG）。",
     "Safe：Go 会重新生成编译缓存，默认可清理。"},
    {C::Python,
     RowKind::Exact,
     "pip cache",
     "~/Library/Caches/pip",
     S::Safe,
     nullptr,
     "pip 下载和 wheel 缓存（XDG）。",
     "Safe：pip 可重新下载或构建缓存，默认可清理。"},
    {C::Python,
     RowKind::Exact,
     "pip cache",
     "~/.cache/pip",
     S::Safe,
     nullptr,
     "pip 下载和 wheel 缓存（XDG）。",
     "Safe：pip 可重新下载或构建缓存，默认可清理。"},
    {C::JavaJvm,
     RowKind::Exact,
     "Maven local repository",
     "~/.m2/repository",
     S::Caution,
     nullptr,
     "Maven 本地仓库，包含依赖 jar、POM 和本地安装产物。",
     "Caution：不删除本地 jar 包；需要用户勾选后才考虑 dry-run。"},
    {C::JavaJvm,
     RowKind::Exact,
     "Gradle caches",
     "~/.gradle/caches",
     S::Safe,
     nullptr,
     "Gradle 构建缓存和依赖缓存。",
     "Safe：Gradle 可重新下载或重建，默认可清理。"},
    {C::JavaJvm,
     RowKind::Exact,
     "Gradle daemon",
     "~/.gradle/daemon",
     S::Safe,
     nullptr,
     "Gradle daemon 日志和运行缓存。",
     "Safe：可安全清理，Gradle 会重新创建。"},
    {C::JavaJvm,
     RowKind::Exact,
     "Gradle wrapper",
     "~/.gradle/wrapper",
     S::Caution,
     nullptr,
     "Gradle wrapper 下载的发行版缓存。",
     "Caution：清理后会重新下载 Gradle 发行版。"},
    {C::Homebrew,
     RowKind::Exact,
     "Homebrew cache",
     "~/Library/Caches/Homebrew",
     S::Safe,
     nullptr,
     "Homebrew bottle 和源码下载缓存。",
     "Safe：Homebrew 会按需重新下载，默认可清理。"},
    {C::Docker,
     RowKind::Exact,
     "Docker Desktop data",
     "~/Library/Containers/com.docker.docker/Data",
     S::Danger,
     nullptr,
     "Docker Desktop VM、镜像、容器、volume 和构建数据。",
     "Danger：可能包含不可重建的容器或 volume 数据，只做扫描展示，默认不清理。"},
    {C::Docker,
     RowKind::Exact,
     "Docker CLI metadata",
     "~/.docker",
     S::Caution,
     nullptr,
     "Docker CLI 上下文、buildx 和本地元数据。",
     "Caution：可能包含登录、上下文或 builder 状态，默认不清理。"},
    {C::AiTools,
     RowKind::Exact,
     "HuggingFace cache",
     "~/.cache/huggingface",
     S::Caution,
     nullptr,
     "HuggingFace 模型、数据集和 hub 缓存。",
     "Caution：模型通常可重新下载，但体积大且可能离线使用，默认不清理。"},
    {C::AiTools,
     RowKind::Exact,
     "HuggingFace cache",
     "~/Library/Caches/huggingface",
     S::Caution,
     nullptr,
     "HuggingFace 模型、数据集和 hub 缓存（XDG）。",
     "Caution：模型通常可重新下载，但体积大且可能离线使用，默认不清理。"},
    {C::AiTools,
     RowKind::Exact,
     "Torch model cache",
     "~/.cache/torch",
     S::Caution,
     nullptr,
     "PyTorch 模型和数据缓存。",
     "Caution：模型通常可重新下载，但体积大且可能离线使用，默认不清理。"},
    {C::AiTools,
     RowKind::Exact,
     "Transformers cache",
     "~/.cache/transformers",
     S::Caution,
     nullptr,
     "Transformers 模型缓存。",
     "Caution：模型通常可重新下载，但体积大且可能离线使用，默认不清理。"},
    {C::AiTools,
     RowKind::Exact,
     "Ollama models",
     "~/.ollama/models",
     S::Danger,
     nullptr,
     "Ollama 本地模型文件。",
     "Danger：删除后必须重新 pull 模型，只做扫描展示，默认不清理。"},
    {C::AiTools,
     RowKind::Exact,
     "LM Studio models",
     "~/.lmstudio/models",
     S::Danger,
     nullptr,
     "LM Studio 本地模型文件。",
     "Danger：删除后必须重新下载模型，只做扫描展示，默认不清理。"},
    {C::AiTools,
     RowKind::Exact,
     "LM Studio models",
     "~/Library/Application Support/LM Studio/models",
     S::Danger,
     nullptr,
     "LM Studio 本地模型文件（macOS）。",
     "Danger：删除后必须重新下载模型，只做扫描展示，默认不清理。"},
    {C::AiTools,
     RowKind::Exact,
     "Codex sessions",
     "~/.codex/sessions",
     S::Caution,
     "codex",
     "Codex 本地会话 JSONL 记录。",
     "Caution：会话可能包含提示、代码片段和工具输出，默认不清理。"},
    {C::AiTools,
     RowKind::Exact,
     "Codex archived sessions",
     "~/.codex/archived_sessions",
     S::Caution,
     "codex",
     "Codex 归档会话记录。",
     "Caution：归档会话仍可能用于恢复或审计，默认不清理。"},
    {C::AiTools,
     RowKind::Exact,
     "Codex history",
     "~/.codex/history.jsonl",
     S::Caution,
     "codex",
     "Codex 本地提示历史。",
     "Caution：历史文件可能包含敏感提示内容，默认不清理。"},
    {C::AiTools,
     RowKind::Exact,
     "Codex session index",
     "~/.codex/session_index.jsonl",
     S::Caution,
     "codex",
     "Codex 本地会话索引。",
     "Caution：索引影响会话列表和恢复体验，默认不清理。"},
    {C::AiTools,
     RowKind::Exact,
     "Codex cache",
     "~/.codex/cache",
     S::Safe,
     "codex",
     "Codex 可重建缓存目录。",
     "Safe：缓存可重新生成，默认可清理。"},
    {C::AiTools,
     RowKind::Exact,
     "Codex state",
     "~/.codex/state_5.sqlite",
     S::Caution,
     "codex",
     "Codex 桌面端本地状态数据库。",
     "Caution：可能影响会话列表和恢复能力，默认不清理。"},
    {C::AiTools,
     RowKind::Exact,
     "Claude Code sessions",
     "~/.claude/projects",
     S::Caution,
     "claude",
     "Claude Code 项目会话记录。",
     "Caution：会话包含对话、工具调用和结果，默认不清理。"},
    {C::AiTools,
     RowKind::Exact,
     "Claude Code history",
     "~/.claude/history.jsonl",
     S::Caution,
     "claude",
     "Claude Code 本地提示历史。",
     "Caution：历史文件可能包含敏感提示内容，默认不清理。"},
    {C::AiTools,
     RowKind::ClaudeTransient,
     "Claude Code transient cache",
     "~/.claude",
     S::Safe,
     "claude",
     "Claude Code 粘贴、图片、临时环境和调试缓存。",
     "Safe：临时缓存可重新生成，默认可清理。"},
    {C::AiTools,
     RowKind::Exact,
     "OpenClaw agent state",
     "~/.openclaw/agents",
     S::Danger,
     "openclaw",
     "OpenClaw agent 状态、身份和会话数据。",
     "Danger：可能包含 agent 身份、权限和恢复状态，只做扫描展示，默认不清理。"},
    {C::AiTools,
     RowKind::Exact,
     "OpenClaw workspace",
     "~/.openclaw/workspace",
     S::Danger,
     "openclaw",
     "OpenClaw 默认工作区和持久记忆文件。",
     "Danger：可能是 agent 的工作源数据，只做扫描展示，默认不清理。"},
    {C::AiTools,
     RowKind::Exact,
     "OpenClaw logs",
     "~/Library/Logs/openclaw",
     S::Safe,
     "openclaw",
     "OpenClaw macOS 日志目录。",
     "Safe：日志可清理，默认可清理。"},
    {C::AiTools,
     RowKind::Exact,
     "Gemini CLI tmp",
     "~/.gemini/tmp",
     S::Caution,
     "gemini",
     "Gemini CLI 项目临时数据、shell history 和会话缓存。",
     "Caution：可能用于会话恢复或命令回看，默认不清理。"},
    {C::AiTools,
     RowKind::Exact,
     "Continue index",
     "~/.continue/index",
     S::Safe,
     nullptr,
     "Continue 本地索引缓存。",
     "Safe：索引可重建，默认可清理。"},
    {C::AiTools,
     RowKind::Exact,
     "Continue development data",
     "~/.continue/dev_data",
     S::Caution,
     nullptr,
     "Continue 本地 development data 事件记录。",
     "Caution：可能是用户有意保留的开发过程数据，默认不清理。"},
    {C::AiTools,
     RowKind::Exact,
     "ChatGPT cache",
     "~/Library/Caches/ChatGPT",
     S::Safe,
     nullptr,
     "ChatGPT 桌面端 macOS 缓存目录。",
     "Safe：缓存可重新生成，默认可清理。"},
    {C::AiTools,
     RowKind::Exact,
     "ChatGPT application data",
     "~/Library/Application Support/ChatGPT",
     S::Caution,
     nullptr,
     "ChatGPT 桌面端本地应用数据。",
     "Caution：可能包含登录态、工作区或本地状态，默认不清理。"},
    {C::AiTools,
     RowKind::Exact,
     "Windsurf cache",
     "~/Library/Caches/Windsurf",
     S::Safe,
     nullptr,
     "Windsurf 编辑器缓存目录。",
     "Safe：缓存可重新生成，默认可清理。"},
    {C::AiTools,
     RowKind::Exact,
     "Windsurf workspace state",
     "~/Library/Application Support/Windsurf",
     S::Caution,
     nullptr,
     "Windsurf 本地工作区状态、索引和扩展数据。",
     "Caution：可能影响工作区恢复和本地设置，默认不清理。"},
    {C::AiTools,
     RowKind::Exact,
     "GitHub Copilot cache",
     "~/.cache/github-copilot",
     S::Safe,
     nullptr,
     "GitHub Copilot 可重建缓存目录。",
     "Safe：缓存可重新生成，默认可清理。"},
    {C::AiTools,
     RowKind::Exact,
     "GitHub Copilot state",
     "~/.config/github-copilot",
     S::Caution,
     nullptr,
     "GitHub Copilot 本地配置和状态目录。",
     "Caution：可能包含登录、配置或本地状态，默认不清理。"},
    {C::Xcode,
     RowKind::Exact,
     "Xcode DerivedData",
     "~/Library/Developer/Xcode/DerivedData",
     S::Safe,
     nullptr,
     "Xcode 构建和索引缓存。",
     "Safe：可清理，Xcode 下次打开或构建会重新生成。"},
    {C::Xcode,
     RowKind::Exact,
     "Xcode Archives",
     "~/Library/Developer/Xcode/Archives",
     S::Caution,
     nullptr,
     "Xcode 归档产物，可能用于发布、符号化或回溯。",
     "Caution：默认不清理，确认不再需要后再勾选。"},
    {C::Xcode,
     RowKind::Exact,
     "Simulator Caches",
     "~/Library/Developer/CoreSimulator/Caches",
     S::Safe,
     nullptr,
     "CoreSimulator 缓存。",
     "Safe：可清理，模拟器会重新生成缓存。"},
    {C::Ide,
     RowKind::Exact,
     "VS Code cache",
     "~/Library/Application Support/Code/Cache",
     S::Safe,
     nullptr,
     "VS Code 主缓存目录。",
     "Safe：可清理，VS Code 会重新生成缓存。"},
    {C::Ide,
     RowKind::Exact,
     "VS Code cached data",
     "~/Library/Application Support/Code/CachedData",
     S::Safe,
     nullptr,
     "VS Code 运行时代码缓存。",
     "Safe：可清理，VS Code 会重新生成缓存。"},
    {C::Ide,
     RowKind::Exact,
     "Cursor cache",
     "~/Library/Application Support/Cursor/Cache",
     S::Safe,
     nullptr,
     "Cursor 主缓存目录。",
     "Safe：可清理，Cursor 会重新生成缓存。"},
    {C::Ide,
     RowKind::Exact,
     "Cursor cached data",
     "~/Library/Application Support/Cursor/CachedData",
     S::Safe,
     nullptr,
     "Cursor 运行时代码缓存。",
     "Safe：可清理，Cursor 会重新生成缓存。"},
    {C::Ide,
     RowKind::Exact,
     "Zed cache",
     "~/Library/Caches/dev.zed.Zed",
     S::Safe,
     nullptr,
     "Zed 编辑器缓存目录。",
     "Safe：可清理，Zed 会按需重新生成缓存。"},
    {C::Ide,
     RowKind::Exact,
     "Zed cache",
     "~/Library/Caches/Zed",
     S::Safe,
     nullptr,
     "Zed 编辑器缓存目录。",
     "Safe：可清理，Zed 会按需重新生成缓存。"},
    {C::Ide,
     RowKind::Exact,
     "Zed application data",
     "~/Library/Application Support/Zed",
     S::Caution,
     nullptr,
     "Zed 应用数据目录，可能包含工作区状态、设置、扩展和索引。",
     "Caution：只做扫描展示；确认不需要本地状态后再处理，默认不清理。"},
    {C::Ide,
     RowKind::Exact,
     "JetBrains caches",
     "~/Library/Caches/JetBrains",
     S::Safe,
     nullptr,
     "JetBrains IDE 多版本缓存归并展示。",
     "Safe：索引和缓存可重建，默认可清理。"},
};

// Row "Claude Code transient cache" measures these, whether they exist or not.
constexpr std::string_view claude_transient_paths[] = {
    "~/.claude/paste-cache",
    "~/.claude/image-cache",
    "~/.claude/session-env",
    "~/.claude/shell-snapshots",
    "~/.claude/debug",
    "~/.claude/tasks",
};

// A tool that leaves entries directly in a temporary root, recognised by the start of their names.
struct TempTool {
  // The same keys as in the table rows, so switching a tool off hides both its rows and its
  // temporary files.
  std::string_view key;
  std::string_view name;
  // The closing hyphen is part of the match: "codex-a1" belongs to the tool, "codexa1" does not.
  // No prefix here begins another, so an entry is claimed by one tool at most.
  std::string_view prefix;
  std::string_view description;
};

constexpr TempTool temp_tools[] = {
    {"codex", "Codex temporary files", "codex-", "Codex 写入 /tmp 的临时文件和目录。"},
    {"claude", "Claude Code temporary files", "claude-", "Claude Code 写入 /tmp 的临时文件和目录。"},
    {"openclaw", "OpenClaw temporary files", "openclaw-", "OpenClaw 写入 /tmp 的临时文件和目录。"},
    {"gemini", "Gemini CLI temporary files", "gemini-", "Gemini CLI 写入 /tmp 的临时文件和目录。"},
};
// Shared by all the temporary targets. It names the level that aggregate sets, and no temporary
// target changes that level.
constexpr std::string_view temp_recommendation = "Safe：临时文件可重新生成，默认可清理。";

// These targets all get the same name and differ only by path. Some servers are listed under both
// a macOS and a Linux cache folder; if both resolve to one place, the last step of global_targets
// drops the second.
constexpr std::string_view language_server_paths[] = {
    "~/Library/Caches/typescript",
    "~/Library/Caches/rust-analyzer",
    "~/.cache/rust-analyzer",
    "~/Library/Caches/gopls",
    "~/.cache/gopls",
    "~/.cache/pyright",
};

// Uses stat, so a link to a folder counts as a folder. Missing paths and paths that cannot be
// examined both answer false, without telling the two apart.
bool is_dir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The entry names of a folder in the order the file system gives them;
// an error when the folder cannot be opened or read.
Result<std::vector<std::string>> list_names(const std::string& folder) {
  ORLO_TRY(const fs::dir::Listing listing, fs::dir::list(folder, fs::dir::StatMode::None, fs::dir::Follow::Yes));
  std::vector<std::string> names;
  names.reserve(listing.entries.size());
  for (const auto& e : listing.entries) names.emplace_back(e.name);
  return names;
}

// The whole name must be valid UTF-8, not just its start, so an entry with stray bytes is never
// matched. A name shorter than the prefix is simply unequal, because substr stops at its end.
bool has_prefix(std::string_view name, std::string_view prefix) {
  return utf8::is_valid(name) && name.substr(0, prefix.size()) == prefix;
}

// Builds a target whose shown path differs from what it reclaims: path is a label or a parent
// folder, reclaim_paths are the entries themselves. The tool key is left for the caller to set.
CacheTarget aggregate(C category, std::string_view name, std::string path, std::vector<std::string> reclaim_paths,
                      bool merged, std::string_view description, std::string_view recommendation) {
  CacheTarget t;
  t.name = std::string(name);
  t.path = std::move(path);
  t.reclaim_paths = std::move(reclaim_paths);
  t.description = std::string(description);
  t.recommendation = std::string(recommendation);
  t.merged_children = merged;
  // Only a default: add_place_targets overwrites it with the level of its own place, while the
  // temporary targets keep it.
  t.safety_level = S::Safe;
  t.category = category;
  return t;
}

// The targets of a place on this platform: one per Linux place, an aggregate
// for a pattern place (none when nothing matches), nothing for a place that
// exists on macOS only.
void add_place_targets(const DevelopmentCacheScanOptions& options, const platform::places::Places& places, C category,
                       std::string_view name, std::string_view path_text, S safety, std::string_view description,
                       std::string_view recommendation, std::vector<CacheTarget>& out) {
  // One text can resolve to several places, and each is handled separately, so exact and pattern
  // places may both come out of a single call.
  for (std::string& place : places.resolve(path_text)) {
    if (!platform::places::is_pattern(place)) {
      // Added without checking that the place exists; only pattern places depend on what is on
      // disk.
      out.push_back(exact_target(options, category, name, place, safety, description, recommendation));
      continue;
    }
    std::vector<std::string> children = platform::places::expand(place, places);
    if (children.empty()) continue;
    // The parent is shown, but only the matches are reclaimed: a place like "/a/b*" shows "/a" and
    // reclaims "/a/b1" and "/a/b2". A place without a parent shows the root folder.
    std::string folder(pathx::parent(place).value_or("/"));
    CacheTarget t =
        aggregate(category, name, std::move(folder), std::move(children), true, description, recommendation);
    // Replaces the Safe level from aggregate; without this line a Caution place such as the user
    // cache would be offered as Safe.
    t.safety_level = safety;
    out.push_back(std::move(t));
  }
}

void add_row_targets(const DevelopmentCacheScanOptions& options, const platform::places::Places& places, const Row& row,
                     std::vector<CacheTarget>& out) {
  // This row skips the place lookup: its folder is always ".claude" in the home folder, whatever
  // the XDG settings are.
  if (row.kind == RowKind::ClaudeTransient) {
    CacheTarget t =
        exact_target(options, row.category, row.name, row.path, row.safety, row.description, row.recommendation);
    t.path = pathx::join(options.home, ".claude");
    // exact_target has put ~/.claude itself in this list. Without the clear, the Safe row would
    // reclaim the whole folder, including the sessions and history that other rows list as
    // Caution.
    t.reclaim_paths.clear();
    for (const auto p : claude_transient_paths) t.reclaim_paths.push_back(path::expand_tilde(p, options.home));
    t.ai_tool_key = std::string(row.ai_tool_key);
    out.push_back(std::move(t));
    return;
  }
  // An index and not an iterator, because the call below appends and may move the vector's
  // storage. Targets before it belong to earlier rows and must not get this row's key.
  const std::size_t first = out.size();
  add_place_targets(
      options, places, row.category, row.name, row.path, row.safety, row.description, row.recommendation, out);
  if (row.ai_tool_key == nullptr) return;
  for (std::size_t i = first; i < out.size(); ++i) out[i].ai_tool_key = std::string(row.ai_tool_key);
}

void add_rows(const DevelopmentCacheScanOptions& options, const platform::places::Places& places, C category,
              const std::set<std::string>& enabled_keys, std::vector<CacheTarget>& out) {
  // Goes through the whole table for each category, so targets follow table order within a
  // category even if its rows were not adjacent.
  for (const Row& row : rows) {
    if (row.category != category) continue;
    // The null test has to come first, since the lookup builds a std::string from the pointer.
    // Rows without a key depend on the category alone.
    if (row.ai_tool_key != nullptr && enabled_keys.count(row.ai_tool_key) == 0) continue;
    add_row_targets(options, places, row, out);
  }
}

// One temporary root, listed once for all the tools.
struct TempRoot {
  // The exact bytes of the root, used to build the paths to reclaim.
  std::string path;
  // The same root made valid UTF-8 for display. Bytes may have been replaced, so it must not be
  // used to reach the folder.
  std::string text;
  // Entries with a tool's prefix that belong to the effective user, in listing order.
  std::vector<std::string> own_names;
};

// Accepts the prefix of any tool, enabled or not, so that one listing serves them all;
// add_temp_targets picks the enabled ones later.
bool has_tool_prefix(std::string_view name) {
  return std::any_of(
      std::begin(temp_tools), std::end(temp_tools), [&](const TempTool& t) { return has_prefix(name, t.prefix); });
}

// Other local users can create entries with these names in a shared
// temporary folder; only the effective user's own ones are offered. The
// owner is that of the entry itself, read relative to the open folder.
Result<std::vector<std::string>> own_tool_entries(const std::string& root, uid_t owner) {
  // The root itself may be a link, as /tmp is on macOS. The handle stays open for the whole
  // function, so the listing and the owner checks refer to the same folder even if the path is
  // changed meanwhile.
  ORLO_TRY(const fs::dir::Handle handle, fs::dir::open(root, fs::dir::Follow::Yes));
  fs::dir::Listing listing;
  fs::dir::ReadBuffer buf;
  ORLO_CHECK(fs::dir::read_listing(handle.fd(), listing, buf, fs::dir::StatMode::None));
  std::vector<std::string> names;
  for (auto& e : listing.entries) {
    // Names are filtered before any stat, so a crowded temporary folder costs one stat per
    // candidate and not one per entry.
    if (!has_tool_prefix(e.name)) continue;
    fs::dir::stat_entry(handle.fd(), e);
    // An entry without stat data, for example one that vanished after the listing, has no known
    // owner and is left out.
    if (e.has_stat && e.st.st_uid == owner) names.emplace_back(e.name);
  }
  return names;
}

// temp_dir, then the system's temporary folder when temp_dir is "/tmp" and
// the two differ. Roots that are no folders or lie in a closed privacy scope
// are left out; one that cannot be listed adds a failure instead of a target,
// so that nothing ever proposes the whole temporary root for removal.
std::vector<TempRoot> list_temp_roots(const DevelopmentCacheScanOptions& options, std::string_view system_temp_dir,
                                      std::vector<DevelopmentCacheScanFailure>& failures) {
  // With temp_dir "/tmp" and a system folder "/var/folders/x/T" both are listed. With temp_dir
  // "/data/tmp" only that one is, so a caller that names its own folder is not given the system's
  // as well.
  std::vector<std::string> roots{options.temp_dir};
  if (pathx::equal(options.temp_dir, "/tmp") && !system_temp_dir.empty() &&
      !pathx::equal(system_temp_dir, options.temp_dir)) {
    roots.emplace_back(system_temp_dir);
  }
  // The effective user, because its rights decide what this process could remove.
  const uid_t owner = ::geteuid();
  std::vector<TempRoot> out;
  for (auto& root : roots) {
    if (!is_dir(root) || blocked_by_privacy_scope(root, options)) continue;
    auto names = own_tool_entries(root, owner);
    // Made before the root is moved into the result below, and needed by the failure entry too.
    std::string text = utf8::lossy(root);
    if (!names.ok()) {
      // The loop goes on, so one unreadable root does not hide what the other holds.
      failures.push_back({std::move(text), names.error().message()});
      continue;
    }
    out.push_back({std::move(root), std::move(text), std::move(*names)});
  }
  return out;
}

void add_temp_targets(const DevelopmentCacheScanOptions& options, std::string_view system_temp_dir,
                      const std::set<std::string>& enabled_keys, CatalogueTargets& out) {
  const bool any_enabled = std::any_of(std::begin(temp_tools), std::end(temp_tools), [&](const TempTool& t) {
    return enabled_keys.count(std::string(t.key)) != 0;
  });
  // With no tool enabled the temporary roots are not read at all, and no failure about them is
  // reported either.
  if (!any_enabled) return;
  const std::vector<TempRoot> roots = list_temp_roots(options, system_temp_dir, out.failures);
  for (const TempTool& tool : temp_tools) {
    if (enabled_keys.count(std::string(tool.key)) == 0) continue;
    // Each root gives its own target, so a tool with entries in two roots appears twice, under
    // different paths.
    for (const TempRoot& root : roots) {
      std::vector<std::string> kept;
      for (const auto& name : root.own_names) {
        // Joined to the raw path of the root, not to its display text, so the result names the
        // real entry.
        if (has_prefix(name, tool.prefix)) kept.push_back(pathx::join(root.path, name));
      }
      // A tool that left nothing in this root is not shown for it, unlike the exact rows, which
      // are added without looking.
      if (kept.empty()) continue;
      // The path is a label such as "/tmp/codex-*", not something that exists on disk. It contains
      // both root and prefix, so the removal of duplicates by path keeps these targets apart.
      CacheTarget t = aggregate(C::AiTools,
                                tool.name,
                                fmt::format("{}/{}*", root.text, tool.prefix),
                                std::move(kept),
                                true,
                                tool.description,
                                temp_recommendation);
      t.ai_tool_key = std::string(tool.key);
      out.targets.push_back(std::move(t));
    }
  }
}

}  // namespace

// Makes a target that shows and reclaims one and the same path. It does not touch the disk, so the
// path may be missing, and it sets no tool key; add_row_targets does that afterwards.
CacheTarget exact_target(const DevelopmentCacheScanOptions& options, DevelopmentCacheCategory category,
                         std::string_view name, std::string_view path_text, SafetyLevel safety,
                         std::string_view description, std::string_view recommendation) {
  CacheTarget t;
  t.name = std::string(name);
  t.path = path::expand_tilde(path_text, options.home);
  t.reclaim_paths = {t.path};
  t.description = std::string(description);
  t.recommendation = std::string(recommendation);
  t.safety_level = safety;
  t.category = category;
  return t;
}

// Makes one target from the children of a folder whose names start with a prefix. The shown path
// and the listed folder are separate arguments, so the label can be a pattern. No folder or no
// matching child gives none.
std::optional<CacheTarget> matched_children_target(std::string_view home, DevelopmentCacheCategory category,
                                                   std::string_view name, std::string_view path_text,
                                                   std::string_view folder_text, std::string_view prefix,
                                                   std::string_view description, std::string_view recommendation) {
  std::string path = path::expand_tilde(path_text, home);
  std::string folder = path::expand_tilde(folder_text, home);
  if (!is_dir(folder)) return std::nullopt;
  auto names = list_names(folder);
  // The folder exists but cannot be listed, so its children are unknown. The target then stands
  // for the folder as a whole and is not marked as merged.
  if (!names.ok()) return aggregate(category, name, std::move(path), {folder}, false, description, recommendation);
  std::vector<std::string> kept;
  for (const auto& n : *names) {
    if (has_prefix(n, prefix)) kept.push_back(pathx::join(folder, n));
  }
  if (kept.empty()) return std::nullopt;
  return aggregate(category, name, std::move(path), std::move(kept), true, description, recommendation);
}

// Collects the targets of every enabled category. Roots that could not be listed are returned
// beside them as failures, so a partial result is still usable.
CatalogueTargets global_targets(const DevelopmentCacheScanOptions& options, std::string_view system_temp_dir) {
  CatalogueTargets out;
  const platform::places::Places places(options.home, options.xdg);
  // Worked out once before the loop, so the rows and the temporary files follow the same set of
  // tools.
  const std::set<std::string> enabled_keys = scan_enabled_ai_tool_keys(options);
  for (const C category : all_categories) {
    // A disabled category costs nothing: its places are not resolved and its folders are not
    // listed.
    if (!category_enabled(options, category)) continue;
    add_rows(options, places, category, enabled_keys, out.targets);
    // Runs after the rows, so a tool's temporary files come after all the table targets of this
    // category.
    if (category == C::AiTools) add_temp_targets(options, system_temp_dir, enabled_keys, out);
    // These places follow the table's IDE rows and are not in the table themselves. A pattern
    // place without matches adds nothing.
    if (category == C::Ide) {
      add_place_targets(options,
                        places,
                        C::Ide,
                        "Android Studio caches",
                        "~/Library/Caches/Google/AndroidStudio*",
                        S::Safe,
                        "Android Studio 多版本缓存归并展示。",
                        "Safe：索引和缓存可重建，默认可清理。",
                        out.targets);
      for (const auto p : language_server_paths) {
        add_place_targets(options,
                          places,
                          C::Ide,
                          "Language server cache",
                          p,
                          S::Safe,
                          "语言服务器、类型服务或索引缓存。",
                          "Safe：开发工具会重新生成索引，默认可清理。",
                          out.targets);
      }
    }
    if (category == C::SystemCache) {
      // The children of the user's cache folder that no other place claims.
      add_place_targets(options,
                        places,
                        C::SystemCache,
                        "User cache",
                        "~/Library/Caches",
                        S::Caution,
                        "用户缓存目录（XDG），已排除本轮单独识别的 IDE 和工具缓存。",
                        "Caution：系统缓存需要用户勾选后才考虑 dry-run。",
                        out.targets);
    }
  }
  // A macOS row and a Linux row can name the same place here: it is shown once, as the first.
  std::set<std::string, pathx::Less> seen;
  // Compares the shown path only, which for a pattern place is the parent folder. The first target
  // keeps its own name, level and reclaim paths, and nothing of the dropped one is merged in, so
  // reordering rows or categories can change what is offered. The set is captured by reference
  // because the algorithm may copy the predicate, and the copies must share it.
  std::erase_if(out.targets, [&](const CacheTarget& t) { return !seen.insert(t.path).second; });
  return out;
}

}  // namespace orlo::scan::dev_cache
