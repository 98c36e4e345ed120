/*
 * Resolves a fixed list of permission names for the main page into tables of command keys, then
 * answers calls from those tables. permission_catalogue expands the word lists of the families
 * into permissions and default sets. page_permissions runs each name of the capability through one
 * Resolver, which follows sets down to single commands and gathers their keys, and table_of
 * attaches the capability's windows and contexts to each key. decide then looks up a call's key,
 * denials before grants, and refuses whatever matches neither, except for application commands
 * that the local page may call without a table.
 */
#include "permissions.h"

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "util/wildcard.h"

namespace vantor::manifest {
namespace {

// `name` is the family's key in the catalogue and the front of a permission reference; `key_name`
// goes into the command keys. For "core:window" the two differ, so they cannot be swapped.
struct FamilySource {
  std::string_view name;
  std::string_view key_name;
  // Command names, one blank between two: those whose allow permissions make
  // up the default set (in the set's order), then the family's others.
  std::string_view default_commands;
  // Long lists are split over several literals that the compiler joins as they stand, so each
  // piece but the last must end in a blank. Without it the two commands at the seam would fuse
  // into one unknown name.
  std::string_view other_commands;
};

// The twelve command families. Each command has an "allow-" and a "deny-"
// permission; the default sets list allow permissions only.
const std::vector<FamilySource>& command_families() {
  // Built on the first call and shared afterwards; the language makes that first initialisation
  // thread-safe.
  static const std::vector<FamilySource> families = {
      {"core:app",
       "app",
       "bundle_type identifier name register_listener remove_listener shell_version supports_multiple_windows version",
       "app_hide app_show default_window_icon fetch_data_store_identifiers remove_data_store set_app_theme "
       "set_dock_visibility"},
      {"core:event", "event", "emit emit_to listen unlisten", ""},
      {"core:image", "image", "from_bytes from_path new rgba size", ""},
      {"core:menu",
       "menu",
       "append create_default get insert is_checked is_enabled items new popup prepend remove remove_at "
       "set_accelerator set_as_app_menu set_as_help_menu_for_nsapp set_as_window_menu set_as_windows_menu_for_nsapp "
       "set_checked set_enabled set_icon set_text text",
       ""},
      {"core:path", "path", "basename dirname extname is_absolute join normalize resolve resolve_directory", ""},
      {"core:resources", "resources", "close", ""},
      {"core:tray",
       "tray",
       "get_by_id new remove_by_id set_icon set_icon_as_template set_icon_with_as_template set_menu "
       "set_show_menu_on_left_click set_temp_dir_path set_title set_tooltip set_visible",
       ""},
      {"core:webview",
       "webview",
       "get_all_webviews internal_toggle_devtools webview_position webview_size",
       "clear_all_browsing_data create_webview create_webview_window print reparent set_webview_auto_resize "
       "set_webview_background_color set_webview_focus set_webview_position set_webview_size set_webview_zoom "
       "webview_close webview_hide webview_show"},
      {"core:window",
       "window",
       "activity_name available_monitors current_monitor cursor_position get_all_windows inner_position inner_size "
       "internal_toggle_maximize is_always_on_top is_closable is_decorated is_enabled is_focused is_fullscreen "
       "is_maximizable is_maximized is_minimizable is_minimized is_resizable is_visible monitor_from_point "
       "outer_position outer_size primary_monitor scale_factor scene_identifier theme title",
       "center close create destroy hide maximize minimize request_user_attention set_always_on_bottom "
       "set_always_on_top set_background_color set_badge_count set_badge_label set_closable set_content_protected "
       "set_cursor_grab set_cursor_icon set_cursor_position set_cursor_visible set_decorations set_effects "
       "set_enabled set_focus set_focusable set_fullscreen set_icon set_ignore_cursor_events set_max_size "
       "set_maximizable set_min_size set_minimizable set_overlay_icon set_position set_progress_bar set_resizable "
       "set_shadow set_simple_fullscreen set_size set_size_constraints set_skip_taskbar set_theme set_title "
       "set_title_bar_style set_visible_on_all_workspaces show start_dragging start_resize_dragging toggle_maximize "
       "unmaximize unminimize"},
      {"deep-link", "deep-link", "get_current", "is_registered register unregister"},
      {"notification",
       "notification",
       "batch cancel check_permissions create_channel delete_channel get_active get_pending is_permission_granted "
       "list_channels notify permission_state register_action_types register_listener remove_active "
       "request_permission show",
       ""},
      {"updater", "updater", "check download install download_and_install", ""},
  };
  return families;
}

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const std::size_t blank = text.find(' ');
    // A blank at the front means an empty word, which is skipped, so doubled blanks do no harm.
    // With no blank left, substr takes the whole rest as the last word.
    if (blank != 0) out.emplace_back(text.substr(0, blank));
    if (blank == std::string_view::npos) break;
    text.remove_prefix(blank + 1);
  }
  return out;
}

