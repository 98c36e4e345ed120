#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "serial/codec.h"
#include "types/category.h"
#include "types/risk.h"

namespace orlo::types::rule {

// The program a finding is reclaimed with, and its arguments in order.
struct ExternalCommand {
  std::string program;
  std::vector<std::string> args;

  friend bool operator==(const ExternalCommand&, const ExternalCommand&) = default;
};

// How the items of a rule are reclaimed. Only `ExternalCommand` uses `command`;
// for every other kind it stays empty.
struct ReclaimStrategy {
  enum class Kind : std::uint8_t {
    DeleteDirectory,
    DeleteDirectoryContents,
    DeleteFilesOnly,
    MoveToTrash,
    ExternalCommand,
    DisplayOnly,
  };

  Kind kind = Kind::DeleteDirectory;
  ExternalCommand command;

  friend bool operator==(const ReclaimStrategy&, const ReclaimStrategy&) = default;
};

// How a rule finds its candidates. An absent `max_depth` means the scan
// context's; `exclude` entries exclude by path prefix when absolute, else by
// equality with any path component.

// Each path that exists is one candidate ("~" allowed). A path whose last
// component holds "*" stands for the matching entries of its folder, each a
// candidate, less those that `claimed` covers (other rules' places there).
struct Paths {
  std::vector<std::string> paths;
  std::vector<std::string> claimed = {};
  friend bool operator==(const Paths&, const Paths&) = default;
};

// Folders named like one of `targets`, under `roots` (or the scan roots when empty).
struct NamedEntries {
  std::optional<std::size_t> max_depth;
  std::vector<std::string> targets;
  std::vector<std::string> roots;
  std::vector<std::string> exclude;
  friend bool operator==(const NamedEntries&, const NamedEntries&) = default;
};

// Like NamedEntries, but only where the parent folder holds one of `project_markers`.
struct ProjectDirectories {
  std::optional<std::size_t> max_depth;
  std::vector<std::string> targets;
  std::vector<std::string> roots;
  std::vector<std::string> exclude;
  std::vector<std::string> project_markers;
  friend bool operator==(const ProjectDirectories&, const ProjectDirectories&) = default;
};

// Regular files at least `min_size_bytes` large, untouched for `older_than_seconds`.
struct StaleFiles {
  std::optional<std::uint64_t> min_size_bytes;
  std::optional<std::size_t> max_depth;
  std::vector<std::string> roots;
  std::vector<std::string> exclude;
  std::uint64_t older_than_seconds = 0;
  friend bool operator==(const StaleFiles&, const StaleFiles&) = default;
};

// Files of equal content, each at least `min_size_bytes` large.
struct Duplicates {
  std::optional<std::size_t> max_depth;
  std::vector<std::string> roots;
  std::vector<std::string> exclude;
  std::uint64_t min_size_bytes = 0;
  friend bool operator==(const Duplicates&, const Duplicates&) = default;
};

// Support folders under `library_dirs` of no application found in `app_dirs`.
struct AppResidue {
  std::optional<std::size_t> max_depth;
  std::vector<std::string> library_dirs;
  std::vector<std::string> app_dirs;
  friend bool operator==(const AppResidue&, const AppResidue&) = default;
};

using DetectKind = std::variant<Paths, NamedEntries, ProjectDirectories, StaleFiles, Duplicates, AppResidue>;

// One cleanup rule. Made by the rule catalogue, only read afterwards.
struct Rule {
  std::string id;
  std::string title;
  std::string description;
  std::string delete_impact;
  DetectKind detect;
  ReclaimStrategy reclaim_strategy;
  risk::RiskLevel risk = risk::RiskLevel::Safe;
  category::Category category = category::Category::Development;
  bool enabled_by_default = false;
  // The effective switch: the override's `enabled` when set, else enabled_by_default.
  bool enabled = false;
  // A recursive search does not descend into a folder that matched a target name.
  bool stop_at_match = false;
  // False when every place the rule names exists on another platform only:
  // the rule finds nothing here, and a scan passes over it.
  bool placed = true;

  friend bool operator==(const Rule&, const Rule&) = default;
};

}  // namespace orlo::types::rule

namespace orlo::serial {

template <>
struct EnumNames<types::rule::ReclaimStrategy::Kind> {
  static constexpr std::array<std::string_view, 6> names = {
      "DeleteDirectory",
      "DeleteDirectoryContents",
      "DeleteFilesOnly",
      "MoveToTrash",
      "ExternalCommand",
      "DisplayOnly",
  };
};

template <>
struct Describe<types::rule::ExternalCommand> {
  using R = types::rule::ExternalCommand;
  static constexpr std::string_view name = "ExternalCommand";
  static constexpr auto fields = std::tuple{
      field("program", &R::program),
      field("args", &R::args),
  };
};

// A plain kind is its name; ExternalCommand is {"ExternalCommand": {"program", "args"}}.
template <>
struct Codec<types::rule::ReclaimStrategy> {
  static void write(const types::rule::ReclaimStrategy& s, Value& out, EncodeCtx& ctx) {
    if (s.kind != types::rule::ReclaimStrategy::Kind::ExternalCommand) {
      out = Value::of_string(std::string(name_of(s.kind)));
      return;
    }
    Value command;
    Codec<types::rule::ExternalCommand>::write(s.command, command, ctx);
    out = Value::object();
    out.add(std::string(name_of(s.kind)), std::move(command));
  }
};

}  // namespace orlo::serial
