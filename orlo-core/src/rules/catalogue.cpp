/*
 * Builds the built-in cleanup rules as plain data and fits them to the platform. named_rules
 * gathers one fresh Rule from each constructor; builtin_rules then runs place_rule on each, which
 * swaps the macOS places for those that Places resolves and settles `placed`, and after it
 * word_for_places, which reads that flag and so must come second. The alternative held in a rule's
 * `detect` decides which of its fields are places. Nothing here scans or removes anything: a rule
 * only records what to look for and how to reclaim it. Settings and word_for_places find rules by
 * id, so an id is a fixed key.
 */
#include "rules/catalogue.h"

#include <algorithm>
#include <optional>
#include <set>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/places.h"

#include "types/category.h"
#include "types/risk.h"
#include "util/pathx.h"
#include "util/utf8.h"

namespace orlo::rules {

using types::category::Category;
using types::risk::RiskLevel;
using types::rule::AppResidue;
using types::rule::DetectKind;
using types::rule::Duplicates;
using types::rule::NamedEntries;
using types::rule::Paths;
using types::rule::ProjectDirectories;
using types::rule::ReclaimStrategy;
using types::rule::Rule;
using types::rule::StaleFiles;
using Kind = ReclaimStrategy::Kind;

namespace {

// Two separate types for the last two arguments of make, so swapping them fails to compile, where
// two adjacent bools would pass unnoticed.
enum class Default { on, off };
// Every ProjectDirectories rule below passes at_match; the NamedEntries, StaleFiles, Duplicates
// and AppResidue rules pass never.
enum class Stop { at_match, never };

// The first four parameters are all strings, so the compiler cannot catch a description and a
// delete_impact given in the wrong order. Fields not assigned here keep the defaults of Rule,
// `placed` among them, which place_rule settles later for the rules that name places.
Rule make(std::string id, std::string title, std::string description, std::string delete_impact, DetectKind detect,
          ReclaimStrategy strategy, RiskLevel risk, Category category, Default def, Stop stop) {
  Rule r;
  r.id = std::move(id);
  r.title = std::move(title);
  r.description = std::move(description);
  r.delete_impact = std::move(delete_impact);
  r.detect = std::move(detect);
  r.reclaim_strategy = std::move(strategy);
  r.risk = risk;
  r.category = category;
  r.enabled_by_default = def == Default::on;
  // Only a starting value: RuleRegistry::from_config sets it again from the override or, without
  // one, from enabled_by_default.
  r.enabled = r.enabled_by_default;
  r.stop_at_match = stop == Stop::at_match;
  return r;
}

// For the kinds that need no program: `command` stays default-constructed. The kind is only a tag
// at this point, and carrying it out is left to whatever reads reclaim_strategy.
ReclaimStrategy strategy(Kind kind) {
  ReclaimStrategy s;
  s.kind = kind;
  return s;
}

// Sets kind and command together, so an ExternalCommand strategy does not go without its program.
// The arguments stay separate strings and are not joined into one command line.
ReclaimStrategy external_command(std::string program, std::vector<std::string> args) {
  ReclaimStrategy s;
  s.kind = Kind::ExternalCommand;
  s.command.program = std::move(program);
  s.command.args = std::move(args);
  return s;
}

// Where installed dependencies live: a package's dist, build or coverage
// there is what it runs from, never a project's output, and Cargo's target
// holds only the build's own files.
std::vector<std::string> dependency_folders() {
  return {"node_modules", ".venv", "venv", "site-packages", "dist-packages", "vendor", "target"};
}

// Xcode's build folder, which the project cache rule also leaves alone.
std::vector<std::string> with_derived_data(std::vector<std::string> names) {
  // `names` is the caller's own copy, so the seven names of dependency_folders become eight here
  // while the dist and coverage rules still exclude seven.
  names.emplace_back("DerivedData");
  return names;
}

// Unlike the other rules' home places, these start with the home folder's text instead of "~",
// which is why app_residue_rule takes `home`. A home of "/Users/me" gives
// "/Users/me/Library/Preferences" first.
std::vector<std::string> residue_library_dirs(const std::string& home_text) {
  std::vector<std::string> dirs;
  for (const char* suffix : {"/Library/Preferences",
                             "/Library/Caches",
                             "/Library/Application Support",
                             "/Library/Containers",
                             "/Library/Saved Application State",
                             "/Library/Group Containers"}) {
    dirs.push_back(home_text + suffix);
  }
  return dirs;
}

std::vector<std::string> residue_app_dirs(const std::string& home_text) {
  return {"/Applications", home_text + "/Applications"};
}

}  // namespace

// The list is built on the first call and lives until the program ends, so the reference stays
// valid. The rules that use it take a copy, and an override of one rule's markers leaves the
// others alone.
const std::vector<std::string>& project_markers() {
  static const std::vector<std::string> markers = {
      "package.json", "Cargo.toml", "pyproject.toml", "go.mod", "pom.xml", "build.gradle", ".git"};
  return markers;
}

// clang-format off
// 1
Rule python_pycache_dir() {
  // Empty `roots` is how a project rule asks for the user's project folders: place_rule leaves it
  // empty and apply_detect_config then fills in the configured project roots. Naming a root here
  // would stop that, since a rule's own roots win over the defaults. The other project rules below
  // work the same way.
  return make(
      "python_pycache_dir", "__pycache__",
      "Python bytecode cache directories.",
      "Python will regenerate bytecode cache on demand.",
      ProjectDirectories{
          .max_depth = 8,
          .targets = {"__pycache__"},
          .roots = {},
          .exclude = {},
          .project_markers = {"pyproject.toml", "requirements.txt", "setup.py", "setup.cfg", ".git"},
      },
      strategy(Kind::MoveToTrash), RiskLevel::Caution, Category::Python,
      Default::on, Stop::at_match);
}

// 2
Rule python_pip_cache() {
  // The outer braces make the Paths and the inner ones its list; `claimed` is left for place_rule
  // to fill. The path is the macOS one even for other platforms, because place_rule translates
  // from that form.
  return make(
      "python_pip_cache", "pip cache",
      "pip package cache.",
      "pip will download packages again when needed.",
      Paths{{"~/Library/Caches/pip"}},
      strategy(Kind::MoveToTrash), RiskLevel::Safe, Category::Python,
      Default::on, Stop::never);
}

// 3
Rule system_user_logs() {
  // Mixes places under the home folder with system-wide ones. Entries without a leading "~" pass
  // through scan_home_expanded unchanged when placed_paths compares them.
  return make(
      "system_user_logs", "User logs",
      "System and user log files including application logs, system diagnostics, and crash reports.",
      "Log files will be removed and recreated if needed. Diagnostic reports may be permanently lost.",
      Paths{{
          "~/Library/Logs", "/var/log", "~/Library/Logs/DiagnosticReports",
          "/Library/Logs/DiagnosticReports", "~/Library/Logs/CrashReporter"
      }},
      strategy(Kind::MoveToTrash), RiskLevel::Safe, Category::Logs,
      Default::on, Stop::never);
}

// 4
Rule xcode_derived_data() {
  return make(
      "xcode_derived_data", "Xcode DerivedData",
      "Xcode build and index cache.",
      "Xcode will rebuild DerivedData the next time projects open or build.",
      Paths{{"~/Library/Developer/Xcode/DerivedData"}},
      strategy(Kind::MoveToTrash), RiskLevel::Safe, Category::Xcode,
      Default::on, Stop::never);
}

// 5
Rule pnpm_store_rule() {
  // Settings refer to the id, not to the function's name: an override keyed "node_pnpm_store"
  // works, while one keyed "pnpm_store_rule" makes from_config fail as an unknown rule.
  return make(
      "node_pnpm_store", "pnpm store",
      "pnpm package store cache.",
      "pnpm will download packages again when needed.",
      Paths{{"~/.pnpm-store"}},
      strategy(Kind::MoveToTrash), RiskLevel::Safe, Category::NodeJs,
      Default::on, Stop::never);
}

// 6
Rule node_modules_rule() {
  // Only package.json counts as a marker here, not the shared project_markers list. Installed
  // packages can hold node_modules folders of their own, so a match may have more matches beneath
  // it; stop_at_match is set for that case.
  return make(
      "node_node_modules_project", "node_modules",
      "Project dependencies installed by Node package managers.",
      "Dependencies will be reinstalled on the next package install.",
      ProjectDirectories{
          .max_depth = 8,
          .targets = {"node_modules"},
          .roots = {},
          .exclude = {},
          .project_markers = {"package.json"},
      },
      strategy(Kind::MoveToTrash), RiskLevel::Caution, Category::NodeJs,
      Default::on, Stop::at_match);
}

// 7
Rule target_rule() {
  // "target" is an ordinary folder name, so the Cargo.toml marker is what ties a match to Cargo.
  // Widening the markers to the shared list would let in any repository with a folder of that
  // name.
  return make(
      "rust_target_dir", "Rust target",
      "Rust build output directory.",
      "The project will rebuild target artifacts on the next cargo build.",
      ProjectDirectories{
          .max_depth = 8,
          .targets = {"target"},
          .roots = {},
          .exclude = {},
          .project_markers = {"Cargo.toml"},
      },
      strategy(Kind::MoveToTrash), RiskLevel::Safe, Category::Rust,
      Default::on, Stop::at_match);
}

// 8
Rule go_pkg_mod_rule() {
  // A target may be several path components long, as here and in go_bin_rule: "pkg/mod" compared
  // with a folder's bare name alone would never match.
  return make(
      "go_pkg_mod", "Go modules",
      "Go module dependencies.",
      "Go will re-download modules on next build.",
      ProjectDirectories{
          .max_depth = 10,
          .targets = {"pkg/mod", "go/pkg/mod"},
          .roots = {},
          .exclude = {"vendor"},
          .project_markers = {"go.mod", ".git"},
      },
      strategy(Kind::MoveToTrash), RiskLevel::Safe, Category::Go,
      Default::on, Stop::at_match);
}

// 9
Rule go_cache_rule() {
  // Names both the macOS place and the one under ~/.cache. Where the two resolve to the same
  // folder, placed_paths keeps the first and drops the other.
  return make(
      "go_build_cache", "Go build cache",
      "Go compilation cache.",
      "Go will rebuild cache on next compile.",
      Paths{{"~/Library/Caches/go-build", "~/.cache/go-build"}},
      strategy(Kind::MoveToTrash), RiskLevel::Safe, Category::Go,
      Default::on, Stop::at_match);
}

// 10
Rule go_bin_rule() {
  // "bin" is a very common folder name, so this rule is tighter than go_pkg_mod_rule: go.mod is
  // the only marker, with .git not enough, and max_depth is 6, the smallest in the catalogue.
  return make(
      "go_binaries", "Go binaries",
      "Compiled Go binaries.",
      "Binaries will be rebuilt on next compile.",
      ProjectDirectories{
          .max_depth = 6,
          .targets = {"bin", "go/bin"},
          .roots = {},
          .exclude = {},
          .project_markers = {"go.mod"},
      },
      strategy(Kind::MoveToTrash), RiskLevel::Safe, Category::Go,
      Default::on, Stop::at_match);
}

// 11
Rule brew_cache_rule() {
  return make(
      "brew_cache", "Homebrew cache",
      "Homebrew download cache (bottles and source tarballs).",
      "Homebrew will re-download packages on next install/upgrade.",
      Paths{{"~/Library/Caches/Homebrew"}},
      strategy(Kind::MoveToTrash), RiskLevel::Safe, Category::Homebrew,
      Default::on, Stop::never);
}

// 12
Rule docker_desktop_data_rule() {
  // These folders hold containers and images as well as caches, so the rule is Caution and off by
  // default; it runs only if an override sets `enabled`.
  return make(
      "docker_desktop_data", "Docker Desktop data",
      "Docker Desktop VM data, container images, and build cache.",
      "Docker containers and images will be removed. Rebuild required.",
      Paths{{"~/Library/Containers/com.docker.docker/Data", "~/.docker"}},
      strategy(Kind::MoveToTrash), RiskLevel::Caution, Category::Docker,
      Default::off, Stop::never);
}

// 13
Rule maven_cache_rule() {
  // Names the repository folder and not ~/.m2 as a whole, because Maven's user settings.xml also
  // lives in ~/.m2.
  return make(
      "java_maven_cache", "Maven local repository",
      "Maven local repository (downloaded dependency jars, POMs, and metadata).",
      "Maven will re-download all dependencies on next build.",
      Paths{{"~/.m2/repository"}},
      strategy(Kind::DeleteDirectoryContents), RiskLevel::Safe, Category::Java,
      Default::on, Stop::never);
}

// 14
Rule gradle_cache_rule() {
  // Two subfolders are named instead of ~/.gradle, which also holds the user's own
  // gradle.properties and init scripts. Widening the path would take those in.
  return make(
      "java_gradle_cache", "Gradle caches",
      "Gradle caches (build cache, wrapper distributions, and dependencies).",
      "Gradle will re-download dependencies and rebuild caches on next build.",
      Paths{{"~/.gradle/caches", "~/.gradle/wrapper/dists"}},
      strategy(Kind::DeleteDirectoryContents), RiskLevel::Safe, Category::Java,
      Default::on, Stop::never);
}

// 15
Rule huggingface_cache_rule() {
  // Caution and still on by default: risk and default state are independent arguments, and one
  // does not follow from the other.
  return make(
      "ai_huggingface_cache", "HuggingFace cache",
      "HuggingFace model and dataset cache.",
      "Models and datasets will be downloaded again when needed.",
      Paths{{"~/.cache/huggingface", "~/Library/Caches/huggingface"}},
      strategy(Kind::MoveToTrash), RiskLevel::Caution, Category::AITools,
      Default::on, Stop::never);
}

// 16
Rule ollama_models_rule() {
  // This rule and the LM Studio one are the only Dangerous rules in the catalogue, and both are
  // off until an override enables them.
  return make(
      "ai_ollama_models", "Ollama models",
      "Ollama local model files.",
      "Models will be removed and must be pulled again before use.",
      Paths{{"~/.ollama/models"}},
      strategy(Kind::MoveToTrash), RiskLevel::Dangerous, Category::AITools,
      Default::off, Stop::never);
}

// 17
Rule lm_studio_models_rule() {
  return make(
      "ai_lm_studio_models", "LM Studio models",
      "LM Studio local model files.",
      "Models will be removed and must be downloaded again before use.",
      Paths{{"~/.lmstudio/models"}},
      strategy(Kind::MoveToTrash), RiskLevel::Dangerous, Category::AITools,
      Default::off, Stop::never);
}

// 18
Rule vscode_cache_rule() {
  // Lists the cache folders one by one because their parent, Application Support/Code, also holds
  // the user's settings and snippets.
  return make(
      "ide_vscode_cache", "VSCode cache",
      "VSCode cache and cached extension data.",
      "VSCode will rebuild cache data on next launch.",
      Paths{{
          "~/Library/Application Support/Code/Cache", "~/Library/Application Support/Code/CachedData",
          "~/.config/Code/Cache"
      }},
      strategy(Kind::MoveToTrash), RiskLevel::Safe, Category::IdeCache,
      Default::on, Stop::never);
}

// 19
Rule jetbrains_cache_rule() {
  return make(
      "ide_jetbrains_cache", "JetBrains cache",
      "JetBrains IDE cache directories.",
      "JetBrains IDEs will rebuild indexes and caches on next use.",
      Paths{{"~/Library/Caches/JetBrains", "~/.cache/JetBrains"}},
      strategy(Kind::MoveToTrash), RiskLevel::Safe, Category::IdeCache,
      Default::on, Stop::never);
}

// 20
Rule language_server_cache_rule() {
  // Several tools share this one id, so they are switched together. A non-empty `paths` override
  // replaces the whole list: giving one folder for rust-analyzer also drops the typescript entry.
  return make(
      "ide_language_server_cache", "Language Server cache",
      "Language server and tool index cache directories.",
      "Language tools may rebuild indexes on next use.",
      Paths{{"~/Library/Caches/typescript", "~/Library/Caches/rust-analyzer", "~/.cache/rust-analyzer"}},
      strategy(Kind::MoveToTrash), RiskLevel::Safe, Category::IdeCache,
      Default::on, Stop::never);
}

// 21
Rule dist_dir_rule() {
  // The excludes named here cannot be removed by configuration, since resolved_excludes only
  // appends to them, whereas an override's project_markers replaces the shared list. As .git is
  // among those markers, a plain repository counts as a project too.
  return make(
      "build_dist_dir", "dist and build output",
      "Project dist and build output directories.",
      "Build outputs will be regenerated on the next build.",
      ProjectDirectories{
          .max_depth = 8,
          .targets = {"dist", "build"},
          .roots = {},
          .exclude = dependency_folders(),
          .project_markers = project_markers(),
      },
      strategy(Kind::MoveToTrash), RiskLevel::Safe, Category::Development,
      Default::on, Stop::at_match);
}

// 22
Rule generic_cache_dir_rule() {
  // The three targets share one id and one switch. DerivedData is added to the excludes because
  // Xcode's folder has its own rule, and the logs inside it would otherwise match here.
  return make(
      "build_generic_cache_dir", "project cache and temp directories",
      "Project .cache, tmp, and logs directories not claimed by a specific scanner.",
      "Tools may regenerate cache, temp, or log files on the next run.",
      ProjectDirectories{
          .max_depth = 8,
          .targets = {".cache", "tmp", "logs"},
          .roots = {},
          .exclude = with_derived_data(dependency_folders()),
          .project_markers = project_markers(),
      },
      strategy(Kind::MoveToTrash), RiskLevel::Safe, Category::Development,
      Default::on, Stop::at_match);
}

// 23
Rule coverage_dir_rule() {
  // The excludes matter for more than speed: Python's coverage package installs as
  // site-packages/coverage, so without them installed code would match as if it were a report.
  return make(
      "build_coverage_dir", "coverage output",
      "Project coverage report output.",
      "Coverage reports will be regenerated on the next test run.",
      ProjectDirectories{
          .max_depth = 8,
          .targets = {"coverage"},
          .roots = {},
          .exclude = dependency_folders(),
          .project_markers = project_markers(),
      },
      strategy(Kind::MoveToTrash), RiskLevel::Safe, Category::Development,
      Default::on, Stop::at_match);
}

// 24
Rule system_cache_rule() {
  // This place is the parent of folders that other rules name, such as those of pip, Homebrew and
  // JetBrains. When the resolved path is a pattern, place_rule stores the claimed places in the
  // rule so that the overlap can be told apart.
  return make(
      "system_cache", "System Cache",
      "System-level cache files in ~/Library/Caches. These are temporary data stored by macOS and applications.",
      "Applications will rebuild their caches on next launch. No user data is lost.",
      Paths{{"~/Library/Caches"}},
      strategy(Kind::DeleteDirectoryContents), RiskLevel::Safe, Category::SystemCache,
      Default::on, Stop::never);
}

// 25
Rule browser_cache_rule() {
  return make(
      "browser_cache", "Browser Cache",
      "Web browser cache files from Chrome, Safari, Edge, Firefox, and Arc. Includes cached images, scripts, and stylesheets.",
      "Browsers will re-download cached resources on next visit. Saved passwords and bookmarks are NOT affected.",
      Paths{{
          "~/Library/Caches/Google/Chrome", "~/Library/Caches/com.apple.Safari",
          "~/Library/Safari/LocalStorage", "~/Library/Caches/Microsoft Edge",
          "~/Library/Caches/Firefox", "~/Library/Caches/org.mozilla.firefox",
          "~/Library/Caches/The Browser Company", "~/Library/Caches/arc",
          "~/Library/Caches/BraveSoftware"
      }},
      strategy(Kind::DeleteDirectoryContents), RiskLevel::Safe, Category::BrowserCache,
      Default::on, Stop::never);
}

// 26
Rule mail_cache_rule() {
  // "V*" stands for a folder whose name varies, so these entries are patterns and not literal
  // paths. If one is still a pattern after resolving, place_rule also fills `claimed`.
  return make(
      "mail_cache", "Mail Cache",
      "Mail application cache and downloaded attachments. Includes envelope index and attachment cache.",
      "Mail will re-download messages from server. Offline cached attachments will need to be re-downloaded.",
      Paths{{
          "~/Library/Mail/V*/MailData/Envelope Index",
          "~/Library/Containers/com.apple.mail/Data/Library/Caches",
          "~/Library/Mail/V*/MailData/AvailableFeeds"
      }},
      strategy(Kind::MoveToTrash), RiskLevel::Caution, Category::MailCache,
      Default::off, Stop::never);
}

// 27
Rule trash_rule() {
  // The long texts are adjacent literals that the compiler joins with nothing between them, so the
  // space that ends a first piece is part of the sentence.
  return make(
      "trash_empty", "Trash",
      "Items in the desktop's Trash, each with its trash information. These have already been marked for deletion "
      "by the user.",
      "Items will be moved from the Trash into the restore area, not deleted, and can be put back into the Trash "
      "until they expire.",
      Paths{{"~/.Trash"}},
      strategy(Kind::DeleteDirectoryContents), RiskLevel::Safe, Category::Trash,
      Default::on, Stop::never);
}

// 28
Rule downloads_scan_rule() {
  return make(
      "downloads_scan", "Downloads",
      "Files in the Downloads folder. Scans for large or old files that may no longer be needed.",
      "Downloaded files will be moved to Trash. Review carefully before confirming.",
      Paths{{"~/Downloads"}},
      strategy(Kind::DisplayOnly), RiskLevel::Caution, Category::Downloads,
      Default::on, Stop::never);
}

// 29
Rule time_machine_rule() {
  // The only rule that runs a program. Its command always gets "/" and does not use the paths, but
  // the paths still decide whether the rule is `placed`: with none left on this platform, it has
  // no place.
  return make(
      "time_machine_snapshots", "Time Machine Local Snapshots",
      "Time Machine local snapshots stored on the startup disk. These are automatic backups that consume disk space.",
      "Local snapshots will be deleted. Remote Time Machine backups are not affected. macOS will create new snapshots automatically.",
      Paths{{"/.MobileBackups", "/System/Volumes/Data/.MobileBackups"}},
      external_command("tmutil", {"deletelocalsnapshots", "/"}), RiskLevel::Caution, Category::TimeMachine,
      Default::off, Stop::never);
}

// 30
Rule spotlight_index_rule() {
  // Named at the root and on the Data volume, because macOS keeps system and user data on separate
  // volumes.
  return make(
      "spotlight_index_cache", "Spotlight Index Cache",
      "Spotlight search index and cache files. The index is rebuilt automatically by macOS.",
      "Spotlight will re-index the affected volumes. Search may be slow during re-indexing.",
      Paths{{"/.Spotlight-V100", "/System/Volumes/Data/.Spotlight-V100"}},
      strategy(Kind::MoveToTrash), RiskLevel::Caution, Category::Spotlight,
      Default::off, Stop::never);
}

// 31
Rule localization_rule() {
  // Languages are listed one by one, so one that is missing from `targets` is not asked for, and
  // regional forms such as fr-CA need their own entry. `exclude` mixes languages to keep with
  // folders to stay out of (Frameworks, Xcode.app). No name is in both lists; keep it so when
  // adding a language. The rule has its own roots, so the project roots are not used for it.
  return make(
      "localization_resources", "Language Resources",
      "Unused language localization files (.lproj directories) inside applications. Scans for .lproj bundles in /Applications and ~/Library, excluding en.lproj, en-US.lproj, Base.lproj, zh-Hans.lproj, and zh_CN.lproj.",
      "Removed languages will no longer be available in applications. Reinstall the app to restore them.",
      NamedEntries{
          .max_depth = 8,
          .targets = {
              "ar.lproj", "ca.lproj", "cs.lproj", "da.lproj", "de.lproj", "el.lproj", "es.lproj",
              "es-MX.lproj", "fi.lproj", "fr.lproj", "fr-CA.lproj", "he.lproj", "hi.lproj", "hr.lproj",
              "hu.lproj", "id.lproj", "it.lproj", "ja.lproj", "ko.lproj", "ms.lproj", "nl.lproj",
              "nb.lproj", "no.lproj", "pl.lproj", "pt.lproj", "pt-BR.lproj", "ro.lproj", "ru.lproj",
              "sk.lproj", "sv.lproj", "th.lproj", "tr.lproj", "uk.lproj", "vi.lproj"
          },
          .roots = {"/Applications", "~/Applications", "~/Library"},
          .exclude = {
              "en.lproj", "en-US.lproj", "en-GB.lproj", "Base.lproj", "zh-Hans.lproj", "zh_CN.lproj",
              "zh-Hant.lproj", "zh_TW.lproj", "Frameworks", "Xcode.app"
          },
      },
      strategy(Kind::MoveToTrash), RiskLevel::Caution, Category::Localization,
      Default::off, Stop::never);
}

// 32
Rule font_cache_rule() {
  return make(
      "font_cache", "Font Cache",
      "macOS font cache files. These are rebuilt automatically by the system font daemon.",
      "Font caches will be regenerated on next login. Fonts will continue to work normally.",
      Paths{{
          "~/Library/Caches/com.apple.fonts", "/Library/Caches/com.apple.fonts",
          "~/Library/Caches/com.apple.ATS"
      }},
      strategy(Kind::DeleteDirectoryContents), RiskLevel::Safe, Category::FontCache,
      Default::on, Stop::never);
}

// 33
Rule duplicate_files_rule() {
  // 1048576 bytes is 1024 * 1024, so the size limit is 1 MiB. An empty max_depth means that no
  // depth is set; an override's max_depth fills it in.
  return make(
      "duplicate_files_scan", "Duplicate Files",
      "Scans for duplicate files by comparing file size and content. Checks Documents, Desktop, and Downloads for files with identical content.",
      "Only duplicate copies will be flagged. Original files (first occurrence) are kept. Verify before deleting.",
      Duplicates{
          .max_depth = std::nullopt,
          .roots = {"~/Documents", "~/Desktop", "~/Downloads"},
          .exclude = {},
          .min_size_bytes = 1048576,
      },
      strategy(Kind::DisplayOnly), RiskLevel::Caution, Category::DuplicateFiles,
      Default::off, Stop::never);
}

// 34
Rule old_files_rule() {
  // 15552000 seconds is 180 days of 86400 seconds, the figure given in the description, so change
  // both together. Designated initialisers must follow the struct's declaration order, which is
  // why min_size_bytes comes first here but last in Duplicates.
  return make(
      "old_files_scan", "Old Files",
      "Scans Documents, Desktop, and Downloads for files that have not been modified in over 180 days. Useful for identifying forgotten large files.",
      "Files will be moved to Trash. Review carefully — some old files may still be needed.",
      StaleFiles{
          .min_size_bytes = 1048576,
          .max_depth = std::nullopt,
          .roots = {"~/Documents", "~/Desktop", "~/Downloads"},
          .exclude = {},
          .older_than_seconds = 15552000,
      },
      strategy(Kind::DisplayOnly), RiskLevel::Caution, Category::OldFiles,
      Default::off, Stop::never);
}

// 35
Rule app_residue_rule(std::string_view home) {
  // Converted once, so the library and application folders start with the same text.
  const std::string home_text = utf8::lossy(home);
  return make(
      "app_residue_scan", "App Residue",
      "Leftover files from previously uninstalled applications — preferences, caches, support files, and container data.",
      "Residual files will be moved to Trash. If the app is reinstalled, its previous settings will be lost.",
      AppResidue{
          .max_depth = std::nullopt,
          .library_dirs = residue_library_dirs(home_text),
          .app_dirs = residue_app_dirs(home_text),
      },
      strategy(Kind::MoveToTrash), RiskLevel::Caution, Category::AppResidue,
      Default::off, Stop::never);
}

// clang-format on

namespace {

// Gives the key by which placed_paths tells places apart; the result is not stored in a rule. With
// home "/home/me", "~/.cache" becomes the home joined with ".cache", while "/var/log" or
// "~other/x" comes back as it is.
std::string scan_home_expanded(const std::string& p, const std::string& home) {
  if (p == "~") return home;
  if (p.rfind("~/", 0) == 0) return pathx::join(home, p.substr(2));
  return p;
}

// Each named place replaced by its places here, in order, each once (a
// macOS place and a Linux one may be the same here).
std::vector<std::string> placed_paths(const std::vector<std::string>& named, const platform::places::Places& places) {
  std::vector<std::string> out;
  std::set<std::string, pathx::Less> seen;
  for (const auto& n : named) {
    // A named place may resolve to nothing, in which case it just drops out; that is how a whole
    // list can end up empty and its rule unplaced.
    for (auto& p : places.resolve_keeping_tilde(n)) {
      // Compared in expanded form but stored as resolved, so "~/.cache/x" and "/home/me/.cache/x"
      // count as one place and the first spelling stays. The key must be taken before the move
      // empties `p`. Only equal places are dropped: a folder and its own subfolder both remain.
      if (seen.insert(scan_home_expanded(p, places.home())).second) out.push_back(std::move(p));
    }
  }
  return out;
}

// Edits the rule's detect value in place. The last branch serves every alternative that has
// `roots`; a new alternative without that field will not compile until it gets a branch of its
// own.
void place_rule(Rule& rule, const platform::places::Places& places) {
  std::visit(
      [&](auto& d) {
        using D = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<D, Paths>) {
          // Must come before the pattern test, which is about the resolved paths: resolving may
          // turn a plain name into a pattern.
          d.paths = placed_paths(d.paths, places);
          const bool pattern = std::any_of(
              d.paths.begin(), d.paths.end(), [](const std::string& p) { return platform::places::is_pattern(p); });
          // A pattern can take in folders that other rules name, so the rule carries the claimed
          // places along. A list of plain paths goes without them.
          if (pattern) d.claimed = places.claimed();
          rule.placed = !d.paths.empty();
        } else if constexpr (std::is_same_v<D, AppResidue>) {
          // Leftovers are told from the installed application bundles; with
          // no folder of those there is nothing to tell them from.
          d.app_dirs = placed_paths(d.app_dirs, places);
          rule.placed = !d.app_dirs.empty();
          // Cleared so that an unplaced rule holds no path at all. Left in place, the macOS
          // folders would still be there for a detector to search.
          if (!rule.placed) d.library_dirs.clear();
          if (rule.placed) d.library_dirs = placed_paths(d.library_dirs, places);
        } else {
          // Empty roots stand for the scan roots and stay empty.
          if (d.roots.empty()) return;
          // Reached only when the rule names roots of its own, so an empty result really means no
          // place here. A project rule has returned by now with `placed` untouched; judging it by
          // its empty roots would mark it as unplaced.
          d.roots = placed_paths(d.roots, places);
          rule.placed = !d.roots.empty();
        }
      },
      rule.detect);
}

// The texts of the rules that read Linux places but name the Mac's, in the
// form that says what they read here.
void word_for_places(Rule& rule) {
  // An unplaced rule reads nothing on this platform, so its text stays as the catalogue has it.
  if (!rule.placed) return;
  // Matched by literal id: if an id is renamed in its constructor but not here, the rule silently
  // keeps its macOS wording.
  if (rule.id == "system_cache") {
    rule.description =
        "Cache files in the user cache folder (~/.cache, or $XDG_CACHE_HOME), each folder on its own, leaving out "
        "the caches other rules count. These are temporary data stored by applications.";
  } else if (rule.id == "font_cache") {
    rule.description = "Fontconfig's font cache files. These are rebuilt automatically by fontconfig.";
  }
}

}  // namespace

