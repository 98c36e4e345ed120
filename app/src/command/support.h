#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "command/context.h"
#include "command/events.h"
#include "serial/json.h"
#include "state/state.h"
#include "types/command.h"
#include "util/result.h"

// What every command shares: its answer, what it knows of its own row, the
// request, the job that runs on the command's thread and the events.
namespace vantor::command {

using orlo::types::command::Payload;

// A command's answer: a JSON text, or the failure text the page is given.
using Answer = orlo::Result<std::string>;

inline constexpr std::string_view kNull = "null";

// What a body is told of its own row in the route table (layer.cpp).
struct Command {
  std::string_view name;
  // What an exception leaving the command's engine job answers, "{}"
  // standing for the exception's text; empty: that text alone.
  std::string_view join_failure = {};

  // join_failure with `what` in it.
  std::string join_failure_text(std::string_view what) const;
};

// The record as the page reads it: compact JSON, fields in declaration
// order, absent values as null.
template <class T>
Answer answer_record(const T& record) {
  return orlo::serial::to_json(record);
}

// The command's request record from the argument "request".
template <class R>
orlo::Result<R> request(const Payload& args, const Command& cmd) {
  return orlo::types::command::decode_request<R>(args, cmd.name);
}

// Whether the system would read `path` whole: it ends a path at a NUL byte,
// so "~/code\0/../../etc" names ~/code to it but something else in every
// text made of it.
bool names_one_path(std::string_view path);

// The request's decoding error, "invalid args `request` for command `{}`:
// path holds a NUL byte", for the first of `paths` that names more than one
// path; none refused: nothing.
orlo::Result<void> refuse_split_paths(const Command& cmd, const std::vector<std::string>& paths);

// Sends an event to every page. A payload that cannot be written or an
// event the shell cannot send is ignored.
template <class T>
void emit(const Context& ctx, const events::Event<T>& event, const std::type_identity_t<T>& payload) {
  (void)events::send(ctx.app.events, event, payload);
}
inline void emit(const Context& ctx, const events::Event<events::NoPayload>& event) {
  (void)events::send(ctx.app.events, event);
}

// The description of the exception being handled: its what(), or
// "unknown exception".
std::string current_exception_text();

// Runs `job` (a callable giving a Result) as the command's engine job on
// this thread: the test hook, then the job. An exception leaving either is
// the command's join-failure text; nothing else is caught.
template <class F>
auto run_job(const Context& ctx, const Command& cmd, F&& job) -> decltype(job()) {
  try {
    if (ctx.hooks.before_job) ctx.hooks.before_job(cmd.name);
    return std::forward<F>(job)();
  } catch (...) {
    return orlo::Error::message(cmd.join_failure_text(current_exception_text()));
  }
}

}  // namespace vantor::command
