/*
 * Drives the single-instance startup code, acquire() and the Primary it yields, from both sides:
 * as the process that holds the runtime folder and as later launches that hand over their
 * arguments. The fixture gives each test its own home and runtime folder. Later launches run as
 * probe child processes, while send_raw speaks to the socket directly to send what a real launch
 * would not. Whatever reaches the first instance's callbacks is recorded as text lines, which the
 * tests compare whole and in order. A Primary must be started before it serves anyone, and it must
 * be gone before the log its callbacks write to.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>

#include "child_process.h"
#include "serial/json.h"
#include "startup/instance.h"
#include "support.h"

namespace vantor::instance {
namespace {

using namespace std::chrono_literals;
using orlo::testing::TempDir;
using testing::Child;
using testing::probe_path;

// What the first instance's callbacks were given, in order.
class Calls {
 public:
  // The lambdas keep a pointer to this object, so it has to outlive the Primary they are given to.
  // A launch with argument a from / is logged as: second ["a"] /
  Callbacks callbacks() {
    return {
        .on_second_instance =
            [this](const std::vector<std::string>& args, const std::string& cwd) {
              auto list = orlo::serial::Value::array();
              for (const auto& a : args) list.items.push_back(orlo::serial::Value::of_string(a));
              add("second " + orlo::serial::write_json(list) + " " + cwd);
            },
        .on_deep_link = [this](const std::string& urls) { add("links " + urls); },
    };
  }
  // The log once it holds `n` lines, or as it is after a few seconds.
  std::vector<std::string> wait_for(std::size_t n) {
    // The condition is checked under the lock and before sleeping, so lines that came earlier
    // count too. On a timeout the short log is returned, and the caller's comparison then shows
    // which line is absent.
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 5s, [&] { return log_.size() >= n; });
    return log_;
  }
  // Does not wait, so it suits checks that nothing came, or that a line is there as soon as the
  // call that caused it returns.
  std::vector<std::string> log() {
    std::lock_guard lock(mu_);
    return log_;
  }

 private:
  // Takes the lock because a callback may run on another thread while the test sleeps in wait_for.
  void add(std::string line) {
    std::lock_guard lock(mu_);
    log_.push_back(std::move(line));
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> log_;
};

// Uses lstat, so a symbolic link is reported as itself and not as its target. The file type bits
// stay in the result, which means the 0 for a failed lookup can never equal an expected value such
// as S_IFSOCK | 0600.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// Ack is one byte received, and Dropped is a connection that ended without one. NoAnswer means the
// client's own receive timeout ran out, which keeps a listener that hangs apart from one that
// refuses.
enum class Reply { Ack, Dropped, NoConnect, NoAnswer };

const char* name_of(Reply r) {
  switch (r) {
    case Reply::Ack:
      return "ack";
    case Reply::Dropped:
      return "dropped";
    case Reply::NoConnect:
      return "no connection";
    case Reply::NoAnswer:
      return "no answer";
  }
  // Reached only by a value outside the enum. With no default label above, a compiler can warn
  // when a new enumerator has no case.
  return "?";
}

// Connects to a socket and sends `bytes` (ending the stream after them when
// `end`): what the listener made of it.
Reply send_raw(const std::string& socket_path, std::string_view bytes, bool end = true) {
  orlo::fs::Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies at most one byte less than the field holds, so the zeroed struct still supplies the
  // closing NUL. A longer path would be cut and name some other socket.
  std::memcpy(addr.sun_path, socket_path.data(), std::min(socket_path.size(), sizeof addr.sun_path - 1));
  if (::connect(sock.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return Reply::NoConnect;
  // A guard against a listener that never answers; the listener's own limits are shorter.
  timeval guard{5, 0};
  ::setsockopt(sock.fd(), SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  ::setsockopt(sock.fd(), SOL_SOCKET, SO_SNDTIMEO, &guard, sizeof guard);
  // A stream socket may take only part of the data in one call, so what was sent is cut off the
  // front until nothing is left.
  while (!bytes.empty()) {
    // Without MSG_NOSIGNAL, a listener that closes early, as on an oversized message, would end
    // the whole test process with SIGPIPE.
    const ssize_t n = ::send(sock.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) break;  // the listener closed on us: its reply tells
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // Closes only the sending half: the listener sees the end of the message while the
  // acknowledgement can still come back on the same connection.
  if (end) ::shutdown(sock.fd(), SHUT_WR);
  char ack = 0;
  const ssize_t n = ::recv(sock.fd(), &ack, 1, 0);
  if (n == 1) return Reply::Ack;
  // These errors mean that SO_RCVTIMEO expired. A clean close (0) or another error, such as a
  // reset, falls through to Dropped.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Reply::NoAnswer;
  return Reply::Dropped;
}

// Fixture for one first instance and its rivals. The vantor folder under xdg is left uncreated by
// SetUp, since making it is part of what acquire() is tested for.
class Instance : public ::testing::Test {
 protected:
  void SetUp() override {
    orlo::testing::make_dirs(home);
    orlo::testing::make_dirs(xdg);
  }

  // Reads the fields at the time of the call, so a test may change xdg first and get options for
  // the new place.
  Options options(std::vector<std::string> args = {}) const {
    Options o;
    o.home = home;
    o.xdg_runtime_dir = xdg;
    o.args = std::move(args);
    o.cwd = "/";
    return o;
  }

  // The first instance, listening into `calls`.
  std::unique_ptr<Primary> first(Options o) {
    // Returns null both on an error and when another process is already first, and only the error
    // is reported here. ASSERT macros need a void function, so this one uses ADD_FAILURE and
    // callers check the pointer.
    auto acquired = acquire(std::move(o));
    if (!acquired) ADD_FAILURE() << acquired.error().full_text();
    if (!acquired || !std::holds_alternative<std::unique_ptr<Primary>>(*acquired)) return nullptr;
    auto primary = std::move(std::get<std::unique_ptr<Primary>>(*acquired));
    EXPECT_TRUE(primary->start(calls.callbacks()).ok());
    return primary;
  }
  std::unique_ptr<Primary> first() { return first(options()); }

  // A launch of the probe program with this fixture's home and runtime folder.
  std::unique_ptr<Child> launch(std::vector<std::string> args, const std::string& cwd = "/",
                                std::map<std::string, std::string> env = {}) {
    // The probe takes its mode and the home folder first, then the arguments under test. The
    // variable set next replaces one the caller may have passed.
    args.insert(args.begin(), {"instance", home});
    env["XDG_RUNTIME_DIR"] = xdg;
    return std::make_unique<Child>(probe_path(), args, env, cwd);
  }

  // Order matters: members are initialised from top to bottom, and each path below is built from
  // the one before it.
  TempDir tmp;
  std::string home = tmp / "home";
  std::string xdg = tmp / "xdg";
  std::string run = xdg + "/vantor";
  std::string sock = run + "/instance.sock";
  Calls calls;
};

// Arguments and a folder with spaces show that nothing is split or joined on the way.
TEST_F(Instance, ASecondLaunchIsForwardedAndTheFirstGetsItsArgumentsAndFolder) {
  auto primary = first();
  ASSERT_TRUE(primary);
  EXPECT_EQ(primary->runtime_dir(), run);
  EXPECT_EQ(mode_of(run), S_IFDIR | 0700);
  EXPECT_EQ(mode_of(run + "/instance.lock"), S_IFREG | 0600);
  EXPECT_EQ(mode_of(sock), S_IFSOCK | 0600);

  const std::string cwd = tmp / "a folder";
  orlo::testing::make_dirs(cwd);
  // The acknowledgement must come well within the two seconds a user would wait.
  auto with_link = launch({"--flag", "two words", "vantor://x"}, cwd)->wait(2s);
  EXPECT_EQ(with_link.code, 0) << with_link.err;
  EXPECT_EQ(with_link.out, "forwarded\n");
  auto plain = launch({})->wait(2s);
  EXPECT_EQ(plain.code, 0) << plain.err;

  // The first launch gives two lines, its arguments and then its link alone. The second has no
  // link and so adds only one line, which makes three.
  EXPECT_EQ(calls.wait_for(3),
            (std::vector<std::string>{
                R"(second ["--flag","two words","vantor://x"] )" + cwd,
                R"(links ["vantor://x"])",
                "second [] /",
            }));

  // The socket goes but the lock file stays. Removing a lock file that another process has open
  // would let two processes lock different files under the same name.
  primary->release();
  EXPECT_FALSE(orlo::testing::exists(sock));
  EXPECT_TRUE(orlo::testing::exists(run + "/instance.lock"));
}

TEST_F(Instance, ALaunchArrivingBeforeTheListenerRunsWaitsInTheBacklog) {
  auto acquired = acquire(options());
  ASSERT_TRUE(acquired.ok()) << acquired.error().full_text();
  // Only a reference: acquired still owns the Primary and has to live until the end of the test.
  auto& primary = *std::get<std::unique_ptr<Primary>>(*acquired);
  auto early = launch({"--early"});
  // If the launch were slower than this, the test would still pass but would no longer exercise
  // the backlog.
  std::this_thread::sleep_for(300ms);  // the launch is connected and waiting by now
  ASSERT_TRUE(primary.start(calls.callbacks()).ok());
  const auto done = early->wait();
  EXPECT_EQ(done.out, "forwarded\n");
  EXPECT_EQ(calls.wait_for(1), std::vector<std::string>{R"(second ["--early"] /)"});
}

TEST_F(Instance, TheFirstLaunchsOwnLinksAreHandedOverOnceItListens) {
  auto acquired = acquire(options({"vantor://a", "--x", "vantor://b?c=\"d\""}));
  ASSERT_TRUE(acquired.ok()) << acquired.error().full_text();
  auto& primary = *std::get<std::unique_ptr<Primary>>(*acquired);
  primary.deliver_own_links();  // not listening yet: nothing, and not spent
  ASSERT_TRUE(primary.start(calls.callbacks()).ok());
  primary.deliver_own_links();
  primary.deliver_own_links();
  EXPECT_EQ(calls.log(), (std::vector<std::string>{R"(links ["vantor://a","vantor://b?c=\"d\""])"}));
  // One slash is too few and the scheme is matched by case, so no argument here counts as a link.
  // The result is then no payload at all, not an empty list.
  EXPECT_EQ(link_payload({"--x", "vantor:/", "VANTOR://x"}), std::nullopt);
}

TEST_F(Instance, PeersThatBreakTheRulesAreDroppedAndTheNextIsStillServed) {
  auto primary = first();
  ASSERT_TRUE(primary);
  const std::string good = R"({"args":["a"],"cwd":"/"})";
  // The JSON around the argument takes 23 bytes, so this message is complete and valid but 23
  // bytes too long.
  std::string oversized = R"({"args":[")" + std::string(kMaxMessage, 'a') + R"("],"cwd":"/"})";
  std::string at_limit = R"({"args":[""],"cwd":"/"})";
  // Fills the empty argument just before its closing quote. The frame is 23 bytes, so kMaxMessage
  // - 23 letters bring the total to exactly the limit.
  at_limit.insert(at_limit.find("\"]"), kMaxMessage - at_limit.size(), 'b');
  ASSERT_EQ(at_limit.size(), kMaxMessage);
  // The rows with end set to false must be dropped by the listener's own time limit. The row one
  // byte over is also cut-off JSON, so it is the last row, valid JSON plus a blank, that shows
  // length alone is enough to be refused.
  const struct {
    const char* what;
    std::string bytes;
    bool end;
  } peers[] = {
      {"silent", "", false},
      {"a good message whose stream never ends", good, false},
      {"empty", "", true},
      {"garbage", "not json at all", true},
      {"trailing text", good + " {}", true},
      {"a list", R"([["a"],"/"])", true},
      {"an unknown key", R"({"args":[],"cwd":"/","x":1})", true},
      {"no cwd", R"({"args":["a"]})", true},
      {"no args", R"({"cwd":"/"})", true},
      {"args given twice", R"({"args":[],"args":[]})", true},
      {"args given twice beside cwd", R"({"args":[],"args":[],"cwd":"/"})", true},
      {"args a string", R"({"args":"a","cwd":"/"})", true},
      {"an argument a number", R"({"args":[1],"cwd":"/"})", true},
      {"an argument null", R"({"args":[null],"cwd":"/"})", true},
      {"cwd null", R"({"args":[],"cwd":null})", true},
      {"cwd a list", R"({"args":[],"cwd":["/"]})", true},
      {"one byte over the limit", oversized.substr(0, kMaxMessage + 1), true},
      {"far over the limit", oversized, true},
      {"a message at the limit and one blank after it", at_limit + " ", true},
  };
  for (const auto& p : peers) {
    EXPECT_STREQ(name_of(send_raw(sock, p.bytes, p.end)), name_of(Reply::Dropped)) << p.what;
  }
  // Even the good message whose stream never ended must not have reached a callback.
  EXPECT_EQ(calls.log(), std::vector<std::string>{});

  // A message of exactly the limit is still taken.
  EXPECT_STREQ(name_of(send_raw(sock, at_limit)), name_of(Reply::Ack));
  EXPECT_STREQ(name_of(send_raw(sock, good)), name_of(Reply::Ack));
  // Two lines are expected, but only the second is compared in full, as the first carries the
  // argument that fills the limit.
  const auto log = calls.wait_for(2);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1], R"(second ["a"] /)");
}

TEST_F(Instance, APeerOfAnotherUserIsRefusedByTheUidCheck) {
  // Switching to another user takes root, so the check cannot run without it.
  if (::geteuid() != 0) ORLO_MISSING_FACILITY("acting as another user needs root");
  auto primary = first();
  ASSERT_TRUE(primary);
  // Open every door, so that only the uid check can turn the peer away.
  for (const auto& [path, mode] : {std::pair{tmp.path(), 0755}, {xdg, 0755}, {run, 0777}, {sock, 0666}}) {
    ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(mode)), 0) << path;
  }
  const std::string good = R"({"args":["x"],"cwd":"/"})";
  const int status = orlo::testing::run_unprivileged([&] {
    // Dropped, not NoConnect, is the point: the peer gets through to the socket and is turned away
    // afterwards.
    const Reply r = send_raw(sock, good);
    return orlo::testing::child_check(r == Reply::Dropped, std::string("the peer got: ") + name_of(r));
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(calls.log(), std::vector<std::string>{});
  // The same bytes from the test's own user are taken, so the refusal was about who sent them and
  // not about the message or the loosened modes.
  EXPECT_STREQ(name_of(send_raw(sock, good)), name_of(Reply::Ack));
  EXPECT_EQ(calls.wait_for(1), std::vector<std::string>{R"(second ["x"] /)"});
}

TEST_F(Instance, AKilledFirstInstanceLeavesNothingThatStopsTheNext) {
  auto killed = launch({});
  ASSERT_EQ(killed->line(), "primary " + run);
  // SIGKILL leaves no chance to clean up, so the socket and the address file stay behind, while
  // the kernel drops the dead process's lock.
  killed->kill(SIGKILL);
  // The process must be gone before the next launch, or that launch could find the lock still
  // held.
  killed->wait();
  ASSERT_TRUE(orlo::testing::exists(sock));
  ASSERT_TRUE(orlo::testing::exists(run + "/launch-url"));

  auto next = launch({});
  ASSERT_EQ(next->line(), "primary " + run);
  // The token is the new process's pid, so a file left by the killed one cannot pass for it.
  EXPECT_EQ(orlo::testing::read_file(run + "/launch-url"), fmt::format("http://127.0.0.1:1/#token={}", next->pid()));
  auto later = launch({"vantor://again"})->wait();
  EXPECT_EQ(later.out, "forwarded\n");
  EXPECT_EQ(next->line(), R"(second ["vantor://again"] /)");
  EXPECT_EQ(next->line(), R"(links ["vantor://again"])");

  // The end of its input is what makes the probe release and exit. Lines already taken with line()
  // are not expected in the final output.
  next->close_stdin();
  const auto done = next->wait();
  EXPECT_EQ(done.out, "released\n");
  EXPECT_EQ(done.code, 0);
  EXPECT_FALSE(orlo::testing::exists(sock));
  EXPECT_FALSE(orlo::testing::exists(run + "/launch-url"));
}

TEST_F(Instance, AHolderOfTheLockThatNeverAnswersEndsTheLaunchWithAnError) {
  ASSERT_TRUE(open_runtime_dir(run).ok());
  // The test plays the first instance by taking the lock itself. The folder has to be opened
  // beforehand, since the lock file lives in it.
  orlo::fs::Fd holder(::open((run + "/instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_EQ(::flock(holder.fd(), LOCK_EX), 0);
  // The listening round must come second: it leaves a socket file behind, and a bind to a path
  // that exists fails.
  for (bool listens : {false, true}) {
    SCOPED_TRACE(listens ? "listens but never accepts" : "never listens");
    orlo::fs::Fd listener;
    if (listens) {
      listener = orlo::fs::Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::memcpy(addr.sun_path, sock.data(), sock.size());
      ASSERT_EQ(::bind(listener.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
      // The kernel completes connections into this backlog without an accept, so the launch
      // connects and then hears nothing.
      ASSERT_EQ(::listen(listener.fd(), 4), 0);
    }
    const auto done = launch({"x"}, "/", {{"VANTOR_PROBE_FORWARD_MS", "300"}})->wait();
    EXPECT_EQ(done.err, "Error: another instance is running but does not answer\n");
    EXPECT_EQ(done.out, "");
    EXPECT_EQ(done.code, 1);
  }
}

TEST_F(Instance, ALaunchBecomesFirstWhenTheHolderOfTheLockGoesAway) {
  ASSERT_TRUE(open_runtime_dir(run).ok());
  orlo::fs::Fd holder(::open((run + "/instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_EQ(::flock(holder.fd(), LOCK_EX), 0);
  // An flock belongs to the open file and not to the process, so acquire() conflicts with the
  // holder above even though both are in this process. It runs on its own thread because it is
  // expected to block.
  auto later = std::async(std::launch::async, [&] { return acquire(options({"vantor://late"})); });
  ASSERT_EQ(later.wait_for(300ms), std::future_status::timeout);
  // Closing the only descriptor of that open file drops the lock, and the waiting acquire() must
  // then take over as first instead of reporting an error.
  holder.close();
  ASSERT_EQ(later.wait_for(10s), std::future_status::ready);
  auto acquired = later.get();
  ASSERT_TRUE(acquired.ok()) << acquired.error().full_text();
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<Primary>>(*acquired));
  auto& primary = *std::get<std::unique_ptr<Primary>>(*acquired);
  ASSERT_TRUE(primary.start(calls.callbacks()).ok());
  primary.deliver_own_links();
  // The launch became first, so its link arrives as its own and there is no second line.
  EXPECT_EQ(calls.log(), std::vector<std::string>{R"(links ["vantor://late"])"});
  EXPECT_EQ(mode_of(sock), S_IFSOCK | 0600);
}

TEST_F(Instance, ArgumentsTooLongToHandOverAreAnError) {
  auto primary = first();
  ASSERT_TRUE(primary);
  // The argument alone is as long as the limit, so the JSON around it takes the message over. The
  // launch itself reports this, and the first instance hears nothing.
  const auto done = launch({std::string(kMaxMessage, 'x')})->wait();
  EXPECT_EQ(done.err, "Error: the launch's arguments are too long to hand to the running instance\n");
  EXPECT_EQ(done.code, 1);
  EXPECT_EQ(calls.log(), std::vector<std::string>{});
}

TEST_F(Instance, ARuntimePathTooLongForAnAddressIsReachedThroughTheFolder) {
  // The two long names with their slashes make 122 bytes and /vantor/instance.sock adds 21, more
  // than a socket address holds. The sock field keeps the old path, so the full name is spelled
  // out below.
  xdg = tmp / std::string(60, 'l') + "/" + std::string(60, 'm');
  run = xdg + "/vantor";
  orlo::testing::make_dirs(xdg);
  ASSERT_GE((run + "/instance.sock").size(), sizeof(sockaddr_un::sun_path));
  auto primary = first();
  ASSERT_TRUE(primary);
  // A file in the folder, not an abstract name.
  EXPECT_EQ(mode_of(run + "/instance.sock"), S_IFSOCK | 0600);
  const auto done = launch({"--long"})->wait(2s);
  EXPECT_EQ(done.out, "forwarded\n");
  EXPECT_EQ(calls.wait_for(1), std::vector<std::string>{R"(second ["--long"] /)"});
}

// An empty or relative value is treated like an unset one and falls back to the home folder, and a
// trailing slash is not doubled.
TEST(RuntimeDir, IsUnderTheRuntimeFolderOnlyWhenThatIsAbsolute) {
  const struct {
    std::optional<std::string> xdg;
    const char* path;
  } cases[] = {
      {"/run/user/1000", "/run/user/1000/vantor"},
      {"/run/user/1000/", "/run/user/1000/vantor"},
      {std::nullopt, "/h/.van-tor/run"},
      {"", "/h/.van-tor/run"},
      {"run/user", "/h/.van-tor/run"},
  };
  for (const auto& c : cases) EXPECT_EQ(runtime_dir_path("/h", c.xdg), c.path) << c.xdg.value_or("(unset)");
}

TEST_F(Instance, TheRuntimeFolderIsMadePrivateAndAnythingElseThereIsRefused) {
  const std::string target = tmp / "elsewhere";
  orlo::testing::make_dirs(target);
  ::chmod(target.c_str(), 0755);
  // Each make step sets up what acquire() finds at the run path. A folder with looser rights is
  // tightened, while a link or a file is refused.
  const struct {
    const char* what;
    std::function<void()> make;
    const char* error;  // "" when the folder is fine
  } cases[] = {
      {"missing", [] {}, ""},
      {"looser", [&] { orlo::testing::make_dirs(run), ::chmod(run.c_str(), 0777); }, ""},
      {"private already", [&] { orlo::testing::make_dirs(run), ::chmod(run.c_str(), 0700); }, ""},
      {"a link to a folder", [&] { orlo::testing::make_symlink(target, run); }, "is a symbolic link"},
      {"a dangling link", [&] { orlo::testing::make_symlink(tmp / "none", run); }, "is a symbolic link"},
      {"a file", [&] { orlo::testing::write_file(run, "x"); }, "is not a folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(run.c_str());
    // The unlink before this takes a link or a file but fails on a folder, which is left for this
    // call.
    std::filesystem::remove_all(run);
    c.make();
    // Taken after the setup, so the comparison below shows that a refusal changed nothing, neither
    // the entry itself nor a folder it links to.
    const auto before = orlo::testing::snapshot(tmp.path());
    auto acquired = acquire(options());
    if (*c.error == '\0') {
      EXPECT_TRUE(acquired.ok()) << acquired.error().full_text();
      EXPECT_EQ(mode_of(run), S_IFDIR | 0700);
    } else {
      ASSERT_FALSE(acquired.ok());
      EXPECT_EQ(acquired.error().full_text(), fmt::format("the runtime folder {} {}", run, c.error));
      EXPECT_EQ(orlo::testing::snapshot(tmp.path()), before);
    }
  }
}

TEST_F(Instance, TheHomeRuntimeFolderIsMadeWithItsParents) {
  Options o = options();
  // A relative value is ignored, so the folder goes under home, where .van-tor does not exist yet
  // and has to be made as well.
  o.xdg_runtime_dir = "relative";
  auto acquired = acquire(o);
  ASSERT_TRUE(acquired.ok()) << acquired.error().full_text();
  EXPECT_EQ(std::get<std::unique_ptr<Primary>>(*acquired)->runtime_dir(), home + "/.van-tor/run");
  EXPECT_EQ(mode_of(home + "/.van-tor/run"), S_IFDIR | 0700);
  EXPECT_EQ(mode_of(home + "/.van-tor/run/instance.sock"), S_IFSOCK | 0600);
}

TEST_F(Instance, ARuntimeFolderOfAnotherUserIsRefusedAndLeftAlone) {
  if (::geteuid() != 0) ORLO_MISSING_FACILITY("a folder of another user needs root");
  // The other user must be able to reach the run folder, or the launch would fail on the way there
  // and not on ownership.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(xdg.c_str(), 0755), 0);
  orlo::testing::make_dirs(run);
  // 0755 is open to the other user and 0700 already looks private. Both must give the same
  // refusal, so the mode cannot stand in for the owner.
  for (const mode_t mode : {0755u, 0700u}) {
    SCOPED_TRACE(fmt::format("{:o}", mode));
    ASSERT_EQ(::chmod(run.c_str(), mode), 0);
    const auto before = orlo::testing::snapshot(tmp.path());
    const int status = orlo::testing::run_unprivileged([&] {
      auto acquired = acquire(options());
      // A launch that wrongly succeeds yields the text "no error", which fails the comparison and
      // shows up in its message.
      const std::string text = acquired ? "no error" : acquired.error().full_text();
      return orlo::testing::child_check(text == fmt::format("the runtime folder {} belongs to another user", run),
                                        text);
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(orlo::testing::snapshot(tmp.path()), before);
  }
}

}  // namespace
}  // namespace vantor::instance
