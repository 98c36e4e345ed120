/*
 * Settles which launch runs, by a non-blocking flock, and carries a later launch's arguments and
 * working folder to the holder as one JSON message over a Unix socket. acquire opens the runtime
 * folder, then the lock, and either listens or keeps alternating between sending and retrying the
 * lock until its deadline. On the holder's side Primary::start runs serve on its own thread, which
 * takes peers in turn, checks their user, reads to the end of the stream, acknowledges and then
 * calls the callbacks. A wake pipe lets release interrupt each of that thread's polls. Replacing
 * the socket file relies on the lock being held first.
 */
#include "startup/instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "serial/json.h"
#include "util/pathx.h"
#include "util/utf8.h"

namespace vantor::instance {
struct LaunchMessage {
  std::vector<std::string> args;
  std::string cwd;
};
}  // namespace vantor::instance

// Tells the record codec which keys to write and read, so launch_message and parse_message share
// one format. Both sides may be different processes, so a renamed key breaks the handover between
// them.
template <>
struct orlo::serial::Describe<vantor::instance::LaunchMessage> {
  using R = vantor::instance::LaunchMessage;
  static constexpr std::string_view name = "LaunchMessage";
  static constexpr auto fields = std::tuple{field("args", &R::args), field("cwd", &R::cwd)};
};

