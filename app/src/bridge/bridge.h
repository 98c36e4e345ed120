#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "manifest/permissions.h"
#include "shell/events.h"
#include "shell/pages.h"
#include "shell/shell.h"
#include "types/command.h"
#include "util/result.h"

// The page's end of the application: messages in from each attached page,
// answers and events out through one ordered queue per page, the page's
// shell operations (events, the window, deep links) answered here, and every
// other call handed to the command handler. Knows no toolkit: the GTK window
// and the loopback server each attach their pages and give it a way onto
// their main loop.
//
// Threads: `receive` runs on the thread that reads the page (the main loop
// for both backends). Answers and events may be queued from any thread; a
// page's sink is called on the main loop only, through PostToMain, and sees
// its messages in the order they were queued. Window operations run on the
// main loop; command work runs wherever the handler puts it (its pool).
namespace vantor::bridge {

// Runs a task on the main loop, later (never inside the call); false when
// the loop takes no more work.
using PostToMain = std::function<bool(std::function<void()>)>;

using PageId = shell::PageId;

// Who a page is: its window's label (its webview has the same label) and
// whether it was loaded from the application's own files. A page of the
// loopback server counts as main's local page.
struct Caller {
  std::string window_label;
  bool local = true;
};

// Where one page's messages go: the backend's end of the page.
using PageSink = shell::PageSink;

// The main window as the page may move it: each backend's shell answers it.
using WindowOps = shell::WindowOps;

// The answer to one call, given once from any thread. Copies share one
// answer: the first given counts, later ones are ignored, and when the last
// copy goes unanswered the page gets "command ended without an answer".
// An answer for a page that has gone is dropped.
class Reply {
 public:
  // Answers nowhere (a call made in a test, or with no page behind it).
  Reply() = default;
  // Answers into `sink`, once, from the answering thread: for a caller that
  // is not a page (a test, the command tool).
  static Reply to(std::function<void(const orlo::Result<std::string>&)> sink);

  // `value` is a JSON text. Each gives false when an answer was given already.
  bool ok(std::string value) const;
  bool fail(std::string_view error) const;
  // The value's JSON text, or the error's outermost message.
  bool answer(const orlo::Result<std::string>& result) const;
  bool answered() const;

 private:
  friend class Bridge;
  struct State;
  explicit Reply(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// One application command from the page; `args` is always a JSON object.
struct Call {
  std::string cmd;
  orlo::types::command::Payload args;
  Reply reply;
};

// Takes the application's own commands. `accept` is called on the receiving
// thread and must not block: slow work goes to a pool, which answers
// through the call's reply.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual void accept(Call call) = 0;
};

enum class ReceiveStatus {
  Taken,     // handled, or answered with an error
  Dropped,   // unreadable without an id, or the page is unknown or cut off
  TooLarge,  // over the inbound limit: the backend closes or drops the page's channel
};

// Every reference given must outlive the bridge, and the handler must not
// be used before the first message is received. Destroy it on the main
// loop; answers arriving afterwards are dropped. It is where the commands'
// and the background tasks' events go.
class Bridge final : public shell::Events {
 public:
  Bridge(PostToMain post, WindowOps& window, Handler& handler, const manifest::PagePermissions& permissions);
  ~Bridge() override;
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Adds a page. `queue_cap` bounds its unsent outbound bytes (0: no bound);
  // past it the page is cut off. Any thread.
  PageId attach(Caller caller, std::shared_ptr<PageSink> sink, std::size_t queue_cap = 0);
  // Removes a page; what was queued for it is dropped. Any thread.
  void detach(PageId page);

  // One message from a page. See the header of message.h for its form.
  ReceiveStatus receive(PageId page, std::string_view text);

  // An event to every attached page, behind whatever each has queued.
  // `payload` is a JSON text. Fails only when the main loop takes no more work.
  orlo::Result<void> emit(std::string_view name, std::string payload) override;

  // Waits until every page's queue has been delivered (before a restart).
  // False on time-out. Never on the main loop, which does the delivering:
  // there call drain_now().
  bool wait_drained(std::chrono::milliseconds timeout) const;
  // On the main loop: delivers everything queued, now.
  void drain_now();

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace vantor::bridge
