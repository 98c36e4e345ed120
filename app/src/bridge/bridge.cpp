/*
 * Carries requests from pages to native code, and answers and events back through one queue per
 * page. receive checks a message's size, parses it and asks the permissions, then runs it as a
 * shell operation or hands it to the handler with a Reply. Core keeps the pages under one mutex;
 * posted tasks and replies hold it weakly, so they may outlive the Bridge. Outgoing text is queued
 * under the mutex and delivered by drain with the mutex released.
 */
#include "bridge/bridge.h"

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bridge/message.h"

namespace vantor::bridge {
namespace {

using nlohmann::json;
using Text = std::shared_ptr<const std::string>;

constexpr std::string_view kNoAnswer = "command ended without an answer";
constexpr std::string_view kLoopGone = "the main loop takes no more work";

// Subscription ids, increasing over the life of the process.
std::uint64_t next_listen_id() {
  // One counter serves all pages and bridges, so no two listens get the same id.
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1);
}

bool has_prefix(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

orlo::Error not_found(std::string_view cmd) { return orlo::Error::message(fmt::format("Command {} not found", cmd)); }
orlo::Error refused(std::string_view cmd) {
  return orlo::Error::message(fmt::format("Command {} not allowed by ACL", cmd));
}
orlo::Error bad_arg(std::string_view cmd, std::string_view arg, std::string_view expected) {
  // Only the part after the bar is reported: "plugin:window|set_size" appears as "set_size", and a
  // key without a bar appears whole.
  const std::size_t bar = cmd.find('|');
  const std::string_view name = bar == std::string_view::npos ? cmd : cmd.substr(bar + 1);
  return orlo::Error::message(fmt::format("invalid args `{}` for command `{}`: expected {}", arg, name, expected));
}

// The pointer refers into args and is valid only while args is unchanged. Args that are not an
// object, such as an array or null, read as having no members.
const json* member(const json& args, std::string_view key) {
  const auto found = args.find(key);
  return found == args.end() ? nullptr : &*found;
}

// What a window operation does once it is on the main loop: its value's JSON text.
using WindowTask = std::function<orlo::Result<std::string>(WindowOps&)>;

orlo::Result<std::string> null_of(const orlo::Result<void>& done) {
  if (!done) return done.error();
  return std::string("null");
}

// The window operation a key names, its arguments checked; nullopt when the
// key names none.
std::optional<orlo::Result<WindowTask>> window_task(std::string_view cmd, const json& args) {
  constexpr std::string_view prefix = "plugin:window|";
  if (!has_prefix(cmd, prefix)) return std::nullopt;
  const std::string_view op = cmd.substr(prefix.size());
  // The tasks are only built here. They touch the window later, when the posted task calls them on
  // the main loop.
  if (op == "start_dragging") return WindowTask([](WindowOps& w) { return null_of(w.start_dragging()); });
  if (op == "unmaximize") return WindowTask([](WindowOps& w) { return null_of(w.unmaximize()); });
  if (op == "center") return WindowTask([](WindowOps& w) { return null_of(w.center()); });
  if (op == "is_maximized") {
    return WindowTask([](WindowOps& w) -> orlo::Result<std::string> {
      auto maximized = w.is_maximized();
      if (!maximized) return std::move(maximized).error();
      return std::string(*maximized ? "true" : "false");
    });
  }
  if (op == "set_fullscreen") {
    const json* value = member(args, "value");
    if (value == nullptr || !value->is_boolean()) return orlo::Result<WindowTask>(bad_arg(cmd, "value", "a boolean"));
    const bool fullscreen = value->get<bool>();
    return WindowTask([fullscreen](WindowOps& w) { return null_of(w.set_fullscreen(fullscreen)); });
  }
  if (op == "set_size") {
    double size[2] = {0, 0};
    const std::string_view names[2] = {"width", "height"};
    for (std::size_t i = 0; i < 2; ++i) {
      const json* v = member(args, names[i]);
      if (v == nullptr || !v->is_number() || !std::isfinite(v->get<double>()) || v->get<double>() <= 0) {
        return orlo::Result<WindowTask>(bad_arg(cmd, names[i], "a positive number of logical pixels"));
      }
      size[i] = v->get<double>();
    }
    // The numbers are captured by value because the request that holds args may be gone when the
    // task runs.
    return WindowTask([w = size[0], h = size[1]](WindowOps& ops) { return null_of(ops.set_size(w, h)); });
  }
  return std::nullopt;
}

}  // namespace

// Shared ownership is required: weak_from_this gives posted tasks a handle that does not keep the
// bridge's state alive.
struct Bridge::Core : std::enable_shared_from_this<Bridge::Core> {
  // All of this is guarded by Core::mu. cut is final: once set, the page takes no more text and
  // its requests are dropped, while cut_told limits the sink to a single cut_off call.
  struct Page {
    Caller caller;
    std::shared_ptr<PageSink> sink;
    // Limit in bytes on `unsent`; 0 means no limit.
    std::size_t cap = 0;
    std::deque<Text> queue;
    std::size_t unsent = 0;  // bytes in `queue`
    // True from the posting of a drain until that drain has finished, so that a second one is not
    // posted beside it.
    bool drain_posted = false;
    bool cut = false;
    bool cut_told = false;
  };

