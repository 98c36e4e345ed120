/*
 * Pins down which paths the deletion guards accept, first as plain text and then against real
 * folders and links. The two text tests pass literal paths straight to their rules, so those paths
 * need not exist. The two guard tests each build a fresh fixture of folders, links and odd names,
 * list their cases relative to it, and hand the table to one runner with the guard to call. The
 * runner makes a new environment for each case, so an overridden home or temporary folder does not
 * leak into the next.
 */
#include "safety.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/environment.h"
#include "support.h"

namespace orlo::safety {
namespace {

using orlo::testing::make_symlink;
using orlo::testing::make_dirs;
using orlo::testing::TempDir;
using orlo::testing::write_file;

// The UTF-8 bytes of U+FFFD, which lossy decoding puts in place of bytes it cannot read. A real
// file may carry this name, so it cannot be told from a damaged one once decoded.
const std::string kReplacement = "\xEF\xBF\xBD";
// The system reads a path only up to its first NUL.
const std::string kNul(1, '\0');

// The result must depend on both strings. Under /Users/ann a child passes, but under /var/root
// even a proper child fails, because that home lies in a system location. /private/home passes, so
// /private alone does not disqualify a home.
TEST(SafetyText, HomeRulesOnLiteralPaths) {
  struct Case {
    const char* home;
    std::string path;
    bool safe;
  };
  // The near misses matter most. /Users/ann2/x shares the characters of the home but not its
  // component, and /Users/ann/Library/../../bob begins under home yet ends at /Users/bob. A
  // trailing slash must not turn home into its own child, while a "." in the middle is harmless.
  const std::vector<Case> cases = {
      {"/Users/ann", "/Users/ann", false},
      {"/Users/ann", "/Users/ann/", false},
      {"/Users/ann", "/Users/ann//", false},
      {"/Users/ann", "/Users/ann/Library/Caches/pip", true},
      {"/Users/ann", "/Users/ann/../bob", false},
      {"/Users/ann", "/Users/ann/Library/../../bob", false},
      {"/Users/ann", "/Users/ann/./Library", true},
      {"/Users/ann", "/tmp/x", false},
      {"/Users/ann", "/Users/ann2/x", false},
      {"/Users/ann", "/Users", false},
      {"/Users/ann", "Users/ann/x", false},
      {"/Users/ann", "/Users/ann/System", true},
      {"/Users/ann/", "/Users/ann/.npm", true},
      {"/var/root", "/var/root/Library/Caches", false},
      {"/var/root", "/var/root/x", false},
      {"/private/var/root", "/private/var/root/x", false},
      {"/private/home", "/private/home/x", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(passes_home_text_rules(c.path, c.home), c.safe) << c.path << " with home " << c.home;
  }
}

// Whole components are compared, with case: /usrx and /system are not matches. Only the front of
// the path counts, so /Users/ann/System is free. Empty and "." components are passed over, which
// makes //usr and /./usr equal to /usr. /private matters only through what follows it:
// /private/var/db matches, /private/tmp does not.
TEST(SafetyText, SystemLocationsByLeadingNamedComponents) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/System", true},
      {"/usr/local/lib", true},
      {"/bin", true},
      {"/sbin/x", true},
      {"/etc", true},
      {"/var/folders/x", true},
      {"/private/var/db", true},
      {"/Library/Caches", true},
      {"/Applications/X.app", true},
      {"/boot", true},
      {"/dev/shm/x", true},
      {"/proc/1", true},
      {"/sys/kernel", true},
      {"//usr", true},
      {"/./usr", true},
      {"/\xFF/etc/x", true},  // a name that is not UTF-8 is left out
      {"/private/tmp", false},
      {"/private", false},
      {"/usrx", false},
      {"/Users/ann/System", false},
      {"/system", false},
      {"/", false},
      {"/home/ann/usr", false},
  };
  for (const auto& [path, system] : cases) EXPECT_EQ(is_system_location(path), system) << path;
}

// Two fixture trees: a home under /tmp and a temporary folder on another
// file system (/dev/shm), so that "outside /tmp" can be told apart from
// "outside the temporary folder".
class GuardFixture {
 public:
  // The body can use home_ and tmp_ because members are initialised before it runs.
  GuardFixture() : shm_("/dev/shm") {
    make_dirs(home_ + "/Library/Caches/pip");
    make_dirs(home_ + "/.npm");
    make_dirs(home_ + "/.vantor/trash/e1");
    write_file(home_ + "/.van-tor/settings.toml", "");
    // The two names differ on disk, but lossy decoding of the second yields the first. Both exist
    // so that a refusal comes from the name and not from a missing entry.
    make_dirs(home_ + "/bad" + kReplacement);
    make_dirs(home_ + "/bad\xFF");
    make_dirs(home_ + "/with space");
    // A sibling whose path starts with the same characters as home. A plain prefix comparison
    // would take it for a child.
    make_dirs(root_ / "home2/x");
    write_file(root_ / "outside/f", "x");
    // The target comes first and the link's own path second.
    make_symlink("/", home_ + "/link_root");
    make_symlink(root_ / "outside", home_ + "/link_out");
    make_symlink(home_ + "/.vantor", home_ + "/link_vantor");
    // This link makes a cycle, so the same entry can be reached by many spellings, such as
    // link_self/.vantor for .vantor.
    make_symlink(home_, home_ + "/link_self");
    make_symlink(home_, root_ / "homelink");

    make_dirs(tmp_ + "/cache/x");
    make_dirs(tmp_ + "/bad" + kReplacement);
    make_dirs(tmp_ + "/bad\xFF");
    make_dirs(shm_ / "t2/x");
    write_file(shm_ / "outside/f", "x");
    make_symlink("/", tmp_ + "/link_root");
    make_symlink(shm_ / "outside", tmp_ + "/link_out");
    make_symlink(home_ + "/.vantor", tmp_ + "/link_vantor");
    make_symlink("/", shm_ / "rootlink");

    // Another user's entries: only root can give them away.
    make_dirs(tmp_ + "/foreign");
    make_dirs(home_ + "/foreign");
    // The second chown is tried only if the first succeeds, so the flag is true only when both
    // entries changed owner. Without the privilege the folders still exist but belong to the user
    // running the tests.
    foreign_ = ::chown((tmp_ + "/foreign").c_str(), 65534, 65534) == 0 &&
               ::chown((home_ + "/foreign").c_str(), 65534, 65534) == 0;
  }

