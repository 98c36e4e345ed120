/*
 * Checks the bridge between pages and the application: which messages it takes, which it answers
 * itself, which go to the handler, and how answers and events travel back. A message is received,
 * its outcome is queued for the page, and a task on the main loop delivers the queue to the sink.
 * The test loop runs tasks only when pumped, so a test can look at the state between queueing and
 * delivery. The handler keeps its calls unanswered, which lets a test choose when, in what order
 * and from which thread to answer. The later cases cover queue limits, detached pages, a main loop
 * that refuses work and a bridge already destroyed.
 */
#include "bridge/bridge.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bridge/message.h"
#include "bridge_fakes.h"

namespace vantor::bridge {
namespace {

using testing::KeepingHandler;
using testing::RecordingSink;
using testing::RecordingWindow;
using testing::TestLoop;

class BridgeTest : public ::testing::Test {
 protected:
  // Sends one message from the main page and runs the main loop; what the
  // page was sent meanwhile.
  std::vector<std::string> call(std::string_view text, PageId page = 0) {
    // Emptied first, so the result covers this message alone.
    h_.sink->clear();
    // Page 0 stands for the harness's main page. With another page given, the returned texts are
    // still those of the main page's sink, so callers look at the other sink themselves.
    EXPECT_EQ(h_.bridge.receive(page == 0 ? h_.page : page, text), ReceiveStatus::Taken) << text;
    h_.loop.pump();
    return h_.sink->texts();
  }

