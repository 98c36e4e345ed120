#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "fs/files.h"
#include "util/result.h"

// One running instance per user. The first launch takes a lock in the
// runtime folder and listens on a Unix socket beside it; a later launch finds
// the lock taken, hands its arguments and working folder to the first over
// that socket and ends. Nothing a peer sends is used beyond the arguments and
// the folder handed to the callbacks, and none of it is logged.
namespace vantor::instance {

// The largest launch message either side handles.
inline constexpr std::size_t kMaxMessage = 64 * 1024;
// The scheme of the application's links; arguments starting with it are links.
inline constexpr std::string_view kLinkPrefix = "vantor://";

inline constexpr std::string_view kLockName = "instance.lock";
inline constexpr std::string_view kSocketName = "instance.sock";
// The loopback shell's launch address, written by main; removed at start-up
// here, since a dead first instance's address is stale.
inline constexpr std::string_view kLaunchUrlName = "launch-url";

struct Limits {
  // A peer that sends nothing for this long is dropped.
  std::chrono::milliseconds peer_silence{1000};
  // A peer's whole message must arrive within this, however it trickles in,
  // so that no peer holds the listener for long.
  std::chrono::milliseconds peer_total{4000};
  // How long a later launch keeps trying to reach the first one.
  std::chrono::milliseconds forward{5000};
};

struct Options {
  std::string home;                            // absolute
  std::optional<std::string> xdg_runtime_dir;  // $XDG_RUNTIME_DIR as set; none when unset
  std::vector<std::string> args;               // the launch's arguments, without the program name
  std::string cwd;                             // the launch's working folder
  Limits limits;
};

// Options for this process's launch: $XDG_RUNTIME_DIR and the working folder
// read from the process, `home` as given; `argv` with the program name first.
Options launch_options(std::string home, int argc, const char* const* argv);

// `$XDG_RUNTIME_DIR/vantor` when that is set and absolute, else
// `<home>/.van-tor/run`.
std::string runtime_dir_path(std::string_view home, const std::optional<std::string>& xdg_runtime_dir);

// Opens the runtime folder, creating it (and missing parents) 0700 and
// tightening a looser one to 0700. A link, something that is not a folder,
// or a folder of another user is an error, and then nothing is changed.
orlo::Result<orlo::fs::Fd> open_runtime_dir(const std::string& path);

// The arguments that are links of the application's scheme, as a compact
// JSON list (as lossy UTF-8 text); none when there is no such argument.
std::optional<std::string> link_payload(const std::vector<std::string>& args);

// Called on the listener's thread, one peer at a time; the first launch's own
// links (Primary::deliver_own_links) come on the caller's thread, so both
// must be safe to call from any thread.
struct Callbacks {
  std::function<void(const std::vector<std::string>& args, const std::string& cwd)> on_second_instance;
  // Receives link_payload() of a launch that had links, after its on_second_instance.
  std::function<void(const std::string& urls_json)> on_deep_link;
};

// The first instance: owns the lock, the runtime folder's descriptor and the
// listening socket. Later launches queue in the socket's backlog until start().
// Destroying it (or release()) stops the listener and removes the socket; the
// lock is given up when it is destroyed.
class Primary {
 public:
  Primary(orlo::fs::Fd dir, orlo::fs::Fd lock, orlo::fs::Fd listener, Options options);
  ~Primary();
  Primary(const Primary&) = delete;
  Primary& operator=(const Primary&) = delete;

  // Starts the listener's thread; once only. Fails when the thread cannot start.
  orlo::Result<void> start(Callbacks callbacks);
  // Hands this launch's own links to on_deep_link, on the calling thread,
  // the first time it is called after start(); nothing when it had none.
  void deliver_own_links();
  // Stops the listener, waits for its thread and removes the socket. Later
  // calls do nothing. Remove launch-url (through dir_fd()) before, so that a
  // launch which becomes first afterwards never loses its own.
  void release();

  const std::string& runtime_dir() const { return runtime_dir_; }
  // The runtime folder, for files written beside the socket (launch-url).
  int dir_fd() const { return dir_.fd(); }

 private:
  void serve();
  void serve_peer(int peer);

  orlo::fs::Fd dir_;
  orlo::fs::Fd lock_;
  orlo::fs::Fd listener_;
  orlo::fs::Fd wake_read_;
  orlo::fs::Fd wake_write_;
  Options options_;
  std::string runtime_dir_;
  Callbacks callbacks_;
  std::thread thread_;
  std::atomic<bool> started_{false};
  std::atomic<bool> own_links_delivered_{false};
  bool released_ = false;
};

// A later launch whose message the first instance acknowledged: exit 0.
struct Forwarded {};

using Acquired = std::variant<std::unique_ptr<Primary>, Forwarded>;

// Decides who is first. Errors: the runtime folder's, a message too large to
// hand over, and "another instance is running but does not answer" when the
// lock stays taken and no acknowledgement comes within `limits.forward`.
orlo::Result<Acquired> acquire(Options options);

}  // namespace vantor::instance