// The umbrella family holds no permission of its own, only this set.
constexpr std::string_view kCoreFamily = "core";
// These members carry a colon, which makes Resolver::expand read them as full references instead
// of permissions of "core". "deep-link", "notification" and "updater" are not among them and need
// a grant of their own.
const std::vector<std::string_view> kCoreDefault = {
    "core:path:default",
    "core:event:default",
    "core:window:default",
    "core:webview:default",
    "core:app:default",
    "core:image:default",
    "core:resources:default",
    "core:menu:default",
    "core:tray:default",
};

// Resolver::expand compares an identifier with this name before it looks among the permissions, so
// no permission may be called the same.
constexpr std::string_view kDefaultSet = "default";

// The one grant: the page of the window "main", loaded from the embedded files.
struct Capability {
  std::vector<std::string> windows;
  // Left empty by main_page_capability: a match on the window label is enough, see entry_matches.
  std::vector<std::string> webviews;
  std::vector<ExecutionContext> contexts;
  std::vector<std::string_view> permissions;
};

// The default ExecutionContext is local, so a remote page in the same window gains nothing from
// this grant. The five "core:window:allow-" names add commands that the window family's default
// set leaves out. Nothing here names the "updater" family, so its commands stay refused to the
// page.
Capability main_page_capability() {
  return Capability{
      {"main"},
      {},
      {ExecutionContext{}},
      {
          "core:default",
          "core:window:allow-start-dragging",
          "core:window:allow-set-fullscreen",
          "core:window:allow-unmaximize",
          "core:window:allow-set-size",
          "core:window:allow-center",
          "deep-link:default",
          "notification:default",
      },
  };
}

// "set_size" -> "set-size"
std::string permission_suffix(std::string_view command) {
  std::string out(command);
  // Only permission identifiers use hyphens; command keys keep the underscores of the command
  // name.
  for (char& c : out) {
    if (c == '_') c = '-';
  }
  return out;
}

// "core:window:allow-center" -> {"core:window", "allow-center"}
std::pair<std::string_view, std::string_view> split_reference(std::string_view reference) {
  // The last colon is the divider because family names can hold one themselves; cutting at the
  // first would turn "core:window:allow-center" into the family "core".
  const std::size_t colon = reference.rfind(':');
  // The empty family name is not in the catalogue, so expand reports such a reference as an
  // unknown family.
  if (colon == std::string_view::npos) return {std::string_view{}, reference};
  return {reference.substr(0, colon), reference.substr(colon + 1)};
}

// Gathers the keys of all references passed to one instance. It keeps a reference to the
// catalogue, which must outlive it and stay unchanged meanwhile.
class Resolver {
 public:
  explicit Resolver(const Catalogue& catalogue) : catalogue_(catalogue) {}

  // Calls itself for the members of a set. "core:default" leads to "core:window:default", then to
  // "core:window:allow-theme", whose command "theme" is stored as "plugin:window|theme". When a
  // reference fails, keys gathered before it stay in the sets, so the caller has to discard the
  // result.
  orlo::Result<void> expand(std::string_view reference) {
    auto [family_name, identifier] = split_reference(reference);
    const auto family = catalogue_.find(std::string(family_name));
    if (family == catalogue_.end()) {
      return orlo::Error::message(fmt::format("unknown permission family `{}` in `{}`", family_name, reference));
    }
    const FamilyManifest& manifest = family->second;
    if (identifier == manifest.default_set.identifier) {
      // A set named twice (or by itself) adds nothing new.
      if (!expanded_sets_.insert(std::string(reference)).second) return orlo::ok();
      for (const std::string& member : manifest.default_set.members) {
        // Identifiers within a family hold no colon; they get the family's name in front so that
        // the recursive call can split them again.
        const bool qualified = member.find(':') != std::string::npos;
        ORLO_CHECK(expand(qualified ? member : fmt::format("{}:{}", family_name, member)));
      }
      return orlo::ok();
    }
    const auto permission = manifest.permissions.find(std::string(identifier));
    if (permission == manifest.permissions.end()) {
      return orlo::Error::message(fmt::format("unknown permission `{}`", reference));
    }
    // A catalogue permission names one command on one side, so one of these two loops adds a key
    // and the other does nothing.
    for (const std::string& command : permission->second.allowed) {
      allowed.insert(command_key(manifest.key_name, command));
    }
    for (const std::string& command : permission->second.denied) {
      denied.insert(command_key(manifest.key_name, command));
    }
    return orlo::ok();
  }

  // Sets, so a command granted by several references yields one key.
  std::set<std::string> allowed;
  std::set<std::string> denied;

 private:
  const Catalogue& catalogue_;
  std::set<std::string> expanded_sets_;
};

// Gives each key one entry per context of the capability, which here means a single local entry.
// The capability names no "deny-" permission, so the denied table comes out empty.
CommandTable table_of(const std::set<std::string>& keys, const Capability& capability) {
  CommandTable table;
  for (const std::string& key : keys) {
    std::vector<CommandEntry>& entries = table[key];
    for (const ExecutionContext& context : capability.contexts) {
      entries.push_back(CommandEntry{context, capability.windows, capability.webviews, std::nullopt});
    }
  }
  return table;
}