  // Declared before the harness, whose bridge is built on a reference to it, and so destroyed
  // after it.
  KeepingHandler handler_;
  testing::Harness h_{handler_};
};

using Texts = std::vector<std::string>;

// Each row is one request with its exact answer and the call the window should have recorded.
// Refusals come in two kinds: the "not allowed by ACL" rows fail on permission or on the window
// label, the "not found" rows are permitted but have no implementation behind them. In neither may
// the window be touched.
TEST_F(BridgeTest, WindowOperationsWithThePagesOwnArguments) {
  struct Case {
    const char* message;
    const char* answer;
    const char* window_call;  // empty: the window is not touched
  };
  const Case cases[] = {
      {R"({"id":1,"cmd":"plugin:window|start_dragging","args":{"label":"main"}})",
       R"({"id":1,"ok":true,"value":null})",
       "start_dragging"},
      {R"({"id":2,"cmd":"plugin:window|set_fullscreen","args":{"label":"main","value":false}})",
       R"({"id":2,"ok":true,"value":null})",
       "set_fullscreen false"},
      {R"({"id":3,"cmd":"plugin:window|is_maximized","args":{"label":"main"}})",
       R"({"id":3,"ok":true,"value":false})",
       "is_maximized"},
      {R"({"id":4,"cmd":"plugin:window|unmaximize","args":{"label":"main"}})",
       R"({"id":4,"ok":true,"value":null})",
       "unmaximize"},
      {R"({"id":5,"cmd":"plugin:window|set_size","args":{"label":"main","width":960,"height":680}})",
       R"({"id":5,"ok":true,"value":null})",
       "set_size 960x680"},
      {R"({"id":6,"cmd":"plugin:window|center","args":{"label":"main"}})",
       R"({"id":6,"ok":true,"value":null})",
       "center"},
      {R"({"id":7,"cmd":"plugin:window|set_size","args":{"label":"main","width":960.5,"height":680}})",
       R"({"id":7,"ok":true,"value":null})",
       "set_size 960.5x680"},
      // The label must name the calling page's own window.
      {R"({"id":10,"cmd":"plugin:window|center","args":{}})",
       R"({"id":10,"ok":false,"error":"Command plugin:window|center not allowed by ACL"})",
       ""},
      {R"({"id":11,"cmd":"plugin:window|center"})",
       R"({"id":11,"ok":false,"error":"Command plugin:window|center not allowed by ACL"})",
       ""},
      {R"({"id":12,"cmd":"plugin:window|set_size","args":{"label":"settings","width":1,"height":1}})",
       R"({"id":12,"ok":false,"error":"Command plugin:window|set_size not allowed by ACL"})",
       ""},
      {R"({"id":13,"cmd":"plugin:window|start_dragging","args":{"label":7}})",
       R"({"id":13,"ok":false,"error":"Command plugin:window|start_dragging not allowed by ACL"})",
       ""},
      // Other wrong shapes.
      {R"({"id":20,"cmd":"plugin:window|set_fullscreen","args":{"label":"main"}})",
       R"({"id":20,"ok":false,"error":"invalid args `value` for command `set_fullscreen`: expected a boolean"})",
       ""},
      {R"({"id":21,"cmd":"plugin:window|set_fullscreen","args":{"label":"main","value":0}})",
       R"({"id":21,"ok":false,"error":"invalid args `value` for command `set_fullscreen`: expected a boolean"})",
       ""},
      {R"({"id":22,"cmd":"plugin:window|set_size","args":{"label":"main","width":960}})",
       R"({"id":22,"ok":false,"error":"invalid args `height` for command `set_size`: expected a positive number of logical pixels"})",
       ""},
      {R"({"id":23,"cmd":"plugin:window|set_size","args":{"label":"main","width":"960","height":680}})",
       R"({"id":23,"ok":false,"error":"invalid args `width` for command `set_size`: expected a positive number of logical pixels"})",
       ""},
      {R"({"id":24,"cmd":"plugin:window|set_size","args":{"label":"main","width":-1,"height":680}})",
       R"({"id":24,"ok":false,"error":"invalid args `width` for command `set_size`: expected a positive number of logical pixels"})",
       ""},
      // Granted but not a part of this shell; not granted at all.
      {R"({"id":30,"cmd":"plugin:window|title","args":{"label":"main"}})",
       R"({"id":30,"ok":false,"error":"Command plugin:window|title not found"})",
       ""},
      {R"({"id":31,"cmd":"plugin:app|shell_version"})",
       R"({"id":31,"ok":false,"error":"Command plugin:app|shell_version not found"})",
       ""},
      {R"({"id":32,"cmd":"plugin:window|close","args":{"label":"main"}})",
       R"({"id":32,"ok":false,"error":"Command plugin:window|close not allowed by ACL"})",
       ""},
      {R"({"id":33,"cmd":"plugin:window|hide","args":{"label":"main"}})",
       R"({"id":33,"ok":false,"error":"Command plugin:window|hide not allowed by ACL"})",
       ""},
      {R"({"id":34,"cmd":"plugin:window|minimize","args":{"label":"main"}})",
       R"({"id":34,"ok":false,"error":"Command plugin:window|minimize not allowed by ACL"})",
       ""},
      {R"({"id":35,"cmd":"plugin:updater|check"})",
       R"({"id":35,"ok":false,"error":"Command plugin:updater|check not allowed by ACL"})",
       ""},
      {R"({"id":36,"cmd":"plugin:deep-link|register","args":{"protocol":"vantor"}})",
       R"({"id":36,"ok":false,"error":"Command plugin:deep-link|register not allowed by ACL"})",
       ""},
      {R"({"id":37,"cmd":"plugin:deep-link|get_current"})", R"({"id":37,"ok":true,"value":null})", ""},
  };
  for (const Case& c : cases) {
    // Clears the recorded calls but not the recorded thread ids, so the thread check after the
    // loop covers the window calls of the whole table.
    h_.window.calls.clear();
    EXPECT_EQ(call(c.message), Texts{c.answer}) << c.message;
    const std::vector<std::string> touched = *c.window_call ? std::vector<std::string>{c.window_call} : Texts{};
    EXPECT_EQ(h_.window.calls, touched) << c.message;
  }
  // The plugin commands are answered by the bridge itself, even when they are refused, and none
  // may fall through to the application's handler.
  EXPECT_TRUE(handler_.calls.empty());
  // The window and the page's sink were only ever used on the main loop.
  for (std::thread::id id : h_.window.threads) EXPECT_EQ(id, std::this_thread::get_id());
  for (std::thread::id id : h_.sink->threads()) EXPECT_EQ(id, std::this_thread::get_id());
}

// Follows the calls a page makes to reset its layout: ask whether the window is maximized, then
// unmaximize it. Then it makes the window fail and expects the window's own message as the error.
TEST_F(BridgeTest, ResetLayoutRunsThroughWhenMaximized) {
  h_.window.maximized = true;
  EXPECT_EQ(call(R"({"id":1,"cmd":"plugin:window|is_maximized","args":{"label":"main"}})"),
            Texts{R"({"id":1,"ok":true,"value":true})"});
  h_.window.failure = "the window is gone";
  EXPECT_EQ(call(R"({"id":2,"cmd":"plugin:window|unmaximize","args":{"label":"main"}})"),
            Texts{R"({"id":2,"ok":false,"error":"the window is gone"})"});
  // `maximized` is still true here, but the failure is checked first, so the page gets the error
  // and not a stale value.
  EXPECT_EQ(call(R"({"id":3,"cmd":"plugin:window|is_maximized","args":{"label":"main"}})"),
            Texts{R"({"id":3,"ok":false,"error":"the window is gone"})"});
}

// Listening answers with a number the page can tell its subscriptions apart by. The `target`
// argument may be given or left out.
TEST_F(BridgeTest, EventSubscriptions) {
  const Texts first = call(R"({"id":1,"cmd":"plugin:event|listen","args":{"event":"cleanup:progress","target":{}}})");
  const Texts second = call(R"({"id":2,"cmd":"plugin:event|listen","args":{"event":"cleanup:progress"}})");
  ASSERT_EQ(first.size(), 1U);
  ASSERT_EQ(second.size(), 1U);
  const auto a = nlohmann::json::parse(first[0]);
  const auto b = nlohmann::json::parse(second[0]);
  ASSERT_TRUE(a["value"].is_number_integer()) << first[0];
  // The numbers need not start at a known value or be consecutive; the later one just has to be
  // larger.
  EXPECT_GT(b["value"].get<std::int64_t>(), a["value"].get<std::int64_t>());
  // The number is put back into the expected text to compare the whole answer, so an extra or
  // missing field would show.
  EXPECT_EQ(first[0], fmt::format(R"({{"id":1,"ok":true,"value":{}}})", a["value"].get<std::int64_t>()));

  // The id 4 is written out here and not taken from the answers above; unlistening still answers
  // with null.
  EXPECT_EQ(call(R"({"id":3,"cmd":"plugin:event|unlisten","args":{"event":"cleanup:progress","id":4}})"),
            Texts{R"({"id":3,"ok":true,"value":null})"});
  EXPECT_EQ(call(R"({"id":4,"cmd":"plugin:event|listen","args":{}})"),
            Texts{R"({"id":4,"ok":false,"error":"invalid args `event` for command `listen`: expected a string"})"});
  EXPECT_EQ(call(R"({"id":5,"cmd":"plugin:event|unlisten","args":{"event":"x"}})"),
            Texts{R"({"id":5,"ok":false,"error":"invalid args `id` for command `unlisten`: expected an integer"})"});
}

// Commands outside the plugin families are handed on, and the page hears nothing until the handler
// replies. The test then answers, answers again, drops a call and throws, and checks that each
// request gets exactly one answer.
TEST_F(BridgeTest, ApplicationCommandsReachTheHandler) {
  EXPECT_EQ(call(R"({"id":1,"cmd":"config_read"})"), Texts{});
  EXPECT_EQ(call(R"({"id":2,"cmd":"update_check","args":{"b":1,"a":[true]}})"), Texts{});
  ASSERT_EQ(handler_.calls.size(), 2U);
  EXPECT_EQ(handler_.calls[0].cmd, "config_read");
  ASSERT_NE(handler_.calls[0].args.args(), nullptr);
  // A request without `args` reaches the handler with an empty object, so a handler need not tell
  // the two apart.
  EXPECT_EQ(handler_.calls[0].args.args()->dump(), "{}");
  // The object is written with sorted keys, so "a" comes first although the page sent "b" first.
  EXPECT_EQ(handler_.calls[1].args.args()->dump(), R"({"a":[true],"b":1})");

  // The first answer wins. The later ok and fail return false and send nothing, whichever of the
  // two they are.
  EXPECT_TRUE(handler_.calls[1].reply.ok(R"({"x":"y"})"));
  EXPECT_FALSE(handler_.calls[1].reply.ok("1"));
  EXPECT_FALSE(handler_.calls[1].reply.fail("again"));
  // Answered after the second call, so the page gets id 2 before id 1: answers follow the order of
  // the replies, not of the requests. The quotes and the newline must come out escaped.
  EXPECT_TRUE(handler_.calls[0].reply.fail("no \"settings\"\n"));
  h_.loop.pump();
  EXPECT_EQ(h_.sink->texts(),
            (Texts{R"({"id":2,"ok":true,"value":{"x":"y"}})", R"({"id":1,"ok":false,"error":"no \"settings\"\n"})"}));

  // A call dropped without an answer still answers the page.
  h_.sink->clear();
  call(R"({"id":3,"cmd":"reclaim_apply"})");
  // Destroys the two answered calls together with the open one. The open one alone sends the
  // closing error, since the others have used up their answer.
  handler_.calls.clear();
  h_.loop.pump();
  EXPECT_EQ(h_.sink->texts(), Texts{R"({"id":3,"ok":false,"error":"command ended without an answer"})"});

  // So does one whose handler throws inside accept.
  handler_.on_accept = [](Call&) { throw std::runtime_error("boom"); };
  EXPECT_EQ(call(R"({"id":4,"cmd":"config_read"})"),
            Texts{R"({"id":4,"ok":false,"error":"command ended without an answer"})"});
}

TEST_F(BridgeTest, BadMessages) {
  struct Case {
    // A std::string, not a plain C string, because some rows hold a NUL that would otherwise cut
    // them short.
    std::string message;
    ReceiveStatus status;
    Texts answer;
  };
  // What decides is whether an answer could be addressed. Text that is not JSON, or whose id is
  // missing or no integer, is dropped without a word. Once the id can be read, a bad `cmd` or
  // `args` is taken and answered with an error under that id. A lone surrogate follows the same
  // rule: with the closing brace missing it is dropped, with the rest intact it is answered.
  // Negative ids and 18446744073709551615, the largest unsigned 64-bit value, must come back digit
  // for digit.
  const Case cases[] = {
      {"", ReceiveStatus::Dropped, {}},
      {"not json", ReceiveStatus::Dropped, {}},
      {R"({"id":1,"cmd":"x")", ReceiveStatus::Dropped, {}},
      {"[1,2]", ReceiveStatus::Dropped, {}},
      {"null", ReceiveStatus::Dropped, {}},
      {R"({"cmd":"config_read"})", ReceiveStatus::Dropped, {}},
      {R"({"id":"1","cmd":"config_read"})", ReceiveStatus::Dropped, {}},
      {R"({"id":1.5,"cmd":"config_read"})", ReceiveStatus::Dropped, {}},
      {"{\"id\":1,\"cmd\":\"a\xff\"}", ReceiveStatus::Dropped, {}},
      // A NUL makes the text something other than JSON, wherever it stands.
      {std::string(R"({"id":1,"cmd":"config_read"})") + '\0', ReceiveStatus::Dropped, {}},
      {std::string(R"({"id":1,"cmd":"config_read"})") + std::string("\0garbage", 8), ReceiveStatus::Dropped, {}},
      {std::string(R"({"id":1,"cmd":"config_read","args":{"a":"x)") + '\0' + R"("}})", ReceiveStatus::Dropped, {}},
      {std::string(R"({"id":1,"cmd":"config_read","args":{"a":"\udc80"}})") + '\0', ReceiveStatus::Dropped, {}},
      // A lone surrogate escape without a readable id.
      {R"({"id":"1","cmd":"config_read","args":{"a":"\udc80"}})", ReceiveStatus::Dropped, {}},
      {R"({"\ud800id":1,"cmd":"config_read"})", ReceiveStatus::Dropped, {}},
      {R"({"id":1,"cmd":"config_read","args":{"a":"\udc80"})", ReceiveStatus::Dropped, {}},
      {R"({"id":7})",
       ReceiveStatus::Taken,
       {R"({"id":7,"ok":false,"error":"invalid message: expected a string `cmd`"})"}},
      {R"({"id":-8,"cmd":3})",
       ReceiveStatus::Taken,
       {R"({"id":-8,"ok":false,"error":"invalid message: expected a string `cmd`"})"}},
      {R"({"id":9,"cmd":"config_read","args":null})",
       ReceiveStatus::Taken,
       {R"({"id":9,"ok":false,"error":"invalid message: `args` of `config_read` must be an object, not null"})"}},
      {R"({"id":10,"cmd":"config_read","args":[1]})",
       ReceiveStatus::Taken,
       {R"({"id":10,"ok":false,"error":"invalid message: `args` of `config_read` must be an object, not array"})"}},
      {R"({"id":11,"cmd":"plugin:window|center","args":"main"})",
       ReceiveStatus::Taken,
       {R"({"id":11,"ok":false,"error":"invalid message: `args` of `plugin:window|center` must be an object, not string"})"}},
      // A lone surrogate escape, anywhere, once the id is readable: the
      // escape as the page wrote it.
      {R"({"id":12,"cmd":"config_read","args":{"p":"\udc80"}})",
       ReceiveStatus::Taken,
       {R"({"id":12,"ok":false,"error":"invalid message: lone surrogate `\\udc80` in a string"})"}},
      {R"({"id":13,"cmd":"config_read","args":{"p":"a\uD800b"}})",
       ReceiveStatus::Taken,
       {R"({"id":13,"ok":false,"error":"invalid message: lone surrogate `\\uD800` in a string"})"}},
      {R"({"id":14,"cmd":"config_read","args":{"p":"\ud800\ud800\udc00"}})",
       ReceiveStatus::Taken,
       {R"({"id":14,"ok":false,"error":"invalid message: lone surrogate `\\ud800` in a string"})"}},
      {R"({"id":15,"cmd":"config_read","args":{"p":"\ud800\n"}})",
       ReceiveStatus::Taken,
       {R"({"id":15,"ok":false,"error":"invalid message: lone surrogate `\\ud800` in a string"})"}},
      {R"({"cmd":"\udfff","id":16})",
       ReceiveStatus::Taken,
       {R"({"id":16,"ok":false,"error":"invalid message: lone surrogate `\\udfff` in a string"})"}},
      {R"({"id":17,"cmd":"config_read","args":{"\ud83d":1}})",
       ReceiveStatus::Taken,
       {R"({"id":17,"ok":false,"error":"invalid message: lone surrogate `\\ud83d` in a string"})"}},
      {R"({"id":18446744073709551615,"cmd":"plugin:window|close"})",
       ReceiveStatus::Taken,
       {R"({"id":18446744073709551615,"ok":false,"error":"Command plugin:window|close not allowed by ACL"})"}},
  };
  for (const Case& c : cases) {
    h_.sink->clear();
    EXPECT_EQ(h_.bridge.receive(h_.page, c.message), c.status) << c.message;
    h_.loop.pump();
    EXPECT_EQ(h_.sink->texts(), c.answer) << c.message;
  }
  // The plain commands in the table are well known to the handler's family, yet a malformed
  // message must be stopped before it gets there.
  EXPECT_TRUE(handler_.calls.empty());
  // A page number that was not attached is dropped even though the message itself is good.
  EXPECT_EQ(h_.bridge.receive(h_.page + 100, R"({"id":1,"cmd":"config_read"})"), ReceiveStatus::Dropped);
}

// Escapes that only look like lone surrogates decode as before.
TEST_F(BridgeTest, SurrogatePairsAndEscapedBackslashesPass) {
  const std::string messages[] = {
      R"({"id":1,"cmd":"config_read","args":{"p":"\ud83d\ude00"}})",
      R"({"id":2,"cmd":"config_read","args":{"p":"\\udc80"}})",
      R"({"id":3,"cmd":"config_read","args":{"p":"\\\ud83d\uDE00\"\\ud800"}})",
  };
  const std::string values[] = {"\xf0\x9f\x98\x80", "\\udc80", "\\\xf0\x9f\x98\x80\"\\ud800"};
  for (const std::string& message : messages) EXPECT_EQ(call(message), Texts{}) << message;
  ASSERT_EQ(handler_.calls.size(), 3U);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(handler_.calls[i].args.args()->at("p").get<std::string>(), values[i]) << messages[i];
  }
}

