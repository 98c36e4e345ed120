#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

// What the page may call of the shell's own command families (window, event,
// menu, …): the catalogue of every permission a grant can name, and the one
// capability of the main window's page resolved into access tables. Built
// once at start-up from constants; read-only afterwards, so any thread may
// decide calls against it without a lock.
namespace vantor::manifest {

// The prefix of a shell-family command key: "plugin:window|set_size".
inline constexpr std::string_view kPluginPrefix = "plugin:";

struct Permission {
  std::string identifier;  // "allow-set-size"
  std::vector<std::string> allowed;
  std::vector<std::string> denied;
};

struct PermissionSet {
  std::string identifier;  // always "default" here
  std::string description;
  // Permissions of the set's own family by identifier, or (in "core") other
  // families' sets as "family:set".
  std::vector<std::string> members;
};

struct FamilyManifest {
  std::string key_name;  // "window" for "core:window"; the whole name otherwise
  PermissionSet default_set;
  std::map<std::string, Permission> permissions;  // by identifier
  // The family's commands, in name order (not a part of any grant; kept so
  // the catalogue can be checked against its own rule).
  std::vector<std::string> commands;
};

// Family name to manifest, in name order.
using Catalogue = std::map<std::string, FamilyManifest>;

// Where a page was loaded from: the application's own embedded files, or a
// remote URL.
struct ExecutionContext {
  bool local = true;
  std::string url_pattern;  // remote entries only; a glob
};

struct CommandEntry {
  ExecutionContext context;
  std::vector<std::string> windows;   // label globs
  std::vector<std::string> webviews;  // label globs
  std::optional<std::uint64_t> scope_id;
};

// Command key ("plugin:family|command") to its entries, in key order.
using CommandTable = std::map<std::string, std::vector<CommandEntry>, std::less<>>;

// The page making a call.
struct CallSite {
  std::string_view window_label;
  std::string_view webview_label;
  bool local = true;
  std::string_view url;  // remote pages only
};

struct PagePermissions {
  Catalogue catalogue;
  CommandTable allowed;
  CommandTable denied;
  std::map<std::uint64_t, std::vector<std::string>> command_scopes;
  std::map<std::string, std::vector<std::string>> global_scopes;
  // The application declares no table for its own commands: the local page
  // reaches them without a look at the tables.
  bool has_application_table = false;

  // Whether the page at `site` may call `command` (a full key, or an
  // application command's name). A refusal reads
  // "Command {command} not allowed by ACL".
  orlo::Result<void> decide(std::string_view command, const CallSite& site) const;
};

// The catalogue of the thirteen families, made from constants.
Catalogue permission_catalogue();

// The catalogue and the main window's page capability resolved into its
// tables. Fails only when the capability names something the catalogue lacks.
orlo::Result<PagePermissions> page_permissions();

// "plugin:" + family key name + "|" + command.
std::string command_key(std::string_view key_name, std::string_view command);

// A label glob: "*" any run of characters, "?" any one; the rest literal.
bool glob_matches(std::string_view pattern, std::string_view text);

}  // namespace vantor::manifest
