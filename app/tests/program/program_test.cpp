#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "manifest/manifest.h"
#include "program/launch.h"
#include "types/command.h"

namespace vantor::testing {
namespace {

using orlo::testing::exists;
using orlo::testing::read_file;
using orlo::testing::write_file;

const std::string kShow(kShowTrace);

// What a user keeps: the settings and history folder and the restore area.
struct Kept {
  orlo::testing::Snapshot settings;
  orlo::testing::Snapshot restore_area;
  friend bool operator==(const Kept&, const Kept&) = default;
};

class Program : public ProgramTest {
 protected:
  Kept kept() const { return {tree_state(home + "/.van-tor"), tree_state(home + "/.vantor")}; }

  std::string history_path() const { return home + "/.van-tor/scan-history.json"; }

  void write_history() const {
    orlo::types::command::ScheduledScanHistoryEntry entry;
    entry.started_at_unix = 1'700'000'000;
    entry.duration_seconds = 3;
    entry.trigger = "ScheduledScan";
    entry.status = "Completed";
    entry.roots = {home + "/projects"};
    entry.finding_count = 2;
    entry.total_bytes = 4096;
    write_file(history_path(), orlo::types::command::write_history_entries({entry}));
  }

  // Quits the first with `sig`: exit 0, and neither the socket nor the
  // address is left behind for the next launch to trip over.
  void expect_quits_cleanly(First& first, int sig) const {
    EXPECT_EQ(first.stop(sig), 0) << first.err();
    EXPECT_FALSE(exists(runtime_file("instance.sock")));
    EXPECT_FALSE(exists(runtime_file("launch-url")));
  }
};

TEST_F(Program, SecondLaunchesOnlyForwardAndTouchNothing) {
  write_history();
  write_file(home + "/.vantor/kept-by-the-user", "restore area content\n", 0640);
  auto first = start_first();
  ASSERT_NE(first, nullptr);
  const ino_t url_inode = inode_of(runtime_file("launch-url"));
  const ino_t socket_inode = inode_of(runtime_file("instance.sock"));
  ASSERT_NE(url_inode, 0u);

  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool break_history;  // before the launch: the first loaded it already
    std::vector<std::string> traces;
  };
  const Case cases[] = {
      {"a plain second launch", {}, false, {kShow}},
      // One show for the launch, one for its link.
      {"a launch with a link", {"vantor://x"}, false, {kShow, kShow}},
      {"a launch after the history broke", {}, true, {kShow}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.break_history) write_file(history_path(), "not json");
    const Kept before = kept();
    ASSERT_FALSE(before.settings.empty());
    ASSERT_FALSE(before.restore_area.empty());
    const Finished later = second_launch(c.args);
    EXPECT_EQ(later.code, 0) << later.err;
    EXPECT_EQ(first->next_traces(c.traces.size()), c.traces);
    EXPECT_TRUE(kept() == before);
    // No second listener: the address and the socket are the first's own.
    EXPECT_EQ(inode_of(runtime_file("launch-url")), url_inode);
    EXPECT_EQ(inode_of(runtime_file("instance.sock")), socket_inode);
  }