// A request of exactly `size` bytes.
std::string request_of_size(std::size_t size) {
  // The fixed parts take 43 and 3 bytes, so a size of 100 gets 54 bytes of padding. A size below
  // 46 would wrap around in the unsigned subtraction, so callers must ask for at least that.
  const std::string head = R"({"id":1,"cmd":"config_read","args":{"pad":")";
  const std::string tail = R"("}})";
  return head + std::string(size - head.size() - tail.size(), 'a') + tail;
}

TEST_F(BridgeTest, InboundLimitAndLargeAnswers) {
  // The limit is inclusive: one byte more is refused as TooLarge and does not reach the handler,
  // while the exact size is taken.
  EXPECT_EQ(h_.bridge.receive(h_.page, request_of_size(message::kMaxInbound + 1)), ReceiveStatus::TooLarge);
  EXPECT_TRUE(handler_.calls.empty());
  EXPECT_EQ(h_.bridge.receive(h_.page, request_of_size(message::kMaxInbound)), ReceiveStatus::Taken);
  ASSERT_EQ(handler_.calls.size(), 1U);

  // Deep nesting within the limit neither crashes nor is refused here; the
  // command layer bounds the depth it decodes.
  const std::size_t depth = 1'000'000;
  // About two million bytes of brackets, a million levels deep. Parsing and destroying such a
  // value must not use one stack frame for each level.
  const std::string deep =
      R"({"id":2,"cmd":"config_read","args":{"request":)" + std::string(depth, '[') + std::string(depth, ']') + "}}";
  EXPECT_EQ(h_.bridge.receive(h_.page, deep), ReceiveStatus::Taken);
  ASSERT_EQ(handler_.calls.size(), 2U);
  // Dropping the deep call makes it answer with an error. That answer is pumped out and cleared
  // away, so the comparison below sees the answer to the first request alone.
  handler_.calls.pop_back();
  h_.loop.pump();
  h_.sink->clear();

  // Nothing bounds what goes to the page.
  const std::string value = "\"" + std::string(5'000'000, 'v') + "\"";
  handler_.calls[0].reply.ok(value);
  h_.loop.pump();
  EXPECT_EQ(h_.sink->texts(), Texts{R"({"id":1,"ok":true,"value":)" + value + "}"});
}

