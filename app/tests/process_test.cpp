/*
 * Tests the start-up helpers: restarting in place, marking descriptors, naming the process and
 * printing a fatal error. The restart tests run a separate probe program and compare its output
 * and exit code, because a successful exec replaces the process that asks for it. The descriptor
 * test works on the test process itself, and the name test runs in a child.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "child_process.h"
#include "startup/process.h"
#include "support.h"

namespace vantor::process {
namespace {

using testing::Child;
using testing::probe_path;

// The sanitizers' own handlers would otherwise stand among the actions the
// probe reports; the program under test installs none of them.
std::map<std::string, std::string> plain_signal_env() {
  const std::string off =
      "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_abort=0:handle_sigill=0:handle_sigtrap=0";
  const char* asan = std::getenv("ASAN_OPTIONS");
  // The switches follow whatever ASAN_OPTIONS already holds, because the sanitizer lets a later
  // setting of a flag win. An unset or empty variable gives the switches alone, with no leading
  // colon.
  return {{"ASAN_OPTIONS", asan != nullptr && *asan != '\0' ? std::string(asan) + ":" + off : off},
          {"UBSAN_OPTIONS", off}};
}

TEST(Restart, RunsTheProgramAgainWithItsArgumentsAndNothingInherited) {
  Child probe(probe_path(), {"restart", "two words", "", "--flag"}, plain_signal_env());
  const auto done = probe.wait();
  EXPECT_EQ(done.err, "");
  // The probe joins its arguments with bars, so the two bars in a row prove that the empty
  // argument survived, and "two words" that nothing was split at the space.
  EXPECT_EQ(done.out,
            "args restart|two words||--flag\n"
            "mask empty\n"
            "actions default\n"
            "descriptors none\n");
  EXPECT_EQ(done.code, 0);
}

TEST(Restart, AFailedExecSaysSoAndLeavesTheProcessAsItWas) {
  Child probe(probe_path(), {"restart-fails"}, plain_signal_env());
  const auto done = probe.wait();
  // Error 2 is ENOENT. The output below uses Linux signal numbers: 10 is SIGUSR1, 12 is SIGUSR2
  // and 13 is SIGPIPE.
  EXPECT_EQ(done.err, "cannot restart /nonexistent/vantor: No such file or directory (os error 2)\n");
  // SIGUSR1 stays blocked, SIGUSR2 handled, SIGPIPE ignored.
  EXPECT_EQ(done.out,
            "restart returned\n"
            "mask 10\n"
            "actions 12 13\n");
  EXPECT_EQ(done.code, 0);
}

TEST(Restart, TheListingFallbackMarksEveryDescriptorAboveStandardError) {
  std::vector<int> fds;
  for (int i = 0; i < 3; ++i) fds.push_back(::open("/dev/null", O_RDONLY));
  for (bool listing : {true, false}) {
    SCOPED_TRACE(listing ? "listing" : "close_range");
    // Cleared before each pass, or the marks left by the first would let the second succeed
    // without doing anything.
    for (int fd : fds) ASSERT_EQ(::fcntl(fd, F_SETFD, 0), 0);
    ASSERT_TRUE(mark_descriptors_close_on_exec(listing));
    for (int fd : fds) EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << fd;
  }
  for (int fd : fds) ::close(fd);
}

TEST(ProcessName, IsSetAndCutToWhatTheSystemKeeps) {
  const struct {
    const char* name;
    // Linux keeps 15 bytes of a thread's name, so the long one ends at "Vantor-with-a-l"; the
    // newline comes from the /proc file.
    const char* comm;
  } cases[] = {{"Vantor", "Vantor\n"}, {"Vantor-with-a-long-name", "Vantor-with-a-l\n"}};
  for (const auto& c : cases) {
    // In a child: the name belongs to the thread that sets it, here the test's own.
    EXPECT_EQ(orlo::testing::run_with_deadline([&] {
                return orlo::testing::child_check(set_name(c.name).ok(), "set_name") &&
                       orlo::testing::child_check(orlo::testing::read_file("/proc/thread-self/comm") == c.comm, c.name);
              }),
              0);
  }
}

TEST(StartupError, PrintsTheMessageThenEachCauseIndented) {
  // Each context wraps the error before it, so the last one added is printed first and the system
  // error last.
  const auto two_causes = orlo::Error::os(2)
                              .context("cannot read the scan history /h/.van-tor/history.json")
                              .context("cannot build the application state");
  const struct {
    orlo::Error error;
    const char* text;
  } cases[] = {
      {two_causes,
       "Error: cannot build the application state\n"
       "Caused by:\n"
       "    cannot read the scan history /h/.van-tor/history.json\n"
       "    No such file or directory (os error 2)\n"},
      {orlo::Error::message("another instance is running but does not answer"),
       "Error: another instance is running but does not answer\n"},
      {orlo::Error::message("line one\nline two").context("outer"),
       "Error: outer\n"
       "Caused by:\n"
       "    line one\n"
       "    line two\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_startup_error(c.error), c.text);
}

}  // namespace
}  // namespace vantor::process
