/*
 * Exercises loading and saving of the settings file at `.van-tor/config.toml` below a home folder
 * passed in by the caller. A test seeds a temporary home, calls the load, load-or-init or save
 * function, then compares the returned record or error with what is left on disk. Folder listings
 * are compared whole, so a stray file fails a test as surely as wrong content does. Checks that
 * depend on permission bits run in an unprivileged child, which reports through a bool, while the
 * parent changes the modes before and after. Homes are not shared between tests, so they can run
 * in any order.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <optional>

#include "config/settings.h"
#include "serial/toml.h"
#include "stored_shapes.h"
#include "support.h"
#include "toml_fixtures.h"

namespace orlo::config {
namespace {

using orlo::testing::make_symlink;
using orlo::testing::TempDir;
using orlo::testing::names_in;
using types::config::AiToolRuleConfig;
using types::config::AppConfig;
using types::config::RuleConfig;

// Passed to each load_or_init_app_config and save_app_config call here; load_app_config takes no
// such argument.
const fs::steps::Steps kSteps;

// Uses lstat because stat would follow the link and describe its target, so S_ISLNK would never
// hold. A missing path gives false.
bool is_link(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// For checks inside an unprivileged child, where gtest assertions do not reach the parent.
bool expect_error(const Error& e, const std::string& message, int os_code) {
  // The cause is tested before it is dereferenced, so an error without one yields false instead of
  // a crash in the child.
  const bool ok = e.message() == message && e.cause() && e.cause()->os_code == os_code;
  if (!ok) std::fprintf(stderr, "unexpected error: %s\n", e.full_text().c_str());
  return ok;
}

TEST(Settings, LoadOrInitWritesTheDefaultsOnceThenReadsThem) {
  TempDir home;
  const std::string file = home / ".van-tor/config.toml";
  EXPECT_EQ(config_file_path(home.path()), file);

  auto first = load_or_init_app_config(home.path(), kSteps);
  ASSERT_TRUE(first.ok()) << first.error().full_text();
  EXPECT_EQ(*first, AppConfig::defaults());
  EXPECT_EQ(orlo::testing::read_file(file), orlo::testing::default_settings_document());
  EXPECT_EQ(names_in(home / ".van-tor"), std::vector<std::string>{"config.toml"});

  // The second call reads the file: a change made to it shows.
  orlo::testing::write_file(file, orlo::testing::default_settings_document() + "[rules.r]\nenabled = false\n");
  auto second = load_or_init_app_config(home.path(), kSteps);
  ASSERT_TRUE(second.ok()) << second.error().full_text();
  // Defaults plus one disabled rule, matching the text appended above. Had the second call written
  // the defaults again, rule `r` would be gone and both comparisons below would fail.
  AppConfig expected = AppConfig::defaults();
  expected.rules["r"].enabled = false;
  EXPECT_EQ(*second, expected);
  EXPECT_EQ(*load_app_config(home.path()), expected);
}

TEST(Settings, BadFilesFailToLoadAndAreNeverOverwritten) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: a folder stands where the file should be
    std::string message;                 // "{}" stands for the file path
    std::string cause_has;               // empty: no cause
  };
  const Case cases[] = {
      {"syntax error", "version = 1\n[ui\n", "failed to parse config: {}", " at line 2"},
      {"key given twice", "version = 1\nversion = 1\n", "failed to parse config: {}", " at line 2"},
      {"wrong type", "[ui]\ntheme_mode = 1\n", "failed to parse config: {}", "`ui.theme_mode`"},
      {"unknown category",
       "[scan]\nenabled_development_categories = [\"Dock\"]\n",
       "failed to parse config: {}",
       "unknown variant `Dock`, expected one of `NodeFrontend`"},
      {"other version", "version = 2\n", "unsupported config version 2 in {}", ""},
      {"not UTF-8", "[ui]\ntheme_mode = \"\xFF\"\n", "failed to read config: {}", "stream did not contain valid UTF-8"},
      {"a folder", std::nullopt, "failed to read config: {}", "Is a directory (os error 21)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    const std::string file = home / ".van-tor/config.toml";
    if (c.content) {
      orlo::testing::write_file(file, *c.content);
    } else {
      // Creates a directory at the path of config.toml itself, so reading it fails with EISDIR,
      // which is 21 on Linux.
      orlo::testing::make_dirs(file);
    }
    std::string message = c.message;
    // Swaps the one placeholder for this home's path. A new case must contain "{}": without it
    // find returns npos and replace throws std::out_of_range.
    message.replace(message.find("{}"), 2, file);

    // Both entry points must give the same error. They run against the same file, so the checks
    // after the loop cover whatever either one might have written.
    for (const bool init : {false, true}) {
      auto r = init ? load_or_init_app_config(home.path(), kSteps) : load_app_config(home.path());
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), message);
      if (c.cause_has.empty()) {
        EXPECT_EQ(r.error().cause(), nullptr);
      } else {
        ASSERT_NE(r.error().cause(), nullptr);
        EXPECT_NE(r.error().cause()->text.find(c.cause_has), std::string::npos) << r.error().cause()->text;
      }
    }
    EXPECT_EQ(names_in(home / ".van-tor"), std::vector<std::string>{"config.toml"});
    if (c.content) {
      EXPECT_EQ(orlo::testing::read_file(file), *c.content);
    } else {
      // Here `file` is the folder made above, so this shows that nothing was put inside it.
      EXPECT_TRUE(names_in(file).empty());
    }
  }
}

// Whatever stands in the settings file's place, loading answers in bounded
// time with the reader's reason under "failed to read config", or, for a file
// it read whole, the parser's; and writes nothing.
TEST(Settings, AFileThatIsNoSmallRegularFileIsRefusedAtOnce) {
  for (const auto shape : orlo::testing::kStoredShapes) {
    SCOPED_TRACE(orlo::testing::name_of(shape));
    TempDir home;
    const std::string file = home / ".van-tor/config.toml";
    orlo::testing::make_dirs(home / "aside");
    // The helper folder `aside` lies inside the home, so the metadata comparison at the end covers
    // it too.
    orlo::testing::make_stored_shape(shape, file, home / "aside", fs::kSmallStoredFileBound);
    // Doubles as a switch: when set, the load must fail at reading with this reason; when unset,
    // the file is read and the parser must reject it.
    const auto refusal = orlo::testing::stored_shape_refusal(shape, file, fs::kSmallStoredFileBound);
    // Taken once the shape is fully set up, since any later change to the home would count as a
    // write by the loaders.
    const auto before = orlo::testing::metadata_state(home.path());
    const int status = orlo::testing::run_capped(
        [&] {
          bool ok = true;
          for (const bool init : {false, true}) {
            auto r = init ? load_or_init_app_config(home.path(), kSteps) : load_app_config(home.path());
            // The && keeps r.error() from being touched when the load wrongly succeeded, and &=
            // keeps an earlier failure while still letting the second loader run.
            ok &= orlo::testing::child_check(!r.ok(), "loaded") &&
                  orlo::testing::child_expect(
                      r.error(), (refusal ? "failed to read config: " : "failed to parse config: ") + file, refusal);
          }
          return ok;
        },
        5);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(orlo::testing::metadata_state(home.path()), before);
  }
}

TEST(Settings, PathsInMessagesAreLossyText) {
  TempDir root;
  // The byte 0xFF never occurs in UTF-8. The file is still found through the raw bytes, as the
  // version complaint proves; only the message text has the byte replaced by U+FFFD, encoded as EF
  // BF BD.
  const std::string home = root / "h\xFF";
  orlo::testing::write_file(home + "/.van-tor/config.toml", "version = 3\n");
  auto r = load_app_config(home);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "unsupported config version 3 in " + root.path() + "/h\xEF\xBF\xBD/.van-tor/config.toml");
}

TEST(Settings, OnlyAMissingFileIsReplacedByDefaults) {
  // A link loop cannot be examined: an error, and nothing written.
  {
    TempDir home;
    const std::string dir = home / ".van-tor";
    orlo::testing::make_dirs(dir);
    // Relative link targets resolve against the folder holding the link, so config.toml leads to
    // loop and loop back to config.toml. Following either ends in ELOOP, 40 on Linux.
    make_symlink("loop", dir + "/config.toml");
    make_symlink("config.toml", dir + "/loop");
    auto r = load_or_init_app_config(home.path(), kSteps);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "failed to read config: " + dir + "/config.toml");
    ASSERT_NE(r.error().cause(), nullptr);
    EXPECT_EQ(r.error().cause()->text, "Too many levels of symbolic links (os error 40)");
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"config.toml", "loop"}));
    EXPECT_TRUE(is_link(dir + "/config.toml"));
    EXPECT_TRUE(is_link(dir + "/loop"));
  }
  // A dangling link counts as missing: the defaults land at its target and the link stays.
  {
    TempDir home;
    const std::string dir = home / ".van-tor";
    orlo::testing::make_dirs(dir);
    // real.toml does not exist yet, so the link dangles until the defaults are written through it.
    make_symlink("real.toml", dir + "/config.toml");
    auto r = load_or_init_app_config(home.path(), kSteps);
    ASSERT_TRUE(r.ok()) << r.error().full_text();
    EXPECT_TRUE(is_link(dir + "/config.toml"));
    EXPECT_EQ(orlo::testing::read_file(dir + "/real.toml"), orlo::testing::default_settings_document());
  }
  // `.van-tor` is a file: the settings file counts as missing (ENOTDIR), and
  // creating the folder fails.
  {
    TempDir home;
    orlo::testing::write_file(home / ".van-tor", "not a folder");
    auto r = load_or_init_app_config(home.path(), kSteps);
    ASSERT_FALSE(r.ok());
    // `/` binds tighter than `+`, so the path is joined before it is appended to the message.
    EXPECT_EQ(r.error().message(), "failed to create config directory: " + home / ".van-tor");
    ASSERT_NE(r.error().cause(), nullptr);
    EXPECT_EQ(r.error().cause()->os_code, EEXIST);
    EXPECT_EQ(orlo::testing::read_file(home / ".van-tor"), "not a folder");
  }
}

TEST(Settings, PresentFilesThatCannotBeReadAreErrors) {
  TempDir home;
  const std::string dir = home / ".van-tor";
  const std::string file = dir + "/config.toml";
  const std::string text = "[ui]\ntheme_mode = \"dark\"\n";
  // Mode 0000 forbids opening the file but not examining it, as stat needs only search permission
  // on the folder, which 0755 grants.
  orlo::testing::write_file(file, text, 0000);
  ::chmod(dir.c_str(), 0755);
  // Needs an unprivileged child because root bypasses permission bits and would read the file
  // anyway.
  ORLO_EXPECT_UNPRIVILEGED([&] {
    // The file can be examined but not opened.
    auto r = load_or_init_app_config(home.path(), kSteps);
    return !r.ok() && expect_error(r.error(), "failed to read config: " + file, EACCES);
  });
  // The folder cannot be searched: the file's metadata itself fails.
  ::chmod(dir.c_str(), 0744);
  // Mode 0744 leaves others read but no search permission, so looking up config.toml fails with
  // EACCES. That must not be taken for a missing file, or defaults would be written over a present
  // one.
  ORLO_EXPECT_UNPRIVILEGED([&] {
    auto r = load_or_init_app_config(home.path(), kSteps);
    return !r.ok() && expect_error(r.error(), "failed to read config: " + file, EACCES);
  });
  ::chmod(dir.c_str(), 0755);
  ::chmod(file.c_str(), 0644);
  // Read only after the modes are restored, so the parent can open the file even when it is not
  // root.
  EXPECT_EQ(orlo::testing::read_file(file), text);
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"config.toml"});
}

TEST(Settings, UnwritableHomeFailsToCreateTheFolder) {
  TempDir home;
  ::chmod(home.path().c_str(), 0555);
  // Mode 0555 still allows searching, so the settings file is found to be missing and the call
  // gets as far as creating the folder, where the lack of write permission stops it.
  ORLO_EXPECT_UNPRIVILEGED([&] {
    auto r = load_or_init_app_config(home.path(), kSteps);
    return !r.ok() && expect_error(r.error(), "failed to create config directory: " + home / ".van-tor", EACCES);
  });
  ::chmod(home.path().c_str(), 0755);
  EXPECT_TRUE(names_in(home.path()).empty());
}

TEST(Settings, SaveReplacesTheFileAsOneStep) {
  AppConfig changed = AppConfig::defaults();
  changed.ui.theme_mode = "light";
  // The serializer's own output is the expected text, so the saved files below are compared byte
  // for byte.
  const std::string changed_text = *serial::to_toml(changed);

  // A symlinked settings file stays a link; its target gets the new text.
  {
    TempDir home;
    orlo::testing::write_file(home / "dotfiles/vantor.toml", "version = 1\n");
    orlo::testing::make_dirs(home / ".van-tor");
    // The target is relative to `.van-tor`, not to the working directory, so it names
    // dotfiles/vantor.toml in the same home.
    make_symlink("../dotfiles/vantor.toml", home / ".van-tor/config.toml");
    auto r = save_app_config(home.path(), changed, kSteps);
    ASSERT_TRUE(r.ok()) << r.error().full_text();
    EXPECT_TRUE(is_link(home / ".van-tor/config.toml"));
    EXPECT_EQ(orlo::testing::read_file(home / "dotfiles/vantor.toml"), changed_text);
    // Both folders are listed, since a leftover temporary file could lie beside the target or
    // beside the link.
    EXPECT_EQ(names_in(home / "dotfiles"), std::vector<std::string>{"vantor.toml"});
    EXPECT_EQ(names_in(home / ".van-tor"), std::vector<std::string>{"config.toml"});
    EXPECT_EQ(*load_app_config(home.path()), changed);
  }
  // An existing file keeps its mode.
  {
    TempDir home;
    // 0600 is the mode to be kept; a replacement file that did not take it over could expose the
    // settings to other users.
    orlo::testing::write_file(home / ".van-tor/config.toml", "version = 1\n", 0600);
    ASSERT_TRUE(save_app_config(home.path(), changed, kSteps).ok());
    struct stat st;
    ASSERT_EQ(::stat((home / ".van-tor/config.toml").c_str(), &st), 0);
    // The mask drops the file type bits from st_mode and keeps the permission, setuid, setgid and
    // sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(orlo::testing::read_file(home / ".van-tor/config.toml"), changed_text);
  }
  // A failed write leaves the old file whole and no temporary file behind.
  {
    TempDir home;
    const std::string dir = home / ".van-tor";
    orlo::testing::write_file(dir + "/config.toml", "version = 1\n");
    ::chmod(dir.c_str(), 0555);
    // With 0555 no entry can be created or renamed in the folder, though the file in it can still
    // be reached.
    ORLO_EXPECT_UNPRIVILEGED([&] {
      auto r = save_app_config(home.path(), changed, kSteps);
      return !r.ok() && expect_error(r.error(), "failed to write config: " + dir + "/config.toml", EACCES);
    });
    ::chmod(dir.c_str(), 0755);
    EXPECT_EQ(orlo::testing::read_file(dir + "/config.toml"), "version = 1\n");
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"config.toml"});
  }
}

TEST(Settings, IntegerTooLargeForTomlIsASerializeFailure) {
  TempDir home;
  const std::string file = home / ".van-tor/config.toml";
  // Saves a good file first, so that the failing save has known content it must leave alone.
  ASSERT_TRUE(save_app_config(home.path(), AppConfig::defaults(), kSteps).ok());
  AppConfig huge = AppConfig::defaults();
  // TOML integers are handled as signed 64-bit values, up to 9223372036854775807; this one is
  // 18446744073709551615.
  huge.monitor.interval_seconds = std::numeric_limits<std::uint64_t>::max();
  auto r = save_app_config(home.path(), huge, kSteps);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "failed to serialize config: " + file);
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_NE(r.error().cause()->text.find("`monitor.interval_seconds`"), std::string::npos);
  EXPECT_EQ(orlo::testing::read_file(file), orlo::testing::default_settings_document());
  EXPECT_EQ(names_in(home / ".van-tor"), std::vector<std::string>{"config.toml"});

  // Nothing is written into a fresh home either; only the folder is made.
  TempDir fresh;
  ASSERT_FALSE(save_app_config(fresh.path(), huge, kSteps).ok());
  EXPECT_TRUE(names_in(fresh / ".van-tor").empty());
}

TEST(Settings, HostileTextsRoundTripWithoutExtraKeysOrTables) {
  // Texts that would end a string, open a table or start a comment if written unescaped. The lines
  // below pick entries by position, so reordering the list changes what each field gets. The NUL
  // entry needs its length, 3 + 1 + 4 = 8, because the constructor would otherwise stop at "nul".
  const std::vector<std::string> hostile = {
      "quote\"d",
      "back\\slash\\",
      "new\nline\r\n",
      "]",
      "=",
      "[rules.x]",
      "[[scan.ai_tool_rules]]",
      "a = 1\n[ui]",
      std::string("nul\0byte", 8),
      "\x01\x08\x1F\x7F\t\f",
      "\"\"\"",
      "'''",
      "#hash",
      "caf\xC3\xA9 \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x99\x82",
      "",
  };
  AppConfig c = AppConfig::defaults();
  c.ui.theme_mode = hostile[0] + hostile[5];
  c.ui.locale_mode = hostile[2];
  c.scan.project_roots = hostile;
  c.scan.exclude_patterns = {hostile[7]};
  c.scan.custom_rules_file = hostile[8];
  c.scan.ai_tool_rules = {{hostile[3], false, true}, {hostile[6], true, false}};
  // Uses each text as a table key and again as array values. The modulo wraps at the end: for the
  // last index, 14, exclude takes entry 0 and roots takes entries 14 and 1.
  for (std::size_t i = 0; i < hostile.size(); ++i) {
    RuleConfig& r = c.rules[hostile[i]];
    r.enabled = i % 2 == 0;
    r.exclude = {hostile[(i + 1) % hostile.size()]};
    r.roots = std::vector<std::string>{hostile[i], hostile[(i + 2) % hostile.size()]};
  }
  // A genuine rule `x`, next to the rule whose key is the text "[rules.x]"; the two must stay
  // apart.
  c.rules["x"].paths = std::vector<std::string>{"/p"};

  TempDir home;
  ASSERT_TRUE(save_app_config(home.path(), c, kSteps).ok());
  const std::string text = orlo::testing::read_file(home / ".van-tor/config.toml");
  auto back = load_app_config(home.path());
  ASSERT_TRUE(back.ok()) << back.error().full_text() << "\n" << text;
  EXPECT_EQ(*back, c);

  // The document holds exactly the tree of the record: no key or table more.
  auto tree = serial::parse_toml(text);
  ASSERT_TRUE(tree.ok()) << tree.error().full_text();
  // Compares the parsed text with the tree encoded from the record, so a key that loading into the
  // record might pass over would still show.
  EXPECT_EQ(orlo::testing::tree_text(*tree), orlo::testing::tree_text(*serial::encode(c)));
  std::size_t headers = 0;
  // Visits the first character of each line. The break is needed for a last line without a
  // newline: find would return npos, and npos + 1 wraps to 0, restarting the scan forever.
  for (std::size_t at = 0; at < text.size(); at = text.find('\n', at) + 1) {
    if (text[at] == '[') ++headers;
    if (text.find('\n', at) == std::string::npos) break;
  }
  // Gives 5 + 2 + 16 = 23, the 16 being 15 hostile keys plus `x`. A raw newline from "a = 1\n[ui]"
  // would put a bracket at a line start and raise the count.
  EXPECT_EQ(headers, 5 + c.scan.ai_tool_rules.size() + c.rules.size());
}

}  // namespace
}  // namespace orlo::config