// Events and answers for a page share one order. A page that gets its answer may stop listening
// for progress, so progress sent before the answer has to arrive before it.
TEST_F(BridgeTest, EventQueuedBeforeAnAnswerArrivesFirst) {
  call(R"({"id":1,"cmd":"cleanup"})");
  ASSERT_EQ(handler_.calls.size(), 1U);
  // A copy of the reply, which the worker can use without touching the handler's list.
  const Reply reply = handler_.calls[0].reply;
  // From a worker thread, as a command would: the progress, then the answer.
  std::thread worker([&] {
    ASSERT_TRUE(h_.bridge.emit("cleanup:progress", R"({"done":1})").ok());
    reply.ok("true");
  });
  // Both texts are queued before the loop runs, so the order seen below is that of the queue and
  // not of a race with the pump.
  worker.join();
  h_.loop.pump();
  EXPECT_EQ(h_.sink->texts(),
            (Texts{R"({"event":"cleanup:progress","payload":{"done":1}})", R"({"id":1,"ok":true,"value":true})"}));
  // Queued on the worker, yet delivered on the thread that runs the main loop.
  for (std::thread::id id : h_.sink->threads()) EXPECT_EQ(id, std::this_thread::get_id());
}

// A burst of events posts one main-loop task, which delivers all that has gathered; otherwise a
// hundred events would put a hundred tasks on the loop.
TEST_F(BridgeTest, OneDrainTaskPerQueue) {
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(h_.bridge.emit("e", std::to_string(i)).ok());
  EXPECT_EQ(h_.loop.pending(), 1U);
  h_.loop.pump();
  const Texts texts = h_.sink->texts();
  ASSERT_EQ(texts.size(), 100U);
  for (int i = 0; i < 100; ++i)
    EXPECT_EQ(texts[static_cast<std::size_t>(i)], fmt::format(R"({{"event":"e","payload":{}}})", i));
  EXPECT_EQ(h_.loop.pending(), 0U);
  // After the queue has been emptied the next event must post a task again, or it would lie there
  // undelivered.
  ASSERT_TRUE(h_.bridge.emit("e", "").ok());
  EXPECT_EQ(h_.loop.pending(), 1U);
  h_.loop.pump();
  EXPECT_EQ(h_.sink->texts().back(), R"({"event":"e","payload":null})");
}

