/*
 * Checks how places named in the macOS way become Linux paths, and how those paths are matched and
 * listed. resolve and resolve_keeping_tilde turn a name into zero or more paths or patterns by way
 * of the home and the XDG folders; covers and is_pattern judge such results as text; expand lists
 * what a pattern matches on disk, less what other places claim. The tests of the first two groups
 * use made-up folders such as /h, while those of expand build real temporary ones.
 */
#include "platform/places.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support.h"
#include "util/pathx.h"

namespace orlo::platform::places {
namespace {

using orlo::testing::listing_order;
using orlo::testing::make_dirs;
using orlo::testing::TempDir;
using orlo::testing::write_file;
using Strings = std::vector<std::string>;

// An empty result means that the name has no place on Linux, which is different from a name the
// table does not know: that one stands for itself.
TEST(Places, ResolveThroughTheXdgFolders) {
  // The cache, config, data and state folders, in that order. Each has a root of its own, so an
  // expected path shows which folder it was built from.
  const XdgDirs custom{"/c", "/cfg", "/d", "/s"};
  struct Case {
    const char* what;
    XdgDirs xdg;
    std::string named;
    Strings places;
  };
  // Only places that belong to an XDG folder move with it: ~/.yarn/cache gives three paths, and
  // with the cache folder at /c just the middle one becomes /c/yarn. Unknown names split in two:
  // ~/.npm and /srv/cache are kept, but ~/Library/Other/thing gives nothing, since a Library path
  // has no meaning here. The last case shows that /h/Library/... is looked up like ~/Library/...,
  // so callers may expand the tilde first.
  const Case cases[] = {
      {"default cache folder", XdgDirs{}, "~/Library/Caches/pip", {"/h/.cache/pip"}},
      {"a set cache folder moves the cache places", custom, "~/Library/Caches/pip", {"/c/pip"}},
      {"a place already Linux stays", custom, "~/.cache/pip", {"/h/.cache/pip"}},
      {"several places, in order", custom, "~/.yarn/cache", {"/h/.yarn/cache", "/c/yarn", "/h/.yarn/berry/cache"}},
      {"pnpm's store and its older one", custom, "~/.pnpm-store", {"/h/.pnpm-store", "/d/pnpm/store"}},
      {"Electron's caches in the config folder",
       custom,
       "~/Library/Caches/Windsurf",
       {"/cfg/Windsurf/Cache", "/cfg/Windsurf/CachedData"}},
      {"Zed's cache and data", custom, "~/Library/Application Support/Zed", {"/d/zed"}},
      {"a pattern place", custom, "~/Library/Caches/Google/AndroidStudio*", {"/c/Google/AndroidStudio*"}},
      {"the user logs", XdgDirs{}, "~/Library/Logs", {"/h/.xsession-errors", "/h/.local/share/xorg/*.log"}},
      {"the Trash", custom, "~/.Trash", {"/d/Trash"}},
      {"the cache aggregate", XdgDirs{}, "~/Library/Caches", {"/h/.cache/*"}},
      {"Docker Desktop", XdgDirs{}, "~/Library/Containers/com.docker.docker/Data", {"/h/.docker/desktop"}},
      {"Docker's CLI less Desktop", XdgDirs{}, "~/.docker", {"/h/.docker/*"}},
      {"macOS only", custom, "~/Library/Developer/Xcode/DerivedData", {}},
      {"a system folder is not the user's", custom, "/var/log", {}},
      {"the system's font cache", custom, "/Library/Caches/com.apple.fonts", {}},
      {"a macOS place the table does not hold", custom, "~/Library/Other/thing", {}},
      {"/Applications", custom, "/Applications", {}},
      {"a place of its own", custom, "~/.npm", {"/h/.npm"}},
      {"an absolute place of its own", custom, "/srv/cache", {"/srv/cache"}},
      {"a named place given under the home folder", custom, "/h/Library/Caches/Homebrew", {"/c/Homebrew"}},
  };
  for (const auto& c : cases) {
    const Places places("/h", c.xdg);
    EXPECT_EQ(places.resolve(c.named), c.places) << c.what;
  }
}

// A relative value is dropped in favour of the default and not joined to the home: "rel/config"
// gives /h/.config. Each folder is judged apart, so the valid /d is kept between the replaced
// ones.
TEST(Places, XdgFoldersThatAreEmptyOrRelativeAreTheDefaults) {
  const Places places("/h", XdgDirs{"", "rel/config", "/d", ""});
  EXPECT_EQ(places.xdg(), (XdgDirs{"/h/.cache", "/h/.config", "/d", "/h/.local/state"}));
  EXPECT_EQ(Places::for_home("/h").xdg(), XdgDirs::defaults("/h"));
}

// The choice depends on where the result lies, not on how the name was written:
// ~/Library/Caches/pip is ~/.cache/pip by default but /c/pip once the cache folder is outside the
// home, while ~/.docker keeps its tilde under both settings.
TEST(Places, RulesKeepTheTildeWhereThePlaceIsInTheHome) {
  const Places defaults = Places::for_home("/h");
  EXPECT_EQ(defaults.resolve_keeping_tilde("~/Library/Caches/pip"), Strings{"~/.cache/pip"});
  EXPECT_EQ(defaults.resolve_keeping_tilde("~/Downloads"), Strings{"~/Downloads"});
  EXPECT_EQ(defaults.resolve_keeping_tilde("~/Library/Caches"), Strings{"~/.cache/*"});
  const Places custom("/h", XdgDirs{"/c", "/cfg", "/d", "/s"});
  EXPECT_EQ(custom.resolve_keeping_tilde("~/Library/Caches/pip"), Strings{"/c/pip"});
  EXPECT_EQ(custom.resolve_keeping_tilde("~/.docker"), Strings{"~/.docker/*"});
}

// A place covers itself and all below it, compared by whole components, so /c/pip does not cover
// /c/pipx. A star matches within one name, and that name must match to its end: *.log takes
// Xorg.0.log but not Xorg.0.log.old. The folder holding a pattern is not covered by it.
TEST(Places, CoversByComponentsAndByName) {
  struct Case {
    const char* place;
    const char* path;
    bool covered;
  };
  const Case cases[] = {
      {"/c/pip", "/c/pip", true},
      {"/c/pip", "/c/pip/http/x", true},
      {"/c/pip", "/c/pipx", false},
      {"/c/Google/AndroidStudio*", "/c/Google/AndroidStudio2024.1", true},
      {"/c/Google/AndroidStudio*", "/c/Google/AndroidStudio2024.1/caches/x", true},
      {"/c/Google/AndroidStudio*", "/c/Google/Chrome", false},
      {"/c/Google/AndroidStudio*", "/c/Google", false},
      {"/d/xorg/*.log", "/d/xorg/Xorg.0.log", true},
      {"/d/xorg/*.log", "/d/xorg/Xorg.0.log.old", false},
      {"/c/*", "/c/anything", true},
  };
  for (const auto& c : cases) EXPECT_EQ(covers(c.place, c.path), c.covered) << c.place << " " << c.path;
  EXPECT_TRUE(is_pattern("/c/a*"));
  // A star counts in the last component alone; one further up does not make a pattern.
  EXPECT_FALSE(is_pattern("/c*/a"));
}

// The aggregate takes children whole where it can. Where a claimed place lies deeper, as
// mozilla/firefox does, the child is opened and its unclaimed entries are listed instead, so
// mozilla itself must not be in the result: removing it would take firefox along.
TEST(Places, CacheChildrenLessEveryClaimedPlace) {
  TempDir home;
  TempDir cache;
  // The cache folder lies outside the home here, and the blank settings fall back to defaults
  // under the home, so just the cache folder's own contents are in play.
  const Places places(home.path(), XdgDirs{cache.path(), "", "", ""});
  for (const char* n : {"pip",
                        "go-build",
                        "fontconfig",
                        "google-chrome",
                        "thumbnails",
                        "mesa_shader_cache",
                        "mozilla/firefox",
                        "mozilla/firefox-esr",
                        "Google/AndroidStudio2024.1",
                        "Google/Chrome",
                        "pypoetry/virtualenvs",
                        "pypoetry/artifacts",
                        "sessions",
                        "JetBrains/IntelliJIdea2024.3"}) {
    make_dirs(cache / n);
  }
  // Plain files count as children too, and a name with the byte 0xFF, which is not valid UTF-8,
  // must come through unchanged.
  write_file(cache / "motd.legal-displayed", "");
  write_file(cache / "n\xff", "");
  const Strings got = expand(cache / "*", places);
  Strings expected;
  // The expected list follows the folder's own listing order, which differs between file systems,
  // so expand has to keep that order. A claimed child such as pip or JetBrains adds nothing; an
  // opened one puts its remaining entry at the parent's position.
  for (const auto& n : listing_order(cache.path())) {
    if (n == "thumbnails" || n == "mesa_shader_cache" || n == "motd.legal-displayed" || n == "n\xff") {
      expected.push_back(cache / n);
    }
    if (n == "mozilla") expected.push_back(cache / "mozilla/firefox-esr");
    if (n == "Google") expected.push_back(cache / "Google/Chrome");
    if (n == "pypoetry") expected.push_back(cache / "pypoetry/artifacts");
  }
  EXPECT_EQ(got, expected);

  // A pattern of its own is not left out by itself.
  EXPECT_EQ(expand(cache / "Google/AndroidStudio*", places), Strings{cache / "Google/AndroidStudio2024.1"});
}

// Missing folders and files in a folder's place give an empty list and no error, so callers need
// not check first.
TEST(Places, NothingForAMissingFolderOrTheHomeItself) {
  TempDir home;
  write_file(home / "Documents/a", "x");
  write_file(home / ".local/share/xorg/Xorg.0.log", "x");
  write_file(home / ".local/share/xorg/Xorg.0.log.old", "x");
  const Places places = Places::for_home(home.path());
  EXPECT_EQ(expand(home / ".cache/*", places), Strings{});
  EXPECT_EQ(expand(home / "Documents/a/*", places), Strings{});  // a file, no folder
  // A cache folder set to the home folder, or above it, is never taken apart.
  const Places odd(home.path(), XdgDirs{home.path(), "", "", ""});
  EXPECT_EQ(expand(home / "*", odd), Strings{});
  EXPECT_EQ(expand("/*", odd), Strings{});
  // A pattern outside the cache folder is listed by its name match, which leaves the .old file
  // out.
  EXPECT_EQ(expand(home / ".local/share/xorg/*.log", places), Strings{home / ".local/share/xorg/Xorg.0.log"});
}

// Without this rule a config folder placed inside the cache folder would be offered as cache.
// config and state are left out whole, not opened like a folder with a claimed child, so
// config/app is not listed either.
TEST(Places, TheOtherXdgFoldersInsideTheCacheFolderStayOut) {
  TempDir home;
  TempDir cache;
  make_dirs(cache / "config/app");
  make_dirs(cache / "state/app");
  make_dirs(cache / "other");
  const Places places(home.path(), XdgDirs{cache.path(), cache / "config", "", cache / "state"});
  EXPECT_EQ(expand(cache / "*", places), Strings{cache / "other"});
}

}  // namespace
}  // namespace orlo::platform::places
