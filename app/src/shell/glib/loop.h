#pragma once

#include <functional>
#include <string>
#include <thread>

#include "util/result.h"

// The GLib main loop both window backends run on, and the desktop services
// they share (notifications through the session bus).
namespace vantor::shell::glib {

class MainLoop {
 public:
  // Made on the thread that will run it. SIGTERM and SIGINT end the loop
  // with code 0 (there is no application menu to quit from).
  MainLoop();
  ~MainLoop();
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  // Queues `fn` to run on the loop's thread, after this call returns. Safe on
  // any thread; false once the loop has ended.
  bool post(std::function<void()> fn);
  bool is_loop_thread() const { return std::this_thread::get_id() == owner_; }

  // Runs until quit(); gives the code quit() was given.
  int run();
  // Safe on any thread.
  void quit(int code);

 private:
  struct State;
  State* state_;
  std::thread::id owner_;
};

// Whether a session bus can be reached without starting one: the tray and
// notifications need it.
bool session_bus_available();

// Desktop notifications; without a session bus every call fails at once and
// the reason went to standard error once, at start.
class Notifier {
 public:
  explicit Notifier(std::string app_name);
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  bool available() const { return available_; }
  // Safe on any thread (the call waits for the notification server).
  orlo::Result<void> notify(const std::string& title, const std::string& body);

 private:
  bool available_ = false;
};

}  // namespace vantor::shell::glib
