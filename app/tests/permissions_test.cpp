/*
 * Checks the permission tables built for the page: the catalogue of command families, the commands
 * granted from it, and the decisions made for a given call. The first tests share one set of
 * tables and pin its contents and totals, so a change to what is granted shows up as a changed
 * number. The decision tests then ask for commands by window, webview and origin, partly on
 * hand-made tables with entry shapes the built ones lack. The glob matcher behind the labels is
 * tested by itself at the end.
 */
#include "manifest/permissions.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace vantor::manifest {
namespace {

// Built on first use and shared read-only by the tests. A failure to resolve throws with its full
// text, so the calling test fails with the reason instead of checking empty tables.
const PagePermissions& tables() {
  static const PagePermissions built = [] {
    auto resolved = page_permissions();
    if (!resolved) throw std::runtime_error(resolved.error().full_text());
    return std::move(resolved).value();
  }();
  return built;
}

std::size_t granted_in(const PagePermissions& p, const std::string& key_name) {
  // An empty command leaves just the family's part of the key, such as "plugin:window|". The
  // closing separator keeps a family from also counting another whose name merely begins with the
  // same letters.
  const std::string prefix = command_key(key_name, "");
  std::size_t n = 0;
  for (const auto& [key, entries] : p.allowed) {
    if (key.rfind(prefix, 0) == 0) ++n;
  }
  return n;
}

TEST(PagePermissions, CatalogueFollowsItsRule) {
  const Catalogue& catalogue = tables().catalogue;
  std::vector<std::string> names;
  std::size_t commands = 0;
  std::size_t permissions = 0;
  // Besides checking each family, this collects the names in the catalogue's own order, which the
  // list further down has to match exactly.
  for (const auto& [name, family] : catalogue) {
    names.push_back(name);
    commands += family.commands.size();
    permissions += family.permissions.size();
    EXPECT_EQ(family.default_set.identifier, "default");
    EXPECT_EQ(family.default_set.description, "");
    // Exactly one allow and one deny per command, each naming that command alone.
    ASSERT_EQ(family.permissions.size(), 2 * family.commands.size()) << name;
    for (const std::string& command : family.commands) {
      std::string suffix = command;
      // Commands are spelled with underscores, permission names with hyphens: is_maximized belongs
      // to allow-is-maximized and deny-is-maximized.
      for (char& c : suffix) c = c == '_' ? '-' : c;
      const auto allow = family.permissions.find("allow-" + suffix);
      const auto deny = family.permissions.find("deny-" + suffix);
      ASSERT_NE(allow, family.permissions.end()) << name << " " << command;
      ASSERT_NE(deny, family.permissions.end()) << name << " " << command;
      EXPECT_EQ(allow->second.allowed, std::vector<std::string>{command});
      EXPECT_TRUE(allow->second.denied.empty());
      EXPECT_EQ(deny->second.denied, std::vector<std::string>{command});
      EXPECT_TRUE(deny->second.allowed.empty());
    }
    // A default set of a command family names only its own allow permissions.
    if (name == "core") continue;
    for (const std::string& member : family.default_set.members) {
      EXPECT_EQ(member.rfind("allow-", 0), 0U) << name << " " << member;
      EXPECT_TRUE(family.permissions.count(member)) << name << " " << member;
    }
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"core",
                                      "core:app",
                                      "core:event",
                                      "core:image",
                                      "core:menu",
                                      "core:path",
                                      "core:resources",
                                      "core:tray",
                                      "core:webview",
                                      "core:window",
                                      "deep-link",
                                      "notification",
                                      "updater"}));
  EXPECT_EQ(commands, 187U);
  // Twice the 187 commands: one allow and one deny for each.
  EXPECT_EQ(permissions, 374U);

  // No permissions also means no commands here, by the two-to-one count checked above; this family
  // only groups the others.
  const FamilyManifest& core = catalogue.at("core");
  EXPECT_TRUE(core.permissions.empty());
  EXPECT_EQ(core.default_set.members,
            (std::vector<std::string>{"core:path:default",
                                      "core:event:default",
                                      "core:window:default",
                                      "core:webview:default",
                                      "core:app:default",
                                      "core:image:default",
                                      "core:resources:default",
                                      "core:menu:default",
                                      "core:tray:default"}));
  // A default set is only on offer in the catalogue. The updater has one, yet the next test finds
  // none of its commands granted.
  EXPECT_EQ(catalogue.at("updater").default_set.members,
            (std::vector<std::string>{"allow-check", "allow-download", "allow-install", "allow-download-and-install"}));
}