// Two pages use the same id 1, so the id alone cannot say where an answer belongs; the reply has
// to remember its page. Events are sent to both.
TEST_F(BridgeTest, AnswersGoToTheAskingPageEventsToAll) {
  auto other_sink = std::make_shared<RecordingSink>();
  const PageId other = h_.bridge.attach(Caller{"main", true}, other_sink);
  call(R"({"id":1,"cmd":"a"})");
  call(R"({"id":1,"cmd":"b"})", other);
  ASSERT_EQ(handler_.calls.size(), 2U);
  h_.sink->clear();
  // Answered in the reverse order of asking, to show that neither the order nor the shared id
  // mixes up the pages.
  handler_.calls[1].reply.ok("\"for the other\"");
  handler_.calls[0].reply.ok("\"for the first\"");
  ASSERT_TRUE(h_.bridge.emit("tick", "{}").ok());
  h_.loop.pump();
  EXPECT_EQ(h_.sink->texts(),
            (Texts{R"({"id":1,"ok":true,"value":"for the first"})", R"({"event":"tick","payload":{}})"}));
  EXPECT_EQ(other_sink->texts(),
            (Texts{R"({"id":1,"ok":true,"value":"for the other"})", R"({"event":"tick","payload":{}})"}));

  // A page of another window, or from elsewhere, reaches neither family.
  auto stranger_sink = std::make_shared<RecordingSink>();
  // One page has the wrong window label and the other is not local. They share a sink, so the two
  // refusals are read from one list, in the order the messages were received.
  const PageId stranger = h_.bridge.attach(Caller{"settings", true}, stranger_sink);
  const PageId remote = h_.bridge.attach(Caller{"main", false}, stranger_sink);
  EXPECT_EQ(h_.bridge.receive(stranger, R"({"id":1,"cmd":"plugin:event|listen","args":{"event":"x"}})"),
            ReceiveStatus::Taken);
  EXPECT_EQ(h_.bridge.receive(remote, R"({"id":2,"cmd":"config_read"})"), ReceiveStatus::Taken);
  h_.loop.pump();
  EXPECT_EQ(stranger_sink->texts(),
            (Texts{R"({"id":1,"ok":false,"error":"Command plugin:event|listen not allowed by ACL"})",
                   R"({"id":2,"ok":false,"error":"Command config_read not allowed by ACL"})"}));
  // Still the two calls from before: neither refused message got as far as the handler.
  EXPECT_EQ(handler_.calls.size(), 2U);

  // After detach, neither answers nor events reach a page, and its late
  // answers go nowhere.
  call(R"({"id":5,"cmd":"late"})", other);
  // Detached while its call is still open, so the reply below has an asker that no longer exists.
  h_.bridge.detach(other);
  other_sink->clear();
  handler_.calls.back().reply.ok("1");
  ASSERT_TRUE(h_.bridge.emit("tick", "{}").ok());
  h_.loop.pump();
  EXPECT_TRUE(other_sink->texts().empty());
  EXPECT_EQ(h_.bridge.receive(other, R"({"id":6,"cmd":"late"})"), ReceiveStatus::Dropped);
}