  const std::string& home() const { return home_; }
  const std::string& tmp() const { return tmp_; }
  const TempDir& root() const { return root_; }
  const TempDir& shm() const { return shm_; }
  bool has_foreign_entries() const { return foreign_; }

 private:
  TempDir root_;
  TempDir shm_;
  // Must stay below root_ and shm_: members are initialised in declaration order, and these two
  // paths are built from those folders.
  std::string home_ = root_ / "home";
  std::string tmp_ = shm_ / "t";
  bool foreign_ = false;
};

// The optional fields come last so that most rows need only three values. An empty string is a
// real override, unlike nullopt, which keeps the fixture's value.
struct GuardCase {
  std::string name;
  std::string path;
  bool safe;
  std::optional<std::string> home = std::nullopt;  // the environment's home, when not the fixture's
  std::optional<std::string> temp = std::nullopt;  // the environment's temporary folder, when not the fixture's
};

// Takes the guard as a function pointer so both routes share one runner. EXPECT_EQ lets the
// remaining rows run after a mismatch, and the message names the row.
void run_table(const GuardFixture& fx, const std::vector<GuardCase>& cases,
               bool (*guard)(const platform::Environment&, const std::string&)) {
  for (const auto& c : cases) {
    platform::Environment env = platform::Environment::for_home(c.home.value_or(fx.home()));
    // Set after for_home so that the row's or fixture's folder replaces whatever for_home chose.
    env.temp = c.temp.value_or(fx.tmp());
    EXPECT_EQ(guard(env, c.path), c.safe) << c.name << ": " << c.path;
  }
}

// Unlike the temporary route, this one accepts a missing entry if its parent exists, and ignores
// who owns the entry.
TEST(SafetyHome, AdversarialTable) {
  const GuardFixture fx;
  const std::string h = fx.home();
  // The home's own path again, seen from "/" through the link to "/".
  const std::string via_root_link = h + "/link_root" + h;
  // The last component of a path is judged as the entry itself, and what precedes it by where it
  // leads. So link_root passes, since deleting a link leaves its target alone, but link_root/ and
  // link_root/. name the target and fail. With home at /tmp/r/home, link_root/tmp/r/home/.npm
  // leads back to .npm and passes. Dot-dot is refused even where it stays inside home, as in
  // Library/../.npm.
  std::vector<GuardCase> cases = {
      {"home itself", h, false},
      {"home with a trailing slash", h + "/", false},
      {"home with a trailing dot", h + "/.", false},
      {"a cache under home", h + "/Library/Caches/pip", true},
      {"a dot folder of home", h + "/.npm", true},
      {"an interior dot", h + "/./Library", true},
      {"a folder with a trailing dot", h + "/Library/.", true},
      {"a folder with a trailing slash", h + "/Library/", true},
      {"System under home", h + "/System", true},
      {"a missing entry in an existing folder", h + "/Library/gone", true},
      {"a missing parent", h + "/nope/x", false},
      {"dot-dot out of home", h + "/../outside", false},
      {"dot-dot inside home", h + "/Library/../.npm", false},
      {"a sibling with the home's name as prefix", fx.root() / "home2/x", false},
      {"outside home", fx.root() / "outside/f", false},
      {"the temporary folder", fx.tmp() + "/cache/x", false},
      {"a link to / itself", h + "/link_root", true},
      {"through a link to /", h + "/link_root/etc", false},
      {"through a link to / back into home", via_root_link + "/.npm", true},
      {"a link to / with a trailing slash", h + "/link_root/", false},
      {"a link to / with a trailing dot", h + "/link_root/.", false},
      {"a link out of home itself", h + "/link_out", true},
      {"through a link out of home", h + "/link_out/f", false},
      {"a link into the restore area itself", h + "/link_vantor", true},
      {"through a link into the restore area", h + "/link_vantor/trash", false},
      {"a link into the restore area with a trailing slash", h + "/link_vantor/", false},
      {"the restore area", h + "/.vantor", false},
      {"an entry of the restore area", h + "/.vantor/trash/e1", false},
      {"the settings folder", h + "/.van-tor", false},
      {"the settings file", h + "/.van-tor/settings.toml", false},
      {"the restore area through a link to home", h + "/link_self/.vantor/trash", false},
      {"a dot folder through a link to home", h + "/link_self/.npm", true},
      {"a home reached through a link", fx.root() / "homelink/.npm", true, fx.root() / "homelink"},
      {"the restore area of a linked home", fx.root() / "homelink/.vantor", false, fx.root() / "homelink"},
      {"a home of /", h + "/.npm", false, std::string("/")},
      {"a missing home", h + "/.npm", false, h + "/gone"},
      {"a system location", "/usr/bin", false},
      {"/etc", "/etc", false},
      {"/private/var", "/private/var/db", false},
      {"a U+FFFD name", h + "/bad" + kReplacement, false},
      {"a name that is not UTF-8", h + "/bad\xFF", false},
      {"a name with a space", h + "/with space", true},
      {"NUL at the start of a name", h + "/" + kNul + "x", false},
      {"NUL inside a name", h + "/.n" + kNul + "pm", false},
      {"NUL at the end of a name", h + "/.npm" + kNul, false},
      {"NUL after a folder's name", h + "/Library" + kNul + "/Caches", false},
      {"NUL after the settings folder's name", h + "/.van-tor" + kNul, false},
      {"a relative path", "Library", false},
      {"an empty path", "", false},
      {"temp / opens nothing", fx.tmp() + "/cache/x", false, std::nullopt, std::string("/")},
      {"temp / leaves home alone", h + "/.npm", true, std::nullopt, std::string("/")},
      {"temp empty", h + "/.npm", true, std::nullopt, std::string("")},
      {"temp relative", h + "/.npm", true, std::nullopt, std::string("relative/tmp")},
      {"an empty home refuses everything", h + "/.npm", false, std::string("")},
      {"a relative home refuses everything", h + "/.npm", false, std::string("relative/home")},
  };
  // The owner of an entry is no test of this route.
  if (fx.has_foreign_entries()) cases.push_back({"another user's entry", h + "/foreign", true});
  run_table(fx, cases, is_path_safe_to_delete);
}

// The fixture's temporary folder lies under /dev/shm, which is_system_location reports as a system
// location, yet its entries must pass here. Being inside a temporary root decides, and a root of
// "/" or a relative one adds nothing.
TEST(SafetyTemp, AdversarialTable) {
  const GuardFixture fx;
  const std::string t = fx.tmp();
  const std::string h = fx.home();
  // Used with the temporary folder set to rootlink. By text the path is inside that folder, but
  // the folder resolves to "/", so the row must be refused.
  const std::string via_root_link = fx.shm() / "rootlink" + t;  // t again, through a link to "/"
  // The link_vantor row that starts from home stays under /tmp throughout, so only the protection
  // of the restore area can refuse it. A missing entry fails here although its parent exists, and
  // a missing home does not block the route.
  std::vector<GuardCase> cases = {
      {"the temporary folder itself", t, false},
      {"the temporary folder with a trailing slash", t + "/", false},
      {"/tmp itself", "/tmp", false},
      {"/tmp with a trailing slash", "/tmp/", false},
      {"a cache folder", t + "/cache", true},
      {"an entry of a cache folder", t + "/cache/x", true},
      {"an interior dot", t + "/./cache", true},
      {"a folder with a trailing slash", t + "/cache/", true},
      {"dot-dot", t + "/../t/cache", false},
      {"a sibling with the folder's name as prefix", fx.shm() / "t2/x", false},
      {"outside the temporary folder", fx.shm() / "outside/f", false},
      {"a missing entry", t + "/gone", false},
      {"a missing parent", t + "/nope/x", false},
      {"a link to / itself", t + "/link_root", true},
      {"through a link to /", t + "/link_root/etc", false},
      {"a link to / with a trailing slash", t + "/link_root/", false},
      {"a link out itself", t + "/link_out", true},
      {"through a link out", t + "/link_out/f", false},
      {"a link into the restore area itself", t + "/link_vantor", true},
      {"through a link into the restore area", t + "/link_vantor/trash", false},
      {"through a link into the restore area, all under /tmp", h + "/link_vantor/trash", false},
      {"the restore area", h + "/.vantor", false},
      {"an entry of the restore area", h + "/.vantor/trash/e1", false},
      {"the settings folder", h + "/.van-tor", false},
      {"the settings file", h + "/.van-tor/settings.toml", false},
      // The test home lies under /tmp, which is always a temporary root.
      {"home inside /tmp", h + "/.npm", true},
      {"a system location", "/usr/bin", false},
      {"/etc", "/etc/passwd", false},
      {"a U+FFFD name", t + "/bad" + kReplacement, false},
      {"a name that is not UTF-8", t + "/bad\xFF", false},
      {"NUL at the start of a name", t + "/" + kNul + "x", false},
      {"NUL inside a name", t + "/ca" + kNul + "che", false},
      {"NUL at the end of a name", t + "/cache" + kNul, false},
      {"NUL after the restore area's name", h + "/.vantor" + kNul, false},
      {"a relative path", "t/cache", false},
      {"an empty path", "", false},
      {"temp with a trailing slash", t + "/cache/x", true, std::nullopt, t + "/"},
      {"temp /", t + "/cache/x", false, std::nullopt, std::string("/")},
      {"temp / keeps /tmp", h + "/.npm", true, std::nullopt, std::string("/")},
      {"temp //", "/usr/bin", false, std::nullopt, std::string("//")},
      {"temp empty", t + "/cache/x", false, std::nullopt, std::string("")},
      {"temp relative", t + "/cache/x", false, std::nullopt, std::string("dev/shm")},
      {"temp a link to /", via_root_link + "/cache", false, std::nullopt, fx.shm() / "rootlink"},
      {"a missing home", t + "/cache/x", true, t + "-gone"},
  };
  // The opposite of the home table's expectation: here ownership decides. The row is added only
  // when the owner really changed, since otherwise the folder would be an ordinary one of our own.
  if (fx.has_foreign_entries()) cases.push_back({"another user's entry", t + "/foreign", false});
  run_table(fx, cases, is_temp_path_safe_to_delete);
  // Comes last because GTEST_SKIP returns from the test. The other rows have run by then, and a
  // failure among them still counts as a failure.
  if (!fx.has_foreign_entries()) GTEST_SKIP() << "another user's entry needs root to make";
}

}  // namespace
}  // namespace orlo::safety
