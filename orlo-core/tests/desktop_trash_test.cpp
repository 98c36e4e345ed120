/*
 * Tests the desktop's Trash as a source of releasable items, whose files and info records must
 * travel, and be renamed, together. Tests of the whole path fill the Trash of a temporary Home,
 * scan it, release the findings by id, list the restore area and restore those entries; contents
 * and snapshots show what moved. Others call the move and restore functions directly, to edit a
 * manifest, change the state in between or kill a child at a chosen step. The last test lets the
 * gio tool make the items and is skipped where it is not installed.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "analyzer/reclaim.h"
#include "analyzer/restore.h"
#include "analyzer/service.h"
#include "fs/steps.h"
#include "rule_scan/scan.h"
#include "rules/catalogue.h"
#include "rules/registry.h"
#include "scan/desktop_trash.h"
#include "serial/json.h"
#include "support.h"
#include "trash/trash.h"
#include "trash_support.h"
#include "types/config.h"
#include "util/pathx.h"

namespace orlo::scan::desktop_trash {
namespace {

using namespace orlo::testing;
using analyzer::service::OrloService;
using types::finding::Finding;
using Strings = std::vector<std::string>;

// The path is percent-encoded, so a space in a test path still gives a valid record, and the fixed
// default date makes equal paths yield equal text.
std::string info_text(const std::string& path, const std::string& date = "2026-12-01T10:00:00") {
  return fmt::format("[Trash Info]\nPath={}\nDeletionDate={}\n", percent_encode(path), date);
}

// One trashed item as the desktop leaves it: files/<name> and its info.
void trash_item(const std::string& trash, const std::string& name, const std::string& from, bool folder = false) {
  if (folder) {
    // The contents have known lengths, 13 bytes here and 11 plus the length of the name for a
    // file, which the size checks count on.
    write_file(pathx::join(trash, "files/" + name + "/inner.txt"), "inner content");
  } else {
    write_file(pathx::join(trash, "files/" + name), "content of " + name);
  }
  write_file(info_path(trash, name), info_text(from), 0600);
}

// A home whose data folder is not the default one, so that only
// $XDG_DATA_HOME leads to its Trash.
struct Home {
  // root is declared first because the other members are built from it, and members are
  // initialised in declaration order.
  TempDir root;
  std::string home = root / "home";
  std::string tmp = root / "tmp";
  std::string data = root / "home/data";
  std::string trash = root / "home/data/Trash";

  Home() { make_dirs(tmp); }
  platform::Environment env() const {
    // The defaults for this home are taken first and then overridden: the temporary folder moves
    // inside root, and the data folder away from its default place, which leads to the Trash in
    // home/data/Trash.
    auto env = platform::Environment::for_home(home);
    env.temp = tmp;
    env.xdg.data = data;
    return env;
  }
  OrloService service() const {
    auto s = OrloService::create(env());
    if (!s.ok()) ADD_FAILURE() << s.error().full_text();
    return std::move(s).value();
  }
};

// The Trash rule's findings of a scan that lie in this home.
std::vector<Finding> trash_findings(const OrloService& service, const std::string& home) {
  auto report = service.scan();
  EXPECT_TRUE(report.ok()) << report.error().full_text();
  std::vector<Finding> out;
  if (!report.ok()) return out;
  for (const Finding& f : report->findings) {
    // A finding outside this home is dropped, since a release in a test must not reach it.
    if (f.rule_id == "trash_empty" && f.path && pathx::starts_with(*f.path, home)) out.push_back(f);
  }
  // Sorted by path, so the tests can index the result: files/ comes before info/.
  std::sort(out.begin(), out.end(), [](const Finding& a, const Finding& b) { return *a.path < *b.path; });
  return out;
}

Strings ids_of(const std::vector<Finding>& findings) {
  Strings ids;
  for (const Finding& f : findings) ids.push_back(f.id);
  return ids;
}

Strings entry_ids(const OrloService& service) {
  auto listed = service.restore_list();
  EXPECT_TRUE(listed.ok()) << listed.error().full_text();
  Strings ids;
  if (listed.ok()) {
    for (const auto& e : *listed) ids.push_back(e.id);
  }
  return ids;
}

// Releases findings by their ids, against a report from a scan taken here and not the one that
// produced them. This needs ids that stay the same between two scans of an unchanged Trash. A
// failed release is recorded and gives an empty result, so the caller's counts fail too.
types::reclaim::ReclaimResult release(const OrloService& service, const std::vector<Finding>& findings,
                                      const std::string& home) {
  for (const Finding& f : findings) EXPECT_TRUE(pathx::starts_with(*f.path, home)) << *f.path;
  auto report = service.scan();
  EXPECT_TRUE(report.ok());
  auto result = service.reclaim_apply_with_report_and_progress(*report, ids_of(findings), nullptr);
  EXPECT_TRUE(result.ok()) << result.error().full_text();
  return result.ok() ? *result : types::reclaim::ReclaimResult{};
}

// info/notes.txt lacks the suffix and odd.trashinfo is a folder, so neither becomes an item. An
// item with one half leaves the other path empty, which is the double space in the expected lines,
// and a file without info has no original path, shown as -. A Trash that does not exist is an
// empty list and not an error.
TEST(DesktopTrash, ItemsArePairsOrOrphansAsWhatTheyAre) {
  TempDir tmp;
  const std::string trash = tmp / "Trash";
  trash_item(trash, "a b.txt", "/home/u/Docs/a b.txt");
  trash_item(trash, "dir", "/home/u/dir", true);
  write_file(pathx::join(trash, "files/lone"), "no info");
  write_file(info_path(trash, "ghost"), info_text("/home/u/ghost.pdf"));
  write_file(pathx::join(trash, "info/notes.txt"), "not an info");
  make_dirs(pathx::join(trash, "info/odd.trashinfo"));  // not a regular file: no info

  auto items = list_items(trash);
  ASSERT_TRUE(items.ok()) << items.error().full_text();
  Strings seen;
  for (const Item& i : *items) {
    const char* kind = i.kind == ItemKind::Pair ? "pair" : i.kind == ItemKind::FileOnly ? "file" : "info";
    seen.push_back(fmt::format("{} {} {} {} {}",
                               kind,
                               i.name,
                               home_relative(i.file, trash),
                               home_relative(i.info, trash),
                               i.original_path.value_or("-")));
  }
  EXPECT_EQ(sorted(seen),
            sorted({"pair a b.txt ~/files/a b.txt ~/info/a b.txt.trashinfo /home/u/Docs/a b.txt",
                    "pair dir ~/files/dir ~/info/dir.trashinfo /home/u/dir",
                    "file lone ~/files/lone  -",
                    "info ghost  ~/info/ghost.trashinfo /home/u/ghost.pdf"}));

  auto none = list_items(tmp / "no-trash");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST(DesktopTrash, InfoNamesAndPlaces) {
  struct InfoCase {
    std::string text;
    std::optional<std::string> path;
  };
  // A record needs a [Trash Info] group and a Path that decodes: the cut-off escape %2 voids it,
  // as does a missing Path. A comment ahead of the group, CRLF line ends, a relative path and a
  // missing date are accepted.
  const std::vector<InfoCase> infos = {
      {"[Trash Info]\nPath=/a/b%20c\nDeletionDate=2026-01-02T03:04:05\n", "/a/b c"},
      {"# note\n[Trash Info]\r\nPath=rel/x\r\n", "rel/x"},
      {"[Other]\nPath=/no\n", std::nullopt},
      {"[Trash Info]\nPath=/bad%2\n", std::nullopt},
      {"[Trash Info]\nDeletionDate=x\n", std::nullopt},
  };
  for (const auto& c : infos) {
    const auto parsed = parse_info(c.text);
    EXPECT_EQ(parsed ? std::optional<std::string>(parsed->path) : std::nullopt, c.path) << c.text;
  }
  EXPECT_EQ(parse_info(infos[0].text)->deletion_date, "2026-01-02T03:04:05");
  // The slash stays as it is; the space, the percent sign and both UTF-8 bytes of é (C3 A9) are
  // escaped.
  EXPECT_EQ(percent_encode("/a b/é%"), "/a%20b/%C3%A9%25");

  // The number goes before the whole extension, so .tar.gz stays together, and to the end where
  // there is none. The leading dot of .bashrc does not start an extension.
  const std::vector<std::pair<std::string, std::string>> numbered = {{"report.pdf", "report.3.pdf"},
                                                                     {"archive.tar.gz", "archive.3.tar.gz"},
                                                                     {"notes", "notes.3"},
                                                                     {".bashrc", ".bashrc.3"}};
  for (const auto& [name, want] : numbered) EXPECT_EQ(numbered_name(name, 3), want);

  // A place is a name inside files/; an info record and the files folder itself give none.
  const auto place = place_of("/h/data/Trash/files/a.txt");
  ASSERT_TRUE(place);
  EXPECT_EQ(place->trash, "/h/data/Trash");
  EXPECT_EQ(place->name, "a.txt");
  EXPECT_FALSE(place_of("/h/data/Trash/info/a.txt.trashinfo"));
  EXPECT_FALSE(place_of("/h/data/Trash/files"));
}

TEST(DesktopTrash, DirectorySizesLoseOnlyTheReleasedLine) {
  TempDir tmp;
  const std::string trash = tmp / "Trash";
  const std::string sizes = pathx::join(trash, "directorysizes");
  // The lines hold a size, a time and the percent-encoded name, so forgetting "a dir" has to match
  // a%20dir. A line that does not parse stays as it is.
  write_file(sizes, "4096 1700000000 a%20dir\n8192 1700000001 other\nbroken line\n", 0600);
  ASSERT_TRUE(forget_directory_size({}, trash, "a dir").ok());
  EXPECT_EQ(read_file(sizes), "8192 1700000001 other\nbroken line\n");
  struct stat st {};
  ASSERT_EQ(::stat(sizes.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing to drop: the file is not rewritten.
  ASSERT_TRUE(forget_directory_size({}, trash, "missing").ok());
  EXPECT_EQ(read_file(sizes), "8192 1700000001 other\nbroken line\n");
  EXPECT_TRUE(forget_directory_size({}, tmp / "none", "x").ok());
}

TEST(DesktopTrash, OtherMountsTrashFoldersAreTheDesktopsOnly) {
  TempDir tmp;
  const uid_t uid = ::getuid();
  // Four mount tops: a shared .Trash with the sticky bit, one without it, a private .Trash-uid
  // folder, and a private one that is a symbolic link. The first and the third count, and naming
  // good twice must not list it twice.
  const std::string good = tmp / "good", open = tmp / "open", own = tmp / "own", link = tmp / "link";
  make_dirs(pathx::join(good, fmt::format(".Trash/{}", uid)));
  ::chmod(pathx::join(good, ".Trash").c_str(), 01777);
  make_dirs(pathx::join(open, fmt::format(".Trash/{}", uid)));  // not sticky: not a Trash
  ::chmod(pathx::join(open, ".Trash").c_str(), 0777);
  make_dirs(pathx::join(own, fmt::format(".Trash-{}", uid)));
  make_dirs(tmp / "elsewhere");
  make_dirs(link);
  make_symlink(tmp / "elsewhere", pathx::join(link, fmt::format(".Trash-{}", uid)));
  EXPECT_EQ(
      mount_trashes({good, open, own, link, good}, uid, ""),
      (Strings{pathx::join(good, fmt::format(".Trash/{}", uid)), pathx::join(own, fmt::format(".Trash-{}", uid))}));
  // The last argument names a Trash to leave out, so one that is already scanned as the home's own
  // is not listed again.
  EXPECT_EQ(mount_trashes({own}, uid, pathx::join(own, fmt::format(".Trash-{}", uid))), Strings{});
}

// A pair's size and count take in its info record: a.txt has 16 bytes of content plus the record,
// as 2 files. Its display name comes from the original path, report.txt, and not from the name
// inside files/. An info without its item is shown under its own file name.
TEST(DesktopTrashRule, EachItemIsOneFindingShownAsWhatItIs) {
  Home h;
  trash_item(h.trash, "a.txt", h.home + "/docs/report.txt");
  trash_item(h.trash, "dir", h.home + "/docs/dir", true);
  write_file(pathx::join(h.trash, "files/lone"), "no info");
  write_file(info_path(h.trash, "ghost"), info_text(h.home + "/ghost.pdf"));
  // The macOS place is not the Trash here.
  write_file(h.home + "/.Trash/old", "x");

  const auto found = trash_findings(h.service(), h.home);
  Strings seen;
  for (const Finding& f : found) {
    seen.push_back(fmt::format("{} {} {}B {}f {}",
                               home_relative(*f.path, h.home),
                               f.display_name,
                               f.size_bytes,
                               f.file_count,
                               f.reclaimable ? "release" : "show"));
  }
  const auto info_size = [&](const std::string& name) { return read_file(info_path(h.trash, name)).size(); };
  EXPECT_EQ(
      seen,
      (Strings{fmt::format("~/data/Trash/files/a.txt report.txt {}B 2f release", 16 + info_size("a.txt")),
               fmt::format("~/data/Trash/files/dir dir {}B 2f release", 13 + info_size("dir")),
               "~/data/Trash/files/lone lone 7B 1f release",
               fmt::format("~/data/Trash/info/ghost.trashinfo ghost.trashinfo {}B 1f release", info_size("ghost"))}));
  ASSERT_EQ(found.size(), 4u);
  // Pairs carry the rule's own text; the two orphans get texts that say which half is missing.
  const std::string rule_impact = found[0].delete_impact;
  EXPECT_NE(rule_impact.find("restore area"), std::string::npos);
  EXPECT_EQ(found[1].delete_impact, rule_impact);
  EXPECT_NE(found[2].delete_impact.find("no trash information"), std::string::npos);
  EXPECT_NE(found[3].delete_impact.find("no longer in the Trash"), std::string::npos);
}

TEST(DesktopTrashRule, AnotherFileSystemsTrashIsShownNotReleased) {
  Home h;
  trash_item(h.trash, "a.txt", h.home + "/docs/a.txt");
  const std::string top = h.root / "media/disk";
  const std::string other = pathx::join(top, fmt::format(".Trash-{}", ::getuid()));
  // A Trash on another mount may record paths relative to the top of that mount, hence the bare
  // name.
  trash_item(other, "big.iso", "big.iso");
  auto registry = rules::RuleRegistry::from_config(h.home, types::config::AppConfig::defaults());
  ASSERT_TRUE(registry.ok());
  // The context is made by hand so that an ordinary folder can stand as a mount point; the second
  // one does not exist and adds no finding.
  auto context = types::scan::ScanContext::new_context(h.home, {}, h.home);
  context.parallelism = 1;
  context.desktop_trash = h.trash;
  context.mount_points = {top, h.root / "media/none"};
  auto report = scan::scan_report(*registry, context, platform::Clocks::system());
  ASSERT_TRUE(report.ok()) << report.error().full_text();
  Strings seen;
  for (const Finding& f : report->findings) {
    if (f.rule_id != "trash_empty") continue;
    seen.push_back(fmt::format("{} {} {}", *f.path, f.reclaimable ? "release" : "show", f.selectable ? "pick" : "-"));
  }
  // The other Trash is one finding for the whole folder, neither releasable nor selectable; its
  // items are not listed one by one.
  EXPECT_EQ(sorted(seen), sorted({pathx::join(h.trash, "files/a.txt") + " release pick", other + " show -"}));
  // The cleanup refuses what is shown only.
  std::string other_id;
  for (const Finding& f : report->findings) {
    if (f.path == other) other_id = f.id;
  }
  // The refusal counts as one failed item inside a successful call, so result.ok() alone would not
  // show it.
  auto result = analyzer::reclaim::apply_internal(h.env(), *report, {other_id}, nullptr);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->failed_count, 1u);
  EXPECT_TRUE(exists(pathx::join(other, "files/big.iso")));
}

// The trashed item `name` of `trash` with its info record, as a cleanup of
// the Trash rule hands it to the restore area.
trash::MoveItem trashed_pair(const std::string& trash, const std::string& name) {
  return trash::MoveItem{pathx::join(pathx::join(trash, "files"), name),
                         "trash_empty",
                         "Trash",
                         std::nullopt,
                         types::risk::RiskLevel::Safe,
                         info_path(trash, name)};
}

TEST(DesktopTrashRelease, ARecordedCompanionOutsideItsPlacesIsRefused) {
  Home h;
  trash_item(h.trash, "a.txt", h.home + "/docs/a.txt");
  auto env = h.env();
  auto moved = trash::move_item_to_trash(env, trashed_pair(h.trash, "a.txt"));
  ASSERT_TRUE(moved.ok()) << moved.error().full_text();
  const std::string manifest = pathx::join(pathx::join(trash_dir(h.home), moved->id), "manifest.json");
  const std::string good = read_file(manifest);
  // The first case alters where the record lies inside the entry, the other three where it goes
  // back to. The restore at the end needs the entry whole, so a refusal must not have moved
  // anything out of it.
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"companion/a.txt.trashinfo", "companion/../a.txt.trashinfo"},
           {info_path(h.trash, "a.txt"), h.home + "/.vantor/x.trashinfo"},
           {info_path(h.trash, "a.txt"), pathx::join(h.trash, "files/a.txt")},
           // Any other place of the home: a companion goes only beside its item.
           {info_path(h.trash, "a.txt"), h.home + "/docs/notes.trashinfo"}}) {
    std::string bad = good;
    // The quotes are part of the search, which keeps a path from matching inside a longer one. If
    // the text is not found, replace gets npos and throws std::out_of_range, so a change of the
    // manifest's format cannot let a case pass unedited.
    bad.replace(bad.find("\"" + from + "\""), from.size() + 2, "\"" + to + "\"");
    write_file(manifest, bad);
    auto restored = trash::restore_entry(env, moved->id);
    ASSERT_FALSE(restored.ok()) << to;
    EXPECT_NE(restored.error().full_text().find("invalid companion in manifest"), std::string::npos)
        << restored.error().full_text();
  }
  // A free name taken by an earlier restore binds the item to the folder it
  // came from: naming the first place elsewhere decides nothing.
  {
    // Here the item's own destination becomes docs/a.txt while item_moved_from, added to the
    // companion, still names the place in files/.
    std::string bad = good;
    const std::string item = "\"" + pathx::join(h.trash, "files/a.txt") + "\"";
    bad.replace(bad.find(item), item.size(), "\"" + h.home + "/docs/a.txt\"");
    const std::string key = "\"payload_path\": \"companion/a.txt.trashinfo\"";
    bad.replace(bad.find(key), key.size(), key + ",\n    \"item_moved_from\": " + item);
    write_file(manifest, bad);
    auto restored = trash::restore_entry(env, moved->id);
    ASSERT_FALSE(restored.ok());
    EXPECT_FALSE(exists(h.home + "/docs/a.txt")) << restored.error().full_text();
  }
  // With the good manifest back the same entry restores, so the refusals above left its contents
  // in place.
  write_file(manifest, good);
  EXPECT_TRUE(trash::restore_entry(env, moved->id).ok());
}

TEST(DesktopTrashRule, TheRulesTextsSayTheReleaseMovesItemsIntoTheRestoreArea) {
  const auto rule = rules::trash_rule();
  EXPECT_EQ(rule.id, "trash_empty");
  EXPECT_EQ(rule.title, "Trash");
  for (const std::string& text : {rule.description, rule.delete_impact}) {
    EXPECT_EQ(text.find("permanently"), std::string::npos) << text;
  }
  EXPECT_NE(rule.delete_impact.find("moved from the Trash into the restore area, not deleted"), std::string::npos);
}

TEST(DesktopTrashRelease, APairLeavesAndComesBackTogether) {
  Home h;
  trash_item(h.trash, "a.txt", h.home + "/docs/a.txt");
  trash_item(h.trash, "dir", h.home + "/docs/dir", true);
  // The released folder dir loses its line, the one with 13, while the line for kept has to
  // survive both the release and the restore.
  write_file(pathx::join(h.trash, "directorysizes"), "13 1700000000 dir\n99 1700000000 kept\n");
  // files and info are compared on their own because directorysizes in the same Trash does change.
  const Snapshot before = snapshot(pathx::join(h.trash, "files"));
  const Snapshot infos = snapshot(pathx::join(h.trash, "info"));
  const OrloService service = h.service();

  const auto result = release(service, trash_findings(service, h.home), h.home);
  EXPECT_EQ(result.success_count, 2u);
  EXPECT_EQ(names_in(pathx::join(h.trash, "files")), Strings{});
  EXPECT_EQ(names_in(pathx::join(h.trash, "info")), Strings{});
  EXPECT_EQ(read_file(pathx::join(h.trash, "directorysizes")), "99 1700000000 kept\n");
  const Strings ids = entry_ids(service);
  ASSERT_EQ(ids.size(), 2u);
  for (const std::string& id : ids) {
    const std::string folder = pathx::join(trash_dir(h.home), id);
    EXPECT_EQ(names_in(folder), (Strings{"companion", "manifest.json", "payload"})) << id;
    EXPECT_NE(read_file(pathx::join(folder, "manifest.json"))
                  .find("\"companion\": {\n    \"original_path\": \"" + h.trash + "/info/"),
              std::string::npos);
  }

  const auto restored = service.restore_apply(ids);
  EXPECT_EQ(restored.succeeded.size(), 2u);
  EXPECT_TRUE(restored.failed.empty());
  EXPECT_EQ(snapshot(pathx::join(h.trash, "files")), before);
  EXPECT_EQ(snapshot(pathx::join(h.trash, "info")), infos);
  // The cache is left to be rebuilt: a missing line is computed when needed.
  EXPECT_EQ(read_file(pathx::join(h.trash, "directorysizes")), "99 1700000000 kept\n");
  EXPECT_EQ(names_in(trash_dir(h.home)), Strings{});

  // Released again, and the desktop removes the emptied folders: a restore makes them anew.
  const std::string info = read_file(info_path(h.trash, "a.txt"));
  release(service, trash_findings(service, h.home), h.home);
  // rmdir fails on a folder that is not empty, so this also shows that the release left nothing in
  // it.
  ASSERT_EQ(::rmdir(pathx::join(h.trash, "files").c_str()), 0);
  ASSERT_EQ(::rmdir(pathx::join(h.trash, "info").c_str()), 0);
  EXPECT_TRUE(service.restore_apply(entry_ids(service)).failed.empty());
  EXPECT_EQ(read_file(pathx::join(h.trash, "files/a.txt")), "content of a.txt");
  EXPECT_EQ(read_file(info_path(h.trash, "a.txt")), info);
}

TEST(DesktopTrashRelease, ARestoreWhoseNameTheDesktopTookTakesAFreeNameForBoth) {
  // A list of ids and a single entry are restored through different calls, and both have to arrive
  // at the same free name.
  for (const bool batch : {true, false}) {
    SCOPED_TRACE(batch ? "restore in waves" : "single restore");
    Home h;
    trash_item(h.trash, "a.txt", h.home + "/docs/a.txt");
    const std::string info = read_file(info_path(h.trash, "a.txt"));
    const OrloService service = h.service();
    release(service, trash_findings(service, h.home), h.home);
    // Meanwhile the desktop trashed another a.txt, and a.2.txt's info is taken.
    trash_item(h.trash, "a.txt", h.home + "/later/a.txt");
    // For a.2.txt just the info is taken, no file; a name has to be free in both folders, so the
    // choice goes on from 2 to 3.
    write_file(info_path(h.trash, "a.2.txt"), info_text(h.home + "/x"));
    // Taken after the desktop's own changes; with the restored pair removed again the Trash has to
    // equal it.
    const Snapshot newer = snapshot(h.trash);

    const Strings ids = entry_ids(service);
    ASSERT_EQ(ids.size(), 1u);
    if (batch) {
      const auto restored = service.restore_apply(ids);
      EXPECT_EQ(restored.succeeded, ids);
    } else {
      auto restored = trash::restore_entry(h.env(), ids[0]);
      ASSERT_TRUE(restored.ok()) << restored.error().full_text();
      EXPECT_EQ(restored->original_path, pathx::join(h.trash, "files/a.3.txt"));
    }
    EXPECT_EQ(read_file(pathx::join(h.trash, "files/a.3.txt")), "content of a.txt");
    EXPECT_EQ(read_file(info_path(h.trash, "a.3.txt")), info);
    // What the desktop holds is untouched.
    ASSERT_EQ(::unlink(pathx::join(h.trash, "files/a.3.txt").c_str()), 0);
    ASSERT_EQ(::unlink(info_path(h.trash, "a.3.txt").c_str()), 0);
    EXPECT_EQ(snapshot(h.trash), newer);
  }
}

TEST(DesktopTrashRelease, OrphansLeaveAndComeBackAlone) {
  Home h;
  write_file(pathx::join(h.trash, "files/lone"), "no info");
  write_file(info_path(h.trash, "ghost"), info_text(h.home + "/ghost.pdf"));
  make_dirs(pathx::join(h.trash, "info"));
  const Snapshot before = snapshot(h.trash);
  const OrloService service = h.service();
  const auto result = release(service, trash_findings(service, h.home), h.home);
  EXPECT_EQ(result.success_count, 2u);
  EXPECT_EQ(names_in(pathx::join(h.trash, "files")), Strings{});
  EXPECT_EQ(names_in(pathx::join(h.trash, "info")), Strings{});
  const Strings ids = entry_ids(service);
  for (const std::string& id : ids) {
    EXPECT_EQ(names_in(pathx::join(trash_dir(h.home), id)), (Strings{"manifest.json", "payload"})) << id;
  }
  EXPECT_TRUE(service.restore_apply(ids).failed.empty());
  EXPECT_EQ(snapshot(h.trash), before);
}

TEST(DesktopTrashRelease, AHeldItemWhoseInfoStayedInTheTrashComesBackToIt) {
  // The state a release cut short between the item and its info leaves.
  Home h;
  trash_item(h.trash, "a.txt", h.home + "/docs/a.txt");
  const Snapshot before = snapshot(h.trash);
  auto env = h.env();
  const std::string info = info_path(h.trash, "a.txt");
  auto moved = trash::move_item_to_trash(env, trashed_pair(h.trash, "a.txt"));
  ASSERT_TRUE(moved.ok()) << moved.error().full_text();
  const std::string held = pathx::join(pathx::join(trash_dir(h.home), moved->id), "companion/a.txt.trashinfo");
  ASSERT_TRUE(exists(held));
  // Moving the record back leaves an entry with its payload but no companion. The info in the
  // Trash belongs to this item, so the restore must not treat the name a.txt as taken, which would
  // number the item and make the snapshots differ.
  ASSERT_EQ(::rename(held.c_str(), info.c_str()), 0);
  EXPECT_TRUE(analyzer::restore::restore_entries(env, {moved->id}).failed.empty());
  EXPECT_EQ(snapshot(h.trash), before);
}

TEST(DesktopTrashRelease, APairOnAnotherFileSystemIsCopiedInAndBackTogether) {
  TempDir tmp;
  ShmDir shm;
  ORLO_REQUIRE_SHM();
  auto env = platform::Environment::for_home(tmp / "home");
  env.temp = shm.path();  // the Trash lies in the temporary folder, on another file system
  make_dirs(env.home);
  const std::string trash = shm / "Trash";
  trash_item(trash, "dir", "/x/dir", true);
  const Snapshot before = snapshot(trash);
  // rename cannot cross file systems (it fails with EXDEV), so the way in and the way back have to
  // copy and delete, for the folder as well as for its info.
  auto moved = trash::move_item_to_trash(env, trashed_pair(trash, "dir"));
  ASSERT_TRUE(moved.ok()) << moved.error().full_text();
  EXPECT_EQ(names_in(pathx::join(trash, "files")), Strings{});
  EXPECT_EQ(names_in(pathx::join(trash, "info")), Strings{});
  EXPECT_EQ(names_in(pathx::join(trash_dir(env.home), moved->id)), (Strings{"companion", "manifest.json", "payload"}));
  EXPECT_TRUE(analyzer::restore::restore_entries(env, {moved->id}).failed.empty());
  EXPECT_EQ(snapshot(trash), before);
}

// Runs `body` in a child killed right before its step k (syncs off: a
// killed process leaves the page cache as it was); false when it finished first.
bool killed_at(int k, platform::Environment& env, const std::function<void()>& body) {
  // The child works on a copy of the memory, so the hook and the switched-off syncs do not reach
  // the parent's env, while the files it changes stay changed. body has to use the same env
  // object, or the hook would not see its steps.
  const pid_t pid = ::fork();
  if (pid == 0) {
    env.steps.syncs = false;
    // Steps are counted from 0 and the signal comes before the step runs: k = 0 dies ahead of the
    // first step, k = 3 after three steps. SIGKILL cannot be caught, so no destructor or cleanup
    // tidies up.
    env.steps.hook = [k, seen = 0](fs::steps::Op, std::string_view, std::string_view) mutable {
      if (seen++ == k) ::raise(SIGKILL);
    };
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// What the restore area holds of the pair: never the info without its item.
std::string held_shape(const std::string& home) {
  std::string out;
  for (const std::string& id : names_in(trash_dir(home))) {
    const std::string folder = pathx::join(trash_dir(home), id);
    // An item held without its info is not reported: the info may still lie in the Trash, and a
    // restore brings the two together again.
    if (exists(pathx::join(folder, "companion/a.txt.trashinfo")) && names_in(pathx::join(folder, "payload")).empty()) {
      out += id + " holds the info without its item; ";
    }
  }
  return out;
}

TEST(DesktopTrashRelease, AReleaseOrRestoreKilledAtAnyStepLeavesThePairWholeOnceRestored) {
  constexpr int kMostSteps = 200;
  for (const bool restoring : {false, true}) {
    // Releasing: one move, or a wave of one; restoring: onto a free or a taken name.
    for (const bool taken : {false, true}) {
      // taken has two meanings: when releasing it selects the wave, when restoring it puts a newer
      // a.txt in the way.
      const bool wave = !restoring && taken;
      int finished_at = kMostSteps;
      // k grows from 0 until a run finishes unkilled, so the operation is cut before each of its
      // steps in turn, from a new home each time. If it had 12 steps, k = 0 to 11 would be killed
      // and finished_at would become 12.
      for (int k = 0; k < kMostSteps && finished_at == kMostSteps; ++k) {
        SCOPED_TRACE(fmt::format("{}{}, killed at step {}",
                                 restoring ? "restore" : "release",
                                 wave    ? " in a wave"
                                 : taken ? " onto a taken name"
                                         : "",
                                 k));
        Home h;
        trash_item(h.trash, "a.txt", h.home + "/docs/a.txt");
        const std::string info = read_file(info_path(h.trash, "a.txt"));
        auto env = h.env();
        const trash::MoveItem item{pathx::join(h.trash, "files/a.txt"),
                                   "trash_empty",
                                   "Trash",
                                   std::nullopt,
                                   types::risk::RiskLevel::Safe,
                                   info_path(h.trash, "a.txt")};
        std::string place = "a.txt";
        if (restoring) {
          ASSERT_TRUE(trash::move_item_to_trash(env, item).ok());
          if (taken) {
            trash_item(h.trash, "a.txt", h.home + "/later/a.txt");
            place = "a.2.txt";
          }
        }
        // The desktop's newer pair as it was before the restore; it has to be the same afterwards,
        // apart from the restored a.2.txt.
        const Snapshot others = restoring && taken ? snapshot(h.trash) : Snapshot{};
        auto child_env = env;
        if (wave) child_env.steps.fs_barrier = true;  // the wave's own steps, not one move carried whole
        const bool killed = killed_at(k, child_env, [&] {
          if (restoring) {
            auto listed = trash::list_entries(child_env);
            if (listed.ok() && !listed->empty()) (void)trash::restore_entry(child_env, listed->front().id);
          } else if (wave) {
            trash::MoveBatch batch(child_env, [](std::size_t, Result<trash::TrashEntry>) {});
            if (batch.begin(0, item).ok()) batch.end_wave();
          } else {
            (void)trash::move_item_to_trash(child_env, item);
          }
        });
        if (!killed) finished_at = k;
        // This looks at the state right after the kill, before the listing and the restore below
        // can change it.
        EXPECT_EQ(held_shape(h.home), "");
        auto listed = trash::list_entries(env);
        ASSERT_TRUE(listed.ok()) << listed.error().full_text();
        Strings ids;
        for (const auto& e : *listed) ids.push_back(e.id);
        // There may be none: killed early, a release has not yet made its entry and the pair still
        // lies in the Trash, and a restore that finished has used its entry up.
        EXPECT_LE(ids.size(), 1u);
        EXPECT_TRUE(analyzer::restore::restore_entries(env, ids).failed.empty());
        EXPECT_EQ(read_file(pathx::join(h.trash, "files/" + place)), "content of a.txt");
        EXPECT_EQ(read_file(info_path(h.trash, place)), info);
        if (restoring && taken) {
          Snapshot now = snapshot(h.trash);
          now.erase("files/a.2.txt");
          now.erase("info/a.2.txt.trashinfo");
          EXPECT_EQ(now, others);
        }
        EXPECT_EQ(names_in(trash_dir(h.home)), Strings{});
      }
      // More than three steps shows that the hook was really reached; fewer than the limit shows
      // that the last run finished.
      EXPECT_GT(finished_at, 3);
      EXPECT_LT(finished_at, kMostSteps);
    }
  }
}

TEST(DesktopTrashRelease, AManifestWithoutACompanionIsWrittenAsBefore) {
  trash::TrashManifest m;
  m.id = "x";
  auto plain = serial::to_json(m, serial::JsonStyle::Pretty);
  ASSERT_TRUE(plain.ok());
  // Without a companion the key is left out altogether, not written as null.
  EXPECT_EQ(plain->find("companion"), std::string::npos);
  m.companion = trash::Companion{"/h/data/Trash/info/x.trashinfo", "companion/x.trashinfo"};
  auto paired = serial::to_json(m, serial::JsonStyle::Pretty);
  ASSERT_TRUE(paired.ok());
  auto back = serial::from_json<trash::TrashManifest>(*paired);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->companion, m.companion);
}

// ---- With the desktop's own tool.

struct ToolRun {
  // Stays -1 when no pipe could be made or the tool was ended by a signal; 127 means that it could
  // not be executed.
  int status = -1;
  std::string out;
};

// `argv` with HOME and the XDG folders of `h` and nothing else of ours.
ToolRun run_tool(const Home& h, const Strings& argv) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe_fds[1], 1);
    ::dup2(pipe_fds[1], 2);
    ::close(pipe_fds[0]);
    // The desktop's tool finds the Trash through XDG_DATA_HOME, so it has to match the data folder
    // that env() gives the service.
    Strings vars = {"HOME=" + h.home,
                    "XDG_DATA_HOME=" + h.data,
                    "XDG_CACHE_HOME=" + h.home + "/.cache",
                    "XDG_CONFIG_HOME=" + h.home + "/.config",
                    "XDG_STATE_HOME=" + h.home + "/.local/state",
                    "XDG_RUNTIME_DIR=" + h.tmp,
                    "TMPDIR=" + h.tmp,
                    std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")};
    std::vector<char*> envp, args;
    // The pointers refer into vars and copy, which therefore must not change or go out of scope
    // before the exec; both arrays end in a null pointer as exec requires.
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    Strings copy = argv;
    for (auto& a : copy) args.push_back(a.data());
    args.push_back(nullptr);
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  ToolRun r;
  char buf[4096];
  // The read ends when the last writer has closed the pipe, which is why the parent closed its own
  // end first. Reading before waitpid matters too: a child with much output would block on a full
  // pipe and not exit.
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

bool on_path(const std::string& tool) {
  // The name goes into a shell line as it is, so it has to be a plain word. command -v exits with
  // 0 when the shell finds it.
  return std::system(fmt::format("command -v {} >/dev/null 2>&1", tool).c_str()) == 0;
}

// `gio` under a private session bus when one can be had.
Strings gio(Strings args) {
  Strings argv;
  if (on_path("dbus-run-session")) argv = {"dbus-run-session", "--"};
  argv.emplace_back("gio");
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

TEST(DesktopTrashGio, ThreeTrashedReleasedAFourthTrashedThenRestoredAreAllTheDesktops) {
  if (!on_path("gio")) GTEST_SKIP() << "gio (libglib2.0-bin) is not installed";
  Home h;
  write_file(h.home + "/docs/a.txt", "first a");
  write_file(h.home + "/docs/b/inner.txt", "inside b");
  write_file(h.home + "/docs/c d.txt", "c and d");
  for (const char* item : {"docs/a.txt", "docs/b", "docs/c d.txt"}) {
    const ToolRun r = run_tool(h, gio({"trash", h.home + "/" + item}));
    ASSERT_EQ(r.status, 0) << r.out;
  }
  ASSERT_EQ(sorted(names_in(pathx::join(h.trash, "files"))), (Strings{"a.txt", "b", "c d.txt"}));
  // Read before the release, as the reference for what the restore has to bring back byte for
  // byte.
  std::map<std::string, std::string> gio_infos;
  for (const std::string& name : names_in(pathx::join(h.trash, "info"))) {
    gio_infos[name] = read_file(pathx::join(pathx::join(h.trash, "info"), name));
  }
  const OrloService service = h.service();
  const auto found = trash_findings(service, h.home);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(release(service, found, h.home).success_count, 3u);
  EXPECT_EQ(names_in(pathx::join(h.trash, "files")), Strings{});
  EXPECT_EQ(names_in(pathx::join(h.trash, "info")), Strings{});

  // The second a.txt takes the name that the first one had in the Trash, so the first has to come
  // back as a.2.txt.
  write_file(h.home + "/docs/a.txt", "second a");
  ASSERT_EQ(run_tool(h, gio({"trash", h.home + "/docs/a.txt"})).status, 0);
  const std::string fourth_info = read_file(info_path(h.trash, "a.txt"));

  const auto restored = service.restore_apply(entry_ids(service));
  EXPECT_EQ(restored.succeeded.size(), 3u);
  EXPECT_TRUE(restored.failed.empty());
  EXPECT_EQ(sorted(names_in(pathx::join(h.trash, "files"))), (Strings{"a.2.txt", "a.txt", "b", "c d.txt"}));
  EXPECT_EQ(read_file(pathx::join(h.trash, "files/a.txt")), "second a");
  EXPECT_EQ(read_file(pathx::join(h.trash, "files/a.2.txt")), "first a");
  EXPECT_EQ(read_file(pathx::join(h.trash, "files/b/inner.txt")), "inside b");
  // Each info is the desktop's own, the renamed one under its new name.
  EXPECT_EQ(read_file(info_path(h.trash, "a.txt")), fourth_info);
  EXPECT_EQ(read_file(info_path(h.trash, "a.2.txt")), gio_infos.at("a.txt.trashinfo"));
  EXPECT_EQ(read_file(info_path(h.trash, "b")), gio_infos.at("b.trashinfo"));
  EXPECT_EQ(read_file(info_path(h.trash, "c d.txt")), gio_infos.at("c d.txt.trashinfo"));

  const ToolRun listed = run_tool(h, gio({"list", "-a", "trash::orig-path", "trash:///"}));
  if (listed.status != 0 && listed.out.find("not supported") != std::string::npos) {
    GTEST_SKIP() << "gio cannot list trash:// here (GVfs' trash backend, package gvfs, is not installed); "
                    "the Trash's files and infos were checked above";
  }
  ASSERT_EQ(listed.status, 0) << listed.out;
  // One line per item the desktop lists, each naming where it came from.
  std::map<std::string, int> origins;
  std::size_t start = 0;
  while (start < listed.out.size()) {
    std::size_t end = listed.out.find('\n', start);
    if (end == std::string::npos) end = listed.out.size();
    const std::string line = listed.out.substr(start, end - start);
    start = end + 1;
    const std::size_t at = line.find("trash::orig-path=");
    // 17 is the length of trash::orig-path=; the rest of the line is the path, since no other
    // attribute was asked for.
    if (at != std::string::npos) ++origins[line.substr(at + 17)];
  }
  EXPECT_EQ(
      origins,
      (std::map<std::string, int>{{h.home + "/docs/a.txt", 2}, {h.home + "/docs/b", 1}, {h.home + "/docs/c d.txt", 1}}))
      << listed.out;
}

}  // namespace
}  // namespace orlo::scan::desktop_trash