namespace vantor::instance {

using orlo::Error;
using orlo::Result;
using orlo::fs::Fd;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// The one byte serve_peer sends once a message has parsed; forward_once takes a close without it,
// or another byte, as a failed try.
constexpr char kAck = '\x06';
constexpr milliseconds kRetryPause{50};

// Rounds up, so that 0.4 ms left becomes 1 and not 0, which would make the callers' loop spin. The
// cap of 60,000 ms keeps the value within an int; wait_for polls again if its deadline is further
// off.
int poll_ms(Clock::duration d) {
  const auto ms = std::chrono::ceil<milliseconds>(d).count();
  return static_cast<int>(std::clamp<decltype(ms)>(ms, 0, 60'000));
}

Error os_error(int err, std::string what) { return Error::os(err).context(std::move(what)); }

// Used to word an error after the open has already failed, not to decide whether the folder is
// acceptable.
bool is_link(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

Error foreign(const std::string& path) {
  return Error::message(fmt::format("the runtime folder {} belongs to another user", path));
}

// EEXIST counts as success because another launch may create the folder between the caller's lstat
// and this mkdir. What is there then gets checked by open_runtime_dir, which opens it afterwards.
Result<void> create_runtime_dir(const std::string& path) {
  if (const auto parent = orlo::pathx::parent(path); parent && !parent->empty()) {
    auto made = orlo::fs::create_dir_all(std::string(*parent), 0700);
    if (!made) return std::move(made).error().context(fmt::format("cannot create the runtime folder {}", path));
  }
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return os_error(errno, fmt::format("cannot create the runtime folder {}", path));
  }
  return orlo::ok();
}

// The flock on this file marks the running instance, not the file's existence, so the file may
// stay behind after an exit. O_NOFOLLOW refuses a link at that name, O_NONBLOCK keeps the open
// from waiting on a special file, and the type is then checked on the descriptor itself.
Result<Fd> open_lock(int dir, const std::string& dir_path) {
  const std::string what = fmt::format("cannot open the instance lock {}/{}", dir_path, kLockName);
  Fd lock(::openat(dir, std::string(kLockName).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!lock.is_open()) return os_error(errno, what);
  struct stat st {};
  if (::fstat(lock.fd(), &st) != 0) return os_error(errno, what);
  if (!S_ISREG(st.st_mode)) return Error::message(fmt::format("{}: not a regular file", what));
  return lock;
}

// True when this process now holds the lock, false when another does.
Result<bool> try_lock(int lock) {
  for (;;) {
    if (::flock(lock, LOCK_EX | LOCK_NB) == 0) return true;
    // Another open description holds the lock: an ordinary answer, not an error. The caller keeps
    // the descriptor and can ask again.
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) return os_error(errno, "cannot take the instance lock");
  }
}

struct Address {
  sockaddr_un addr{};
  socklen_t len = 0;
};

// The socket's path, through the folder's descriptor when the path is too
// long for an address (never an abstract name, which has no file rights).
Address socket_address(const std::string& dir_path, int dir) {
  std::string path = fmt::format("{}/{}", dir_path, kSocketName);
  Address a;
  a.addr.sun_family = AF_UNIX;
  // The size must leave room for the ending NUL: with Linux's 108-byte sun_path, 107 characters
  // fit and 108 take the /proc form. That form names this process's descriptor, so the address
  // works only while dir stays open under the same number.
  if (path.size() >= sizeof a.addr.sun_path) path = fmt::format("/proc/self/fd/{}/{}", dir, kSocketName);
  std::memcpy(a.addr.sun_path, path.data(), path.size());
  // Counts the NUL, which the zeroed sockaddr_un already supplies. For
  // /run/user/1000/vantor/instance.sock that is 2 + 35 + 1 = 38 on Linux.
  a.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return a;
}

const sockaddr* as_sockaddr(const Address& a) {
  return reinterpret_cast<const sockaddr*>(&a.addr);  // NOLINT: the socket API's own cast
}

// A name that is already absent is the wanted result, hence ENOENT is no error.
Result<void> remove_leftover(int dir, std::string_view name) {
  if (::unlinkat(dir, std::string(name).c_str(), 0) != 0 && errno != ENOENT) {
    return os_error(errno, fmt::format("cannot remove the leftover {}", name));
  }
  return orlo::ok();
}

// Call this with the lock held: the names it removes then belong to no running instance. The old
// socket file has to go first, since bind fails on an existing path even when nobody listens
// there.
Result<Fd> listen_at(int dir, const Address& address) {
  ORLO_CHECK(remove_leftover(dir, kSocketName));
  ORLO_CHECK(remove_leftover(dir, kLaunchUrlName));
  const char* what = "cannot listen for later launches";
  Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.is_open()) return os_error(errno, what);
  if (::bind(listener.fd(), as_sockaddr(address), address.len) != 0) return os_error(errno, what);
  // The folder is 0700 already; the socket's own mode says the same.
  if (::fchmodat(dir, std::string(kSocketName).c_str(), 0600, 0) != 0 || ::listen(listener.fd(), SOMAXCONN) != 0) {
    // Kept before unlinkat, which may overwrite errno and so hide the real cause.
    const int err = errno;
    ::unlinkat(dir, std::string(kSocketName).c_str(), 0);
    return os_error(err, what);
  }
  return listener;
}

// What poll said of a descriptor that should be readable before `deadline`.
enum class Wait { Ready, TimedOut, Woken, Failed };

// Ready means that poll reported something, including a hang-up or error; the caller's next send
// or recv finds out which. A wake takes precedence over a ready descriptor, and a deadline already
// past gives TimedOut without polling. With wake at -1 the second entry is not passed to poll.
Wait wait_for(int fd, short events, Clock::time_point deadline, int wake = -1) {
  for (;;) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return Wait::TimedOut;
    pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    const int n = ::poll(fds, wake >= 0 ? 2 : 1, poll_ms(left));
    // Going round again recomputes the time left, so repeated signals cannot stretch the deadline.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Wait::Failed;
    if (n == 0) continue;  // the deadline is checked above
    if (wake >= 0 && fds[1].revents != 0) return Wait::Woken;
    return Wait::Ready;
  }
}

// Sends the message and waits for the acknowledgement: true once it came,
// false when the first instance cannot be reached or did not answer in time.
bool forward_once(const Address& address, std::string_view message, Clock::time_point deadline) {
  // Each try uses a new socket and sends the message from its start; message is a view held by
  // value, so trimming it below leaves the caller's text whole for the next try.
  Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  // A full backlog answers EAGAIN at once rather than blocking: retried like a missing socket.
  if (!sock.is_open() || ::connect(sock.fd(), as_sockaddr(address), address.len) != 0) return false;
  while (!message.empty()) {
    if (wait_for(sock.fd(), POLLOUT, deadline) != Wait::Ready) return false;
    // MSG_NOSIGNAL turns a peer that has closed into an EPIPE error, which ends this try, instead
    // of a SIGPIPE that would end the process.
    const ssize_t n = ::send(sock.fd(), message.data(), message.size(), MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return false;
    message.remove_prefix(static_cast<std::size_t>(n));
  }
  // The end of the stream ends the message.
  if (::shutdown(sock.fd(), SHUT_WR) != 0) return false;
  for (;;) {
    if (wait_for(sock.fd(), POLLIN, deadline) != Wait::Ready) return false;
    char ack = 0;
    const ssize_t n = ::recv(sock.fd(), &ack, 1, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    return n == 1 && ack == kAck;
  }
}

// Arguments and folder names may be arbitrary bytes, so they are made valid UTF-8 for the JSON.
// The size is checked here because serve_peer drops a longer message without an answer, and the
// launch would then retry until its deadline and report the wrong reason.
Result<std::string> launch_message(const Options& options) {
  LaunchMessage m;
  for (const auto& a : options.args) m.args.push_back(orlo::utf8::lossy(a));
  m.cwd = orlo::utf8::lossy(options.cwd);
  ORLO_TRY(std::string text, orlo::serial::to_json(m));
  if (text.size() > kMaxMessage) {
    return Error::message("the launch's arguments are too long to hand to the running instance");
  }
  return text;
}

// Exactly {"args": [strings], "cwd": string}; anything else is none.
std::optional<LaunchMessage> parse_message(std::string_view text) {
  auto tree = orlo::serial::parse_json(text, 8);
  if (!tree || tree->kind != orlo::serial::Kind::Object || tree->members.size() != 2) return std::nullopt;
  // The record codec refuses a repeated key and insists on both, so two members are the two keys.
  auto message = orlo::serial::decode_document<LaunchMessage>(*tree, orlo::serial::Format::Json);
  if (!message) return std::nullopt;
  return std::move(message).value();
}

// The kernel supplies these credentials for the connected socket; they are not part of what the
// peer sends.
bool peer_is_own_user(int peer) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred && cred.uid == ::geteuid();
}

// The caller must already hold the lock. If listening fails, the descriptors owned here close on
// return, which gives the lock up for another launch.
Result<Acquired> become_primary(Fd dir, Fd lock, const Address& address, Options options) {
  ORLO_TRY(Fd listener, listen_at(dir.fd(), address));
  return Acquired(std::make_unique<Primary>(std::move(dir), std::move(lock), std::move(listener), std::move(options)));
}

}  // namespace

Options launch_options(std::string home, int argc, const char* const* argv) {
  Options o;
  o.home = std::move(home);
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR")) o.xdg_runtime_dir = xdg;
  for (int i = 1; i < argc; ++i) o.args.emplace_back(argv[i]);
  // A working folder that is gone is handed over as "".
  std::vector<char> buf(4096);
  // A path longer than the buffer gives ERANGE and doubles it, 4096 to 8192 and so on; other
  // errors return with cwd still empty.
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return o;
    buf.resize(buf.size() * 2);
  }
  o.cwd = buf.data();
  return o;
}

