/*
 * Starts a fake desktop opener through the real SpawnOpener and checks both what reached the tool
 * and what the caller was told. FakeTool puts the executable in a temporary folder, steers it by a
 * mode file and reads back the records it leaves there. OpenerHarness sends the URL and folder
 * commands through command::run_body with that program behind them, while the first two tests call
 * SpawnOpener directly. A mode has to be set before the start, and the records are read after it.
 * Signal dispositions and the open-files limit belong to the whole process, so the tests that
 * change them also put them back.
 */
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "command/commands.h"
#include "command/opener.h"
#include "command_fixture.h"
#include "startup/process.h"
#include "support.h"
#include "util/pathx.h"

namespace vantor::testing {
namespace {

using namespace std::chrono_literals;
using command::SpawnOpener;
using orlo::testing::exists;
using orlo::testing::read_file;
using orlo::testing::write_file;

// The fake opener (fake_opener.cpp) copied into a folder of its own, so its
// records lie beside it.
class FakeTool {
 public:
  // The built binary is looked for beside the running test executable. Its copy gets mode 0755
  // because exec needs the execute bit, and a failed lookup throws so that no test goes on without
  // a tool.
  FakeTool() {
    auto self = process::real_executable_path();
    if (!self) throw std::runtime_error(self.error().full_text());
    const std::string built = orlo::pathx::join(orlo::pathx::parent_or_dot(*self), "vantor-fake-opener");
    write_file(path_, read_file(built), 0755);
  }
  const std::string& path() const { return path_; }
  std::string folder() const { return dir_.path(); }
  void set_mode(std::string_view mode) const { write_file(path_ + ".mode", mode); }
  // The arguments of its last start, argv[0] first; none when it did not start.
  std::optional<std::vector<std::string>> argv() const {
    // Does not wait, unlike report(): the tests ask only after the opener has returned, so a
    // missing record means no start since the last forget().
    if (!exists(path_ + ".argv")) return std::nullopt;
    const std::string text = read_file(path_ + ".argv");
    std::vector<std::string> out;
    // The record is a run of arguments with a NUL after each, which keeps spaces and newlines
    // inside an argument intact. For "a\0b\0" the ends are found at 1 and 3, and `at` reaches 4,
    // the size, which ends the loop.
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = text.find('\0', at);
      out.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    return out;
  }
  // What it saw of its start, without its pid; waits for it to appear.
  std::string report() const {
    // The tool writes its report on its own time, so this polls up to kCommandHang and then gives
    // a text that no expectation matches, instead of hanging.
    const auto deadline = std::chrono::steady_clock::now() + kCommandHang;
    while (!exists(path_ + ".report") && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    if (!exists(path_ + ".report")) return "no report";
    const std::string text = read_file(path_ + ".report");
    // The first line holds the pid, which differs on every start; dropping it leaves text that can
    // be compared whole.
    return text.substr(text.find('\n') + 1);
  }
  pid_t pid() const {
    // Called only for its wait; the pid is then taken from the full record, past the first four
    // characters, and stol stops at the end of that line.
    report();
    return static_cast<pid_t>(std::stol(read_file(path_ + ".report").substr(4)));
  }
  // Removes the records of earlier starts, so that a later argv() of none proves the tool was not
  // run in between. The mode file stays.
  void forget() const {
    ::unlink((path_ + ".argv").c_str());
    ::unlink((path_ + ".report").c_str());
  }

 private:
  // Must stay declared before path_, whose initializer uses it.
  orlo::testing::TempDir dir_;
  std::string path_ = dir_ / "xdg-open";
};

// The commands with the real opener starting `program`.
struct OpenerHarness : CommandHarness {
  explicit OpenerHarness(std::string program, std::chrono::milliseconds bound = 10s)
      : spawn(std::make_shared<SpawnOpener>(command::SpawnOptions{std::move(program), bound})) {}