  Core(PostToMain p, WindowOps& w, Handler& h, const manifest::PagePermissions& perms)
      : post(std::move(p)), window(&w), handler(&h), permissions(&perms) {}

  // These four are fixed at construction and are read without mu. The three pointers are borrowed,
  // so their objects must outlive the bridge.
  const PostToMain post;
  WindowOps* const window;
  Handler* const handler;
  const manifest::PagePermissions* const permissions;

  mutable std::mutex mu;
  mutable std::condition_variable drained_cv;
  std::map<PageId, Page> pages;
  // Ids are not reused, so a late answer for a detached page finds no page instead of reaching a
  // newer one.
  PageId next_page = 1;
  bool closed = false;

  // Queues `text` for one page (mu held). False when the main loop refused
  // the drain task; the page's queue is then dropped, as nothing can send it.
  bool enqueue_locked(PageId id, Page& page, Text text) {
    // Text for a cut page is discarded, yet the result is true, because false stands only for a
    // main loop that refused the task.
    if (page.cut) return true;
    page.unsent += text->size();
    page.queue.push_back(std::move(text));
    // With a cap of 100 and 60 bytes waiting, a text of 50 makes 110 and cuts the page, losing the
    // new text too; a total of exactly 100 still fits. The drain is scheduled all the same, since
    // it is what tells the sink.
    if (page.cap != 0 && page.unsent > page.cap) {
      page.cut = true;
      page.queue.clear();
      page.unsent = 0;
    }
    return schedule_locked(id, page);
  }

  bool schedule_locked(PageId id, Page& page) {
    // A drain already on its way will also find this text, so a burst of ten events before it runs
    // posts one task.
    if (page.drain_posted) return true;
    page.drain_posted = true;
    // Posting under the lock keeps it ordered with `closed`: once the
    // bridge is gone nothing is posted. PostToMain never runs the task inline.
    if (post([weak = weak_from_this(), id] {
          if (auto core = weak.lock()) core->drain(id, false);
        })) {
      return true;
    }
    page.drain_posted = false;
    page.queue.clear();
    page.unsent = 0;
    // With its queue dropped the page counts as drained, so a wait_drained caller wakes instead of
    // waiting for text that cannot be sent.
    drained_cv.notify_all();
    return false;
  }

  void send(PageId id, std::string text) {
    std::lock_guard lock(mu);
    const auto page = pages.find(id);
    if (page == pages.end()) return;
    enqueue_locked(id, page->second, std::make_shared<const std::string>(std::move(text)));
  }

  // On the main loop: delivers what the page has queued now. A posted drain
  // hands the rest of a busy queue to a fresh task instead of holding the loop.
  void drain(PageId id, bool everything) {
    std::unique_lock lock(mu);
    auto found = pages.find(id);
    if (found == pages.end()) return;
    // If three texts are queued at the start and two more arrive during delivery, a posted drain
    // sends three and leaves two to a new task. With `everything` the loop continues until the
    // queue is empty, late arrivals included.
    std::size_t budget = everything ? std::size_t(-1) : found->second.queue.size();
    for (;;) {
      // The page is looked up afresh in each round, because it may have been detached while the
      // lock was released and the old reference would dangle.
      found = pages.find(id);
      if (found == pages.end()) break;
      Page& page = found->second;
      // This copy keeps the sink alive through the unlocked call even if the page is detached
      // meanwhile.
      std::shared_ptr<PageSink> sink = page.sink;
      if (page.cut) {
        page.drain_posted = false;
        // The flag is read and set under the lock, so two drains cannot both tell the sink.
        const bool tell = !page.cut_told;
        page.cut_told = true;
        lock.unlock();
        if (tell) sink->cut_off();
        lock.lock();
        break;
      }
      if (page.queue.empty()) {
        page.drain_posted = false;
        break;
      }
      if (budget == 0) {
        // Clearing the flag has to come first: schedule_locked would otherwise take this drain for
        // a pending one and leave the rest of the queue unsent.
        page.drain_posted = false;
        schedule_locked(id, page);
        break;
      }
      --budget;
      Text text = std::move(page.queue.front());
      page.queue.pop_front();
      page.unsent -= text->size();
      // The mutex is not recursive, so it is released here to let the sink call back into the
      // bridge without deadlock.
      lock.unlock();
      sink->deliver(*text);
      lock.lock();
    }
    drained_cv.notify_all();
  }

