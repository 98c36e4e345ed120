/*
 * Drives the folder picker and open-path commands through the command harness and checks their
 * answers along with what the shell or opener was asked to do. A picker call runs apart from the
 * test thread and queues its panel on the fake shell's main loop, which turns only when the test
 * calls run_main_tasks. Tests therefore either pump that loop until the answer arrives or hold it
 * still to see the call wait. One test swaps the fake for the real loopback shell, whose loop runs
 * on its own thread. The opener used here only records folders, so nothing is started.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "command/commands.h"
#include "command_fixture.h"
#include "shell/glib/loop.h"
#include "shell/http/http_shell.h"
#include "support.h"

namespace vantor::testing {
namespace {

using namespace std::chrono_literals;
using orlo::testing::make_dirs;
using orlo::testing::make_symlink;
using orlo::testing::write_file;
using shell::PanelResult;

// Runs the fake's main loop on this thread (its main thread) until the call
// has its answer.
command::Answer pumped(CommandHarness& h, const std::shared_ptr<CommandHarness::Pending>& call) {
  // When the command will queue its panel is not known here, so the loop is turned again and
  // again; the deadline ends the pumping if no answer comes.
  const auto deadline = std::chrono::steady_clock::now() + kCommandHang;
  while (!call->answered() && std::chrono::steady_clock::now() < deadline) {
    h.fake.run_main_tasks();
    std::this_thread::sleep_for(1ms);
  }
  return call->wait();
}

// The doubled braces come out single: "file" gives {"request":{"kind":"file"}}. The kind is pasted
// in without escaping, so it must hold no quote or backslash.
std::string kind_args(std::string_view kind) { return fmt::format(R"({{"request":{{"kind":"{}"}}}})", kind); }

// Waits until the fake has logged `line`, as the call writes it from another thread. The log is
// searched before the clock is checked, so at least one look is taken.
bool logged(const shell::FakeShell& fake, std::string_view line) {
  const auto deadline = std::chrono::steady_clock::now() + kCommandHang;
  for (;;) {
    for (const auto& l : fake.log()) {
      if (l == line) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
}

TEST(PathCommand, ThePickerRunsOnTheMainLoopAndItsAnswerIsTheCommands) {
  struct Case {
    const char* name;
    const char* kind;
    std::optional<PanelResult> scripted;  // none: the user cancels
    command::Answer answer;
    // The exact shell calls expected, in order; empty when the kind is refused before the main
    // loop is involved.
    std::vector<std::string> log;
  };
  // The answer is JSON, so a quote in a file name comes back escaped, a cancelled panel is null,
  // and the byte FF, which is not valid UTF-8, turns into U+FFFD (EF BF BD). Kinds are compared
  // exactly: "Directory" and "folder" are both refused.
  const std::vector<Case> cases = {
      {"a file",
       "file",
       PanelResult(std::optional<std::string>("/home/u/a \"quoted\" file.txt")),
       std::string(R"("/home/u/a \"quoted\" file.txt")"),
       {"run_on_main", "panel file"}},
      {"a folder",
       "directory",
       PanelResult(std::optional<std::string>("/home/u/code")),
       std::string(R"("/home/u/code")"),
       {"run_on_main", "panel folder"}},
      {"a name that is not UTF-8",
       "file",
       PanelResult(std::optional<std::string>("/home/u/\xff.bin")),
       std::string("\"/home/u/\xEF\xBF\xBD.bin\""),
       {"run_on_main", "panel file"}},
      {"cancelled", "file", std::nullopt, std::string("null"), {"run_on_main", "panel file"}},
      {"the picker fails",
       "directory",
       PanelResult(orlo::Error::message("no display available")),
       orlo::Error::message("failed to open path picker: no display available"),
       {"run_on_main", "panel folder"}},
      {"capital kind", "Directory", std::nullopt, orlo::Error::message("unsupported path picker kind: Directory"), {}},
      {"another word", "folder", std::nullopt, orlo::Error::message("unsupported path picker kind: folder"), {}},
      {"empty kind", "", std::nullopt, orlo::Error::message("unsupported path picker kind: "), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new harness for each case keeps the log and the scripted panel of one row out of the next.
    CommandHarness h;
    if (c.scripted) h.fake.script_panel(*c.scripted);
    const auto answer = pumped(h, h.start("pick_path", kind_args(c.kind)));
    if (c.answer.ok()) {
      EXPECT_EQ(value_of(answer), *c.answer);
    } else {
      EXPECT_EQ(error_of(answer), c.answer.error().message());
    }
    EXPECT_EQ(h.fake.log(), c.log);
  }
}

TEST(PathCommand, ThePickerWaitsForTheMainLoop) {
  CommandHarness h;
  h.fake.script_panel(PanelResult(std::optional<std::string>("/a")));
  auto call = h.start("pick_path", kind_args("file"));
  // Waiting for this entry first matters: checked too early, "not answered" would hold merely
  // because the call had not got that far.
  ASSERT_TRUE(logged(h.fake, "run_on_main"));
  EXPECT_FALSE(call->answered());
  // No "panel file" entry yet, so the panel is opened by the queued task and not by the calling
  // thread.
  EXPECT_EQ(h.fake.log(), std::vector<std::string>{"run_on_main"});
  EXPECT_EQ(h.fake.run_main_tasks(), 1u);
  EXPECT_EQ(value_of(call->wait()), R"("/a")");
}

TEST(PathCommand, AMainLoopThatCannotTakeThePickerOrDropsIt) {
  {
    SCOPED_TRACE("refused");
    CommandHarness h;
    h.fake.fail("run_on_main", "the main loop has ended");
    // No pumping is needed, since the refusal comes back from run_on_main itself.
    EXPECT_EQ(error_of(h.run("pick_path", kind_args("file"))), "failed to open path picker: the main loop has ended");
  }
  {
    SCOPED_TRACE("dropped");
    CommandHarness h;
    auto call = h.start("pick_path", kind_args("directory"));
    ASSERT_TRUE(logged(h.fake, "run_on_main"));
    // The task is discarded without running, and with it the sending end of the channel the
    // command waits on. That is what wakes the command with an error instead of leaving it
    // waiting.
    EXPECT_EQ(h.fake.drop_main_tasks(), 1u);
    EXPECT_EQ(error_of(call->wait()), "failed to receive selected path: receiving on a closed channel");
  }
  {
    SCOPED_TRACE("the task fails");
    CommandHarness h;
    // Throws before the job does its work, so the failure gets the "join" wording and the shell
    // log stays empty.
    h.hooks.before_job = [](std::string_view) { throw std::runtime_error("worker lost"); };
    EXPECT_EQ(error_of(h.run("pick_path", kind_args("file"))), "failed to join path picker task: worker lost");
    EXPECT_TRUE(h.fake.log().empty());
  }
}

// The loopback backend's own main loop, on a thread of its own.
TEST(PathCommand, TheLoopbackBackendHasNoPicker) {
  CommandHarness h;
  orlo::testing::TempDir runtime;
  // Carries the shell from the loop thread to this one, or null if it could not be created, so the
  // wait below ends either way.
  std::promise<shell::http::HttpShell*> made;
  std::promise<void> done;
  std::thread loop_thread([&] {
    // The loop, the notifier and the shell all live on this thread's stack. The pointer given out
    // is valid only until run() returns and the lambda ends.
    shell::glib::MainLoop loop;
    shell::glib::Notifier notifier("Vantor");
    const int dir_fd = ::open(runtime.path().c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
    // No page is loaded in this test, so answering 404 to every request is enough.
    auto serve = [](std::string_view) { return shell::FileResponse{404, "", ""}; };
    auto http =
        shell::http::HttpShell::create(shell::http::Options{dir_fd, serve, "default-src 'self'"}, loop, notifier);
    if (!http) {
      made.set_value(nullptr);
    } else {
      // Has to come before run(), which blocks until exit; set afterwards, the test thread would
      // wait for a loop that nobody ends.
      made.set_value(http->get());
      (void)(*http)->run();
    }
    ::close(dir_fd);
  });
  shell::http::HttpShell* http = made.get_future().get();
  if (http == nullptr) {
    // FAIL returns from the test, and destroying a thread that is still joinable would terminate
    // the process.
    loop_thread.join();
    FAIL() << "the loopback backend did not start";
  }
  // Same state, platform and opener as the harness, but with the real shell in place of its fake.
  const command::Context ctx{App{*http, *h.state, h.seams}, h.platform, h.opener, h.updater, {}, {}};
  auto args = orlo::types::command::Payload::json(nlohmann::json::parse(kind_args("file")));
  EXPECT_EQ(error_of(command::run_body(ctx, "pick_path", args)), "failed to open path picker: no display available");
  // From inside the loop, so the end cannot come before the loop runs.
  EXPECT_TRUE(http->run_on_main([http] { http->exit(0); }).ok());
  loop_thread.join();
}

TEST(PathCommand, OpenPathHandsTheToolAnExistingFolder) {
  CommandHarness h;
  const std::string dir = h.home.home + "/projects/one";
  write_file(dir + "/notes.txt", "x");
  // Both links lie in the home folder while their targets lie in or below projects, so an answer
  // shows whether a link was followed.
  make_symlink(dir, h.home.home + "/to-one");
  make_symlink(dir + "/notes.txt", h.home.home + "/to-notes");
  struct Case {
    const char* name;
    std::string path;
    std::string answer;  // "null" or the failure
    std::vector<std::string> opened;
  };
  // An existing folder is passed on exactly as written, trailing slash or link included. For
  // anything else the parent in the path's text is taken, so to-notes opens the home folder that
  // holds the link and not the folder of its target. That parent must itself be a folder: a child
  // of notes.txt is refused. The length 7 keeps the NUL inside "/tmp\0/x", and such a path gets
  // the same refusal as a relative one.
  const std::vector<Case> cases = {
      {"a folder", dir, "null", {dir}},
      {"a folder with a trailing slash", dir + "/", "null", {dir + "/"}},
      {"a file", dir + "/notes.txt", "null", {dir}},
      {"a missing file in a folder", dir + "/gone.txt", "null", {dir}},
      {"a link to a folder", h.home.home + "/to-one", "null", {h.home.home + "/to-one"}},
      {"a link to a file", h.home.home + "/to-notes", "null", {h.home.home}},
      {"the root", "/", "null", {"/"}},
      {"relative", "projects/one", "path must be absolute", {}},
      {"empty", "", "path must be absolute", {}},
      {"an option", "--help", "path must be absolute", {}},
      {"a NUL inside", std::string("/tmp\0/x", 7), "path must be absolute", {}},
      {"a missing folder", dir + "/gone/notes.txt", fmt::format("directory does not exist: {}/gone", dir), {}},
      {"a file's child", dir + "/notes.txt/x", fmt::format("directory does not exist: {}/notes.txt", dir), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The opener's record grows across all cases, so only the entries added after this count
    // belong to the current one.
    const std::size_t before = h.opener->opened().size();
    // Built as a JSON value and not by pasting text, so that the NUL in one of the paths is
    // escaped properly.
    nlohmann::json args = {{"request", {{"path", c.path}}}};
    const auto answer = h.run("open_path", args.dump());
    EXPECT_EQ(answer.ok() ? *answer : answer.error().message(), c.answer);
    const auto opened = h.opener->opened();
    EXPECT_EQ(std::vector<std::string>(opened.begin() + static_cast<std::ptrdiff_t>(before), opened.end()), c.opened);
  }
  // A tool that ran and failed: the folder is named.
  h.opener->fail_with("exit status: 4");
  EXPECT_EQ(error_of(h.run("open_path", fmt::format(R"({{"request":{{"path":"{}/notes.txt"}}}})", dir))),
            fmt::format("failed to open directory: {}", dir));
}

}  // namespace
}  // namespace vantor::testing
