/*
 * Starts the real program on settings files it must refuse and checks how each start ends: exit
 * code 1, the expected first line on standard error, no address file, no network socket bound and
 * the settings folder unchanged. A table pairs each broken state with its message, and the fixture
 * runs the program on the loopback backend or, under a virtual display, with its window. Network
 * binds are seen by running the program under strace and reading the trace after it ends. Where
 * xvfb-run or strace is not installed, the window runs or the bind check fall away, except on CI,
 * where their absence is a failure.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "config/settings.h"
#include "program/launch.h"

namespace vantor::testing {
namespace {

using orlo::testing::exists;
using orlo::testing::make_dirs;
using orlo::testing::read_file;
using orlo::testing::write_file;

// The sanitizers' leak check does not work under ptrace.
#if defined(ORLO_SANITIZED)
constexpr bool kTraceBinds = false;
#else
constexpr bool kTraceBinds = true;
#endif

// Looks in two fixed folders and not in PATH. An empty result means the tool is absent, and the
// callers test for that to leave out what needs it.
std::string found_program(const char* name) {
  for (const char* dir : {"/usr/bin", "/bin"}) {
    const std::string path = fmt::format("{}/{}", dir, name);
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

// What a start may touch of the settings folder: nothing at all.
struct SettingsState {
  orlo::testing::Snapshot tree;
  // Stays -1 when the file cannot be examined, so a file that appears or vanishes during a start
  // also makes two states differ.
  long long mtime_ns = -1;
  friend bool operator==(const SettingsState&, const SettingsState&) = default;
};

SettingsState settings_state(const std::string& home) {
  const std::string file = orlo::config::config_file_path(home);
  struct stat st {};
  SettingsState state{tree_state(home + "/.van-tor"), -1};
  // Whole nanoseconds, so a rewrite with the same content still shows: 5 s and 20 ns become
  // 5'000'000'020. lstat looks at a link itself, not at its target.
  if (::lstat(file.c_str(), &st) == 0) state.mtime_ns = st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec;
  return state;
}

orlo::types::config::AppConfig good_settings() {
  auto config = orlo::types::config::AppConfig::defaults();
  config.ui.locale_mode = "en-US";
  return config;
}

// The assertion returns from this helper only: after a failed save the caller runs on, with the
// test already marked as failed.
void save(const std::string& home, const orlo::types::config::AppConfig& config) {
  auto saved = orlo::config::save_app_config(home, config, orlo::fs::steps::Steps{});
  ASSERT_TRUE(saved.ok()) << saved.error().message();
}

// Loopback passes --backend=http; Window passes no option and runs under xvfb-run.
enum class Backend { Loopback, Window };

// A start that fails on its settings file: how it ended, and whether it
// bound a network socket on the way (never known under the sanitizers).
struct Refused {
  Finished end;
  // The trace lines that name a network address family, one per line. Empty also when no trace was
  // taken, so on its own it proves nothing without strace.
  std::string binds;
};

class SettingsFile : public ProgramTest {
 protected:
  // A fatal failure here keeps the test body from running.
  void SetUp() override {
    ProgramTest::SetUp();
    xvfb_run = found_program("xvfb-run");
    strace = found_program("strace");
    // The trace is read for binds: it must show one where there is one.
    if (kTraceBinds && !strace.empty()) {
      const std::string trace = tmp / "bind-probe";
      // Port 0 lets the kernel pick a free port, so the probe cannot collide with a listener. Were
      // its bind missing from the trace, an empty `binds` later would pass without having checked
      // anything.
      Child probe(strace,
                  {"-f",
                   "-qq",
                   "-e",
                   "trace=bind",
                   "-o",
                   trace,
                   "/usr/bin/python3",
                   "-c",
                   "import socket; socket.socket().bind(('127.0.0.1', 0))"});
      ASSERT_EQ(probe.wait().code, 0);
      ASSERT_NE(read_file(trace).find("AF_INET"), std::string::npos) << read_file(trace);
    }
    // On CI a missing tool fails the test, where elsewhere it only narrows what is covered.
    if (std::getenv("CI") != nullptr) {
      ASSERT_FALSE(xvfb_run.empty()) << "no xvfb-run (run scripts/setup)";
      if (kTraceBinds) {
        ASSERT_FALSE(strace.empty()) << "no strace (run scripts/setup)";
      }
    }
  }

  // The program's command line for `backend`: the window's under a display of
  // its own, both under strace when binds are traced.
  std::vector<std::string> command(Backend backend, const std::string& program, const std::string& trace) const {
    std::vector<std::string> argv;
    // xvfb-run stands outermost and strace inside it, so the display server's own binds stay out
    // of the trace. With -a it picks a free display number.
    if (backend == Backend::Window) argv = {xvfb_run, "-a"};
    if (!trace.empty()) argv.insert(argv.end(), {strace, "-f", "-qq", "-e", "trace=bind", "-o", trace});
    argv.push_back(program);
    if (backend == Backend::Loopback) argv.push_back("--backend=http");
    return argv;
  }

  Refused start_refused(Backend backend, const std::string& program, const std::string& as_home,
                        const std::string& runtime_parent, const std::string& tmpdir) const {
    // An empty path means no tracing: `command` then leaves strace out and nothing is read back
    // below.
    const std::string trace = kTraceBinds && !strace.empty() ? tmpdir + "/binds" : "";
    // Starts that share a temporary folder share this path; a trace left by an earlier one must
    // not be read as this one's.
    if (!trace.empty()) ::unlink(trace.c_str());
    std::vector<std::string> argv = command(backend, program, trace);
    // The first word is the executable and the rest its arguments. For an untraced loopback start
    // that is the program with --backend=http alone; for a traced one it is strace, with the
    // program among the arguments.
    const std::string exe = argv.front();
    argv.erase(argv.begin());
    std::map<std::string, std::string> env{
        {"HOME", as_home}, {"XDG_RUNTIME_DIR", runtime_parent}, {"TMPDIR", tmpdir}, {"VANTOR_TRACE_SHELL", "1"}};
    // The toolkit's own caches live until the end, as in the window's tests.
    const char* sources = std::getenv("VANTOR_SOURCE_DIR");
    if (backend == Backend::Window && sources != nullptr) {
      const char* lsan = std::getenv("LSAN_OPTIONS");
      // Adds to options already set, with a colon only where there is something to separate: "a=1"
      // becomes "a=1:suppressions=...", while unset or empty gives "suppressions=..." alone.
      env["LSAN_OPTIONS"] = fmt::format("{}{}suppressions={}/app/tests/gtk/lsan.supp:print_suppressions=0",
                                        lsan != nullptr ? lsan : "",
                                        lsan != nullptr && *lsan != '\0' ? ":" : "",
                                        sources);
    }
    Child child(exe, argv, env, as_home);
    Refused refused{child.wait(kStartLimit), ""};
    if (!trace.empty() && exists(trace)) {
      std::ifstream in(trace);
      for (std::string line; std::getline(in, line);) {
        // Matches AF_INET6 as well, since it contains the same text. A bind of a Unix socket names
        // AF_UNIX and is not counted.
        if (line.find("AF_INET") != std::string::npos) refused.binds += line + "\n";
      }
    }
    return refused;
  }

  bool skip_window(Backend backend) const { return backend == Backend::Window && xvfb_run.empty(); }

  std::string xvfb_run;
  std::string strace;
};

std::string config_path_of(const std::string& home) { return orlo::config::config_file_path(home); }

// One broken state: `write` creates it under the given home, and `message` gives the text expected
// after "Error: ". Both are functions because the home's path is known only once a test runs.
struct Row {
  const char* what;
  std::function<void(const std::string& home)> write;
  std::function<std::string(const std::string& path)> message;
};

const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      {"a TOML syntax error",
       [](const std::string& home) { write_file(config_path_of(home), "version = 1\n[scan\n"); },
       [](const std::string& path) { return fmt::format("failed to parse config: {}", path); }},
      {"a value of the wrong type",
       [](const std::string& home) { write_file(config_path_of(home), "version = 1\n[ui]\nlocale_mode = 7\n"); },
       [](const std::string& path) { return fmt::format("failed to parse config: {}", path); }},
      {"a later version",
       [](const std::string& home) { write_file(config_path_of(home), "version = 2\n"); },
       [](const std::string& path) { return fmt::format("unsupported config version 2 in {}", path); }},
      {"text that is not UTF-8",
       [](const std::string& home) { write_file(config_path_of(home), "version = 1\n# \xff\xfe\n"); },
       [](const std::string& path) { return fmt::format("failed to read config: {}", path); }},
      {"a folder in its place",
       [](const std::string& home) { make_dirs(config_path_of(home)); },
       [](const std::string& path) { return fmt::format("failed to read config: {}", path); }},
      {"no folder to scan",
       [](const std::string& home) {
         // Saved through the regular writer, so the file parses and the refusal comes from the
         // check of its values. Its message names the setting and not the path.
         auto config = good_settings();
         config.scan.project_roots.clear();
         save(home, config);
       },
       [](const std::string&) { return std::string("scan.project_roots must not be empty"); }},
  };
  return table;
}

// Every row on both backends: "Error: " and the message on the first line,
// exit code 1, no address, no network socket, the file and its folder as
// they were; once the file is mended, the next start works.
TEST_F(SettingsFile, ABrokenFileEndsTheStartWithItsMessageAndTouchesNothing) {
  for (const Backend backend : {Backend::Loopback, Backend::Window}) {
    if (skip_window(backend)) continue;
    for (const Row& row : rows()) {
      SCOPED_TRACE(fmt::format("{} ({})", row.what, backend == Backend::Loopback ? "loopback" : "window"));
      // Each row starts from an empty folder. The row that puts a folder where the file belongs
      // would otherwise block the next row's write.
      std::filesystem::remove_all(home + "/.van-tor");
      make_dirs(home + "/.van-tor");
      row.write(home);
      // Taken after the row has written its state and before the program starts, so any difference
      // later is the program's doing.
      const SettingsState before = settings_state(home);

      const Refused refused = start_refused(backend, kProgram, home, xdg, tmp.path());
      EXPECT_EQ(refused.end.code, 1) << refused.end.err;
      const std::string first_line = refused.end.err.substr(0, refused.end.err.find('\n'));
      EXPECT_EQ(first_line, "Error: " + row.message(config_path_of(home))) << refused.end.err;
      EXPECT_EQ(refused.binds, "");
      EXPECT_FALSE(exists(runtime_file("launch-url")));
      EXPECT_TRUE(settings_state(home) == before) << "the settings folder changed";
    }
  }
  // Mended, the file is read and the program starts.
  std::filesystem::remove_all(home + "/.van-tor");
  save(home, good_settings());
  const std::string mended = read_file(config_path_of(home));
  auto first = start_first();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->stop(SIGTERM), 0) << first->err();
  // The good file must come through a whole run and a clean stop byte for byte.
  EXPECT_EQ(read_file(config_path_of(home)), mended);
  // Skips only at the end, so the loopback rows and the mended start have been checked by then.
  if (xvfb_run.empty()) GTEST_SKIP() << "no xvfb-run: the window's rows were left out";
}

// A settings folder the program may not read is not a missing file: the start
// fails instead of writing defaults over settings it could not see. The
// program runs as another user from a copy of its tree that user can enter.
TEST_F(SettingsFile, AFolderThatCannotBeReadIsNotAMissingFile) {
  const std::string base = tmp / "other";
  const std::string app = base + "/app";
  const std::string user_home = base + "/home";
  const std::string user_xdg = base + "/xdg";
  const std::string user_tmp = base + "/tmp";
  make_dirs(app + "/bin");
  make_dirs(app + "/lib");
  // Links are resolved first because the module is looked up relative to the real file: for
  // /b/bin/vantor it is /b/lib/vantor-shell-gtk.so. The copy keeps the same bin and lib layout.
  const std::string real_program = std::filesystem::canonical(kProgram);
  const std::string module =
      std::filesystem::path(real_program).parent_path().parent_path() / "lib/vantor-shell-gtk.so";
  std::filesystem::copy_file(real_program, app + "/bin/vantor");
  if (exists(module)) std::filesystem::copy_file(module, app + "/lib/vantor-shell-gtk.so");
  make_dirs(user_home + "/.van-tor");
  save(user_home, good_settings());
  for (const std::string& dir : {user_xdg, user_tmp}) ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0) << dir;
  // Not recursive: the home changes owner, but the settings folder inside it does not.
  for (const std::string& dir : {user_home, user_xdg, user_tmp})
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0) << dir;
  // The way in, and the program, for everyone; the settings folder stays root's own.
  for (const std::string& dir : {tmp.path(), base, app, app + "/bin", app + "/lib"})
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  // With no access for others, the program's attempt to open the file fails with a permission
  // error instead of "no such file", which is the difference under test.
  ASSERT_EQ(::chmod((user_home + "/.van-tor").c_str(), 0700), 0);
  const std::string path = config_path_of(user_home);
  // Read by the test process itself, before and after, since the unprivileged user cannot look
  // into the folder.
  const SettingsState before = settings_state(user_home);

  std::vector<Backend> backends{Backend::Loopback};
  if (!xvfb_run.empty()) backends.push_back(Backend::Window);
  const int status = orlo::testing::run_unprivileged([&] {
    bool ok = true;
    for (const Backend backend : backends) {
      // The trace goes to the user's own temporary folder, where the unprivileged strace can write
      // it.
      const Refused refused = start_refused(backend, app + "/bin/vantor", user_home, user_xdg, user_tmp);
      const std::string label = backend == Backend::Loopback ? "loopback" : "window";
      const std::string first_line = refused.end.err.substr(0, refused.end.err.find('\n'));
      // `&=` still evaluates its right side after a failure, so each check reports and both
      // backends run; the combined result becomes the status tested below.
      ok &=
          orlo::testing::child_check(refused.end.code == 1, label + ": exit code " + std::to_string(refused.end.code));
      ok &= orlo::testing::child_check(first_line == "Error: failed to read config: " + path,
                                       label + ": " + refused.end.err);
      ok &= orlo::testing::child_check(refused.end.err.find("Permission denied (os error 13)") != std::string::npos,
                                       label + ": " + refused.end.err);
      ok &= orlo::testing::child_check(refused.binds.empty(), label + ": bound " + refused.binds);
      ok &= orlo::testing::child_check(!exists(user_xdg + "/vantor/launch-url"), label + ": an address was written");
    }
    return ok;
  });
  // Has to come before the comparison with 0, which would report an impossible user switch as a
  // failure.
  if (status == -1) GTEST_SKIP() << "cannot drop to an unprivileged user";
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(settings_state(user_home) == before) << "the settings folder changed";
}

}  // namespace
}  // namespace vantor::testing
