/*
 * Checks what the platform objects report about access to guarded folders, and what an Environment
 * takes from the process around it. The macOS cases build a throwaway Library under a temporary
 * home, hand that home to MacOsPlatform and compare the status it derives. The environment cases
 * set variables first and call from_process afterwards, because that call is what reads them, and
 * then compare the result with for_home or the defaults. Checks that depend on folder modes go
 * through a helper that gives up root, since root may list a folder whatever its mode is.
 */
#include "platform/platform.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/environment.h"
#include "scan/permission.h"
#include "scoped_env.h"
#include "support.h"

namespace orlo::platform {
namespace {

using orlo::testing::make_dirs;
using orlo::testing::ScopedEnv;
using orlo::testing::TempDir;
using orlo::testing::write_file;

// The table fixes both the order and the meaning of each probe. A folder that can be listed ends
// the search with Granted, a refused one ends it with Denied, and one that is missing or no folder
// passes the question on. If none of the three decides, the answer is Unknown.
TEST(PlatformMacOs, ProbesMailMessagesSafariInTurn) {
  struct Case {
    const char* name;
    std::function<void(const std::string& library)> build;
    bool unprivileged;  // refusals only hold for a user without root's power
    FullDiskAccessStatus expected;
  };
  // The mode is set by chmod after creation, so the umask cannot alter it.
  const auto folder = [](const std::string& path, mode_t mode) {
    make_dirs(path);
    ::chmod(path.c_str(), mode);
  };
  const std::vector<Case> cases = {
      {"nothing there", [](const std::string&) {}, false, FullDiskAccessStatus::Unknown},
      {"an empty Library", [](const std::string& lib) { make_dirs(lib); }, false, FullDiskAccessStatus::Unknown},
      {"an empty Mail folder",
       [&](const std::string& lib) { folder(lib + "/Mail", 0755); },
       true,
       FullDiskAccessStatus::Granted},
      {"no Mail, Messages listable",
       [&](const std::string& lib) { write_file(lib + "/Messages/chat.db", "x"); },
       true,
       FullDiskAccessStatus::Granted},
      {"no Mail or Messages, Safari listable",
       [&](const std::string& lib) { folder(lib + "/Safari", 0755); },
       true,
       FullDiskAccessStatus::Granted},
      {"Mail refused though Messages is listable",
       [&](const std::string& lib) {
         // Mail is asked before Messages, so its refusal settles the answer although Messages
         // could be listed.
         folder(lib + "/Messages", 0755);
         folder(lib + "/Mail", 0000);
       },
       true,
       FullDiskAccessStatus::Denied},
      {"Mail listable though Messages is refused",
       [&](const std::string& lib) {
         folder(lib + "/Mail", 0755);
         folder(lib + "/Messages", 0000);
       },
       true,
       FullDiskAccessStatus::Granted},
      {"Mail is a file, Messages refused",
       [&](const std::string& lib) {
         // Listing a plain file fails, but not for lack of permission, so Mail must not count as a
         // refusal here; the 0000 folder after it gives Denied.
         write_file(lib + "/Mail", "x");
         folder(lib + "/Messages", 0000);
       },
       true,
       FullDiskAccessStatus::Denied},
      {"Mail a dangling link, Safari listable",
       [&](const std::string& lib) {
         make_dirs(lib);
         // The link itself exists but leads nowhere, which must count like a missing folder and
         // let Safari decide.
         orlo::testing::make_symlink("nowhere", lib + "/Mail");
         folder(lib + "/Safari", 0755);
       },
       true,
       FullDiskAccessStatus::Granted},
      {"all three are files",
       [&](const std::string& lib) {
         for (const char* name : {"/Mail", "/Messages", "/Safari"}) write_file(lib + name, "x");
       },
       true,
       FullDiskAccessStatus::Unknown},
      {"Library itself refused",
       [&](const std::string& lib) { folder(lib, 0000); },
       true,
       FullDiskAccessStatus::Denied},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir home;
    c.build(home / "Library");
    const MacOsPlatform mac(home.path());
    // The cases that expect no refusal or grant do not depend on the user, so they run directly in
    // this process.
    if (!c.unprivileged) {
      EXPECT_EQ(mac.full_disk_access_status(), c.expected);
      continue;
    }
    const int status = orlo::testing::run_unprivileged([&] { return mac.full_disk_access_status() == c.expected; });
    // GTEST_SKIP returns from the whole test, so the remaining cases are not tried either once
    // dropping privileges fails.
    if (status == -1) GTEST_SKIP() << "cannot drop to an unprivileged user";
    EXPECT_EQ(status, 0);
  }
}

TEST(PlatformMacOs, NoHomeFolderIsUnknown) {
  EXPECT_EQ(MacOsPlatform(std::nullopt).full_disk_access_status(), FullDiskAccessStatus::Unknown);
}

// A Mail folder with mode 0000 gives Denied on the macOS platform above; here it must not matter.
TEST(PlatformLinux, AlwaysGrantedAndIsTheBuildsPlatform) {
  const TempDir home;
  make_dirs(home / "Library/Mail");
  ::chmod((home / "Library/Mail").c_str(), 0000);
  EXPECT_EQ(LinuxPlatform().full_disk_access_status(), FullDiskAccessStatus::Granted);
  const Environment env = Environment::for_home(home.path());
  // The pointer form of dynamic_cast yields null for another type, so a wrong platform fails the
  // check instead of throwing.
  ORLO_EXPECT_UNPRIVILEGED([&] {
    return scan::permission::full_disk_access_status(*env.platform) == FullDiskAccessStatus::Granted &&
           dynamic_cast<const LinuxPlatform*>(env.platform.get()) != nullptr;
  });
}

// The one place that reads the process: HOME and TMPDIR, the system's
// clocks, nothing installed.
TEST(PlatformEnvironment, FromProcessReadsHomeAndTmpdirAndInstallsNothing) {
  const TempDir home;
  const TempDir tmp;
  const ScopedEnv home_var("HOME", home.path());
  const ScopedEnv tmp_var("TMPDIR", tmp.path());
  // The environment's clock has no fixed value to compare with, so its reading is bracketed
  // between two readings of the system clock.
  const auto before = std::chrono::system_clock::now();
  auto env = Environment::from_process();
  ASSERT_TRUE(env.ok()) << env.error().full_text();
  EXPECT_EQ(env->home, home.path());
  EXPECT_EQ(env->temp, tmp.path());
  const auto read = env->clocks.wall();
  const auto after = std::chrono::system_clock::now();
  EXPECT_GE(read, before);
  EXPECT_LE(read, after);
  const auto steady = env->clocks.steady();
  const auto steady_later = env->clocks.steady();
  EXPECT_LE(steady, steady_later);
  EXPECT_FALSE(env->audit);
  EXPECT_FALSE(env->warnings);
  EXPECT_FALSE(env->steps.hook);
  EXPECT_TRUE(env->steps.syncs);
  ASSERT_NE(env->platform, nullptr);

  // An empty or relative TMPDIR does not count.
  for (const char* value : {"", "relative/tmp"}) {
    // Replaces the TMPDIR set above for this pass, so the fallback cannot come from an earlier
    // value.
    const ScopedEnv other("TMPDIR", std::string(value));
    auto fallback = Environment::from_process();
    ASSERT_TRUE(fallback.ok());
    EXPECT_EQ(fallback->temp, "/tmp") << value;
  }
}

// Unset, empty or relative: the default under the home; an absolute value as
// it stands. for_home never reads the process's variables (a test's home
// must not reach the real ~/.cache).
TEST(PlatformEnvironment, XdgFoldersResolveAsTheBaseDirectoryRulesSay) {
  const TempDir home;
  const std::string h = home.path();
  struct Case {
    std::optional<std::string> value;
    bool takes_value;
  };
  const Case cases[] = {{std::nullopt, false}, {"", false}, {"relative/dir", false}, {"/elsewhere/x", true}};
  const char* names[] = {"XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"};
  const char* defaults[] = {"/.cache", "/.config", "/.local/share", "/.local/state"};
  const ScopedEnv home_var("HOME", h);
  for (int i = 0; i < 4; ++i) {
    for (const Case& c : cases) {
      const ScopedEnv var(names[i], c.value);
      auto env = Environment::from_process();
      ASSERT_TRUE(env.ok());
      // Listed in the same order as names and defaults, so one index picks the variable, its
      // default and the field it must reach.
      const std::string got[] = {env->xdg.cache, env->xdg.config, env->xdg.data, env->xdg.state};
      EXPECT_EQ(got[i], c.takes_value ? *c.value : h + defaults[i]) << names[i] << "=" << c.value.value_or("(unset)");
      // Checked while the variable is still set: with "/elsewhere/x" in place, for_home must still
      // give the defaults.
      EXPECT_EQ(Environment::for_home(h).xdg, XdgDirs::defaults(h));
    }
  }
  // A home that ends in a slash must not produce "/home/u//.cache".
  EXPECT_EQ(XdgDirs::defaults("/home/u/").cache, "/home/u/.cache");
}

}  // namespace
}  // namespace orlo::platform