// An empty list matches no label; it does not stand for all of them.
bool any_matches(const std::vector<std::string>& patterns, std::string_view label) {
  for (const std::string& pattern : patterns) {
    if (glob_matches(pattern, label)) return true;
  }
  return false;
}

bool entry_matches(const CommandEntry& entry, const CallSite& site) {
  // Either label is enough, so a grant to the window "main" covers any webview inside it.
  const bool labels = any_matches(entry.windows, site.window_label) || any_matches(entry.webviews, site.webview_label);
  if (!labels) return false;
  // A local entry accepts local pages whatever their URL. A remote entry needs both a page that is
  // not local and a URL that fits its glob.
  if (entry.context.local) return site.local;
  return !site.local && glob_matches(entry.context.url_pattern, site.url);
}

bool table_matches(const CommandTable& table, std::string_view key, const CallSite& site) {
  // The table's std::less<> comparator allows the lookup by string_view without building a string.
  const auto found = table.find(key);
  if (found == table.end()) return false;
  for (const CommandEntry& entry : found->second) {
    if (entry_matches(entry, site)) return true;
  }
  return false;
}

// A denied command and one that was never granted read the same to the caller.
orlo::Error refusal(std::string_view command) {
  return orlo::Error::message(fmt::format("Command {} not allowed by ACL", command));
}

}  // namespace

std::string command_key(std::string_view key_name, std::string_view command) {
  // "window" and "set_size" give "plugin:window|set_size". decide compares whole keys, so a change
  // of this format must also reach whoever composes the commands passed to it.
  return fmt::format("{}{}|{}", kPluginPrefix, key_name, command);
}

bool glob_matches(std::string_view pattern, std::string_view text) { return orlo::wildcard::matches(pattern, text); }

Catalogue permission_catalogue() {
  Catalogue catalogue;
  for (const FamilySource& source : command_families()) {
    FamilyManifest family;
    family.key_name = std::string(source.key_name);
    family.default_set.identifier = std::string(kDefaultSet);
    // Kept apart from family.commands, which is sorted below: the default set must list its
    // members in source order.
    const std::vector<std::string> defaults = words(source.default_commands);
    family.commands = defaults;
    for (std::string& command : words(source.other_commands)) family.commands.push_back(std::move(command));
    std::sort(family.commands.begin(), family.commands.end());
    for (const std::string& command : family.commands) {
      const std::string suffix = permission_suffix(command);
      // "set_size" yields "allow-set-size", which allows it, and "deny-set-size", which denies it.
      // The command inside keeps its underscore.
      family.permissions.emplace("allow-" + suffix, Permission{"allow-" + suffix, {command}, {}});
      family.permissions.emplace("deny-" + suffix, Permission{"deny-" + suffix, {}, {command}});
    }
    for (const std::string& command : defaults)
      family.default_set.members.push_back("allow-" + permission_suffix(command));
    catalogue.emplace(std::string(source.name), std::move(family));
  }
  // With no permissions in it, a reference such as "core:allow-center" fails as unknown; only
  // "core:default" resolves.
  FamilyManifest core;
  core.key_name = std::string(kCoreFamily);
  core.default_set.identifier = std::string(kDefaultSet);
  for (std::string_view member : kCoreDefault) core.default_set.members.emplace_back(member);
  catalogue.emplace(std::string(kCoreFamily), std::move(core));
  return catalogue;
}

orlo::Result<PagePermissions> page_permissions() {
  PagePermissions out;
  out.catalogue = permission_catalogue();
  const Capability capability = main_page_capability();
  // Refers to the catalogue inside `out`, which is complete by now and must not be altered while
  // references are expanded.
  Resolver resolver(out.catalogue);
  for (std::string_view reference : capability.permissions) {
    auto expanded = resolver.expand(reference);
    // The first name that does not resolve ends the build, so a misspelt permission surfaces as an
    // error instead of a missing grant.
    if (!expanded) return std::move(expanded).error().context("failed to resolve the page capability");
  }
  out.allowed = table_of(resolver.allowed, capability);
  out.denied = table_of(resolver.denied, capability);
  return out;
}

orlo::Result<void> PagePermissions::decide(std::string_view command, const CallSite& site) const {
  // substr stops at the end of a shorter command, so such a name simply compares unequal to the
  // prefix.
  const bool shell_family = command.substr(0, kPluginPrefix.size()) == kPluginPrefix;
  // An application command from a remote page does not pass here; it goes on to the tables, which
  // hold only "plugin:" keys, and is refused.
  if (!shell_family && site.local && !has_application_table) return orlo::ok();
  // Denials come first, so a command that is both denied and allowed for a page is refused. For
  // the local page in "main", "plugin:window|set_size" passes through the allowed table, while
  // "plugin:window|close" is in neither table and reaches the last line.
  if (table_matches(denied, command, site)) return refusal(command);
  if (table_matches(allowed, command, site)) return orlo::ok();
  return refusal(command);
}

}  // namespace vantor::manifest