std::vector<Rule> builtin_rules(std::string_view home) {
  const std::string h(home);
  return builtin_rules(home, platform::XdgDirs::defaults(h));
}

std::vector<Rule> builtin_rules(std::string_view home, const platform::XdgDirs& xdg) {
  std::vector<Rule> rules = named_rules(home);
  // One resolver serves the whole list, so every rule is placed against the same home and XDG
  // folders.
  const platform::places::Places places{std::string(home), xdg};
  for (Rule& rule : rules) {
    place_rule(rule, places);
    word_for_places(rule);
  }
  return rules;
}

// The order here is the catalogue order that callers see, and it follows the numbers above the
// constructors. A constructor missing from this list has no effect, and an override for its id is
// refused as unknown.
std::vector<Rule> named_rules(std::string_view home) {
  return {
      python_pycache_dir(),
      python_pip_cache(),
      system_user_logs(),
      xcode_derived_data(),
      pnpm_store_rule(),
      node_modules_rule(),
      target_rule(),
      go_pkg_mod_rule(),
      go_cache_rule(),
      go_bin_rule(),
      brew_cache_rule(),
      docker_desktop_data_rule(),
      maven_cache_rule(),
      gradle_cache_rule(),
      huggingface_cache_rule(),
      ollama_models_rule(),
      lm_studio_models_rule(),
      vscode_cache_rule(),
      jetbrains_cache_rule(),
      language_server_cache_rule(),
      dist_dir_rule(),
      generic_cache_dir_rule(),
      coverage_dir_rule(),
      system_cache_rule(),
      browser_cache_rule(),
      mail_cache_rule(),
      trash_rule(),
      downloads_scan_rule(),
      time_machine_rule(),
      spotlight_index_rule(),
      localization_rule(),
      font_cache_rule(),
      duplicate_files_rule(),
      old_files_rule(),
      app_residue_rule(home),
  };
}

}  // namespace orlo::rules