  expect_quits_cleanly(*first, SIGTERM);
  // Nothing more came after the ones awaited: each launch showed exactly so often.
  EXPECT_EQ(first->traces(), (std::vector<std::string>{kShow, kShow, kShow, kShow}));
}

TEST_F(Program, PeersOfTheSocketChangeNothing) {
  auto first = start_first();
  ASSERT_NE(first, nullptr);
  const std::string socket = runtime_file("instance.sock");
  const std::string launch = R"({"args":["--backend=http"],"cwd":"/"})";

  struct Peer {
    const char* what;
    std::string bytes;
    bool end;
  };
  const Peer peers[] = {
      {"silent", "", false},
      {"oversized", R"({"args":[")" + std::string(64 * 1024, 'a') + R"("],"cwd":"/"})", true},
      {"garbage", std::string("\0\xff not a launch\n", 17), true},
      {"a launch of the wrong shape", R"({"args":["x"],"cwd":"/","more":1})", true},
  };
  for (const Peer& p : peers) {
    EXPECT_STREQ(name_of(send_to_instance(socket, p.bytes, p.end)), name_of(PeerOutcome::Dropped)) << p.what;
  }

  // Another user who may reach the socket: only the check of the peer's user refuses it.
  for (const std::string& dir : {tmp.path(), xdg, runtime}) ASSERT_EQ(::chmod(dir.c_str(), 0777), 0) << dir;
  ASSERT_EQ(::chmod(socket.c_str(), 0666), 0);
  const int other_user = orlo::testing::run_unprivileged([&] {
    const PeerOutcome outcome = send_to_instance(socket, launch, true);
    return orlo::testing::child_check(outcome == PeerOutcome::Dropped,
                                      fmt::format("another user's launch was {}", name_of(outcome)));
  });
  EXPECT_NE(other_user, 1);

  // The next good launch is served, and it is the only one that showed the window.
  const Finished later = second_launch();
  EXPECT_EQ(later.code, 0) << later.err;
  EXPECT_EQ(first->next_traces(1), std::vector<std::string>{kShow});
  expect_quits_cleanly(*first, SIGTERM);
  EXPECT_EQ(first->traces(), std::vector<std::string>{kShow});
  if (other_user == -1) GTEST_SKIP() << "cannot drop to an unprivileged user for the other user's peer";
}

TEST_F(Program, AKilledFirstsLeftoversNeverStopTheNextStart) {
  auto killed = start_first();
  ASSERT_NE(killed, nullptr);
  const ino_t stale_url = inode_of(runtime_file("launch-url"));
  EXPECT_EQ(killed->stop(SIGKILL), -1);
  ASSERT_TRUE(exists(runtime_file("instance.sock")));
  ASSERT_TRUE(exists(runtime_file("launch-url")));

  auto next = start_first();
  ASSERT_NE(next, nullptr);
  EXPECT_NE(inode_of(runtime_file("launch-url")), stale_url);
  const auto address = this->address();
  ASSERT_TRUE(address.has_value()) << read_file(runtime_file("launch-url"));
  EXPECT_EQ(get_status(address->port), "HTTP/1.1 200 OK");
  // It listens where the dead one did.
  const Finished later = second_launch();
  EXPECT_EQ(later.code, 0) << later.err;
  EXPECT_EQ(next->next_traces(1), std::vector<std::string>{kShow});
  expect_quits_cleanly(*next, SIGINT);
}

TEST_F(Program, TheLoopbackBackendLoadsNoToolkitAndKeepsItsToken) {
  auto first = start_first();
  ASSERT_NE(first, nullptr);
  const auto address = this->address();
  ASSERT_TRUE(address.has_value());
  ASSERT_EQ(address->token.size(), 64u);

  const std::string maps = read_file(fmt::format("/proc/{}/maps", first->pid()));
  ASSERT_NE(maps.find("libsoup-3"), std::string::npos) << "not the program's own maps";
  for (const char* library : {"libgtk-3", "libwebkit2gtk", "libjavascriptcoregtk", "libayatana"}) {
    EXPECT_EQ(maps.find(library), std::string::npos) << library;
  }

  EXPECT_EQ(get_status(address->port), "HTTP/1.1 200 OK");
  EXPECT_EQ(call_through_page(
                *address, R"({"id":1,"cmd":"plugin:window|is_maximized","args":{"label":"main"}})", R"("id":1,)"),
            R"({"id":1,"ok":true,"value":false})");
  // A later launch that carries the token: peer data, which is never written out either.
  const Finished later = second_launch({"vantor://x?seen=" + address->token});
  EXPECT_EQ(later.code, 0) << later.err;
  EXPECT_EQ(first->next_traces(2), (std::vector<std::string>{kShow, kShow}));
  expect_quits_cleanly(*first, SIGTERM);

  const struct {
    const char* stream;
    const std::string& text;
  } streams[] = {{"first's stdout", first->out()},
                 {"first's stderr", first->err()},
                 {"later's stdout", later.out},
                 {"later's stderr", later.err}};
  for (const auto& s : streams)
    EXPECT_EQ(s.text.find(address->token), std::string::npos) << s.stream << ":\n" << s.text;
}

// The update restart answers first, then the same process runs the program
// afresh with its arguments: a new page address, the guard taken again.
TEST_F(Program, AnUpdateRestartAnswersThenStartsTheProgramAfresh) {
  auto first = start_first();
  ASSERT_NE(first, nullptr);
  const auto before = this->address();
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(call_through_page(*before, R"({"id":7,"cmd":"update_restart","args":{"request":{}}})", R"("id":7,)"),
            R"({"id":7,"ok":true,"value":null})");

  ASSERT_TRUE(first->wait_ready()) << first->err();
  const auto after = this->address();
  ASSERT_TRUE(after.has_value());
  EXPECT_NE(after->token, before->token);
  EXPECT_EQ(call_through_page(*after, R"({"id":1,"cmd":"scheduled_scan_history"})", R"("id":1,)"),
            R"({"id":1,"ok":true,"value":{"entries":[]}})");
  const Finished later = second_launch();
  EXPECT_EQ(later.code, 0) << later.err;
  expect_quits_cleanly(*first, SIGTERM);
}

// --help and --version answer on standard output and end with 0 before the
// instance guard: with no instance running nothing is made, with one running
// it is not shown, and neither the home nor the runtime folder changes.
TEST_F(Program, HelpAndVersionAnswerBeforeTheGuardAndTouchNothing) {
  const std::string version = fmt::format("vantor {}\n", manifest::compiled_inputs().version);
  // What the usage must tell: every option, the scheme, where things live.
  const std::vector<std::string> usage = {"Usage: vantor",
                                          "--backend=gtk",
                                          "--backend=http",
                                          "--help",
                                          "--version",
                                          "vantor://",
                                          "launch-url",
                                          "~/.van-tor/config.toml",
                                          "~/.vantor/",
                                          "3, 7 or 14 days",
                                          "$XDG_RUNTIME_DIR/vantor"};
  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool help;  // else the version
  };
  const Case cases[] = {
      {"--help", {"--help"}, true},
      {"-h", {"-h"}, true},
      {"--help after a backend", {"--backend=http", "--help"}, true},
      {"--help before an unknown option", {"--help", "--bogus"}, true},
      {"--version", {"--version"}, false},
      {"--version after a link", {"vantor://x", "--version"}, false},
  };
  const auto check = [&](const Case& c) {
    const auto before = std::pair{tree_state(home), tree_state(xdg)};
    const Finished end = launch(c.args)->wait(kSecondLaunchLimit);
    EXPECT_EQ(end.code, 0) << end.err;
    EXPECT_EQ(end.err, "");
    if (c.help) {
      for (const std::string& words : usage) EXPECT_NE(end.out.find(words), std::string::npos) << words;
    } else {
      EXPECT_EQ(end.out, version);
    }
    EXPECT_TRUE((std::pair{tree_state(home), tree_state(xdg)}) == before);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("alone: ") + c.what);
    check(c);
    EXPECT_FALSE(exists(runtime));
  }

  auto first = start_first();
  ASSERT_NE(first, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("beside a first: ") + c.what);
    check(c);
  }
  // Only the plain launch after them shows the window.
  const Finished later = second_launch();
  EXPECT_EQ(later.code, 0) << later.err;
  EXPECT_EQ(first->next_traces(1), std::vector<std::string>{kShow});
  expect_quits_cleanly(*first, SIGTERM);
  EXPECT_EQ(first->traces(), std::vector<std::string>{kShow});
}