// Depends on nothing but its arguments, so acquire and Primary's constructor reach the same path
// from the same options. A relative XDG value, such as "run", is ignored like an unset one.
std::string runtime_dir_path(std::string_view home, const std::optional<std::string>& xdg_runtime_dir) {
  if (xdg_runtime_dir && orlo::pathx::is_absolute(*xdg_runtime_dir)) {
    return orlo::pathx::join(*xdg_runtime_dir, "vantor");
  }
  return orlo::pathx::join(orlo::pathx::join(home, ".van-tor"), "run");
}

// The first lstat merely decides whether to create the folder. Owner and mode are judged on the
// opened descriptor, so a path swapped in between cannot change what was checked, and the owner is
// compared before fchmod touches the mode.
Result<Fd> open_runtime_dir(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return os_error(errno, fmt::format("cannot read the runtime folder {}", path));
    ORLO_CHECK(create_runtime_dir(path));
  }
  Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.is_open()) {
    // Saved because the lstat calls below may change errno.
    const int err = errno;
    if (err == ELOOP || err == ENOTDIR) {
      return Error::message(
          fmt::format("the runtime folder {} is {}", path, is_link(path) ? "a symbolic link" : "not a folder"));
    }
    // A folder we may not open is most often someone else's: say so.
    if (::lstat(path.c_str(), &st) == 0 && st.st_uid != ::geteuid()) return foreign(path);
    return os_error(err, fmt::format("cannot open the runtime folder {}", path));
  }
  if (::fstat(dir.fd(), &st) != 0) return os_error(errno, fmt::format("cannot read the runtime folder {}", path));
  if (st.st_uid != ::geteuid()) return foreign(path);
  // The mask takes in the setuid, setgid and sticky bits, so 02700 is reset just as 0755 is.
  if ((st.st_mode & 07777) != 0700 && ::fchmod(dir.fd(), 0700) != 0) {
    return os_error(errno, fmt::format("cannot make the runtime folder {} private", path));
  }
  return dir;
}

