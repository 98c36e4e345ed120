/*
 * Installs real tar packages into temporary prefixes and compares snapshots of the folders before
 * and after. Items describe archive entries, pack() writes them into a gzip'ed tar in memory, and
 * install_package() replaces an installed tree with its content. Prefix surrounds that tree with
 * another program's files and a link to the program, so that a test can show that nothing but the
 * tree changed. The last tests send update_install and update_restart to the command tool in a
 * child process, which fetches the signed package from a test server. new_tree_items() and
 * new_tree_snapshot() describe the same tree and have to change together.
 */
#include "update/install.h"

#include <archive.h>
#include <archive_entry.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xxhash.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "child_process.h"
#include "support.h"
#include "update_server.h"
#include "util/pathx.h"

namespace vantor::update {
namespace {

using orlo::fs::steps::Op;
using orlo::testing::exists;
using orlo::testing::make_dirs;
using orlo::testing::make_symlink;
using orlo::testing::names_in;
using orlo::testing::Snapshot;
using orlo::testing::snapshot;
using orlo::testing::TempDir;
using orlo::testing::write_file;

using Bytes = std::vector<std::uint8_t>;

// ---- Packages, written with libarchive as the release build writes them.

struct Item {
  // Written into the archive exactly as given, so "./", a trailing slash, ".." and absolute names
  // reach the unpacker unaltered.
  std::string name;
  unsigned type = AE_IFREG;  // AE_IF*
  unsigned mode = 0644;
  std::string content;  // a file's bytes
  std::string link;     // a symbolic link's target, or the earlier name a hard link repeats
  // Kept apart from `type`, because a hard link is written with a regular file's type and differs
  // only in carrying a link name.
  bool hard = false;
};

Item file(std::string name, std::string content, unsigned mode = 0644) {
  return {std::move(name), AE_IFREG, mode, std::move(content), {}, false};
}
Item folder(std::string name, unsigned mode = 0755) { return {std::move(name), AE_IFDIR, mode, {}, {}, false}; }
Item symlink_to(std::string name, std::string target) {
  return {std::move(name), AE_IFLNK, 0777, {}, std::move(target), false};
}
Item hard_link(std::string name, std::string earlier) {
  return {std::move(name), AE_IFREG, 0755, {}, std::move(earlier), true};
}
Item special(std::string name, unsigned type) { return {std::move(name), type, 0644, {}, {}, false}; }

// The write callback of libarchive: `out` is the Bytes object that pack() registered, and
// returning the full length tells the library that every byte was taken.
la_ssize_t append_to(struct archive*, void* out, const void* data, size_t length) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  static_cast<Bytes*>(out)->insert(static_cast<Bytes*>(out)->end(), bytes, bytes + length);
  return static_cast<la_ssize_t>(length);
}

// Writes the items in order and checks none of them, so packages that an install must refuse can
// be built too. Without `gzip` the result is a plain tar, which the installer also refuses.
Bytes pack(const std::vector<Item>& items, bool gzip = true) {
  Bytes out;
  struct archive* a = archive_write_new();
  if (gzip) archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  // libarchive keeps the address of `out` as the callback's data, so `out` must stay in place
  // until the archive is closed.
  if (archive_write_open(a, &out, nullptr, append_to, nullptr) != ARCHIVE_OK) {
    ADD_FAILURE() << archive_error_string(a);
  }
  for (const auto& item : items) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, item.name.c_str());
    archive_entry_set_filetype(e, item.type);
    archive_entry_set_perm(e, static_cast<mode_t>(item.mode));
    archive_entry_set_mtime(e, 1'700'000'000, 0);
    // Tested before the type, since a hard link's type is AE_IFREG and would otherwise be written
    // as an ordinary file.
    if (item.hard) {
      archive_entry_set_hardlink(e, item.link.c_str());
    } else if (item.type == AE_IFLNK) {
      archive_entry_set_symlink(e, item.link.c_str());
    } else if (item.type == AE_IFCHR) {
      archive_entry_set_rdev(e, makedev(1, 3));
    }
    // A tar header states the size ahead of the data, so it must be known before the header is
    // written. Hard links carry no data and get no size.
    if (item.type == AE_IFREG && !item.hard) archive_entry_set_size(e, static_cast<la_int64_t>(item.content.size()));
    if (archive_write_header(a, e) != ARCHIVE_OK) ADD_FAILURE() << item.name << ": " << archive_error_string(a);
    if (!item.content.empty()) archive_write_data(a, item.content.data(), item.content.size());
    archive_entry_free(e);
  }
  // Closing writes the end of the tar and of the gzip stream through append_to(), so it must
  // happen before `out` is returned.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// The output names the tree the program came from, which lets a test tell the old program from the
// new one by running it. The caller has to give the file an executable mode.
std::string script(std::string_view says) { return fmt::format("#!/bin/sh\necho {}\n", says); }

// A whole tree's content: the program, a module larger than one read of the
// unpacker, the icon folder and the marker; "./" first as tar writes it.
const std::string kModule = [] {
  std::string s;
  // Adds whole lines until 200,000 bytes are reached, so the length ends slightly above that. The
  // lines are numbered, so a lost, repeated or misplaced block changes the content.
  for (int i = 0; s.size() < 200'000; ++i) s += fmt::format("module line {}\n", i);
  return s;
}();

// The spellings vary on purpose of coverage: "bin/" has a trailing slash, "lib" has none, and the
// folders under share have no entries of their own. The root's mode of 0777 must not survive the
// install.
std::vector<Item> new_tree_items() {
  return {folder("./", 0777),
          folder("bin/"),
          file("bin/vantor", script("new tree"), 0755),
          folder("lib"),
          file("lib/vantor-shell-gtk.so", kModule),
          file("share/vantor/icons/tray.svg", "<svg/>"),  // its folders only named as parents
          file(".vantor-install", "")};
}

// What new_tree_items() unpacks to in a tree whose mode was 0750.
Snapshot new_tree_snapshot() {
  // Each entry holds a type letter, the octal mode and a file's content; the empty key is the tree
  // itself. The tree keeps the 0750 that Prefix gave it, and folders known only as parents get
  // 755.
  return {{"", "d 750 "},
          {".vantor-install", "f 644 "},
          {"bin", "d 755 "},
          {"bin/vantor", "f 755 " + script("new tree")},
          {"lib", "d 755 "},
          {"lib/vantor-shell-gtk.so", "f 644 " + kModule},
          {"share", "d 755 "},
          {"share/vantor", "d 755 "},
          {"share/vantor/icons", "d 755 "},
          {"share/vantor/icons/tray.svg", "f 644 <svg/>"}};
}

// ---- An installed prefix P beside other programs' files.

struct Prefix {
  // Declared first, because `p` and `tree` are built from it and members are initialised in
  // declaration order.
  TempDir tmp;
  std::string p = tmp / "P";
  std::string tree = p + "/lib/vantor";
  Snapshot old_tree;
  Snapshot others;

  Prefix() {
    // This program prints "old tree", so run() shows which tree the link leads to.
    write_file(tree + "/bin/vantor", script("old tree"), 0755);
    write_file(tree + "/.vantor-install", "");
    write_file(tree + "/lib/vantor-shell-gtk.so", "old module");
    ::chmod(tree.c_str(), 0750);
    write_file(p + "/bin/other", "another program", 0755);
    // The relative link goes through the tree's path and not to a particular file, so it reaches
    // the new program as soon as the trees are exchanged.
    make_symlink("../lib/vantor/bin/vantor", p + "/bin/vantor");
    write_file(p + "/lib/other/data", "another program's data");
    // Both snapshots are taken last, when the layout and its modes are final.
    old_tree = snapshot(tree);
    others = outside();
  }

  // Everything in P but the tree and its install siblings.
  Snapshot outside() const {
    // The entry of lib itself stays in, which works because snapshot entries hold no times that an
    // install would alter.
    Snapshot s = snapshot(p);
    std::erase_if(s, [](const auto& kv) {
      return orlo::pathx::starts_with(kv.first, "lib/vantor") || kv.first.starts_with("lib/.vantor-new-");
    });
    return s;
  }
  // Shows a forgotten .vantor-new- folder, which outside() filters out and would therefore miss.
  std::vector<std::string> lib() const { return names_in(p + "/lib"); }
  // What the prefix's link runs.
  std::string run() const {
    // Gives the exit code and the output in one string, such as "0 old tree\n".
    vantor::testing::Child child(p + "/bin/vantor", {});
    const auto done = child.wait();
    return fmt::format("{} {}", done.code, done.out);
  }
};

// What lib holds when no install folder was left behind.
const std::vector<std::string> kLibAlone = {"other", "vantor"};

// Without syncs, which a test cannot see (see orlo::fs::steps::Steps::syncs).
std::string install(const std::string& tree, const Bytes& package, const InstallLimits& limits = {}) {
  InstallSeams seams;
  seams.steps.syncs = false;
  auto r = install_package(seams, tree, package, limits);
  // Success becomes the empty string, so a test can compare one value for both outcomes.
  return r.ok() ? "" : r.error().message();
}

// ---- The tree an install replaces.

TEST(UpdateInstall, TheTreeIsTheFolderAboveBinNamedVantorHoldingTheMarker) {
  // Each row lays out some folders and names an executable; installed_tree() must work out the
  // tree from that path or refuse it.
  struct Case {
    const char* what;
    const char* executable;                      // below the fixture
    std::function<void(const TempDir&)> layout;  // made before the check
    const char* tree;                            // expected, below the fixture; null: refused
  };
  // The least that qualifies: bin/vantor and the marker. The program may be empty because nothing
  // runs it here.
  const auto installed = [](const std::string& tree) {
    write_file(tree + "/bin/vantor", "", 0755);
    write_file(tree + "/.vantor-install", "");
  };
  const Case cases[] = {
      {"installed",
       "P/lib/vantor/bin/vantor",
       [&](const TempDir& t) { installed(t / "P/lib/vantor"); },
       "P/lib/vantor"},
      {"named otherwise",
       "P/lib/vantor-2/bin/vantor",
       [&](const TempDir& t) { installed(t / "P/lib/vantor-2"); },
       nullptr},
      {"no marker",
       "P/lib/vantor/bin/vantor",
       [](const TempDir& t) { write_file(t / "P/lib/vantor/bin/vantor", "", 0755); },
       nullptr},
      {"marker a folder",
       "P/lib/vantor/bin/vantor",
       [](const TempDir& t) {
         write_file(t / "P/lib/vantor/bin/vantor", "", 0755);
         // The marker has to be a regular file; a folder of that name does not count.
         make_dirs(t / "P/lib/vantor/.vantor-install");
       },
       nullptr},
      {"marker a link",
       "P/lib/vantor/bin/vantor",
       [](const TempDir& t) {
         write_file(t / "P/lib/vantor/bin/vantor", "", 0755);
         write_file(t / "elsewhere", "");
         // The link leads to an existing regular file, so the refusal shows that the link itself
         // is examined and not its target.
         make_symlink(t / "elsewhere", t / "P/lib/vantor/.vantor-install");
       },
       nullptr},
      {"a build tree",
       "vantor/build/bin/vantor",
       [](const TempDir& t) {
         write_file(t / "vantor/build/bin/vantor", "", 0755);
         write_file(t / "vantor/build/lib/vantor-shell-gtk.so", "");
         // The marker lies above build/, while the folder directly above bin is build itself, so
         // neither name nor marker fits.
         write_file(t / "vantor/.vantor-install", "");
       },
       nullptr},
      {"the prefix itself",
       "home/.local/bin/vantor",
       [&](const TempDir& t) {
         write_file(t / "home/.local/bin/vantor", "", 0755);
         // A qualifying tree does exist under this prefix, but the executable lies in the prefix's
         // own bin, whose parent is .local.
         installed(t / "home/.local/lib/vantor");
         write_file(t / "home/.local/.vantor-install", "");
       },
       nullptr},
      {"the tree through a link",
       "P/lib/vantor/bin/vantor",
       [&](const TempDir& t) {
         installed(t / "real/vantor");
         make_dirs(t / "P/lib");
         // The target would qualify by its real path, yet a path whose tree folder is a link is
         // refused.
         make_symlink(t / "real/vantor", t / "P/lib/vantor");
       },
       nullptr},
      {"not in a bin folder",
       "P/lib/vantor/vantor",
       [](const TempDir& t) {
         write_file(t / "P/lib/vantor/vantor", "", 0755);
         write_file(t / "P/lib/vantor/.vantor-install", "");
         // Markers lie both beside the program and one level higher, which leaves the missing bin
         // folder as the ground for refusal.
         write_file(t / "P/lib/.vantor-install", "");
       },
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const TempDir t;
    c.layout(t);
    const auto tree = installed_tree(t / c.executable);
    if (c.tree) {
      ASSERT_TRUE(tree.ok()) << tree.error().full_text();
      EXPECT_EQ(*tree, t / c.tree);
    } else {
      ASSERT_FALSE(tree.ok()) << *tree;
      EXPECT_EQ(tree.error().message(), "failed to install update: not an installed copy");
    }
  }
  // A relative path is refused, and so is one where the folder above bin is the root, which has no
  // name.
  EXPECT_FALSE(installed_tree("bin/vantor").ok());
  EXPECT_FALSE(installed_tree("/bin/vantor").ok());
}

// Here install_package() itself refuses, given a package that is otherwise valid. Each pass spoils
// one condition only, and the snapshot covers the whole temporary folder, so a new folder beside
// the tree would show.
TEST(UpdateInstall, RefusesATreeThatIsNotAnInstalledCopyAndMakesNothingBesideIt) {
  for (const bool named_otherwise : {true, false}) {
    SCOPED_TRACE(named_otherwise ? "named otherwise" : "no marker");
    const TempDir t;
    const std::string tree = t / (named_otherwise ? "lib/app" : "lib/vantor");
    write_file(tree + "/bin/vantor", script("old"), 0755);
    if (named_otherwise) write_file(tree + "/.vantor-install", "");
    const Snapshot before = snapshot(t.path());
    EXPECT_EQ(install(tree, pack(new_tree_items())), "failed to install update: not an installed copy");
    EXPECT_EQ(snapshot(t.path()), before);
  }
}

// ---- Installing.

TEST(UpdateInstall, ReplacesTheTreeWholeAndTheLinkRunsTheNewProgram) {
  const Prefix prefix;
  EXPECT_EQ(prefix.run(), "0 old tree\n");
  // Called directly, without the seams through which install() turns syncs off.
  const auto r = install_package(prefix.tree, pack(new_tree_items()));
  ASSERT_TRUE(r.ok()) << r.error().full_text();
  EXPECT_EQ(snapshot(prefix.tree), new_tree_snapshot());
  // Both the old tree and the folder used for unpacking must be gone by now.
  EXPECT_EQ(prefix.lib(), kLibAlone);
  EXPECT_EQ(prefix.outside(), prefix.others);
  EXPECT_EQ(prefix.run(), "0 new tree\n");
}

// In each row the kept mode is the packaged one masked with 0755: 04755 becomes 0755, 02711
// becomes 0711, 0666 becomes 0644 and 01777 becomes 0755. Bits that were absent are not added, so
// 0444 and 0700 stay as they are.
TEST(UpdateInstall, DropsSetIdStickyAndGroupOrOtherWriteBits) {
  struct Case {
    const char* name;
    unsigned type;
    unsigned packaged;
    unsigned kept;
  };
  const Case cases[] = {
      {"setuid", AE_IFREG, 04755, 0755},
      {"setgid", AE_IFREG, 02711, 0711},
      {"writable", AE_IFREG, 0666, 0644},
      {"owner only", AE_IFREG, 0600, 0600},
      {"read only", AE_IFREG, 0444, 0444},
      {"sticky dir", AE_IFDIR, 01777, 0755},
      {"group dir", AE_IFDIR, 02775, 0755},
      {"private dir", AE_IFDIR, 0700, 0700},
      {"read-only dir", AE_IFDIR, 0555, 0555},
  };
  const Prefix prefix;
  std::vector<Item> items = new_tree_items();
  for (const auto& c : cases) {
    items.push_back(c.type == AE_IFDIR ? folder(fmt::format("modes/{}", c.name), c.packaged)
                                       : file(fmt::format("modes/{}", c.name), "x", c.packaged));
  }
  // This entry follows that of its 0555 folder. If the folder got its final mode at once, an
  // ordinary user could no longer create the file in it, so the mode has to be applied after the
  // content.
  items.push_back(file("modes/read-only dir/inside", "filled before its folder was closed"));
  ASSERT_EQ(install(prefix.tree, pack(items)), "");
  for (const auto& c : cases) {
    struct stat st;
    ASSERT_EQ(::lstat((prefix.tree + "/modes/" + c.name).c_str(), &st), 0) << c.name;
    EXPECT_EQ(st.st_mode & 07777, c.kept) << c.name;
  }
  EXPECT_EQ(orlo::testing::read_file(prefix.tree + "/modes/read-only dir/inside"),
            "filled before its folder was closed");
  struct stat st;
  ASSERT_EQ(::lstat(prefix.tree.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u) << "the old tree's mode, not the package root's";
}

// Every refusal must leave the old tree, its neighbours and lib as they were, including those
// found only after part of the package is unpacked.
TEST(UpdateInstall, RefusesHostileOrIncompletePackagesAndLeavesTheTreeAsItWas) {
  // With `before`, the extra items go right behind the "./" entry and ahead of "bin/", so that a
  // link named bin arrives before the real folder.
  const auto with = [](std::vector<Item> extra, bool before = false) {
    std::vector<Item> items = new_tree_items();
    items.insert(before ? items.begin() + 1 : items.end(), extra.begin(), extra.end());
    return pack(items);
  };
  const auto without = [](std::string_view name) {
    std::vector<Item> items = new_tree_items();
    std::erase_if(items, [&](const Item& i) { return i.name == name; });
    return pack(items);
  };
  const auto replaced = [](std::string_view name, Item by) {
    std::vector<Item> items = new_tree_items();
    for (auto& i : items)
      if (i.name == name) i = by;
    return pack(items);
  };
  const Bytes good = pack(new_tree_items());
  // Seven entries, the root included. The limit counts entries of the archive, so the share
  // folders that exist only as parents do not add to it: seven allowed is enough, six is not.
  const auto entries = new_tree_items().size();
  // Only file contents count towards the byte limit, and it is inclusive: exactly this many bytes
  // pass, while a limit one lower refuses the package.
  const std::uint64_t bytes = script("new tree").size() + kModule.size() + std::string_view("<svg/>").size();

  struct Case {
    const char* what;
    Bytes package;
    InstallLimits limits;
    std::string text;  // the whole answer, or its start when it ends in "…"
  };
  const std::string f = "failed to install update: ";
  // Repeated names are reported in cleaned form, "./lib/x" as "lib/x" and "lib/" as "lib", whereas
  // absolute names and names with ".." are quoted as written. For a file used as a parent, the
  // message names that file and not the entry below it.
  const Case cases[] = {
      {"absolute name",
       with({file("/etc/cron.d/job", "x")}),
       {},
       f + "package holds an absolute name: /etc/cron.d/job"},
      {"leading ..", with({file("../evil", "x")}), {}, f + "package holds a name leaving its folder: ../evil"},
      {"inner ..",
       with({file("lib/../../evil", "x")}),
       {},
       f + "package holds a name leaving its folder: lib/../../evil"},
      {"symbolic link", with({symlink_to("bin/x", "/etc/passwd")}), {}, f + "package holds a link: bin/x"},
      {"link first", with({symlink_to("bin", "/usr/bin")}, true), {}, f + "package holds a link: bin"},
      {"hard link", with({hard_link("bin/x", "bin/vantor")}), {}, f + "package holds a hard link: bin/x"},
      {"fifo", with({special("run/fifo", AE_IFIFO)}), {}, f + "package holds a special file: run/fifo"},
      {"device", with({special("dev/null", AE_IFCHR)}), {}, f + "package holds a special file: dev/null"},
      {"repeated file",
       with({file("bin/vantor", script("second"), 0755)}),
       {},
       f + "package holds a repeated name: bin/vantor"},
      {"repeated through ./",
       with({file("./lib/vantor-shell-gtk.so", "x")}),
       {},
       f + "package holds a repeated name: lib/vantor-shell-gtk.so"},
      {"repeated folder", with({folder("lib/")}), {}, f + "package holds a repeated name: lib"},
      {"file then folder", with({folder("bin/vantor")}), {}, f + "package holds a repeated name: bin/vantor"},
      {"file as a parent",
       with({file(".vantor-install/x", "x")}),
       {},
       f + "package holds a repeated name: .vantor-install"},
      {"file as the root", with({file(".", "x")}), {}, f + "package holds a file in place of its root: ."},
      {"too many entries",
       good,
       {entries - 1, 1ULL << 30},
       f + "package holds more than " + std::to_string(entries - 1) + " entries"},
      {"as many entries as allowed", good, {entries, 1ULL << 30}, ""},
      {"too many bytes",
       good,
       {10'000, bytes - 1},
       f + "package unpacks to more than " + std::to_string(bytes - 1) + " bytes"},
      {"as many bytes as allowed", good, {10'000, bytes}, ""},
      {"no program", without("bin/vantor"), {}, f + "package holds no bin/vantor"},
      {"program not executable",
       replaced("bin/vantor", file("bin/vantor", script("new"), 0644)),
       {},
       f + "bin/vantor in the package is not an executable file"},
      {"program a folder",
       replaced("bin/vantor", folder("bin/vantor")),
       {},
       f + "bin/vantor in the package is not an executable file"},
      {"no marker", without(".vantor-install"), {}, f + "package holds no .vantor-install marker"},
      {"marker a folder",
       replaced(".vantor-install", folder(".vantor-install")),
       {},
       f + "package holds no .vantor-install marker"},
      {"empty package", pack({}), {}, f + "package holds no bin/vantor"},
      {"not gzip'ed", pack(new_tree_items(), false), {}, f + "package is not a gzip'ed tar"},
      {"not an archive", Bytes{'n', 'o', 't', ' ', 'a', ' ', 't', 'a', 'r'}, {}, f + "cannot read the package: …"},
      {"cut short",
       Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2)),
       {},
       f + "cannot read the package: …"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh prefix for each row, since the two rows that succeed replace the tree.
    const Prefix prefix;
    const std::string answer = install(prefix.tree, c.package, c.limits);
    if (c.text.ends_with("…")) {
      // The "…" takes several bytes in UTF-8, so its byte size is cut off. What follows the prefix
      // is left open because it depends on how reading failed.
      EXPECT_TRUE(answer.starts_with(c.text.substr(0, c.text.size() - std::string_view("…").size()))) << answer;
    } else {
      EXPECT_EQ(answer, c.text);
    }
    // An empty text marks the rows that must succeed, and only there is the new tree expected.
    EXPECT_EQ(snapshot(prefix.tree), c.text.empty() ? new_tree_snapshot() : prefix.old_tree);
    EXPECT_EQ(prefix.lib(), kLibAlone);
    EXPECT_EQ(prefix.outside(), prefix.others);
    EXPECT_FALSE(exists(prefix.tmp / "etc")) << "nothing is written outside the new tree";
    // Unpacking happens in a folder inside P/lib, so this is where "../evil" would land if it were
    // followed.
    EXPECT_FALSE(exists(prefix.p + "/lib/evil"));
    EXPECT_FALSE(exists(prefix.tmp / "evil"));
  }
}

// The exchange is the step that makes the new tree visible. When it fails there must be no
// fallback that moves folders one by one, and the unpacked folder must go.
TEST(UpdateInstall, WithoutExchangeSupportNothingMovesAndTheNewFolderIsRemoved) {
  for (const int err : {EINVAL, EACCES}) {
    SCOPED_TRACE(err);
    const Prefix prefix;
    InstallSeams seams;
    std::vector<std::string> exchanged;
    // Fails as a system call does, with -1 and errno set, and records how it was called.
    seams.exchange = [&](const std::string& a, const std::string& b) {
      // The folder's suffix varies, so only its first twelve characters, ".vantor-new-", are kept
      // for the comparison.
      exchanged.push_back(std::string(orlo::pathx::file_name(a).value_or("").substr(0, 12)) + " " + b);
      errno = err;
      return -1;
    };
    const auto r = install_package(seams, prefix.tree, pack(new_tree_items()));
    ASSERT_FALSE(r.ok());
    // EINVAL is reported as a file system that lacks the operation; another error such as EACCES
    // gets the general message.
    EXPECT_EQ(r.error().message(),
              err == EINVAL ? "failed to install update: this file system cannot exchange folders: Invalid argument "
                              "(os error 22)"
                            : "failed to install update: cannot exchange the new tree with the installed one: "
                              "Permission denied (os error 13)");
    // Exactly one call, with the new folder first and the installed tree second, so there was no
    // second attempt.
    EXPECT_EQ(exchanged, std::vector<std::string>{".vantor-new- " + prefix.tree});
    EXPECT_EQ(snapshot(prefix.tree), prefix.old_tree);
    EXPECT_EQ(prefix.lib(), kLibAlone);
    EXPECT_EQ(prefix.outside(), prefix.others);
  }
}

// ---- What a crash leaves.

TEST(UpdateInstall, LeftoversAreTheNewSiblingsOfAQualifyingTreeAndLinksAreRemovedAsLinks) {
  // Plants two leftovers that must go, .vantor-new-1a2b and .vantor-new-x, and three similar names
  // that must stay: one without a suffix, one without the final hyphen and one without the leading
  // dot.
  const auto leave = [](const Prefix& prefix) {
    const std::string lib = prefix.p + "/lib";
    write_file(lib + "/.vantor-new-1a2b/bin/vantor", "half", 0755);
    // Its parent becomes 0500 next, so an ordinary user can delete this folder only after write
    // permission on the parent is restored.
    make_dirs(lib + "/.vantor-new-1a2b/locked/deeper");
    ::chmod((lib + "/.vantor-new-1a2b/locked").c_str(), 0500);
    write_file(prefix.tmp / "target/keep", "not ours");
    // A leftover that is a link to a folder elsewhere: the link must go, and the folder behind it
    // must keep its file.
    make_symlink(prefix.tmp / "target", lib + "/.vantor-new-x");
    write_file(lib + "/.vantor-new-", "no suffix: not one of ours");
    write_file(lib + "/.vantor-newer", "");
    write_file(lib + "/vantor-new-1", "");
  };
  {
    SCOPED_TRACE("qualifying tree");
    const Prefix prefix;
    leave(prefix);
    const Snapshot target = snapshot(prefix.tmp / "target");
    remove_install_leftovers(prefix.tree);
    EXPECT_EQ(prefix.lib(),
              (std::vector<std::string>{".vantor-new-", ".vantor-newer", "other", "vantor", "vantor-new-1"}));
    EXPECT_EQ(snapshot(prefix.tmp / "target"), target);
    EXPECT_EQ(snapshot(prefix.tree), prefix.old_tree);
  }
  // The same leftovers stay when the tree does not qualify, once for want of the marker and once
  // because the folder is named "other" even though it holds a marker.
  for (const char* spoil : {"marker", "name"}) {
    SCOPED_TRACE(spoil);
    const Prefix prefix;
    leave(prefix);
    std::string tree = prefix.tree;
    if (std::string_view(spoil) == "marker") {
      ::unlink((tree + "/.vantor-install").c_str());
    } else {
      tree = prefix.p + "/lib/other";
      write_file(tree + "/.vantor-install", "");
    }
    // Covers the whole temporary folder, so any removal at all would show, inside lib or out of
    // it.
    const Snapshot before = snapshot(prefix.tmp.path());
    remove_install_leftovers(tree);
    EXPECT_EQ(snapshot(prefix.tmp.path()), before);
  }
}

// Steps without syncs that kill the process right before its step k.
orlo::fs::steps::Steps killing_steps(int k) {
  orlo::fs::steps::Steps steps;
  steps.syncs = false;
  // The counter lives in the mutable lambda and starts at zero, so k = 0 kills before the first
  // step and k = 3 before the fourth. SIGKILL cannot be caught, so no destructor or clean-up code
  // runs, much as in a crash.
  steps.hook = [k, seen = 0](Op, std::string_view, std::string_view) mutable {
    if (seen++ == k) ::raise(SIGKILL);
  };
  return steps;
}

// Repeats the install with the kill one step later each time, until a run has fewer steps than k
// and finishes. Each stopping point must show a whole tree, and removing the leftovers must then
// bring lib back to normal.
TEST(UpdateInstall, KilledAtAnyStepLeavesTheOldTreeOrTheNewOneWhole) {
  const Bytes package = pack(new_tree_items());
  const Snapshot new_tree = new_tree_snapshot();
  int old_seen = 0, new_seen = 0;
  // Bounds the loop in case no run ever finishes.
  constexpr int kMaxSteps = 200;
  int k = 0;
  for (; k < kMaxSteps; ++k) {
    SCOPED_TRACE(fmt::format("killed before step {}", k));
    const Prefix prefix;
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child installs into the parent's fixture and leaves through _exit, so it runs neither
    // the fixture's destructors nor the rest of the tests.
    if (pid == 0) {
      InstallSeams seams;
      seams.steps = killing_steps(k);
      ::_exit(install_package(seams, prefix.tree, package).ok() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Only death by SIGKILL counts as the planned crash; any other ending has to be a successful
    // install.
    const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    if (!killed) {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the install failed unkilled";
    }
    const Snapshot tree = snapshot(prefix.tree);
    const bool is_old = tree == prefix.old_tree;
    const bool is_new = tree == new_tree;
    EXPECT_TRUE(is_old || is_new) << "the tree is neither the old one nor the new one, whole";
    old_seen += is_old;
    new_seen += is_new;
    EXPECT_EQ(prefix.outside(), prefix.others);

    // The clean-up must work whichever tree is in place, and must not touch that tree.
    remove_install_leftovers(prefix.tree);
    EXPECT_EQ(prefix.lib(), kLibAlone);
    EXPECT_EQ(snapshot(prefix.tree), tree);
    EXPECT_EQ(prefix.outside(), prefix.others);
    EXPECT_EQ(prefix.run(), is_new ? "0 new tree\n" : "0 old tree\n");
    // The finished run has passed the same checks by now, and a larger k would only repeat it.
    if (!killed) break;
  }
  ASSERT_LT(k, kMaxSteps) << "the install never finished";
  // More than one old tree and more than one new tree mean that kills fell on both sides of the
  // exchange; the finished run alone accounts for just one of the new ones.
  EXPECT_GT(old_seen, 1);
  EXPECT_GT(new_seen, 1);
}

// ---- The whole road, through the command tool.

// An update service offering 0.2.0 (the package of new_tree_items(), signed),
// and the command tool against it in a home of its own.
class Road {
 public:
  Road() {
    server_.route("/package", testing::Reply{.body = body_});
    // The signed message joins the package with "version:0.2.0", so the version here and the one
    // in the signature have to change together.
    server_.route("/check",
                  testing::Reply{.body = fmt::format(R"({{"version":"0.2.0","url":"{}","signature":"{}"}})",
                                                     server_.url("/package"),
                                                     key_.signature(body_, "version:0.2.0"))});
    make_dirs(fixture_ / "home");
    make_dirs(fixture_ / "tmp");
    // The XDG base directory rules want the runtime folder to be accessible to its owner only,
    // hence the 0700 that follows.
    make_dirs(fixture_ / "run");
    ::chmod((fixture_ / "run").c_str(), 0700);
  }

  // The tool's arguments, its updater resolving `executable`.
  std::vector<std::string> tool_args(const std::string& executable) const {
    // `executable` is the path the tool treats as its own program, although the tool itself runs
    // from elsewhere. Home and temporary folders lie in the fixture, away from those of the user
    // running the tests.
    return {"--home",
            fixture_ / "home",
            "--temp-root",
            fixture_ / "tmp",
            "--temp",
            fixture_ / "tmp",
            "--update-endpoint",
            server_.url("/check"),
            "--update-key",
            key_.manifest_form(),
            "--update-ca",
            testing::TestPki::get().ca,
            "--executable",
            executable};
  }

  // The tool's environment: the folders of its fixture and no desktop, for
  // the program a restart runs too.
  std::map<std::string, std::string> tool_env() const {
    return {{"HOME", fixture_ / "home"},
            {"TMPDIR", fixture_ / "tmp"},
            {"XDG_RUNTIME_DIR", fixture_ / "run"},
            {"DISPLAY", ""},
            {"WAYLAND_DISPLAY", ""},
            {"DBUS_SESSION_BUS_ADDRESS", ""}};
  }

  // Sends update_install; every line up to its answer, the answer last.
  static std::vector<std::string> install(vantor::testing::Child& tool) {
    std::vector<std::string> lines;
    // One JSON request per line; the newline ends it.
    if (!tool.send(R"({"id":1,"cmd":"update_install","args":{"request":{}}})"
                   "\n")) {
      ADD_FAILURE() << "the tool took no input";
      return lines;
    }
    for (;;) {
      auto line = tool.line();
      if (!line) {
        ADD_FAILURE() << "no answer to update_install: " << fmt::format("{}", fmt::join(lines, "\n"));
        // An empty line takes the place of the answer, so that a caller reading the last line gets
        // a mismatch instead of an empty vector.
        lines.emplace_back();
        return lines;
      }
      lines.push_back(*line);
      // The answer is known by its id; the events sent before it start with "event" and carry
      // none.
      if (line->starts_with(R"({"id":1,)")) return lines;
    }
  }

  // Sends update_restart and expects its answer, then what the restarted
  // program prints and its exit code 0.
  static void restart_prints(vantor::testing::Child& tool, const std::string& printed) {
    ASSERT_TRUE(tool.send(R"({"id":2,"cmd":"update_restart","args":{"request":{}}})"
                          "\n"));
    EXPECT_EQ(tool.line(), R"({"id":2,"ok":true,"value":null})");
    // Read from the same output as the answer, so the order of the two lines shows that the answer
    // was out before the new program ran.
    EXPECT_EQ(tool.line(), printed);
    const auto done = tool.wait();
    EXPECT_EQ(done.code, 0) << done.err;
  }

 private:
  testing::TestServer server_;
  const testing::TestKey key_;
  // One copy serves both the /package route and the signature, so the bytes sent are the bytes
  // signed.
  const std::string body_ = testing::bytes_of(pack(new_tree_items()));
  const TempDir fixture_;
};

constexpr std::string_view kInstalled = R"({"id":1,"ok":true,"value":{"installed":true,"target_version":"0.2.0"}})";
constexpr std::string_view kInstallStarted =
    R"({"event":"update:install-started","payload":{"target_version":"0.2.0"}})";

// The tool's updater installs into the tree above its --executable, as the
// program's does above its own path: the offer is fetched, verified and
// installed, and the restart that follows runs that path, now the new
// tree's program.
TEST(UpdateRoad, TheCommandToolInstallsASignedPackageAndRestartsIntoTheNewTree) {
  const Prefix prefix;
  const Road road;
  vantor::testing::Child tool(VANTOR_TEST_COMMAND_TOOL, road.tool_args(prefix.tree + "/bin/vantor"), road.tool_env());
  const auto lines = Road::install(tool);
  // The two last lines are read below, so a shorter list has to stop the test here.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.back(), kInstalled);
  // The event directly before the answer. Progress events come earlier and are not compared, since
  // their number depends on how the package arrives in pieces.
  EXPECT_EQ(lines[lines.size() - 2], kInstallStarted);
  EXPECT_EQ(snapshot(prefix.tree), new_tree_snapshot());
  EXPECT_EQ(prefix.outside(), prefix.others);
  Road::restart_prints(tool, "new tree");
}

// `s` with each long content (a copy of the program) shown by its size and
// hash, so that a failure stays readable.
Snapshot readable(Snapshot s) {
  // Applied to both sides of a comparison, so equal contents still compare equal; kModule is
  // shortened as well.
  for (auto& [path, entry] : s) {
    if (entry.size() > 256) {
      entry = fmt::format("{} bytes, xxh3 {:016x}", entry.size(), XXH3_64bits(entry.data(), entry.size()));
    }
  }
  return s;
}

// A home's ~/.local as `cmake --install` lays it out beside other programs'
// files (a copy of the built program in the tree), reached through the
// prefix's link as a desktop or a shell starts it: the link's real path
// names the tree, only the tree is replaced, and the restart runs the new
// tree's program.
TEST(UpdateRoad, ThroughThePrefixLinkOnlyTheInstalledTreeIsReplaced) {
  const TempDir home;
  const std::string p = home / ".local";
  const std::string tree = p + "/lib/vantor";
  // The folder has to exist first, because copy_file does not create parents.
  make_dirs(tree + "/bin");
  // Copied by the kernel: the sanitizer tree's program is large.
  std::filesystem::copy_file(VANTOR_TEST_PROGRAM, tree + "/bin/vantor");
  write_file(tree + "/.vantor-install", "");
  ::chmod(tree.c_str(), 0750);
  write_file(p + "/bin/other", script("another program"), 0755);
  make_symlink("../lib/vantor/bin/vantor", p + "/bin/vantor");
  write_file(p + "/share/keep", "another program's data");
  write_file(p + "/share/applications/vantor.desktop", "[Desktop Entry]\nType=Application\nName=Vantor\n");
  // Everything in P but lib/, which holds the tree alone.
  const auto outside = [&] {
    Snapshot s;
    for (const std::string folder : {"bin", "share"}) {
      // The snapshot's empty key is the folder itself and is stored as "bin" or "share"; other
      // keys get the folder in front, giving "bin/vantor".
      for (const auto& [path, entry] : snapshot(p + "/" + folder))
        s[path.empty() ? folder : orlo::pathx::join(folder, path)] = entry;
    }
    return s;
  };
  const Snapshot others = outside();
  // Makes sure the link and the desktop file are in the snapshot; otherwise the later comparison
  // could succeed without covering them.
  ASSERT_EQ(others.count("bin/vantor"), 1u);
  ASSERT_EQ(others.count("share/applications/vantor.desktop"), 1u);

  const Road road;
  // The path given is the link's. Taken literally, the folder above its bin is .local, which is no
  // installed tree, so the tool has to resolve the link before looking for one.
  vantor::testing::Child tool(VANTOR_TEST_COMMAND_TOOL, road.tool_args(p + "/bin/vantor"), road.tool_env());
  const auto lines = Road::install(tool);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.back(), kInstalled);
  EXPECT_EQ(lines[lines.size() - 2], kInstallStarted);
  EXPECT_EQ(readable(snapshot(tree)), readable(new_tree_snapshot()));
  EXPECT_EQ(names_in(p), (std::vector<std::string>{"bin", "lib", "share"}));
  // Neither the old tree nor an unpacking folder may remain beside the new one.
  EXPECT_EQ(names_in(p + "/lib"), std::vector<std::string>{"vantor"});
  EXPECT_EQ(outside(), others) << "the link, the other program, the desktop file and the data stay byte for byte";
  Road::restart_prints(tool, "new tree");
}

// The program with the marker beside its bin/ in a folder not named
// "vantor": no installed copy, and nothing is touched.
TEST(UpdateRoad, AProgramBesideTheMarkerInAFolderNotNamedVantorIsNotUpdated) {
  const TempDir t;
  const std::string q = t / "opt/app";
  write_file(q + "/bin/vantor", script("old"), 0755);
  write_file(q + "/.vantor-install", "");
  // Taken one level above the program's folder, so something created beside app would show as
  // well.
  const Snapshot before = snapshot(t / "opt");

  const Road road;
  vantor::testing::Child tool(VANTOR_TEST_COMMAND_TOOL, road.tool_args(q + "/bin/vantor"), road.tool_env());
  const auto lines = Road::install(tool);
  // Stops here if the tool took no input, since an empty list has no last line to read.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), R"({"id":1,"ok":false,"error":"failed to install update: not an installed copy"})");
  // The refusal is an ordinary answer and the tool goes on running, so its input is closed to let
  // it end with code 0.
  tool.close_stdin();
  EXPECT_EQ(tool.wait().code, 0);
  EXPECT_EQ(snapshot(t / "opt"), before);
}

}  // namespace
}  // namespace vantor::update