// A page that does not keep up must not make the queue grow without end. One page is attached with
// a cap and nothing is pumped until the cap has been passed; the main page has none and serves as
// the comparison.
TEST_F(BridgeTest, SlowPageIsCutOffAtItsQueueCap) {
  constexpr std::size_t kCap = std::size_t{64} << 20;
  auto slow_sink = std::make_shared<RecordingSink>();
  const PageId slow = h_.bridge.attach(Caller{"main", true}, slow_sink, kCap);
  // The two quotes are counted in, so the payload is exactly 1 MiB, 1,048,576 bytes.
  const std::string chunk = "\"" + std::string((std::size_t{1} << 20) - 2, 'p') + "\"";
  // 64 events fit (their envelopes make them just over 1 MiB each: the 64th passes).
  std::size_t queued = 0;
  int sent = 0;
  // The envelope adds 26 bytes, making 1,048,602 an event. After 63 events the sum is 66,061,926,
  // still within the cap of 67,108,864; the 64th brings it to 67,110,528 and ends the loop, so
  // `sent` is 64.
  while (queued <= kCap) {
    ASSERT_TRUE(h_.bridge.emit("big", chunk).ok());
    queued += message::event("big", chunk).size();
    ++sent;
  }
  ASSERT_TRUE(h_.bridge.emit("after", "1").ok());
  h_.loop.pump();
  // What was already queued for the slow page is thrown away, not delivered in part: it gets the
  // one notice and no texts.
  EXPECT_EQ(slow_sink->cut_offs(), 1);
  EXPECT_TRUE(slow_sink->texts().empty());
  // The page without a cap got everything, whole.
  const Texts all = h_.sink->texts();
  // The events sent in the loop and the "after" event, which was queued when the other page was
  // already over its cap.
  ASSERT_EQ(all.size(), static_cast<std::size_t>(sent + 1));
  EXPECT_EQ(all.front(), message::event("big", chunk));

  // Cut off is final: nothing more is queued for it, and it is told once.
  ASSERT_TRUE(h_.bridge.emit("later", "1").ok());
  EXPECT_EQ(h_.bridge.receive(slow, R"({"id":1,"cmd":"config_read"})"), ReceiveStatus::Dropped);
  h_.loop.pump();
  EXPECT_EQ(slow_sink->cut_offs(), 1);
  EXPECT_TRUE(slow_sink->texts().empty());
  // A page that was cut off leaves nothing behind that a waiter would have to wait for.
  EXPECT_TRUE(h_.bridge.wait_drained(std::chrono::milliseconds(0)));
}