  bool all_drained() const {
    for (const auto& [id, page] : pages) {
      // An empty queue alone is not enough: drain removes a text before delivering it, and
      // drain_posted stays set until that delivery has returned.
      if (!page.queue.empty() || page.drain_posted) return false;
    }
    return true;
  }

  // Returns a copy, as the page may be detached once the lock is released. A cut page yields no
  // caller, which is how receive comes to drop its requests.
  std::optional<Caller> caller_of(PageId id) const {
    std::lock_guard lock(mu);
    const auto page = pages.find(id);
    if (page == pages.end() || page->second.cut) return std::nullopt;
    return page->second.caller;
  }

  // Takes mu through send, so it must not be called with mu held.
  void answer(PageId page, const std::string& id, const orlo::Result<std::string>& result) {
    send(page, result ? message::answer_ok(id, *result) : message::answer_error(id, result.error().message()));
  }

  void shell_operation(PageId page, const Caller& caller, const message::Request& request);
};

// The state shared by the copies of one Reply. The first answer wins, and if none was given by the
// time the last copy goes, the destructor sends an error so the page is not left waiting.
struct Reply::State {
  std::weak_ptr<Bridge::Core> core;
  PageId page = 0;
  std::string id;
  std::atomic<bool> answered{false};
  std::function<void(const orlo::Result<std::string>&)> sink;

  bool give(const orlo::Result<std::string>& result) {
    // The exchange claims the answer in one step, so of two racing threads one proceeds and the
    // other gets false. True means this answer was the first, not that it reached a page.
    if (answered.exchange(true)) return false;
    if (sink) {
      sink(result);
    } else if (auto c = core.lock()) {
      c->answer(page, id, result);
    }
    return true;
  }