  command::Answer call(std::string_view name, std::string_view key, const std::string& value) {
    // Built anew for each call, so a test may replace `platform` or `hosts` between calls and the
    // next call sees the change.
    const command::Context ctx{app(), platform, spawn, updater, hosts, {}};
    const nlohmann::json args = {{"request", {{key, value}}}};
    return command::run_body(ctx, name, command::Payload::json(args));
  }
  command::Answer open_url(const std::string& url) { return call("open_external_url", "url", url); }
  command::Answer open_folder(const std::string& path) { return call("open_path", "path", path); }

  std::shared_ptr<SpawnOpener> spawn;
  // The two hosts whose https links are admitted; the link test later empties both.
  command::WebHosts hosts{"one.example", "two.example"};
};

// Folds success and failure into one string, so a table row can hold either. A successful open
// reads "null".
std::string text_of(const command::Answer& answer) { return answer.ok() ? *answer : answer.error().message(); }

TEST(PathCommandOpener, TheToolGetsOneArgumentAndAStartOfItsOwn) {
  FakeTool tool;
  SpawnOpener opener(command::SpawnOptions{tool.path()});
  // What this thread and process would otherwise pass on: a blocked signal,
  // an ignored one, a descriptor open across exec.
  sigset_t block, old_mask;
  // A signal mask is inherited through fork and exec, so without a reset the tool would start with
  // SIGUSR1 blocked.
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
  struct sigaction ignore {};
  struct sigaction old_action {};
  // Exec resets caught signals to their default but leaves ignored ones ignored, which is why
  // SIG_IGN is the case worth testing.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGUSR2, &ignore, &old_action), 0);
  // Opened without O_CLOEXEC on purpose: with that flag the kernel would close it at exec and the
  // "descriptors none" line would prove nothing.
  const int inherited = ::open("/dev/null", O_RDONLY);

  // The space would split the URL in two if the command were put together as text for a shell.
  // Going straight to the opener skips the link check, which refuses such a URL.
  const auto opened = opener.open("https://one.example/a b");

  ::close(inherited);
  ::sigaction(SIGUSR2, &old_action, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  EXPECT_TRUE(opened.ok()) << opened.error().message();
  // argv[0] is the bare program name, although the tool was started by its full path.
  EXPECT_EQ(tool.argv(), (std::vector<std::string>{"xdg-open", "https://one.example/a b"}));
  // No file_limit was given in the options, so the tool should report the soft limit this process
  // has.
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  EXPECT_EQ(tool.report(),
            fmt::format("mask empty\n"
                        "ignored none\n"
                        "descriptors none\n"
                        "stdin /dev/null\n"
                        "stdout /dev/null\n"
                        "open files {}\n",
                        files.rlim_cur));
}

// The program raises its own open-files limit; the tool, and whatever it
// starts, gets back the one the program started with.
TEST(PathCommandOpener, TheToolStartsWithTheOpenFilesLimitItIsGiven) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // With a hard limit of at least 1024, the raised soft limit cannot equal the 512 asked for
  // below, so the two stay distinguishable.
  if (saved.rlim_max < 1024) GTEST_SKIP() << "a hard limit below 1024";
  rlimit raised = saved;
  raised.rlim_cur = saved.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
  FakeTool tool;
  // Only the soft limit changes; the hard one is kept, and 512 lies below it.
  rlimit started = saved;
  started.rlim_cur = 512;
  const auto opened = SpawnOpener(command::SpawnOptions{.program = tool.path(), .file_limit = started}).open("x");
  const std::string report = tool.report();
  // Read before the saved limit is put back: it must still be the raised value, which shows that
  // the start lowered the limit for the tool alone.
  rlimit after{};
  ::getrlimit(RLIMIT_NOFILE, &after);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_TRUE(opened.ok()) << opened.error().message();
  // The newlines on both sides pin a whole line, so "open files 5120" would not pass.
  EXPECT_NE(report.find("\nopen files 512\n"), std::string::npos) << report;
  EXPECT_EQ(after.rlim_cur, raised.rlim_cur);
}

// The privacy panes are links of macOS: on Linux none reaches the tool,
// whatever it names.
TEST(PathCommandOpener, OnlyAllowedLinksReachTheToolAndExactlyAsSent) {
  FakeTool tool;
  OpenerHarness h(tool.path());
  // Common prefix of the marker files ran1 to ran5, which appear only if a shell interprets the
  // URL below.
  const std::string m = tool.folder() + "/ran";
  // Each {0} becomes the marker prefix and the doubled braces come out single, giving for example
  // $(touch${IFS}<folder>/ran1). ${IFS} takes the place of a space because whitespace inside a
  // link gets it refused before the tool could run.
  const std::string hostile = fmt::format(
      "https://one.example/a?b=1&c=$(touch${{IFS}}{0}1)`touch${{IFS}}{0}2`;touch${{IFS}}{0}3|tee${{IFS}}{0}4>{0}5'\"\\*#!",
      m);
  struct Case {
    std::string url;
    std::optional<std::string> opened;  // none: refused
    bool macos_only = false;
  };
  constexpr bool kMacOsOnly = true;
  // Whitespace around a link is trimmed, but inside it a space, a control character or a Unicode
  // separator refuses it. The https prefix has to match exactly, in lower case and up to the slash
  // after the host; otherwise one.example.evil or one.example@evil would pass. The literals split
  // before "b" keep that letter from being read as another hex digit, and the length 23 (20 for
  // the prefix, then a, NUL, b) carries the NUL into the string.
  const std::vector<Case> cases = {
      {"https://one.example/docs", "https://one.example/docs"},
      {" \t https://two.example/\r\n", "https://two.example/"},
      {"\n" + hostile + " ", hostile},
      {"x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles",
       "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles",
       kMacOsOnly},
      {" x-apple.systempreferences:com.apple.preference.security?Privacy_DesktopFolder\n",
       "x-apple.systempreferences:com.apple.preference.security?Privacy_DesktopFolder",
       kMacOsOnly},
      {"x-apple.systempreferences:com.apple.preference.security?Privacy_",
       "x-apple.systempreferences:com.apple.preference.security?Privacy_",
       kMacOsOnly},
      {"-https://one.example/", std::nullopt},
      {"--help", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"http://one.example/", std::nullopt},
      {"HTTPS://ONE.EXAMPLE/", std::nullopt},
      {"https://One.example/", std::nullopt},
      {"https://one.example", std::nullopt},
      {"https://one.example?x", std::nullopt},
      {"https://one.example:443/", std::nullopt},
      {"https://one.example.evil/", std::nullopt},
      {"https://one.examples/", std::nullopt},
      {"https://one.example@evil/", std::nullopt},
      {"https://evil/https://one.example/", std::nullopt},
      {"https://one.example/a\nb", std::nullopt},
      {"https://one.example/a b", std::nullopt},
      {"https://one.example/a\tb", std::nullopt},
      {"https://one.example/a\xC2\xA0"
       "b",
       std::nullopt},
      {"https://one.example/a\xE2\x80\xA8"
       "b",
       std::nullopt},
      {"https://one.example/a\x7F", std::nullopt},
      {"https://one.example/a\xC2\x9B"
       "b",
       std::nullopt},
      {std::string("https://one.example/a\0b", 23), std::nullopt},
      {"x-apple.systempreferences:com.apple.preference.general", std::nullopt},
      {"x-apple.systempreferences:com.apple.preference.security?privacy_AllFiles", std::nullopt},
      {"https:///", std::nullopt},
      {"", std::nullopt},
      {" \n ", std::nullopt},
  };
  using orlo::platform::System;
  // Every link is tried on both systems, so the rows for macOS alone are also shown to be refused
  // on Linux.
  for (const System system : {System::Linux, System::MacOs}) {
    h.platform = std::make_shared<FixedPlatform>(orlo::platform::FullDiskAccessStatus::Granted, system);
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{} on {}", c.url, system == System::MacOs ? "macOS" : "Linux"));
      // Without this, a refused link would find the arguments of the accepted one before it.
      tool.forget();
      const auto answer = h.open_url(c.url);
      if (c.opened && (!c.macos_only || system == System::MacOs)) {
        EXPECT_EQ(text_of(answer), "null");
        EXPECT_EQ(tool.argv(), (std::vector<std::string>{"xdg-open", *c.opened}));
      } else {
        EXPECT_EQ(text_of(answer), "external url is not allowed");
        EXPECT_EQ(tool.argv(), std::nullopt);
      }
    }
  }
  // The hostile link was accepted and handed over, so the absence of all five markers shows that
  // no shell expanded it.
  for (int i = 1; i <= 5; ++i) EXPECT_FALSE(exists(m + std::to_string(i))) << i;