// With a wait of zero the call merely asks whether anything is queued, which makes it true at
// first and false once an event waits for the loop.
TEST_F(BridgeTest, WaitingForTheQueuesToDrain) {
  EXPECT_TRUE(h_.bridge.wait_drained(std::chrono::milliseconds(0)));
  ASSERT_TRUE(h_.bridge.emit("restart", "null").ok());
  EXPECT_FALSE(h_.bridge.wait_drained(std::chrono::milliseconds(0)));
  bool drained = false;
  // The wait has to run on another thread: this one plays the main loop, and blocking it would
  // keep the pump from delivering what is waited for. `drained` is read after the join, so it
  // needs no lock.
  std::thread waiter([&] { drained = h_.bridge.wait_drained(testing::kHang); });
  h_.loop.pump();
  waiter.join();
  EXPECT_TRUE(drained);
  EXPECT_EQ(h_.sink->texts(), Texts{R"({"event":"restart","payload":null})"});

  // On the main loop itself, drain_now delivers at once.
  h_.sink->clear();
  ASSERT_TRUE(h_.bridge.emit("restart", "1").ok());
  h_.bridge.drain_now();
  EXPECT_EQ(h_.sink->texts(), Texts{R"({"event":"restart","payload":1})"});
  EXPECT_TRUE(h_.bridge.wait_drained(std::chrono::milliseconds(0)));
  // The task posted by the event is still on the loop after drain_now. It finds an empty queue and
  // must not deliver the event a second time.
  h_.loop.pump();
  EXPECT_EQ(h_.sink->texts().size(), 1U);
}