std::optional<std::string> link_payload(const std::vector<std::string>& args) {
  auto list = orlo::serial::Value::array();
  for (const auto& a : args) {
    if (a.starts_with(kLinkPrefix)) list.items.push_back(orlo::serial::Value::of_string(orlo::utf8::lossy(a)));
  }
  if (list.items.empty()) return std::nullopt;
  return orlo::serial::write_json(list);
}

Result<Acquired> acquire(Options options) {
  // The home folder has to be absolute only when the path will be built from it.
  if (!(options.xdg_runtime_dir && orlo::pathx::is_absolute(*options.xdg_runtime_dir)) &&
      !orlo::pathx::is_absolute(options.home)) {
    return Error::message(fmt::format("the home folder is not an absolute path: {}", options.home));
  }
  const std::string dir_path = runtime_dir_path(options.home, options.xdg_runtime_dir);
  ORLO_TRY(Fd dir, open_runtime_dir(dir_path));
  ORLO_TRY(Fd lock, open_lock(dir.fd(), dir_path));
  const Address address = socket_address(dir_path, dir.fd());
  ORLO_TRY(bool first, try_lock(lock.fd()));
  if (first) return become_primary(std::move(dir), std::move(lock), address, std::move(options));

  ORLO_TRY(std::string message, launch_message(options));
  const auto deadline = Clock::now() + options.limits.forward;
  for (;;) {
    if (forward_once(address, message, deadline)) return Acquired(Forwarded{});
    // Nobody answers: the holder may be starting, or gone and its lock free.
    ORLO_TRY(bool first_now, try_lock(lock.fd()));
    if (first_now) return become_primary(std::move(dir), std::move(lock), address, std::move(options));
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return Error::message("another instance is running but does not answer");
    // With 20 ms left it sleeps 20 and not 50, after which the loop makes one last try at the
    // socket and the lock before giving up.
    std::this_thread::sleep_for(std::min<Clock::duration>(kRetryPause, left));
  }
}

// runtime_dir_ reads options_ after the move, which works because options_ is declared before it
// in the class.
Primary::Primary(Fd dir, Fd lock, Fd listener, Options options)
    : dir_(std::move(dir)),
      lock_(std::move(lock)),
      listener_(std::move(listener)),
      options_(std::move(options)),
      runtime_dir_(runtime_dir_path(options_.home, options_.xdg_runtime_dir)) {}

Primary::~Primary() { release(); }