  ~State() {
    if (!answered.load()) give(orlo::Error::message(std::string(kNoAnswer)));
  }
};

Reply Reply::to(std::function<void(const orlo::Result<std::string>&)> sink) {
  auto state = std::make_shared<State>();
  state->sink = std::move(sink);
  return Reply(std::move(state));
}

bool Reply::ok(std::string value) const { return answer(orlo::Result<std::string>(std::move(value))); }

bool Reply::fail(std::string_view error) const {
  return answer(orlo::Result<std::string>(orlo::Error::message(std::string(error))));
}

bool Reply::answer(const orlo::Result<std::string>& result) const {
  // A Reply that holds no state takes no answer and reports false.
  if (!state_) return false;
  return state_->give(result);
}

bool Reply::answered() const { return state_ && state_->answered.load(); }

void Bridge::Core::shell_operation(PageId page, const Caller& caller, const message::Request& request) {
  const std::string& cmd = request.cmd;
  const json& args = request.args;
  if (cmd == "plugin:event|listen" || cmd == "plugin:event|unlisten") {
    const json* event = member(args, "event");
    if (event == nullptr || !event->is_string()) return answer(page, request.id, bad_arg(cmd, "event", "a string"));
    // The id is not recorded anywhere: emit offers each event to all attached pages, so unlisten
    // has only its arguments to check.
    if (cmd == "plugin:event|listen") return answer(page, request.id, std::to_string(next_listen_id()));
    const json* id = member(args, "id");
    if (id == nullptr || !id->is_number_integer()) return answer(page, request.id, bad_arg(cmd, "id", "an integer"));
    return answer(page, request.id, std::string("null"));
  }
  if (cmd == "plugin:deep-link|get_current") return answer(page, request.id, std::string("null"));

  const json* label = member(args, "label");
  // Bad arguments are held inside task and reported only after the label check. A call naming
  // another window is therefore refused before its arguments are discussed.
  std::optional<orlo::Result<WindowTask>> task = window_task(cmd, args);
  if (!task) return answer(page, request.id, not_found(cmd));
  // The page acts on its own window only.
  if (label == nullptr || !label->is_string() || label->get<std::string>() != caller.window_label) {
    return answer(page, request.id, refused(cmd));
  }
  if (!*task) return answer(page, request.id, task->error());
  // The lock is held from the test of closed through the post, so the destructor cannot close the
  // bridge in between.
  std::lock_guard lock(mu);
  if (closed) return;
  const bool posted = post([weak = weak_from_this(), page, id = request.id, run = std::move(**task)] {
    auto core = weak.lock();
    if (!core) return;
    {
      std::lock_guard inner(core->mu);
      if (core->closed) return;
    }
    // The inner lock has been released by now, which answer needs. The operation runs even if the
    // page was detached after asking; its answer is then dropped.
    core->answer(page, id, run(*core->window));
  });
  if (!posted) {
    const auto found = pages.find(page);
    if (found != pages.end()) {
      // mu is still held, so the error is queued directly instead of through answer. If the loop
      // refuses the drain as well, the text is lost.
      enqueue_locked(
          page, found->second, std::make_shared<const std::string>(message::answer_error(request.id, kLoopGone)));
    }
  }
}

Bridge::Bridge(PostToMain post, WindowOps& window, Handler& handler, const manifest::PagePermissions& permissions)
    : core_(std::make_shared<Core>(std::move(post), window, handler, permissions)) {}

Bridge::~Bridge() {
  std::lock_guard lock(core_->mu);
  // A running task may keep Core alive a little longer. With closed set and no pages left, tasks
  // that start later do nothing and late answers find no page.
  core_->closed = true;
  core_->pages.clear();
  core_->drained_cv.notify_all();
}

PageId Bridge::attach(Caller caller, std::shared_ptr<PageSink> sink, std::size_t queue_cap) {
  std::lock_guard lock(core_->mu);
  const PageId id = core_->next_page++;
  Core::Page page;
  page.caller = std::move(caller);
  page.sink = std::move(sink);
  page.cap = queue_cap;
  core_->pages.emplace(id, std::move(page));
  return id;
}

void Bridge::detach(PageId page) {
  std::lock_guard lock(core_->mu);
  // Text still queued for the page is discarded. The page may have been the last one undrained, so
  // waiters have to check again.
  core_->pages.erase(page);
  core_->drained_cv.notify_all();
}

ReceiveStatus Bridge::receive(PageId page, std::string_view text) {
  // The size is tested before any lookup or parsing, and an oversized message gets no answer.
  if (text.size() > message::kMaxInbound) return ReceiveStatus::TooLarge;
  const std::optional<Caller> caller = core_->caller_of(page);
  if (!caller) return ReceiveStatus::Dropped;
  message::Parsed parsed = message::parse(text);
  // Parsing can itself produce the answer; that text goes straight back without reaching the
  // permissions or the handler.
  if (parsed.answer) {
    core_->send(page, std::move(*parsed.answer));
    return ReceiveStatus::Taken;
  }
  if (!parsed.request) return ReceiveStatus::Dropped;
  message::Request& request = *parsed.request;

  // The labels come from what attach was given, not from the message, so a page cannot pass itself
  // off as another window.
  const manifest::CallSite site{caller->window_label, caller->window_label, caller->local, {}};
  auto decided = core_->permissions->decide(request.cmd, site);
  if (!decided) {
    core_->answer(page, request.id, std::move(decided).error());
    return ReceiveStatus::Taken;
  }
  // Commands with this prefix end here and never reach the handler, not even when no shell
  // operation has that name.
  if (has_prefix(request.cmd, manifest::kPluginPrefix)) {
    core_->shell_operation(page, *caller, request);
    return ReceiveStatus::Taken;
  }

  auto state = std::make_shared<Reply::State>();
  state->core = core_;
  state->page = page;
  state->id = request.id;
  Call call{std::move(request.cmd), orlo::types::command::Payload::json(std::move(request.args)), Reply(state)};
  // Dropping this reference leaves the call's Reply as the sole owner, so a handler that discards
  // it triggers the error answer at once, not when receive returns.
  state.reset();
  try {
    core_->handler->accept(std::move(call));
  } catch (...) {
    // The call went down with the exception; an unanswered reply has
    // answered the page on its way out. The main loop goes on.
  }
  return ReceiveStatus::Taken;
}

orlo::Result<void> Bridge::emit(std::string_view name, std::string payload) {
  // The pages' queues share this one text, so an event is built once however many pages there are.
  const Text text = std::make_shared<const std::string>(message::event(name, payload));
  std::lock_guard lock(core_->mu);
  bool all_posted = true;
  // enqueue_locked stands before && so that a refusal for one page does not skip the pages after
  // it.
  for (auto& [id, page] : core_->pages) all_posted = core_->enqueue_locked(id, page, text) && all_posted;
  if (!all_posted) return orlo::Error::message(std::string(kLoopGone));
  return orlo::ok();
}

// Drains run on the main loop, so waiting there with text still queued would block them until the
// timeout. False means the time ran out first.
bool Bridge::wait_drained(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(core_->mu);
  return core_->drained_cv.wait_for(lock, timeout, [this] { return core_->all_drained(); });
}

void Bridge::drain_now() {
  // The ids are copied first because drain takes mu itself and pages may come or go during
  // delivery; one that has gone is skipped. Like any drain, this belongs on the main loop.
  std::vector<PageId> ids;
  {
    std::lock_guard lock(core_->mu);
    for (const auto& [id, page] : core_->pages) ids.push_back(id);
  }
  for (PageId id : ids) core_->drain(id, true);
}

}  // namespace vantor::bridge