// The loop starts refusing while a call is still open. Emitting reports the failure to its caller,
// but a reply and a received message have no one to report to and keep their usual results.
TEST_F(BridgeTest, MainLoopGone) {
  call(R"({"id":1,"cmd":"a"})");
  h_.loop.refuse();
  EXPECT_EQ(h_.bridge.emit("x", "1").error().message(), "the main loop takes no more work");
  // True says that this was the first answer, not that the page got it.
  EXPECT_TRUE(handler_.calls[0].reply.ok("1"));
  EXPECT_EQ(h_.bridge.receive(h_.page, R"({"id":2,"cmd":"plugin:window|center","args":{"label":"main"}})"),
            ReceiveStatus::Taken);
  // Work that can no longer be delivered must not count as queued, or a shutdown would wait for it
  // in vain.
  EXPECT_TRUE(h_.bridge.wait_drained(std::chrono::milliseconds(0)));
  EXPECT_TRUE(h_.window.calls.empty());
}

// The loop, window, handler and sink are declared outside the inner block and outlive the bridge.
// The handler then still holds two calls, and the loop still holds tasks the bridge posted.
TEST(BridgeLifetime, AnswersAfterTheBridgeIsGoneAreDropped) {
  TestLoop loop;
  RecordingWindow window;
  KeepingHandler handler;
  auto sink = std::make_shared<RecordingSink>();
  {
    Bridge bridge(loop.poster(), window, handler, testing::page_permissions());
    const PageId page = bridge.attach(Caller{"main", true}, sink);
    ASSERT_EQ(bridge.receive(page, R"({"id":1,"cmd":"a"})"), ReceiveStatus::Taken);
    ASSERT_EQ(bridge.receive(page, R"({"id":2,"cmd":"b"})"), ReceiveStatus::Taken);
    ASSERT_EQ(bridge.receive(page, R"({"id":3,"cmd":"plugin:window|center","args":{"label":"main"}})"),
              ReceiveStatus::Taken);
    ASSERT_TRUE(bridge.emit("x", "1").ok());
  }
  // The reply is accepted with the bridge gone, so it must not reach back into it. The second call
  // goes the other way, destroyed without an answer.
  EXPECT_TRUE(handler.calls[0].reply.ok("1"));
  handler.calls.clear();  // the other one goes unanswered
  // Runs the tasks left over from the window call and the event. They have to notice that the
  // bridge is gone and do nothing, so the window and the sink stay untouched.
  loop.pump();
  EXPECT_TRUE(sink->texts().empty());
  EXPECT_TRUE(window.calls.empty());
}

}  // namespace
}  // namespace vantor::bridge