// The pipe and the callbacks are in place before the thread exists, since serve uses them without
// a lock. If the thread cannot start, started_ stays false and deliver_own_links does nothing.
Result<void> Primary::start(Callbacks callbacks) {
  if (released_) return Error::message("the single-instance listener was released");
  if (started_.load()) return Error::message("the single-instance listener is already running");
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    return os_error(errno, "cannot start the single-instance listener");
  }
  wake_read_ = Fd(wake[0]);
  wake_write_ = Fd(wake[1]);
  callbacks_ = std::move(callbacks);
  try {
    thread_ = std::thread([this] { serve(); });
  } catch (const std::system_error& e) {
    return os_error(e.code().value(), "cannot start the single-instance listener");
  }
  started_.store(true);
  return orlo::ok();
}

void Primary::deliver_own_links() {
  // started_ is tested first, so a call made too early does not use up the single delivery.
  if (!started_.load() || own_links_delivered_.exchange(true)) return;
  const auto payload = link_payload(options_.args);
  if (payload && callbacks_.on_deep_link) callbacks_.on_deep_link(*payload);
}

// The thread is joined before the listener it polls is closed. Do not call this from a callback on
// the listener's thread, which would be joining itself. The lock is still held while the socket
// file is removed, so the file cannot be a successor's.
void Primary::release() {
  if (released_) return;
  released_ = true;
  if (thread_.joinable()) {
    const char wake = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_write_.fd(), &wake, 1);
    thread_.join();
  }
  ::unlinkat(dir_.fd(), std::string(kSocketName).c_str(), 0);
  listener_.close();
}

void Primary::serve() {
  for (;;) {
    pollfd fds[2] = {{listener_.fd(), POLLIN, 0}, {wake_read_.fd(), POLLIN, 0}};
    const int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    // The wake is looked at before the listener, so a release is not put off by launches waiting
    // in the backlog.
    if (n < 0 || fds[1].revents != 0) return;
    if ((fds[0].revents & (POLLERR | POLLNVAL)) != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    Fd peer(::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (peer.is_open()) {
      serve_peer(peer.fd());
    } else if (errno == EMFILE || errno == ENFILE || errno == ENOMEM || errno == ENOBUFS) {
      // The connection stays queued; wait a little instead of spinning on it.
      if (wait_for(wake_read_.fd(), POLLIN, Clock::now() + milliseconds(100)) == Wait::Ready) return;
    }
  }
}

// Returning early closes the connection without an acknowledgement, which the sender treats as a
// failed try and repeats until its own deadline.
void Primary::serve_peer(int peer) {
  if (!peer_is_own_user(peer)) return;
  const auto& limits = options_.limits;
  const auto give_up = Clock::now() + limits.peer_total;
  std::string text;
  char buf[4096];
  for (;;) {
    // By default a peer sending one byte every 900 ms stays within the 1000 ms silence limit but
    // is still cut off at 4000 ms: after 3500 ms the deadline is min(4000, 4500).
    const auto deadline = std::min(give_up, Clock::now() + limits.peer_silence);
    if (wait_for(peer, POLLIN, deadline, wake_read_.fd()) != Wait::Ready) return;
    // One byte past the limit is enough to know the message is too long.
    const std::size_t room = std::min(sizeof buf, kMaxMessage + 1 - text.size());
    // room is at least 1, as longer texts have returned below: with 65,536 bytes held it is 65,537
    // - 65,536. A recv of size 0 would return 0 and look like the end of the message.
    const ssize_t n = ::recv(peer, buf, room, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n < 0) return;
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > kMaxMessage) return;
  }
  auto message = parse_message(text);
  if (!message) return;
  // Only an acknowledged launch counts: one that missed it may try again.
  if (::send(peer, &kAck, 1, MSG_NOSIGNAL) != 1) return;
  // Runs after the acknowledgement, so the sender can exit without waiting for the callbacks; the
  // next peer does wait for them.
  try {
    if (callbacks_.on_second_instance) callbacks_.on_second_instance(message->args, message->cwd);
    const auto links = link_payload(message->args);
    if (links && callbacks_.on_deep_link) callbacks_.on_deep_link(*links);
  } catch (...) {
    // A failing callback must not end the listener; the next launch is still served.
  }
}

}  // namespace vantor::instance
