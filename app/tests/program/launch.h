#pragma once

// The real program started as a process: a fixture home and runtime folder
// of its own, the first instance's standard error read line by line as it
// comes, and small clients for what the program listens on (its Unix socket
// and its loopback address). Every wait has a deadline.

#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "child_process.h"
#include "fs/files.h"
#include "support.h"

namespace vantor::testing {

inline constexpr const char* kProgram = VANTOR_PROGRAM;
inline constexpr const char* kUnparsableVersionProgram = VANTOR_UNPARSABLE_VERSION_PROGRAM;

inline constexpr std::string_view kAddressLine = "vantor: the page's address is in ";
inline constexpr std::string_view kTracePrefix = "vantor: trace: ";
inline constexpr std::string_view kShowTrace = "vantor: trace: show_main_window";

// A start-up under the sanitizers is slow; a second launch must not be.
inline constexpr std::chrono::seconds kStartLimit{30};
inline constexpr std::chrono::seconds kSecondLaunchLimit{2};

// The inode of what is at `path` (not following a link), 0 when nothing is.
ino_t inode_of(const std::string& path);

// orlo::testing::snapshot with each entry's inode: names, modes, contents and
// inodes of everything at or below `root`.
orlo::testing::Snapshot tree_state(const std::string& root);

// The names made in a folder (created in it or renamed into it) from now on.
class FolderWatch {
 public:
  explicit FolderWatch(const std::string& dir);
  bool ok() const { return fd_.is_open() && watch_ >= 0; }
  // Every name made since the watch began, in order.
  std::vector<std::string> made();

 private:
  orlo::fs::Fd fd_;
  int watch_ = -1;
  std::vector<std::string> made_;
};

// A running first instance: everything it wrote to standard error is kept,
// in order, as the checks read it.
class First {
 public:
  explicit First(std::unique_ptr<Child> child) : child_(std::move(child)) {}

  // Reads until the program says where its address went; false when it ended
  // or said nothing in time.
  bool wait_ready();
  // Reads until `n` more trace lines came and gives them (fewer at the deadline).
  std::vector<std::string> next_traces(std::size_t n);
  // Sends `sig` and waits for the end: the exit code (-1: killed or hung).
  int stop(int sig);

  pid_t pid() const { return child_->pid(); }
  // The trace lines of everything read so far.
  std::vector<std::string> traces() const;
  // Everything read so far from each stream.
  const std::string& err() const { return err_; }
  const std::string& out() const { return out_; }

 private:
  std::optional<std::string> err_line(std::chrono::milliseconds limit);

  std::unique_ptr<Child> child_;
  std::string err_;
  std::string out_;
};

// The page's address as the first instance wrote it to launch-url.
struct Address {
  std::uint16_t port = 0;
  std::string token;
};
// None when the text is not "http://127.0.0.1:<port>/#token=<token>".
std::optional<Address> parse_launch_url(std::string_view text);

// The status line of a GET of `target` from 127.0.0.1:<port>, with a Host
// that names it; "no connection" when none could be made.
std::string get_status(std::uint16_t port, std::string_view target = "/");

// The page's connection after its upgrade: the response's head and what
// came after it, not yet read as frames.
struct PageConnection {
  orlo::fs::Fd fd;
  std::string head;
  std::string buf;
};
// Opens the page's connection (the bridge, with the token, Host and Origin
// of this address, and `extra_headers`, each ending in CRLF); none when no
// connection was made or the upgrade was refused. Every send and receive on
// it gives up after a few seconds, and so does the connect.
std::optional<PageConnection> open_page(const Address& address, std::string_view extra_headers = {});

// False when the peer stopped taking bytes.
bool send_all(int fd, std::string_view bytes);
// Takes one whole server frame off the front of `buf` (reading more as
// needed): its opcode and payload; none when the stream ended first.
std::optional<std::pair<int, std::string>> next_frame(int fd, std::string& buf);

// Opens the page's connection (as open_page), sends `message` in one text frame and gives the first
// text frame that holds `answer_id` ("\"id\":N"): none when the upgrade was
// refused or no such answer came.
std::optional<std::string> call_through_page(const Address& address, std::string_view message,
                                             std::string_view answer_id);

// What the first instance did with what a peer sent over its Unix socket.
// In the order name_of() names them.
enum class PeerOutcome { Acknowledged, Dropped, NoConnection };
const char* name_of(PeerOutcome outcome);
// Connects to `socket_path`, sends `bytes` (then ends its half of the stream
// when `end`) and waits for the one-byte acknowledgement or the close.
PeerOutcome send_to_instance(const std::string& socket_path, std::string_view bytes, bool end);

// A fixture home and runtime folder; the program's launches run with them,
// with no display, no session bus and the window trace on.
class ProgramTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  void SetUp() override;

  // Starts `program` with `args` (the program name is added) in the home folder.
  std::unique_ptr<Child> launch(const std::vector<std::string>& args, const char* program = kProgram) const;
  // A first instance on the loopback backend, ready (its address written);
  // null (a failure is added) when it did not get there.
  std::unique_ptr<First> start_first(std::vector<std::string> extra_args = {}) const;
  // A later launch with `args` after --backend=http, waited for (killed after kSecondLaunchLimit).
  Finished second_launch(std::vector<std::string> args = {}) const;
  // The address in launch-url, as the test reads it.
  std::optional<Address> address() const;

  // Paths in the runtime folder.
  std::string runtime_file(std::string_view name) const { return runtime + "/" + std::string(name); }

  orlo::testing::TempDir tmp;
  std::string home = tmp / "home";
  std::string xdg = tmp / "xdg";
  std::string runtime = xdg + "/vantor";
};

}  // namespace vantor::testing