TEST(PagePermissions, GrantedAndTotalPerFamily) {
  struct Row {
    const char* family;
    // The family's name inside command keys, which drops the "core:" part: core:window has keys
    // beginning with "plugin:window|".
    const char* key_name;
    std::size_t granted;
    std::size_t commands;
  };
  // The granted column adds up to 114 and the commands column to 187, the totals pinned in the
  // neighbouring tests, so a change to a row has to be carried over to them.
  const Row rows[] = {
      {"core:app", "app", 8, 15},
      {"core:event", "event", 4, 4},
      {"core:image", "image", 5, 5},
      {"core:menu", "menu", 22, 22},
      {"core:path", "path", 8, 8},
      {"core:resources", "resources", 1, 1},
      {"core:tray", "tray", 12, 12},
      {"core:webview", "webview", 4, 18},
      {"core:window", "window", 33, 78},
      {"deep-link", "deep-link", 1, 4},
      {"notification", "notification", 16, 16},
      {"updater", "updater", 0, 4},
  };
  const PagePermissions& p = tables();
  for (const Row& row : rows) {
    const FamilyManifest& family = p.catalogue.at(row.family);
    EXPECT_EQ(family.key_name, row.key_name);
    // Counts keys in the resolved table, not names in a default set, so it reflects what the page
    // can really call.
    EXPECT_EQ(granted_in(p, row.key_name), row.granted) << row.family;
    EXPECT_EQ(family.commands.size(), row.commands) << row.family;
  }
}

TEST(PagePermissions, ResolvedTables) {
  const PagePermissions& p = tables();
  EXPECT_EQ(p.allowed.size(), 114U);
  for (const auto& [key, entries] : p.allowed) {
    // One entry per key, and always the same shape: local pages in the window "main", with no
    // webview condition and no scope.
    ASSERT_EQ(entries.size(), 1U) << key;
    EXPECT_TRUE(entries[0].context.local) << key;
    EXPECT_EQ(entries[0].windows, std::vector<std::string>{"main"}) << key;
    EXPECT_TRUE(entries[0].webviews.empty()) << key;
    EXPECT_FALSE(entries[0].scope_id.has_value()) << key;
  }
  // Nothing is denied outright; a command that is out of reach simply has no entry in the allowed
  // table.
  EXPECT_TRUE(p.denied.empty());
  EXPECT_TRUE(p.command_scopes.empty());
  EXPECT_TRUE(p.global_scopes.empty());
  EXPECT_FALSE(p.has_application_table);

  // Every granted key is a catalogue command; the rest of the catalogue is out of reach.
  std::set<std::string> catalogue_keys;
  for (const auto& [name, family] : p.catalogue) {
    // Uses the same key builder as the resolved table, so both sides can be compared as plain
    // strings.
    for (const std::string& command : family.commands) catalogue_keys.insert(command_key(family.key_name, command));
  }
  std::size_t not_callable = 0;
  // Counts the catalogue keys that have no grant. The check after it covers the other direction,
  // so a grant for an unknown command is caught as well.
  for (const std::string& key : catalogue_keys) not_callable += p.allowed.count(key) == 0 ? 1U : 0U;
  for (const auto& [key, entries] : p.allowed) EXPECT_TRUE(catalogue_keys.count(key)) << key;
  // 187 commands less the 114 granted. It also shows that no two commands share a key, as the set
  // would then be smaller.
  EXPECT_EQ(not_callable, 73U);

  // What the page itself calls.
  for (const char* key : {"plugin:event|listen",
                          "plugin:event|unlisten",
                          "plugin:window|start_dragging",
                          "plugin:window|set_fullscreen",
                          "plugin:window|is_maximized",
                          "plugin:window|unmaximize",
                          "plugin:window|set_size",
                          "plugin:window|center",
                          "plugin:deep-link|get_current",
                          "plugin:app|shell_version",
                          "plugin:app|version"}) {
    EXPECT_TRUE(p.allowed.count(key)) << key;
  }
}