TEST_F(Program, StartUpErrorsEndWithOneBeforeAnyListenerOrWindow) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* history;                   // null: none
    std::string first_line;                // empty: only "Error: " is pinned
    std::vector<std::string> advice = {};  // each in the lines after the first
  };
  const Case cases[] = {
      {"an unparsable history", {"--backend=http"}, "not json", ""},
      {"no display", {}, nullptr, "Error: no display available", {"vantor --backend=http", runtime_file("launch-url")}},
      {"an unknown option", {"--backend=http", "--bogus"}, nullptr, "Error: unknown option: --bogus"},
      {"an unknown option before --help", {"--bogus", "--help"}, nullptr, "Error: unknown option: --bogus"},
  };
  ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.history != nullptr) {
      write_file(history_path(), c.history);
    } else {
      ::unlink(history_path().c_str());
    }
    FolderWatch watch(runtime);
    ASSERT_TRUE(watch.ok());
    const Finished end = launch(c.args)->wait(kStartLimit);
    EXPECT_EQ(end.code, 1) << end.err;
    const std::string first_line = end.err.substr(0, end.err.find('\n'));
    EXPECT_TRUE(first_line.starts_with("Error: ")) << end.err;
    if (!c.first_line.empty()) {
      EXPECT_EQ(first_line, c.first_line);
    }
    const std::string later = end.err.substr(first_line.size());
    for (const std::string& words : c.advice) EXPECT_NE(later.find(words), std::string::npos) << words;
    EXPECT_EQ(end.err.find(kTracePrefix), std::string::npos) << end.err;
    EXPECT_FALSE(exists(runtime_file("instance.sock")));
    // The lock and the socket at most: never an address, not even for a moment.
    for (const std::string& name : watch.made()) {
      EXPECT_TRUE(name == "instance.lock" || name == "instance.sock") << name;
    }
    EXPECT_FALSE(exists(runtime_file("launch-url")));
  }
}

TEST_F(Program, AContextThatCannotBeBuiltEndsWith101) {
  const Finished end = launch({"--backend=http"}, kUnparsableVersionProgram)->wait(kStartLimit);
  EXPECT_EQ(end.code, 101) << end.err;
  EXPECT_TRUE(end.err.starts_with("vantor: the application context failed while being built: ")) << end.err;
  EXPECT_NE(end.err.find("0.1"), std::string::npos) << end.err;
  EXPECT_EQ(std::count(end.err.begin(), end.err.end(), '\n'), 1) << end.err;
  EXPECT_FALSE(exists(runtime_file("instance.sock")));
  EXPECT_FALSE(exists(runtime_file("launch-url")));
}

}  // namespace
}  // namespace vantor::testing