  // A host left empty admits nothing, not even the bare scheme.
  h.hosts = {"", ""};
  for (const char* url : {"https:///", "https:///x", "https://one.example/"}) {
    EXPECT_EQ(text_of(h.open_url(url)), "external url is not allowed") << url;
  }
}

TEST(PathCommandOpener, AToolThatFailsOrCannotStart) {
  FakeTool tool;
  const std::string folder = tool.folder();
  // Exists but lacks the execute bit, so the start fails with "Permission denied" and not with "No
  // such file".
  const std::string not_executable = folder + "/plain";
  write_file(not_executable, "#!/bin/sh\n", 0644);
  // Each outcome is seen through both commands. The URL command reports how the tool ended; the
  // folder command names just the folder once the tool ran, and gives the system error only if it
  // could not start.
  struct Case {
    const char* name;
    std::string program;
    const char* mode;
    std::string url_answer;
    std::string path_answer;
  };
  const std::vector<Case> cases = {
      {"success", tool.path(), "exit 0", "null", "null"},
      {"exit 3",
       tool.path(),
       "exit 3",
       "failed to open external url: exit status: 3",
       "failed to open directory: " + folder},
      {"killed",
       tool.path(),
       "signal 15",
       "failed to open external url: signal: 15 (SIGTERM)",
       "failed to open directory: " + folder},
      {"missing",
       folder + "/none",
       "",
       "failed to open external url: No such file or directory (os error 2)",
       "failed to open directory: No such file or directory (os error 2)"},
      {"not executable",
       not_executable,
       "",
       "failed to open external url: Permission denied (os error 13)",
       "failed to open directory: Permission denied (os error 13)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tool.set_mode(c.mode);
    OpenerHarness h(c.program);
    EXPECT_EQ(text_of(h.open_url("https://one.example/x")), c.url_answer);
    // The path is that of the tool's own file, so the command has to go up to the folder that
    // holds it, the one named in the expected answers.
    EXPECT_EQ(text_of(h.open_folder(folder + "/xdg-open")), c.path_answer);
  }
}

TEST(PathCommandOpener, AToolThatNeverExitsCountsAsHandedOverAtTheBoundAndIsReapedLater) {
  FakeTool tool;
  tool.set_mode("hang");
  // The short bound is what ends the wait here, as the tool does not exit by itself.
  OpenerHarness h(tool.path(), 200ms);
  // Run on another thread so that the wait can be given a limit of its own.
  auto answer = std::async(std::launch::async, [&] { return h.open_url("https://one.example/x"); });
  ASSERT_EQ(answer.wait_for(kCommandHang), std::future_status::ready);
  EXPECT_EQ(text_of(answer.get()), "null");

  // Still running; once it ends, its waiter reaps it and it leaves no zombie.
  const pid_t pid = tool.pid();
  // A process that has ended keeps its /proc entry as a zombie until its parent waits for it, so
  // the entry vanishing proves the reaping and not just the death.
  const std::string proc = fmt::format("/proc/{}", pid);
  ASSERT_TRUE(exists(proc));
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  const auto deadline = std::chrono::steady_clock::now() + kCommandHang;
  while (exists(proc) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(exists(proc));
}

}  // namespace
}  // namespace vantor::testing