TEST(PagePermissions, Decisions) {
  struct Case {
    const char* command;
    const char* window;
    bool local;
    bool allowed;
  };
  // Shell commands need an entry that fits the window, and an unknown or empty name gets the same
  // refusal as one not granted. Names without the "plugin:" prefix are the application's own: any
  // window may call them, provided the page is local.
  const Case cases[] = {
      {"plugin:window|set_size", "main", true, true},
      {"plugin:window|center", "main", true, true},
      {"plugin:event|listen", "main", true, true},
      {"plugin:deep-link|get_current", "main", true, true},
      {"plugin:window|close", "main", true, false},
      {"plugin:window|hide", "main", true, false},
      {"plugin:window|minimize", "main", true, false},
      {"plugin:window|maximize", "main", true, false},
      {"plugin:updater|check", "main", true, false},
      {"plugin:deep-link|register", "main", true, false},
      {"plugin:nothing|at_all", "main", true, false},
      {"plugin:", "main", true, false},
      // Another window's page reaches no shell family at all.
      {"plugin:window|set_size", "settings", true, false},
      {"plugin:event|listen", "main-2", true, false},
      {"plugin:event|listen", "", true, false},
      // The application's own commands: the local page only, whichever window.
      {"update_check", "main", true, true},
      {"config_read", "main", true, true},
      {"development_cache_scan", "settings", true, true},
      {"config_read", "main", false, false},
      {"plugin:window|set_size", "main", false, false},
  };
  const PagePermissions& p = tables();
  for (const Case& c : cases) {
    // The label serves as both window and webview name. A call that is not local also carries the
    // address of its page.
    const CallSite site{c.window, c.window, c.local, c.local ? "" : "https://example.invalid/"};
    const orlo::Result<void> decided = p.decide(c.command, site);
    EXPECT_EQ(decided.ok(), c.allowed) << c.command << " from " << c.window;
    if (!decided.ok()) {
      // The refusal names the command but not the cause, so a wrong window, a remote page and an
      // unknown command all read alike.
      EXPECT_EQ(decided.error().message(), std::string("Command ") + c.command + " not allowed by ACL");
    }
  }
}

TEST(PagePermissions, EntriesOfOtherShapes) {
  // The tables the application builds never hold these; the decision still
  // follows its steps for them.
  PagePermissions p;
  // The false marks an entry for remote pages, with a pattern for their address. It does not admit
  // local pages, even in the window it names.
  p.allowed["plugin:x|remote"] = {
      CommandEntry{ExecutionContext{false, "https://*.example.invalid/*"}, {"main"}, {}, {}}};
  // Names no window, only a webview pattern. The checks below swap the two labels to show that
  // "panel-1" counts as a webview and not as a window.
  p.allowed["plugin:x|webview"] = {CommandEntry{ExecutionContext{}, {}, {"panel-*"}, {}}};
  p.allowed["plugin:x|both"] = {CommandEntry{ExecutionContext{}, {"*"}, {}, {}}};
  // Overlaps the entry above, which allows every window. The denial wins for "main", while "other"
  // is still allowed.
  p.denied["plugin:x|both"] = {CommandEntry{ExecutionContext{}, {"main"}, {}, {}}};
  // While this is false, as in the built tables, a local page may call config_read without an
  // entry. Once it is true, the missing entry means refusal.
  p.has_application_table = true;

  EXPECT_TRUE(p.decide("plugin:x|remote", CallSite{"main", "main", false, "https://a.example.invalid/page"}).ok());
  EXPECT_FALSE(p.decide("plugin:x|remote", CallSite{"main", "main", false, "https://elsewhere.invalid/"}).ok());
  EXPECT_FALSE(p.decide("plugin:x|remote", CallSite{"main", "main", true, ""}).ok());
  EXPECT_TRUE(p.decide("plugin:x|webview", CallSite{"any", "panel-1", true, ""}).ok());
  EXPECT_FALSE(p.decide("plugin:x|webview", CallSite{"panel-1", "other", true, ""}).ok());
  EXPECT_TRUE(p.decide("plugin:x|both", CallSite{"other", "other", true, ""}).ok());
  EXPECT_FALSE(p.decide("plugin:x|both", CallSite{"main", "main", true, ""}).ok());
  // With a table of its own, the application's commands are decided by it.
  EXPECT_FALSE(p.decide("config_read", CallSite{"main", "main", true, ""}).ok());
}

TEST(PagePermissions, LabelGlobs) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  };
  // A pattern has to cover the whole text. In "m*n" the star takes "ai" from "main", but nothing
  // is left to match the x of "mainx". A star may also match nothing, so "a**" fits "a", whereas a
  // question mark takes exactly one character: in "min" it uses up the i, and "in" then fails
  // against "n".
  const Case cases[] = {
      {"main", "main", true},
      {"main", "main2", false},
      {"main", "mai", false},
      {"", "", true},
      {"", "x", false},
      {"*", "", true},
      {"*", "anything", true},
      {"m*n", "main", true},
      {"m*n", "mainx", false},
      {"m?in", "main", true},
      {"m?in", "min", false},
      {"*a*b", "xxaxxb", true},
      {"*a*b", "xxaxxbx", false},
      {"a**", "a", true},
  };
  for (const Case& c : cases) EXPECT_EQ(glob_matches(c.pattern, c.text), c.matches) << c.pattern << " ~ " << c.text;
}

}  // namespace
}  // namespace vantor::manifest
