/*
 * Finds developer caches and build output inside project folders, by walking the scan's roots and
 * judging entries by their names, their siblings and the marker files above them.
 * discover_project_targets builds a Discovery, whose run() turns the scan roots into discovery
 * roots and walks them one after another; take() then hands over what was found. Within a walk,
 * visit() passes over guarded paths, then makes a folder a target, prunes it or enters it, and
 * entering records it in folders_ by depth for the entries below. That table relies on a folder
 * being visited before its contents. Targets are kept once per path across all roots, while
 * failures, skipped roots and cancellation go into the caller's report. The free functions at the
 * end apply the same rules to a single path, asking the disk directly.
 */
#include "scan/dev_cache/discovery.h"

#include <dirent.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <map>
#include <set>
#include <utility>

#include "fs/dir.h"
#include "fs/own_folders.h"
#include "fs/walk.h"
#include "platform/places.h"
#include "util/error.h"
#include "util/pathx.h"
#include "util/utf8.h"

namespace orlo::scan::dev_cache {

namespace {

using C = DevelopmentCacheCategory;
using S = SafetyLevel;

// What a discovered target shows; its path comes from the walk.
struct Text {
  C category;
  // The views point at string literals, which live as long as the program; project_exact_target
  // copies them into the target's own strings.
  std::string_view name;
  S safety;
  std::string_view description;
  std::string_view recommendation;
};

constexpr std::string_view kOutputRecommendation = "Caution：项目产物，确认无需保留后再清理；默认不加入安全清理列表。";

constexpr Text kNodeModules{C::NodeFrontend,
                            "node_modules",
                            S::Caution,
                            "Node / Frontend 项目依赖目录。",
                            "Caution：谨慎清理，删除后需要重新安装依赖；默认不加入安全清理列表。"};
constexpr Text kDist{C::NodeFrontend, "dist output", S::Caution, "前端 dist 项目产物目录。", kOutputRecommendation};
constexpr Text kNuxt{C::NodeFrontend, ".nuxt output", S::Caution, "Nuxt 项目产物和缓存目录。", kOutputRecommendation};
constexpr Text kBuild{C::NodeFrontend, "build output", S::Caution, "前端 build 项目产物目录。", kOutputRecommendation};
// Not a row of kNodeFolders, because the folder is named just "cache" and counts only when its
// parent is ".next"; node_folder_target makes that test.
constexpr Text kNextCache{
    C::NodeFrontend, ".next cache", S::Safe, "Next.js 构建缓存目录。", "Safe：缓存可重建，默认可清理。"};
constexpr Text kTox{C::Python,
                    "Python tox cache",
                    S::Caution,
                    "tox 虚拟环境和测试构建目录。",
                    "Caution：删除后需要重新创建环境，默认不清理。"};
// Kept out of kPythonFolders because the name alone is not enough: "venv" and ".venv" also have to
// pass the environment test.
constexpr Text kVirtualenv{C::Python,
                           "Python virtualenv",
                           S::Caution,
                           "Python 虚拟环境目录。",
                           "Caution：可能包含项目专用依赖，删除后需要重新安装，默认不清理。"};
constexpr Text kPycache{C::Python,
                        "Python __pycache__",
                        S::Safe,
                        "Python 字节码缓存目录。",
                        "Safe：Python 会按需重新生成字节码缓存，默认可清理。"};
constexpr Text kMypy{C::Python,
                     "Python type cache",
                     S::Safe,
                     "mypy 类型检查缓存目录。",
                     "Safe：类型检查工具会重新生成缓存，默认可清理。"};
constexpr Text kRuff{
    C::Python, "Python lint cache", S::Safe, "Ruff lint 缓存目录。", "Safe：lint 工具会重新生成缓存，默认可清理。"};
constexpr Text kPytest{
    C::Python, "Python test cache", S::Safe, "pytest 测试缓存目录。", "Safe：测试工具会重新生成缓存，默认可清理。"};
// Reached in two ways: from a "go.mod" whose sibling is "bin", and from a "bin" folder at or below
// a folder holding "go.mod". Both give the same path for a "bin" beside its manifest, and
// Discovery::add keeps the first.
constexpr Text kGoBin{C::Go,
                      "Go binary output",
                      S::Caution,
                      "Go 项目本地 bin 构建输出目录。",
                      "Caution：确认这些二进制可重建后再清理；默认不加入安全清理列表。"};
// The archives have no Text of their own because the shown name depends on the file name;
// archive_target passes the parts to project_exact_target itself.
constexpr std::string_view kArchiveDescription = "前端构建产物 zip 归档文件。";
constexpr std::string_view kArchiveRecommendation =
    "Caution：项目构建归档，确认无需保留后再清理；默认不加入安全清理列表。";
constexpr Text kRustTarget{
    C::Rust, "Rust target", S::Caution, "Rust 项目构建产物目录。", "Caution：默认不清理 target；删除后需要重新编译。"};
constexpr Text kMavenTarget{C::JavaJvm,
                            "Maven target",
                            S::Caution,
                            "Maven 项目构建产物目录。",
                            "Caution：删除后需要重新构建项目，默认不清理。"};
constexpr Text kGradleBuild{C::JavaJvm,
                            "Gradle build output",
                            S::Caution,
                            "Gradle 项目构建产物目录。",
                            "Caution：删除后需要重新构建项目，默认不清理。"};
constexpr Text kAiderChat{C::AiTools,
                          "Aider chat history",
                          S::Caution,
                          "Aider 项目聊天历史文件。",
                          "Caution：可能包含提示、代码上下文和模型回答，默认不清理。"};
constexpr Text kAiderInput{C::AiTools,
                           "Aider input history",
                           S::Caution,
                           "Aider 交互输入历史文件。",
                           "Caution：可能包含用户提示和敏感上下文，默认不清理。"};
constexpr Text kAiderLlm{C::AiTools,
                         "Aider LLM history",
                         S::Caution,
                         "Aider LLM 完整对话日志文件。",
                         "Caution：可能包含完整模型交互记录，默认不清理。"};

struct NameRow {
  std::string_view name;
  const Text* text;
};

// Folder names that become targets with no further condition, per category.
constexpr std::array<NameRow, 4> kNodeFolders = {{
    {"node_modules", &kNodeModules},
    {"dist", &kDist},
    {".nuxt", &kNuxt},
    {"build", &kBuild},
}};
constexpr std::array<NameRow, 5> kPythonFolders = {{
    {".tox", &kTox},
    {"__pycache__", &kPycache},
    {".mypy_cache", &kMypy},
    {".ruff_cache", &kRuff},
    {".pytest_cache", &kPytest},
}};

// A manifest whose sibling folder is the target.
struct ManifestRow {
  std::string_view manifest;
  std::string_view sibling;
  const Text* text;
};
// "target" is not a folder-name rule, since Cargo and Maven both use it; the manifest beside it
// decides which text it gets. The walk itself prunes every folder of that name.
constexpr ManifestRow kRustManifest{"Cargo.toml", "target", &kRustTarget};
constexpr ManifestRow kGoManifest{"go.mod", "bin", &kGoBin};
// Several rows may point at one folder. With "build.gradle" and "settings.gradle" side by side,
// both yield the same "build" path, and Discovery::add drops the second.
constexpr std::array<ManifestRow, 5> kJavaManifests = {{
    {"pom.xml", "target", &kMavenTarget},
    {"build.gradle", "build", &kGradleBuild},
    {"build.gradle.kts", "build", &kGradleBuild},
    {"settings.gradle", "build", &kGradleBuild},
    {"settings.gradle.kts", "build", &kGradleBuild},
}};

constexpr std::array<NameRow, 3> kAiderFiles = {{
    {".aider.chat.history.md", &kAiderChat},
    {".aider.input.history", &kAiderInput},
    {".aider.llm.history", &kAiderLlm},
}};

constexpr std::string_view kPyvenvCfg = "pyvenv.cfg";
// Vectors rather than arrays because has_ancestor_file and holds_regular_file take a vector. One
// marker is enough to count as a Python project.
const std::vector<std::string_view> kPythonMarkers = {
    "pyproject.toml", "requirements.txt", "setup.py", "setup.cfg", "Pipfile", "poetry.lock", "uv.lock"};
const std::vector<std::string_view> kGoMarkers = {"go.mod"};

// Applications' own data, as macOS names it; each stands for its places here
// (platform/places.h). Our own folders are protected besides.
constexpr std::array<std::string_view, 4> kProtectedFolders = {
    "~/Library/Application Scripts",
    "~/Library/Application Support",
    "~/Library/Containers",
    "~/Library/Group Containers",
};

// One macOS name may resolve to several places or to none, so the result need not have four
// entries. The work is repeated on every call, which is why Discovery keeps the list for its whole
// phase.
std::vector<std::string> protected_folders(const DevelopmentCacheScanOptions& options) {
  const platform::places::Places places(options.home, options.xdg);
  std::vector<std::string> out;
  for (const auto named : kProtectedFolders) {
    for (auto& p : places.resolve(named)) out.push_back(std::move(p));
  }
  for (auto& p : places.macos_only_folders()) out.push_back(std::move(p));
  return out;
}

CacheTarget make(const Text& t, std::string path) {
  return project_exact_target(t.category, t.name, std::move(path), t.safety, t.description, t.recommendation);
}

// Takes any table of NameRow, whatever its length. The match is exact and case-sensitive, and the
// pointer returned refers to a constant, so it stays valid; null means no row matched.
const Text* find_row(std::string_view name, const auto& rows) {
  for (const auto& r : rows) {
    if (r.name == name) return r.text;
  }
  return nullptr;
}

// A path without a last name gives an empty view, which matches none of the names tested here.
std::string_view last_name(std::string_view path) { return pathx::file_name(path).value_or(std::string_view{}); }

// stat follows links, so a link to a regular file counts. Any stat error gives false: a marker
// that cannot be reached is treated as absent and is not reported as a failure.
bool is_regular(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_dir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether the folder itself holds a regular file of one of the names; one
// stat per name.
bool holds_regular_file(std::string_view dir, const std::vector<std::string_view>& names) {
  for (const auto name : names) {
    if (is_regular(pathx::join(dir, name))) return true;
  }
  return false;
}

// The folder tests; `is_env` and `in_go_project` answer for the folder at `path`.
std::optional<CacheTarget> node_folder_target(std::string_view name, std::string_view path) {
  if (const Text* t = find_row(name, kNodeFolders)) return make(*t, std::string(path));
  if (name == "cache") {
    // "/p/web/.next/cache" gives a target, whereas "/p/web/cache" gives none and is walked like
    // any other folder. The test reads the path text alone and does not touch the disk.
    const auto parent = pathx::parent(path);
    if (parent && last_name(*parent) == ".next") return make(kNextCache, std::string(path));
  }
  return std::nullopt;
}

template <class IsEnv>
std::optional<CacheTarget> python_folder_target(std::string_view name, std::string_view path, IsEnv&& is_env) {
  if (name == ".tox") return make(kTox, std::string(path));
  // is_env is called only once the name matches, because answering it can cost several stats for
  // every folder above.
  if ((name == "venv" || name == ".venv") && is_env()) return make(kVirtualenv, std::string(path));
  if (const Text* t = find_row(name, kPythonFolders)) return make(*t, std::string(path));
  return std::nullopt;
}

template <class InGoProject>
std::optional<CacheTarget> go_folder_target(std::string_view name, std::string_view path, InGoProject&& in_go) {
  if (name == "bin" && in_go()) return make(kGoBin, std::string(path));
  return std::nullopt;
}

// "dist.zip", "build.zip", and "dist-", "dist_", "build-", "build_" followed
// by anything that does not itself end in ".zip".
std::optional<CacheTarget> archive_target(std::string_view name, std::string_view path) {
  constexpr std::string_view ext = ".zip";
  // Names of four bytes or fewer go first, so ".zip" itself is refused and the stem below is never
  // empty. Invalid UTF-8 is refused rather than shown altered.
  if (name.size() <= ext.size() || !name.ends_with(ext) || !utf8::is_valid(name)) return std::nullopt;
  const std::string_view stem = name.substr(0, name.size() - ext.size());
  // "dist-1.2.zip" has the stem "dist-1.2" and is accepted; "dist-a.zip.zip" has the stem
  // "dist-a.zip" and stops here; "distro.zip" passes here but fails the prefix test below.
  if (stem.ends_with(ext)) return std::nullopt;
  const bool accepted = stem == "dist" || stem == "build" || stem.starts_with("dist-") || stem.starts_with("dist_") ||
                        stem.starts_with("build-") || stem.starts_with("build_");
  if (!accepted) return std::nullopt;
  const std::string_view shown = stem.starts_with("build") ? "build archive" : "dist archive";
  return project_exact_target(
      C::NodeFrontend, shown, std::string(path), S::Caution, kArchiveDescription, kArchiveRecommendation);
}

// `sibling_is_dir(folder_path)` answers whether the sibling is a folder.
template <class SiblingIsDir>
std::optional<CacheTarget> manifest_target(const ManifestRow& row, std::string_view name, std::string_view file,
                                           SiblingIsDir&& sibling_is_dir) {
  if (name != row.manifest) return std::nullopt;
  const auto parent = pathx::parent(file);
  if (!parent) return std::nullopt;
  std::string sibling = pathx::join(*parent, row.sibling);
  // The test receives both the joined path and the bare name. The walk looks the name up in a
  // listing and uses the path only when it must ask the disk; stat_sibling ignores the name. For
  // "/p/app/Cargo.toml" they are "/p/app/target" and "target".
  if (!sibling_is_dir(sibling, row.sibling)) return std::nullopt;
  return make(*row.text, std::move(sibling));
}

const auto stat_sibling = [](const std::string& path, std::string_view) { return is_dir(path); };

std::optional<CacheTarget> aider_target(std::string_view name, std::string_view path) {
  const Text* t = find_row(name, kAiderFiles);
  if (!t) return std::nullopt;
  CacheTarget target = make(*t, std::string(path));
  // The key ties the target to its tool. Discovery calls this function only when the AI category
  // is enabled and "aider" is among the enabled tool keys.
  target.ai_tool_key = "aider";
  return target;
}

bool prune_name(std::string_view name, bool node, bool go, bool python) {
  // Pruned whatever the switches. With the Node category on, "node_modules" has already become a
  // target before this is asked; "target" is reported through its manifest, which does not need
  // the folder to be walked.
  if (name == ".git" || name == "node_modules" || name == "target") return true;
  // Installed dependencies: a package's dist or build is what it runs from, never a project's output.
  if (name == "vendor" || name == "site-packages" || name == "dist-packages") return true;
  // With Node on, ".next" must stay open so that the "cache" inside it can be reached. With Node
  // off, "build" is closed to the walk, yet a Gradle manifest beside it can still make it a
  // target.
  if (!node && (name == "dist" || name == ".next" || name == ".nuxt" || name == "build")) return true;
  // With Go on, a "bin" that belongs to no Go project is entered as an ordinary folder. The same
  // holds below for "venv" and ".venv" when Python is on and they are not environments.
  if (!go && name == "bin") return true;
  if (!python && (name == ".tox" || name == "venv" || name == ".venv" || name == "__pycache__" ||
                  name == ".mypy_cache" || name == ".ruff_cache" || name == ".pytest_cache")) {
    return true;
  }
  return false;
}

DevelopmentCacheScanProgress discovery_record(std::string_view path, std::uint64_t files, std::uint64_t entries,
                                              std::uint64_t failed) {
  DevelopmentCacheScanProgress p;
  // Paths are raw bytes and may not be valid UTF-8, so the shown copy goes through the lossy
  // conversion.
  p.current_path = utf8::lossy(path);
  p.scanned_file_count = files;
  p.scanned_path_count = entries;
  p.failed_path_count = failed;
  // A fixed value: the number of entries is not known while the walk is still finding them, so
  // discovery reports no growing percentage.
  p.progress_percent = 1;
  return p;
}

// One discovery phase. The walk reads names and types from the listings
// only; the disk is asked again just for the few names whose tests need it
// (an environment or Go project above a "venv" or "bin", a manifest's
// sibling that is a link), and those answers are looked up in the listings
// the walker already holds wherever they can be.
class Discovery {
 public:
  // Options, report, progress and cancel are held by reference and must outlive the object. Of the
  // catalogue only the reclaim paths are copied.
  Discovery(const DevelopmentCacheScanOptions& options, const DiscoveryCategories& enabled,
            const std::vector<CacheTarget>& catalogue, DevelopmentCacheScanReport& report,
            const ProgressCallback& progress, const CancelTest& cancel)
      : options_(options), on_(enabled), report_(report), progress_(progress), cancel_(cancel) {
    aider_ = on_.ai_tools && scan_enabled_ai_tool_keys(options).count("aider") > 0;
    for (const auto& t : catalogue) {
      for (const auto& p : t.reclaim_paths) catalogue_paths_.push_back(p);
    }
    // Every path at or below which an entry may be passed over. A folder
    // whose own guard list is empty has no such entry anywhere below it, so
    // its entries are tested by name alone. The home folder stands for its
    // privacy-scoped children.
    guards_ = options.exclude_paths;
    protected_ = protected_folders(options);
    guards_.insert(guards_.end(), protected_.begin(), protected_.end());
    own_ = fs::OwnFolders(options.home);
    guards_.insert(guards_.end(), own_.paths().begin(), own_.paths().end());
    guards_.insert(guards_.end(), catalogue_paths_.begin(), catalogue_paths_.end());
    guards_.push_back(options.home);
  }

  void run() {
    for (const auto& scan_root : options_.roots) {
      if (stopped()) return;
      const auto roots = project_discovery_roots(scan_root, options_, report_);
      for (const auto& root : roots) {
        if (stopped()) return;
        // Excluded roots are counted as skipped. Excluded entries met inside a walk are passed
        // over without being counted.
        if (is_excluded(root, options_)) {
          report_.skipped_path_count = saturating_add(report_.skipped_path_count, 1);
          continue;
        }
        // Announces the root before its first entry is read. The file and entry counts start from
        // zero for every root, while the failure count is that of the whole report.
        send(discovery_record(root, 0, 0, report_.failed_path_count));
        if (!walk(root)) return;
      }
    }
  }

  // Moves the list out, so it is meant to be called once, after run(). After a cancelled run it
  // holds the targets found up to then.
  std::vector<CacheTarget> take() { return std::move(found_); }

 private:
  // What is known of a folder on the current walk path, by depth.
  struct Folder {
    std::size_t path_len = 0;           // its path is the first path_len bytes of every entry below it
    std::vector<std::size_t> guards;    // indices into guards_ at or below it
    std::optional<bool> go_marker;      // it holds "go.mod"
    std::optional<bool> python_marker;  // it holds a Python project marker
  };

  bool stopped() {
    if (cancel_ && cancel_()) {
      report_.cancelled = true;
      return true;
    }
    return false;
  }

  void send(DevelopmentCacheScanProgress record) {
    if (progress_) progress_(std::move(record));
  }

  // False when the cancel test stopped it.
  bool walk(const std::string& root) {
    fs::walk::WalkOptions wo;
    wo.max_depth = options_.discovery_max_depth;
    // Entry types are enough for the name tests; the few tests that need more call stat
    // themselves.
    wo.stat_entries = false;
    fs::walk::Walker walker(root, wo);
    // Points into the list that run() is looping over, so it is valid only during this walk.
    root_ = &root;
    entries_ = 0;
    files_ = 0;
    fs::walk::Item item;
    while (walker.next(item)) {
      if (stopped()) return false;
      if (const auto* err = std::get_if<fs::walk::WalkError>(&item)) {
        // A walk error is recorded and the walk goes on. An error without a path is charged to the
        // root.
        report_.append_failure({utf8::lossy(err->path.empty() ? root : err->path), err->error.message()});
        continue;
      }
      visit(walker, std::get<fs::walk::Entry>(item));
    }
    return true;
  }

  void visit(fs::walk::Walker& walker, const fs::walk::Entry& e) {
    const std::size_t d = e.depth;
    const bool dir = e.type == fs::walk::EntryType::Dir;
    // Below the root only a folder with guards under it can hold an entry
    // that is excluded, protected or a catalogue path.
    const bool check = d == 0 || !folders_[d - 1].guards.empty();
    if (check && is_excluded(e.path, options_)) {
      walker.skip_current_dir();
      return;
    }
    if (check && dir && is_protected(e.path)) {
      walker.skip_current_dir();
      return;
    }
    // Counted after the exclusion and protection tests but before the catalogue test, so a folder
    // the catalogue already measures still counts as one entry.
    entries_ = saturating_add(entries_, 1);
    const bool file = e.type == fs::walk::EntryType::File;
    if (file) files_ = saturating_add(files_, 1);
    // Sends a record at the 128th, 256th and so on counted entry, which keeps the callback from
    // running for every file.
    if (entries_ % 128 == 0) send(discovery_record(e.path, files_, entries_, report_.failed_path_count));
    // These paths are catalogue targets already; going below them could report parts of the same
    // folder a second time.
    if (check && under_catalogue(e.path)) {
      walker.skip_current_dir();
      return;
    }
    // A root given as a link to a folder is entered, but as a link its name means nothing.
    if (e.followed_link) {
      enter(e);
      return;
    }
    if (dir) {
      // Must come before the prune test. "node_modules" is on the prune list too, and would be
      // dropped without becoming a target if the order were reversed. A target is not searched
      // further, so nothing inside it is reported separately.
      if (auto t = folder_target(walker, e)) {
        add(std::move(*t), e.path);
        walker.skip_current_dir();
      } else if (prune_name(e.file_name(), on_.node_frontend, on_.go, on_.python)) {
        walker.skip_current_dir();
      } else {
        enter(e);
      }
      return;
    }
    if (file) file_targets(walker, e);
  }

  void enter(const fs::walk::Entry& e) {
    const std::size_t d = e.depth;
    // Grown before the reference is taken, since resizing may move the elements.
    if (folders_.size() <= d) folders_.resize(d + 1);
    Folder& f = folders_[d];
    f.path_len = e.path.size();
    // The slot is reused by the next folder at the same depth. Without the resets, an answer found
    // for "/p/a" would be taken for its sibling "/p/b".
    f.go_marker.reset();
    f.python_marker.reset();
    f.guards.clear();
    const auto keep = [&](std::size_t i) {
      // The arguments are in the opposite order from the exclusion tests: this asks whether the
      // guard lies at or below the folder. For a guard "/h/x/y", entering "/h" and "/h/x" keeps
      // it, while entering "/h/src" drops it.
      if (pathx::starts_with(guards_[i], e.path)) f.guards.push_back(i);
    };
    if (d == 0) {
      for (std::size_t i = 0; i < guards_.size(); ++i) keep(i);
    } else {
      // A guard not below the parent cannot be below this folder, so the parent's list suffices
      // and the lists can only shrink on the way down.
      for (const std::size_t i : folders_[d - 1].guards) keep(i);
    }
  }

  // is_project_discovery_protected_path with the folders resolved once.
  bool is_protected(std::string_view path) const {
    for (const auto& folder : protected_) {
      if (pathx::starts_with(path, folder)) return true;
    }
    return own_.at_or_below(path);
  }

  bool under_catalogue(std::string_view path) const {
    for (const auto& p : catalogue_paths_) {
      if (pathx::starts_with(path, p)) return true;
    }
    return false;
  }

  void add(CacheTarget target, std::string_view entry_path) {
    // The path is the identity, whatever the category or text: with Node on, a Gradle project's
    // "build" gets the text of whichever rule reaches it first. Discovery roots share this set, so
    // overlapping scan roots do not repeat a target.
    if (!seen_.insert(target.path).second) return;
    found_.push_back(std::move(target));
    // The record names the entry that led to the target, which for a manifest is the manifest file
    // and not the folder beside it.
    send(discovery_record(entry_path, files_, entries_, report_.failed_path_count));
  }

  std::optional<CacheTarget> folder_target(const fs::walk::Walker& walker, const fs::walk::Entry& e) {
    const std::string_view name = e.file_name();
    if (on_.node_frontend) {
      if (auto t = node_folder_target(name, e.path)) return t;
    }
    // The same answers as is_python_environment_path and has_ancestor_file,
    // asked in another order: the folders above first, from what is known
    // already, then the folder itself, whose contents are not read yet.
    if (on_.python) {
      const auto is_env = [&] {
        // The cheap answers come first: what is known of the folders above, then a stat per marker
        // in the folder itself, and "pyvenv.cfg" last.
        return ancestors_hold(walker, e, kPythonMarkers, &Folder::python_marker, above_python_) ||
               holds_regular_file(e.path, kPythonMarkers) || is_regular(pathx::join(e.path, kPyvenvCfg));
      };
      if (auto t = python_folder_target(name, e.path, is_env)) return t;
    }
    if (on_.go) {
      const auto in_go = [&] {
        return ancestors_hold(walker, e, kGoMarkers, &Folder::go_marker, above_go_) ||
               holds_regular_file(e.path, kGoMarkers);
      };
      if (auto t = go_folder_target(name, e.path, in_go)) return t;
    }
    return std::nullopt;
  }

  void file_targets(const fs::walk::Walker& walker, const fs::walk::Entry& e) {
    const std::string_view name = e.file_name();
    // The sibling is in the listing of the folder that holds the manifest;
    // only a root file has no listing to look in.
    const auto sibling_is_dir = [&](const std::string& path, std::string_view sibling) {
      // An entry at depth d is listed by its parent at depth d - 1. A root can be a plain file,
      // because every permitted child of the home folder becomes a root; then the sibling is asked
      // for by stat.
      const fs::dir::Listing* listing = e.depth > 0 ? walker.listing_at(e.depth - 1) : nullptr;
      if (!listing) return is_dir(path);
      for (const auto& de : listing->entries) {
        if (de.name != sibling) continue;
        if (de.type == DT_DIR) return true;
        // The listing settles the question for folders and plain files. A link has to be followed,
        // and an unknown type has to be asked for, so these two cost a stat.
        return (de.type == DT_LNK || de.type == DT_UNKNOWN) && is_dir(path);
      }
      return false;
    };
    std::optional<CacheTarget> t;
    // The tests below look for different file names, so one file matches at most one of them and
    // the order does not change the result.
    if (on_.node_frontend && (t = archive_target(name, e.path))) return add(std::move(*t), e.path);
    if (on_.rust && (t = manifest_target(kRustManifest, name, e.path, sibling_is_dir)))
      return add(std::move(*t), e.path);
    if (on_.go && (t = manifest_target(kGoManifest, name, e.path, sibling_is_dir))) return add(std::move(*t), e.path);
    if (on_.java_jvm) {
      for (const auto& row : kJavaManifests) {
        if ((t = manifest_target(row, name, e.path, sibling_is_dir))) return add(std::move(*t), e.path);
      }
    }
    if (aider_ && (t = aider_target(name, e.path))) return add(std::move(*t), e.path);
  }

  // Whether a folder above the entry `e` holds a regular file (links
  // followed) of one of `names`: the folders of this walk from their
  // listings (each answer kept in `memo` while the folder is on the walk
  // path), the folders above the root by stat (each answer kept in `above`
  // for the whole phase).
  bool ancestors_hold(const fs::walk::Walker& walker, const fs::walk::Entry& e,
                      const std::vector<std::string_view>& names, std::optional<bool> Folder::*memo,
                      std::map<std::string, bool, pathx::Less>& above) {
    // Counts from the parent up to the root. For "/p/app/sub/bin" at depth 2 below root "/p/app",
    // k is 1 and then 0; the first path_len bytes give "/p/app/sub" and then "/p/app". The entry
    // itself is not tested, so callers add that check.
    for (std::size_t k = e.depth; k-- > 0;) {
      Folder& f = folders_[k];
      // memo selects which of the two cached answers is used. It must belong to the same names on
      // every call, as must above, or a Go answer would serve a Python question.
      auto& known = f.*memo;
      if (!known) known = listing_holds(walker.listing_at(k), std::string_view(e.path).substr(0, f.path_len), names);
      if (*known) return true;
    }
    // Roots taken from the home folder share the same parents, so keeping these answers for the
    // whole phase avoids asking the disk again for every root.
    for (auto p = pathx::parent(*root_); p && !p->empty(); p = pathx::parent(*p)) {
      auto it = above.find(std::string(*p));
      if (it == above.end()) it = above.emplace(std::string(*p), holds_regular_file(*p, names)).first;
      if (it->second) return true;
    }
    return false;
  }

  static bool listing_holds(const fs::dir::Listing* listing, std::string_view dir,
                            const std::vector<std::string_view>& names) {
    // Without a listing the disk is asked instead, so a null pointer does not read as "no marker".
    if (!listing) return holds_regular_file(dir, names);
    for (const auto& de : listing->entries) {
      bool wanted = false;
      for (const auto n : names) wanted = wanted || de.name == n;
      if (!wanted) continue;
      if (de.type == DT_REG) return true;
      // A folder that bears a marker's name matches neither test, so the search goes on with the
      // next entry.
      if ((de.type == DT_LNK || de.type == DT_UNKNOWN) && is_regular(pathx::join(dir, de.name))) return true;
    }
    return false;
  }

  const DevelopmentCacheScanOptions& options_;
  const DiscoveryCategories on_;
  DevelopmentCacheScanReport& report_;
  const ProgressCallback& progress_;
  const CancelTest& cancel_;
  bool aider_ = false;
  std::vector<std::string> catalogue_paths_;
  std::vector<std::string> guards_;
  std::vector<std::string> protected_;
  fs::OwnFolders own_;

  std::vector<CacheTarget> found_;
  // Holds target paths, not walked paths: a folder reached again through another root is walked
  // again, and only its repeated targets are dropped.
  std::set<std::string, pathx::Less> seen_;
  std::map<std::string, bool, pathx::Less> above_go_;
  std::map<std::string, bool, pathx::Less> above_python_;

  // The walk of one discovery root.
  const std::string* root_ = nullptr;
  std::uint64_t entries_ = 0;
  std::uint64_t files_ = 0;
  // Indexed by depth. Slots deeper than the current entry may still describe an earlier branch and
  // are refilled by enter() before they are read.
  std::vector<Folder> folders_;
};

}  // namespace

bool is_excluded(std::string_view path, const DevelopmentCacheScanOptions& options) {
  // An excluded path covers itself and everything below it; the privacy scope is asked only when
  // none of them matches.
  for (const auto& ex : options.exclude_paths) {
    if (pathx::starts_with(path, ex)) return true;
  }
  return blocked_by_privacy_scope(path, options);
}

// Resolves the folders afresh on every call, which suits a single question; the walk uses
// Discovery::is_protected.
bool is_project_discovery_protected_path(std::string_view path, const DevelopmentCacheScanOptions& options) {
  for (const auto& folder : protected_folders(options)) {
    if (pathx::starts_with(path, folder)) return true;
  }
  return fs::OwnFolders(options.home).at_or_below(path);
}

std::vector<std::string> project_discovery_roots(const std::string& scan_root,
                                                 const DevelopmentCacheScanOptions& options,
                                                 DevelopmentCacheScanReport& report) {
  // Tested before the stat, so an excluded root is not touched on disk at all.
  if (is_excluded(scan_root, options)) {
    report.skipped_path_count = saturating_add(report.skipped_path_count, 1);
    return {};
  }
  struct stat st;
  if (::stat(scan_root.c_str(), &st) != 0) {
    // Copied at once, because later calls may overwrite errno.
    const int err = errno;
    // A missing root, or one with a file where a folder should be on the
    // way to it, simply is not there.
    if (err != ENOENT && err != ENOTDIR) report.append_failure({utf8::lossy(scan_root), os_error_text(err)});
    return {};
  }
  // stat has followed links, so a link to a folder passes. A plain file given as a scan root
  // yields no roots and no failure.
  if (!S_ISDIR(st.st_mode)) return {};
  // The home folder is split so that excluded children are dropped, and counted as skipped, before
  // any walk starts. The depth limit then counts from each child rather than from home. Other
  // roots are walked whole.
  if (!pathx::equal(scan_root, options.home)) return {scan_root};

  auto listing = fs::dir::list(scan_root, fs::dir::StatMode::None, fs::dir::Follow::Yes);
  if (!listing.ok()) {
    report.append_failure({utf8::lossy(scan_root), listing.error().message()});
    return {};
  }
  std::vector<std::string> roots;
  for (const auto& entry : listing->entries) {
    std::string child = pathx::join(scan_root, entry.name);
    if (is_excluded(child, options)) {
      report.skipped_path_count = saturating_add(report.skipped_path_count, 1);
      continue;
    }
    // Files are kept as well as folders, so a "dist.zip" lying directly in the home folder is
    // still found.
    roots.push_back(std::move(child));
  }
  return roots;
}

bool should_prune_project_discovery_dir(std::string_view dir, bool node_frontend_enabled, bool go_enabled,
                                        bool python_enabled) {
  return prune_name(last_name(dir), node_frontend_enabled, go_enabled, python_enabled);
}

std::optional<CacheTarget> node_project_target_for_path(std::string_view dir) {
  return node_folder_target(last_name(dir), dir);
}

std::optional<CacheTarget> python_project_target_for_path(std::string_view dir) {
  // The lambda defers the disk questions until python_folder_target has matched the name.
  return python_folder_target(last_name(dir), dir, [&] { return is_python_environment_path(dir); });
}

std::optional<CacheTarget> go_project_target_for_path(std::string_view dir) {
  return go_folder_target(last_name(dir), dir, [&] { return has_ancestor_file(dir, kGoMarkers); });
}

std::optional<CacheTarget> node_project_file_target_for_path(std::string_view file) {
  return archive_target(last_name(file), file);
}

std::optional<CacheTarget> rust_target_for_manifest(std::string_view file) {
  return manifest_target(kRustManifest, last_name(file), file, stat_sibling);
}

std::optional<CacheTarget> go_binary_target_for_manifest(std::string_view file) {
  return manifest_target(kGoManifest, last_name(file), file, stat_sibling);
}

std::optional<CacheTarget> java_project_target_for_manifest(std::string_view file) {
  const std::string_view name = last_name(file);
  for (const auto& row : kJavaManifests) {
    if (auto t = manifest_target(row, name, file, stat_sibling)) return t;
  }
  return std::nullopt;
}

std::optional<CacheTarget> ai_project_file_target(std::string_view file) { return aider_target(last_name(file), file); }

bool is_python_environment_path(std::string_view dir) {
  // "pyvenv.cfg" has to be in the folder itself, while a project marker may be there or in any
  // folder above: "/p/app/venv" passes when "/p/app/pyproject.toml" exists, even without a
  // "pyvenv.cfg".
  return is_regular(pathx::join(dir, kPyvenvCfg)) || has_ancestor_file(dir, kPythonMarkers);
}

bool has_ancestor_file(std::string_view path, const std::vector<std::string_view>& names) {
  // Starts with the path itself, not its parent, and climbs until there is no parent or the parent
  // is empty, as happens at the top of a relative path.
  for (std::optional<std::string_view> p = path; p && !p->empty(); p = pathx::parent(*p)) {
    if (holds_regular_file(*p, names)) return true;
  }
  return false;
}

CacheTarget project_exact_target(DevelopmentCacheCategory category, std::string_view name, std::string path,
                                 SafetyLevel safety, std::string_view description, std::string_view recommendation) {
  CacheTarget t;
  t.name = std::string(name);
  // Copies the path before the next line moves it away; in the other order the reclaim path could
  // end up empty.
  t.reclaim_paths = {path};
  t.path = std::move(path);
  t.description = std::string(description);
  t.recommendation = std::string(recommendation);
  t.safety_level = safety;
  t.category = category;
  return t;
}

// Covers the six categories that have discovery rules here. Each flag switches its own tests; the
// Node, Go and Python flags also decide which folder names are pruned.
DiscoveryCategories DiscoveryCategories::from_options(const DevelopmentCacheScanOptions& options) {
  DiscoveryCategories c;
  c.node_frontend = category_enabled(options, C::NodeFrontend);
  c.rust = category_enabled(options, C::Rust);
  c.go = category_enabled(options, C::Go);
  c.python = category_enabled(options, C::Python);
  c.java_jvm = category_enabled(options, C::JavaJvm);
  c.ai_tools = category_enabled(options, C::AiTools);
  return c;
}

std::vector<CacheTarget> discover_project_targets(const DevelopmentCacheScanOptions& options,
                                                  const DiscoveryCategories& enabled,
                                                  const std::vector<CacheTarget>& catalogue,
                                                  DevelopmentCacheScanReport& report, const ProgressCallback& progress,
                                                  const CancelTest& cancel) {
  // Returns before protected folders are resolved or a root is looked at, so the report stays
  // untouched when there is nothing to look for.
  if (!enabled.any()) return {};
  Discovery discovery(options, enabled, catalogue, report, progress, cancel);
  discovery.run();
  // Reached after cancellation too: the caller gets the partial list and has to read
  // report.cancelled to tell it from a complete one.
  return discovery.take();
}

}  // namespace orlo::scan::dev_cache
