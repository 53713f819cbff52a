/*
 * Drives a real engine with an in-process driver playing the application, so channels, codecs,
 * plugins, textures and platform views are exercised without a socket. An incoming message waits
 * on the main loop, reaches its channel's handler on the main thread, and the reply travels back
 * to the sender. The test body occupies that same thread, so after a plain send it must drain the
 * loop before looking at results, while the driver's waiting calls hand back the answer
 * themselves. Misuse shows up as captured assertions, and a capture has to be in scope before the
 * faulty call.
 */
#include "platform/engine/engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/assertion.h"
#include "platform/dispatch/main_loop.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/testing/test_environment.h"
#include "platform/engine/channels.h"
#include "platform/engine/reply_once.h"
#include "platform/engine/testing/in_process_driver.h"
#include "platform/log/log.h"

namespace flutter {
namespace {

using platform::Bytes;
using platform::MainLoop;
using platform::Value;

class EngineTest : public ::testing::Test {
 protected:
  // The engine's run is not called, so no socket is opened and the attached driver is the one
  // application the engine talks to.
  void SetUp() override {
    engine = Engine::create(DartProject(std::vector<std::string>{}));
    driver = InProcessDriver::attach(engine);
  }
  void TearDown() override {
    // Shutting down comes first so that pending messages get their empty replies. The drain then
    // runs what is still queued while engine and driver exist; the main loop is shared by the
    // whole process, and leftovers would otherwise run inside the next test.
    engine->shutDown();
    MainLoop::instance().drain();
  }

  EnginePtr engine;
  std::shared_ptr<InProcessDriver> driver;
};

TEST_F(EngineTest, ChannelWithoutHandlerGetsTheEmptyReply) {
  auto reply = driver->sendAndWait("nobody.listens", Bytes{1, 2, 3});
  // The optional says whether a reply came at all, the bytes inside it what the reply was. An
  // unhandled channel must give a present but empty reply, so that a sender is not left waiting.
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE(reply->empty());
}

TEST_F(EngineTest, HandlersRunOnTheMainThreadWhateverThreadSent) {
  // Atomic because the dispatch contract lets replies come from any thread, and a handler run on
  // the wrong thread should be counted as a failure rather than cause a data race.
  std::atomic<int> onMain{0}, calls{0};
  BasicMessageChannel channel("echo", engine);
  channel.setMessageHandler([&](const Value& message, MessageReply reply) {
    ++calls;
    if (MainLoop::isMainThread()) ++onMain;
    reply(message);
  });
  std::atomic<int> replies{0};
  std::thread sender([&] {
    for (int i = 0; i < 5; ++i) {
      engine->dispatchFromApplication("echo", StandardMessageCodec::sharedInstance()->encode(i),
                                      [&](const Bytes&) { ++replies; });
    }
  });
  // Joining proves no more than that the five messages are queued. The main loop cannot turn while
  // this thread waits here, so their handlers have yet to run.
  sender.join();
  // Queued behind the five, this message is answered after them, so waiting for it flushes them
  // too. The handler then has 5 + 1 = 6 calls, but the counter shows 5 replies because the sixth
  // goes to the driver.
  auto last = driver->sendMessage("echo", Value("last"));
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(*last, Value("last"));
  EXPECT_EQ(calls.load(), 6);
  EXPECT_EQ(onMain.load(), 6);
  EXPECT_EQ(replies.load(), 5);
}

TEST_F(EngineTest, ReplyIsDeliveredExactlyOnce) {
  engine->setMessageHandlerOnChannel("twice", [](const Bytes&, BinaryReply reply) {
    reply(Bytes{1});
    reply(Bytes{2});
  });
  // Ignoring the reply destroys it when the handler returns, and losing its last copy is what
  // triggers the empty answer.
  engine->setMessageHandlerOnChannel("never", [](const Bytes&, BinaryReply) {});
  int replies = 0;
  Bytes first;
  // A second reply is reported as an assertion. The capture keeps it for counting and must exist
  // before the handler runs.
  platform::ScopedAssertionCapture capture;
  driver->send("twice", {}, [&](const Bytes& r) {
    ++replies;
    first = r;
  });
  auto dropped = driver->sendAndWait("never", {});
  MainLoop::instance().drain();
  // Of the two replies {1} gets through and {2} is discarded, which accounts for the single
  // assertion. The dropped reply of the other channel is no misuse and adds none.
  EXPECT_EQ(replies, 1);
  EXPECT_EQ(first, Bytes{1});
  EXPECT_EQ(capture.count(), 1u);
  // A handler that drops its reply still answers the sender, with the empty reply.
  ASSERT_TRUE(dropped.has_value());
  EXPECT_TRUE(dropped->empty());
}

// A handler taking the message's shared buffer gets the very bytes the engine was handed, not a
// copy, and may keep them past its call. Either form of handler replaces the other.
TEST_F(EngineTest, SharedMessageHandlersGetTheDispatchedBufferItself) {
  std::shared_ptr<const Bytes> kept;
  engine->setSharedMessageHandlerOnChannel(
      "shared", [&](std::shared_ptr<const Bytes> message, BinaryReply reply) {
        kept = std::move(message);
        reply(Bytes{9});
      });
  Bytes message(4096, 0x5a);
  // Taken before the move, so that the address can be compared with the buffer the handler kept.
  // Equal contents alone would not reveal a copy made on the way.
  const std::uint8_t* const sent = message.data();
  std::optional<Bytes> reply;
  engine->dispatchFromApplication("shared", std::move(message), [&](const Bytes& r) { reply = r; });
  MainLoop::instance().drain();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->data(), sent);
  EXPECT_EQ(*kept, Bytes(4096, 0x5a));
  EXPECT_EQ(reply, Bytes{9});

  // The reply now tells which handler ran: this one answers with the message size, so three bytes
  // give 3, while the shared form below adds 100, so two bytes give 102.
  engine->setMessageHandlerOnChannel("shared", [](const Bytes& m, BinaryReply r) {
    r(Bytes{static_cast<std::uint8_t>(m.size())});
  });
  EXPECT_EQ(driver->sendAndWait("shared", Bytes{1, 2, 3}), Bytes{3});
  engine->setSharedMessageHandlerOnChannel("shared",
                                           [](std::shared_ptr<const Bytes> m, BinaryReply r) {
                                             r(Bytes{static_cast<std::uint8_t>(m->size() + 100)});
                                           });
  EXPECT_EQ(driver->sendAndWait("shared", Bytes{1, 2}), Bytes{102});
  engine->setSharedMessageHandlerOnChannel("shared", nullptr);
  // Comparing the optional with empty bytes also checks that a reply came, since an optional
  // without a value is unequal to any bytes.
  EXPECT_EQ(driver->sendAndWait("shared", Bytes{1}), Bytes{});
}

TEST_F(EngineTest, ReplyMayComeLaterFromAnotherQueue) {
  auto worker = platform::makeSerialQueue("engine.test.worker");
  MethodChannel channel("later", engine);
  // Starts as true so that the final check can pass only if the worker really ran and stored
  // false.
  std::atomic<bool> repliedOnMain{true};
  channel.setMethodCallHandler([&](const MethodCall& call, MethodResult result) {
    // The call and the result are captured by value because the handler returns before the worker
    // runs, and the call reference is not valid beyond that return. The flag may be captured by
    // reference, as the test waits for the answer.
    worker->async([call, result, &repliedOnMain] {
      repliedOnMain = MainLoop::isMainThread();
      result(Value::list({call.method, call.arguments}));
    });
  });
  auto response = driver->invokeMethod("later", "work", Value(7));
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(*response, MethodResponse(Value::list({"work", 7})));
  EXPECT_FALSE(repliedOnMain.load());
}

TEST_F(EngineTest, ThrowingHandlersAnswerAndKeepTheChannelUsable) {
  // Both handlers read this by reference at every call, so one assignment switches them from
  // throwing to answering without installing them again.
  bool fail = true;
  BasicMessageChannel basic("basic", engine);
  basic.setMessageHandler([&](const Value&, MessageReply reply) {
    if (fail) throw std::runtime_error("boom");
    reply(Value("fine"));
  });
  MethodChannel method("method", engine);
  method.setMethodCallHandler([&](const MethodCall&, MethodResult result) {
    if (fail) throw std::runtime_error("boom");
    result(Value("fine"));
  });

  // A basic message channel has no envelope in which to report an error, so its sender sees an
  // empty reply. The method channel can say more and turns the exception into an error with code
  // "exception" and the exception's text as message.
  auto basicReply = driver->sendAndWait("basic", StandardMessageCodec::sharedInstance()->encode(1));
  ASSERT_TRUE(basicReply.has_value());
  EXPECT_TRUE(basicReply->empty());
  auto methodReply = driver->invokeMethod("method", "m");
  ASSERT_TRUE(methodReply.has_value());
  ASSERT_TRUE(methodReply->isError());
  EXPECT_EQ(methodReply->error().code, "exception");
  EXPECT_EQ(methodReply->error().message, "boom");

  // Flipping the flag alone has to be enough: if a throw had removed a handler or blocked its
  // channel, these calls would get no "fine".
  fail = false;
  EXPECT_EQ(driver->sendMessage("basic", 1), Value("fine"));
  EXPECT_EQ(driver->invokeMethod("method", "m"), MethodResponse(Value("fine")));
}

TEST_F(EngineTest, MethodChannelAnswersNotImplementedAndUndecodableCalls) {
  MethodChannel channel("calls", engine);
  channel.setMethodCallHandler([](const MethodCall& call, MethodResult result) {
    if (call.method == "known") return result(Value(true));
    result(MethodNotImplemented);
  });
  // Sent as raw bytes to see the wire form, in which "not implemented" is an empty reply. It
  // therefore looks the same as a channel without any handler.
  auto notImplemented = driver->sendAndWait(
      "calls", StandardMethodCodec::sharedInstance()->encodeMethodCall({"unknown", {}}));
  ASSERT_TRUE(notImplemented.has_value());
  EXPECT_TRUE(notImplemented->empty());
  // This byte does not decode as a method call. The sender gets a proper error envelope rather
  // than the empty reply, so a malformed call can be told from an unimplemented method, and the
  // channel still serves the next valid call.
  auto garbage = driver->sendAndWait("calls", Bytes{0x05});
  ASSERT_TRUE(garbage.has_value());
  auto envelope = StandardMethodCodec::sharedInstance()->decodeEnvelope(*garbage);
  ASSERT_TRUE(envelope && envelope->isError());
  EXPECT_EQ(envelope->error().code, "invalid-message");
  EXPECT_EQ(driver->invokeMethod("calls", "known"), MethodResponse(Value(true)));
}

// A success encoded ahead goes out as it is only on a channel of the very codec that wrote it;
// another codec's channel (even an equal one) encodes its value again, and whoever reads the
// response as a value gets the decoded value.
TEST_F(EngineTest, EncodedSuccessIsSentAsItIsOnlyByTheCodecThatWroteIt) {
  auto standard = StandardMethodCodec::sharedInstance();
  // 7 written as int64 where encoding the value writes int32: only the bytes as given keep it.
  const Bytes envelope{0, 4, 7, 0, 0, 0, 0, 0, 0, 0};
  MethodChannel own("own", engine, standard);
  // A second codec object that behaves like the shared one. Reuse of the encoded bytes depends on
  // the codec's identity, so this channel has to take the slower path of decoding and encoding
  // again.
  MethodChannel other(
      "other", engine,
      std::make_shared<StandardMethodCodec>(StandardMessageCodec::sharedInstance()));
  for (const MethodChannel* channel : {&own, &other}) {
    // Capturing by reference is sound here because the codec and the envelope outlive both
    // channels' use in this test.
    channel->setMethodCallHandler([&](const MethodCall&, MethodResult result) {
      result(MethodResponse::encodedSuccess(standard, envelope));
    });
  }
  const Bytes call = standard->encodeMethodCall({"m", {}});
  // The channel of the writing codec returns the ten bytes untouched. The other one reads the
  // value 7 out of them and writes it anew in the shorter int32 form, which leaves six bytes.
  EXPECT_EQ(driver->sendAndWait("own", call), envelope);
  EXPECT_EQ(driver->sendAndWait("other", call), (Bytes{0, 3, 7, 0, 0, 0}));

  MethodResponse response = MethodResponse::encodedSuccess(standard, envelope);
  ASSERT_NE(response.encodedEnvelopeFor(*standard), nullptr);
  EXPECT_EQ(*response.encodedEnvelopeFor(*standard), envelope);
  EXPECT_TRUE(response.isSuccess());
  EXPECT_EQ(response.value(), Value(7));
  // Equality goes by the decoded value, so a response holding encoded bytes equals one built from
  // a plain 7. A plain response has no envelope to offer, hence the null pointer below.
  EXPECT_EQ(response, MethodResponse(Value(7)));
  EXPECT_NE(response, MethodResponse(Value(8)));
  EXPECT_EQ(MethodResponse(Value(7)).encodedEnvelopeFor(*standard), nullptr);

  // Bytes that are no success envelope are a fault of their writer: reported, read as null.
  platform::ScopedAssertionCapture capture;
  // The envelope is not checked when the response is made; the fault surfaces when the value is
  // read. That is why the capture only needs to surround this read.
  EXPECT_EQ(MethodResponse::encodedSuccess(standard, Bytes{1, 7}).value(), Value());
  EXPECT_EQ(capture.count(), 1u);
}

// A handler that takes the call over sees exactly what was sent, may move it away before it
// fails, and is still answered once: with its result, or with the error of what it threw.
TEST_F(EngineTest, OwningHandlersTakeTheCallAndAnswerLikeOthers) {
  MethodChannel channel("owning", engine);
  Value kept;
  int calls = 0;
  channel.setOwningMethodCallHandler([&](MethodCall&& call, MethodResult result) {
    ++calls;
    // Empties the caller's call before anything can fail, so the channel cannot rely on the call's
    // contents when it later builds an error answer.
    MethodCall taken = std::move(call);
    kept = std::move(taken.arguments);
    if (taken.method == "throw") throw std::runtime_error("taken then failed");
    // There is no return here on purpose: "twice" goes on to the line below and answers a second
    // time, which must be reported and dropped.
    if (taken.method == "twice") result(Value(1));
    result(Value(taken.method));
  });
  // Nested maps, a double and a null make it likely that a loss or change on the way to the
  // handler would show in the comparison.
  const Value big =
      Value::list({Value::map({{"sql", "INSERT"}, {"arguments", Value::list({1, 2.5})}}),
                   Value::map({{"sql", "SELECT"}}), Value()});
  EXPECT_EQ(driver->invokeMethod("owning", "batch", big), MethodResponse(Value("batch")));
  EXPECT_EQ(kept, big);

  auto thrown = driver->invokeMethod("owning", "throw", Value(3));
  ASSERT_TRUE(thrown && thrown->isError());
  EXPECT_EQ(thrown->error().code, "exception");
  EXPECT_EQ(thrown->error().message, "taken then failed");
  // The arguments were stored before the throw, so the handler really had taken them when the
  // error answer was produced.
  EXPECT_EQ(kept, Value(3));

  platform::ScopedAssertionCapture capture;
  // The first result, 1, wins over the later "twice". The capture is created just before this
  // call, so its count of one belongs to the second answer alone.
  EXPECT_EQ(driver->invokeMethod("owning", "twice"), MethodResponse(Value(1)));
  MainLoop::instance().drain();
  EXPECT_EQ(capture.count(), 1u);
  // One call each for "batch", "throw" and "twice". The count is checked again after the garbage
  // message to show that the handler was not entered for it.
  EXPECT_EQ(calls, 3);

  // Undecodable calls never reach it; detaching leaves the channel unanswered.
  auto garbage = driver->sendAndWait("owning", Bytes{0x07, 0x01});
  ASSERT_TRUE(garbage.has_value());
  auto envelope = StandardMethodCodec::sharedInstance()->decodeEnvelope(*garbage);
  ASSERT_TRUE(envelope && envelope->isError());
  EXPECT_EQ(envelope->error().code, "invalid-message");
  EXPECT_EQ(calls, 3);
  channel.setOwningMethodCallHandler(nullptr);
  EXPECT_EQ(driver->sendAndWait("owning", {}), Bytes{});
}

// A channel that leaves the lists under a key encoded hands them over as EncodedValue objects,
// everything else decoded; a call malformed inside such a list gets the very reply a channel
// decoding everything gives, and never reaches the handler.
TEST_F(EngineTest, ChannelsLeaveTheListsUnderTheirNamedKeysEncoded) {
  MethodChannel deferring("deferring", engine);
  deferring.setDeferredArgumentKeys({"operations"});
  MethodChannel decoding("decoding", engine);
  std::vector<MethodCall> seen;
  // Both channels share this handler and its list of calls, so they differ in nothing but the
  // deferred key.
  auto handler = [&](MethodCall&& call, MethodResult result) {
    seen.push_back(std::move(call));
    result(Value("ran"));
  };
  deferring.setOwningMethodCallHandler(handler);
  decoding.setOwningMethodCallHandler(handler);

  const Value operations = Value::list({Value::map({{"sql", "INSERT"}, {"arguments", 2.5}}), 3});
  ASSERT_EQ(driver->invokeMethod("deferring", "batch",
                                 Value::map({{"operations", operations}, {"id", 1}})),
            MethodResponse(Value("ran")));
  ASSERT_EQ(seen.size(), 1u);
  const Value* left = seen[0].arguments.find(Value("operations"));
  ASSERT_TRUE(left);
  // The object type is what distinguishes a list left encoded from a decoded one, which would be
  // an ordinary list value and give null here.
  auto encoded = left->asObjectOf<EncodedValue>();
  ASSERT_TRUE(encoded);
  EXPECT_EQ(encoded->decode(), operations);
  // The neighbouring entry is not under a deferred key and arrives as a plain value.
  EXPECT_EQ(*seen[0].arguments.find(Value("id")), Value(1));

  // The list's count says three elements, the message holds two.
  const auto codec = StandardMethodCodec::sharedInstance();
  Bytes malformed = codec->encodeMethodCall({"batch", Value::map({{"operations", operations}})});
  const Bytes count = {0x0c, 0x02};
  // Searching for the list's header avoids relying on a fixed offset in the message. The second
  // byte of the match is the element count, and raising it from 2 to 3 makes a reader look for an
  // element beyond the end.
  auto at = std::search(malformed.begin(), malformed.end(), count.begin(), count.end());
  ASSERT_NE(at, malformed.end());
  at[1] = 0x03;
  // Cleared so that an empty list at the end proves that neither channel passed the malformed call
  // to the handler.
  seen.clear();
  auto refused = driver->sendAndWait("deferring", malformed);
  auto refusedAlike = driver->sendAndWait("decoding", malformed);
  ASSERT_TRUE(refused && refusedAlike);
  // Whole replies are compared byte for byte. Deferring must not postpone the discovery of a
  // broken list to the moment the handler decodes it, when the sender would get a different
  // answer.
  EXPECT_EQ(*refused, *refusedAlike);
  auto envelope = codec->decodeEnvelope(*refused);
  ASSERT_TRUE(envelope && envelope->isError());
  EXPECT_EQ(envelope->error().code, "invalid-message");
  EXPECT_TRUE(seen.empty());
}

TEST_F(EngineTest, DetachingAHandlerLeavesTheChannelUnanswered) {
  BasicMessageChannel channel("detach", engine);
  channel.setMessageHandler([](const Value&, MessageReply reply) { reply(Value(1)); });
  EXPECT_EQ(driver->sendMessage("detach", Value()), Value(1));
  channel.setMessageHandler(nullptr);
  EXPECT_EQ(driver->sendAndWait("detach", {}), Bytes{});
}

TEST_F(EngineTest, HostToApplicationMessagesGetScriptedOrEmptyReplies) {
  // Appending 9 to the message makes the scripted reply recognisable: {1} comes back as {1, 9},
  // which shows both that the message arrived and that the script answered.
  driver->setAnswer("app.answers", [](const Bytes& message) {
    Bytes reply = message;
    reply.push_back(9);
    return reply;
  });
  std::vector<Bytes> replies;
  // The thread check sits inside the callback because sending hands replies over on the main loop,
  // whichever side produced them.
  auto record = [&](const Bytes& r) {
    EXPECT_TRUE(MainLoop::isMainThread());
    replies.push_back(r);
  };
  engine->sendOnChannel("app.answers", Bytes{1}, record);
  // No answer is scripted for this channel. The driver still records the message, and the sender
  // gets an empty reply in its turn.
  engine->sendOnChannel("app.silent", Bytes{2}, record);
  MainLoop::instance().drain();
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0], (Bytes{1, 9}));
  EXPECT_TRUE(replies[1].empty());
  ASSERT_EQ(driver->received().size(), 2u);
  EXPECT_EQ(driver->received()[1].channel, "app.silent");

  // With no application attached the reply is empty, and still arrives.
  driver->detach();
  // Forgetting the earlier replies leaves the one sent after detaching as the sole entry.
  replies.clear();
  engine->sendOnChannel("app.answers", Bytes{1}, record);
  MainLoop::instance().drain();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_TRUE(replies[0].empty());
}

TEST_F(EngineTest, AMessageSentWithoutACallbackLeavesNothingForTheMainLoop) {
  bool answered = false;
  driver->setAnswer("app.answers", [&](const Bytes& message) {
    answered = true;
    return message;
  });
  engine->sendOnChannel("app.answers", Bytes{7});
  // Checked before any drain: the message has already reached the application when the send
  // returns, so only a reply with a callback would have needed the main loop.
  EXPECT_TRUE(answered);
  ASSERT_EQ(driver->received().size(), 1u);
  EXPECT_EQ(driver->received()[0].message, Bytes{7});
  // The reply went nowhere: no task was queued to carry it.
  EXPECT_EQ(MainLoop::instance().drain(), 0);

  // Without an application the empty reply is dropped the same way.
  driver->detach();
  engine->sendOnChannel("app.answers", Bytes{8});
  EXPECT_EQ(MainLoop::instance().drain(), 0);
}

// Emits events when told; records listen/cancel arguments.
class TestStream : public StreamHandler {
 public:
  // Accepts a stream by keeping its sink. The argument "refuse" returns an error before that
  // point, so a refused listen leaves the previously kept sink in place.
  std::optional<Error> onListenWithArguments(const Value& arguments, EventSink events) override {
    listenArguments = arguments;
    if (arguments == Value("refuse")) return Error{"refused", "not now", {}};
    sink = std::move(events);
    return std::nullopt;
  }
  std::optional<Error> onCancelWithArguments(const Value&) override {
    ++cancels;
    return std::nullopt;
  }
  EventSink sink;
  Value listenArguments;
  int cancels = 0;
};

TEST_F(EngineTest, EventChannelDeliversEventsUntilCancel) {
  auto stream = std::make_shared<TestStream>();
  // The channel object is a temporary and gone after this statement. The registration lives on in
  // the engine, which the events below depend on.
  EventChannel("events", engine).setStreamHandler(stream);

  EXPECT_EQ(driver->listen("events", Value("args")), MethodResponse(Value()));
  EXPECT_EQ(stream->listenArguments, Value("args"));
  stream->sink(Value(1));
  stream->sink(Error{"bad", "frame", Value(2)});
  // Events may come from any thread and keep their order.
  std::thread([sink = stream->sink] { sink(Value(3)); }).join();
  // A copy taken before the cancel stands for a producer that has not yet heard of it and goes on
  // sending.
  auto staleSink = stream->sink;
  EXPECT_EQ(driver->cancel("events"), MethodResponse(Value()));
  EXPECT_EQ(stream->cancels, 1);
  staleSink(Value(4));
  MainLoop::instance().drain();

  auto events = driver->events("events");
  // The value 1, the error and the value 3 arrive. The 4 sent through the stale sink after the
  // cancel is missing.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].value(), Value(1));
  EXPECT_EQ(events[1].kind(), StreamEvent::Kind::Error);
  EXPECT_EQ(events[1].error(), (Error{"bad", "frame", Value(2)}));
  EXPECT_EQ(events[2].value(), Value(3));
}

TEST_F(EngineTest, EventChannelProtocolEdges) {
  auto stream = std::make_shared<TestStream>();
  EventChannel("edges", engine).setStreamHandler(stream);

  // Cancelling before any listen is an error to the caller, and the handler is not needed to find
  // it out.
  auto noStream = driver->cancel("edges");
  ASSERT_TRUE(noStream && noStream->isError());
  EXPECT_EQ(noStream->error().message, "No active stream to cancel");

  auto refused = driver->listen("edges", Value("refuse"));
  ASSERT_TRUE(refused && refused->isError());
  EXPECT_EQ(refused->error().code, "refused");

  // Listening again replaces the stream: the old sink goes quiet.
  driver->listen("edges");
  auto firstSink = stream->sink;
  driver->listen("edges");
  // The application sent no cancel here. The second listen itself made the channel cancel the
  // stream that was still active.
  EXPECT_EQ(stream->cancels, 1);
  firstSink(Value("old"));
  stream->sink(Value("new"));
  // Ending the stream closes its sink, so of the four sends from "old" to "after end" just "new"
  // and the end itself come through.
  stream->sink(EndOfEventStream);
  stream->sink(Value("after end"));
  MainLoop::instance().drain();
  auto events = driver->events("edges");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].value(), Value("new"));
  EXPECT_EQ(events[1].kind(), StreamEvent::Kind::End);
}

// Sends what a row says from inside "listen", then keeps the sink for later events.
class ListenTimeStream : public StreamHandler {
 public:
  // Runs inside the listen call, with its return value deciding whether the stream is accepted.
  std::function<std::optional<Error>(const EventSink&)> whileListening;
  EventSink sink;
  std::optional<Error> onListenWithArguments(const Value&, EventSink events) override {
    // Kept even when the listen is then refused, unlike in TestStream, so that a later send
    // through a refused stream's sink can be tried.
    sink = std::move(events);
    return whileListening(sink);
  }
  std::optional<Error> onCancelWithArguments(const Value&) override { return std::nullopt; }
};

// The application hears the answer to "listen" before anything of the stream it starts, whatever
// the handler sent while answering (events it kept for its listener, from any thread); a refused
// listen starts no stream.
TEST_F(EngineTest, EventChannelAnswersListenBeforeTheStreamsFirstEvent) {
  struct Row {
    const char* name;
    std::function<std::optional<Error>(const EventSink&)> whileListening;
    // What the application should hear, in order. Every row gets a further event 2 after the
    // answer, so it is listed where the stream is still open and absent after an end or a refusal.
    std::vector<std::string> heard;
  };
  const std::vector<Row> rows = {
      {"events kept for the listener",
       [](const EventSink& sink) -> std::optional<Error> {
         sink(Value(1));
         sink(Error{"kept", "failure", {}});
         return std::nullopt;
       },
       {"answer", "event 1", "error kept", "event 2"}},
      {"an event from another thread while answering",
       [](const EventSink& sink) -> std::optional<Error> {
         // The join makes the other thread's event certain to be sent before the answer exists, so
         // the row does not depend on timing.
         std::thread([sink] { sink(Value(1)); }).join();
         return std::nullopt;
       },
       {"answer", "event 1", "event 2"}},
      {"an end of stream among them",
       [](const EventSink& sink) -> std::optional<Error> {
         sink(Value(1));
         sink(EndOfEventStream);
         sink(Value(9));
         return std::nullopt;
       },
       {"answer", "event 1", "end"}},
      {"a refused listen",
       [](const EventSink& sink) -> std::optional<Error> {
         // Sent before the refusal is known. It has to be held back and then discarded, as no
         // stream was started to carry it.
         sink(Value(1));
         return Error{"refused", "not now", {}};
       },
       {"error refused"}},
  };
  auto codec = StandardMethodCodec::sharedInstance();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A separate channel for each row keeps an open stream of one row from affecting the next.
    const std::string channel = std::string("ordered.") + row.name;
    auto stream = std::make_shared<ListenTimeStream>();
    stream->whileListening = row.whileListening;
    EventChannel(channel, engine).setStreamHandler(stream);
    // Answers and events may be recorded from different threads, and their common order in one
    // list is what the test compares.
    std::mutex mutex;
    std::vector<std::string> heard;
    // Turns a message into a readable line. No bytes mean the end of the stream, an integer is
    // added to the given word, and other successes give the word alone: the null that accepts a
    // listen becomes "answer". Errors are named by their code only, so a refusal reads "error
    // refused" whichever way it came.
    auto hear = [&](const Bytes& bytes, const char* what) {
      std::string line;
      if (bytes.empty()) {
        line = "end";
      } else if (auto response = codec->decodeEnvelope(bytes); !response) {
        line = "undecodable";
      } else if (response->isError()) {
        line = "error " + response->error().code;
      } else if (response->value().isInt()) {
        line = std::string(what) + " " + std::to_string(response->value().asInt());
      } else {
        line = what;
      }
      std::lock_guard<std::mutex> guard(mutex);
      heard.push_back(line);
    };
    driver->setAnswer(channel, [&](const Bytes& bytes) {
      hear(bytes, "event");
      return Bytes{};
    });
    bool answered = false;
    // The call does not wait; the answer and the held events come out during the drain below, in
    // the order to be checked.
    driver->send(channel, codec->encodeMethodCall(MethodCall{"listen", Value()}),
                 [&](const Bytes& bytes) {
                   hear(bytes, "answer");
                   answered = true;
                 });
    MainLoop::instance().drain();
    ASSERT_TRUE(answered);
    // Live again once answered: straight through, after what was held.
    stream->sink(Value(2));
    MainLoop::instance().drain();
    std::lock_guard<std::mutex> guard(mutex);
    EXPECT_EQ(heard, row.heard);
    // The script refers to variables of this loop pass, so it must be removed before they go out
    // of scope.
    driver->setAnswer(channel, nullptr);
  }
}

// Carries no data; the published object is recognised by its pointer.
class KeyedObject : public platform::Object {};

class EchoPlugin : public Plugin {
 public:
  void handleMethodCall(const MethodCall& call, MethodResult result) override {
    result(Value(call.method));
  }
};

// Takes the decoded call over, as a plugin with large arguments does.
class TakingPlugin : public Plugin {
 public:
  // The two entry points mark their answers "copied" and "taken", so the test can tell which one
  // the channel used. A plugin that overrides the taking form should not be reached through this
  // one.
  void handleMethodCall(const MethodCall& call, MethodResult result) override {
    result(Value::list({"copied", call.method}));
  }
  void handleMethodCallTakingCall(MethodCall&& call, MethodResult result) override {
    MethodCall taken = std::move(call);
    result(Value::list({"taken", taken.method, std::move(taken.arguments)}));
  }
};

TEST_F(EngineTest, DelegatesThatTakeTheCallGetItFromTheChannel) {
  auto registrar = engine->registrarForPlugin("TakingPlugin");
  auto channel = MethodChannel::methodChannelWithName("taking_plugin", registrar->messenger());
  // The test keeps no pointer to the plugin, so the later call works only if the registration
  // holds it alive.
  registrar->addMethodCallDelegate(std::make_shared<TakingPlugin>(), channel);
  EXPECT_EQ(driver->invokeMethod("taking_plugin", "m", Value::list({1, "x"})),
            MethodResponse(Value::list({"taken", "m", Value::list({1, "x"})})));
}

TEST_F(EngineTest, RegistrarsPublishAndRouteDelegates) {
  auto registrar = engine->registrarForPlugin("EchoPlugin");
  ASSERT_TRUE(registrar);
  // A registrar does not wrap the messenger: channels made through it are registered on the engine
  // itself.
  EXPECT_EQ(registrar->messenger(), engine);
  auto channel = MethodChannel::methodChannelWithName("echo_plugin", registrar->messenger());
  registrar->addMethodCallDelegate(std::make_shared<EchoPlugin>(), channel);
  EXPECT_EQ(driver->invokeMethod("echo_plugin", "ping"), MethodResponse(Value("ping")));

  auto published = std::make_shared<KeyedObject>();
  registrar->publish(published);
  EXPECT_EQ(engine->valuePublishedByPlugin("EchoPlugin"), published);
  EXPECT_EQ(engine->valuePublishedByPlugin("Other"), nullptr);

  platform::ScopedAssertionCapture capture;
  // Asking twice for one plugin key is reported as misuse, yet gives the existing registrar
  // instead of a second one or null.
  EXPECT_EQ(engine->registrarForPlugin("EchoPlugin"), registrar);
  EXPECT_EQ(capture.count(), 1u);

  // Asset keys begin with "flutter_assets/", and a package name adds "packages/pkg/" before the
  // asset's own path.
  EXPECT_EQ(registrar->lookupKeyForAsset("img/a.png"), "flutter_assets/img/a.png");
  EXPECT_EQ(registrar->lookupKeyForAsset("a.png", "pkg"), "flutter_assets/packages/pkg/a.png");
}

TEST_F(EngineTest, RegistryCallsOffTheMainThreadAreReported) {
  // Obtained on the main thread and before the capture, so this call adds nothing to the count of
  // reports.
  auto registrar = engine->registrarForPlugin("EchoPlugin");
  auto channel = MethodChannel::methodChannelWithName("echo_plugin", registrar->messenger());
  platform::ScopedAssertionCapture capture;
  std::thread([&] {
    registrar->addMethodCallDelegate(std::make_shared<EchoPlugin>(), channel);
    registrar->publish(std::make_shared<KeyedObject>());
    engine->valuePublishedByPlugin("EchoPlugin");
    // A new key, since asking for "EchoPlugin" again would bring a second report for the duplicate
    // and spoil the count of four, one per call.
    engine->registrarForPlugin("Late");
  }).join();
  ASSERT_EQ(capture.count(), 4u);
  for (const auto& failure : capture.failures()) {
    EXPECT_NE(failure.message.find("the main thread"), std::string::npos) << failure.message;
  }
  // The calls still took effect, as before the check.
  EXPECT_EQ(driver->invokeMethod("echo_plugin", "ping"), MethodResponse(Value("ping")));
  EXPECT_NE(engine->valuePublishedByPlugin("EchoPlugin"), nullptr);
}

// Carries the number of the pull that produced it, so a test can tell which frame the engine kept.
class Frame : public platform::Object {
 public:
  explicit Frame(int theN) : n(theN) {}
  int n;
};

class CountingTexture : public Texture {
 public:
  PixelBufferPtr copyPixelBuffer() override {
    // The flag is set and not cleared again, so a single pull on the main thread is enough to fail
    // the test.
    if (MainLoop::isMainThread()) pulledOnMain = true;
    int n = ++pulls;
    // The first pull returns null, as a texture without a picture yet would; the second gives
    // frame 2.
    return n == 1 ? nullptr : std::make_shared<Frame>(n);
  }
  void onTextureUnregistered(Texture& texture) override {
    // Remembers how many pulls had happened at this moment. If the total is higher later, the
    // engine pulled from a texture it had already let go. The initial -1 shows that no notice
    // came.
    unregisteredAfterPulls = pulls.load();
    sameTexture = &texture == this;
  }
  std::atomic<int> pulls{0};
  std::atomic<bool> pulledOnMain{false};
  std::atomic<int> unregisteredAfterPulls{-1};
  std::atomic<bool> sameTexture{false};
};

TEST_F(EngineTest, TexturesArePulledOffTheMainThreadUntilUnregistered) {
  platform::TestEnvironment env;
  auto textures = engine->textures();
  auto texture = std::make_shared<CountingTexture>();
  std::int64_t id = textures->registerTexture(texture);
  std::int64_t other = textures->registerTexture(std::make_shared<CountingTexture>());
  EXPECT_NE(id, other);

  textures->textureFrameAvailable(id);
  // Pulls run off the main thread, so the environment has to let that work finish before the
  // counters are read.
  env.runUntilIdle();
  // No frame yet: the pull happened but nothing is kept.
  EXPECT_EQ(engine->framesPulledFromTexture(id), 1);
  EXPECT_EQ(engine->latestFrameOfTexture(id), nullptr);
  textures->textureFrameAvailable(id);
  env.runUntilIdle();
  auto frame = std::dynamic_pointer_cast<Frame>(engine->latestFrameOfTexture(id));
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->n, 2);
  EXPECT_FALSE(texture->pulledOnMain.load());

  // This announcement and the unregistration follow each other without waiting, so its pull may or
  // may not happen. Two pulls are already done, which is why up to three are accepted below. The
  // announcement after unregistering must not lead to a pull.
  textures->textureFrameAvailable(id);
  textures->unregisterTexture(id);
  textures->textureFrameAvailable(id);
  env.runUntilIdle();
  EXPECT_TRUE(texture->sameTexture.load());
  EXPECT_EQ(texture->unregisteredAfterPulls.load(), texture->pulls.load());
  EXPECT_LE(texture->pulls.load(), 3);
  textures->textureFrameAvailable(12345);  // unknown: ignored
  env.runUntilIdle();
}

class ParamsView : public platform::View {
 public:
  explicit ParamsView(Value theParams) : params(std::move(theParams)) {}
  Value params;
};

class ParamsFactory : public PlatformViewFactory {
 public:
  platform::ViewPtr createWithViewIdentifier(std::int64_t, const Value& arguments) override {
    return std::make_shared<ParamsView>(arguments);
  }
  // Tells the engine how to read the "params" bytes, so the factory receives a decoded value and
  // not the raw bytes.
  MessageCodecPtr createArgsCodec() const override {
    return StandardMessageCodec::sharedInstance();
  }
};

TEST_F(EngineTest, PlatformViewsAreCreatedWithDecodedParameters) {
  engine->registerViewFactory(std::make_shared<ParamsFactory>(), "test/view");
  // The parameters are encoded twice: first on their own into bytes, then as a byte value within
  // the call. The engine must undo both layers before the view sees the list with 42.
  auto params = StandardMessageCodec::sharedInstance()->encode(Value::list({42}));
  auto created = driver->invokeMethod(
      "flutter/platform_views", "create",
      Value::map({{"id", 3}, {"viewType", "test/view"}, {"params", Value(params)}}));
  EXPECT_EQ(created, MethodResponse(Value()));
  auto view = std::dynamic_pointer_cast<ParamsView>(engine->platformViewWithId(3));
  ASSERT_TRUE(view);
  EXPECT_EQ(view->params, Value::list({42}));

  struct Case {
    const char* name;
    Value arguments;
    const char* code;
  };
  // The rows rely on the view created above: id 3 is still taken, which is the fault of the second
  // row. Ids 4 and 5 are free, so those rows can fail only for the reason they name.
  const Case failures[] = {
      {"unknown view type", Value::map({{"id", 4}, {"viewType", "nope"}}),
       "unregistered_view_type"},
      {"id in use", Value::map({{"id", 3}, {"viewType", "test/view"}}), "recreating_view"},
      {"missing id", Value::map({{"viewType", "test/view"}}), "invalid-arguments"},
      {"undecodable params",
       Value::map({{"id", 5}, {"viewType", "test/view"}, {"params", Value(Bytes{0x05})}}),
       "invalid-arguments"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.name);
    auto response = driver->invokeMethod("flutter/platform_views", "create", f.arguments);
    ASSERT_TRUE(response && response->isError());
    EXPECT_EQ(response->error().code, f.code);
  }
  // Disposing takes the bare id, not a map as creating does, and the view can no longer be found
  // under it afterwards.
  EXPECT_EQ(driver->invokeMethod("flutter/platform_views", "dispose", Value(3)),
            MethodResponse(Value()));
  EXPECT_EQ(engine->platformViewWithId(3), nullptr);
}

// A handler that never answered gets the empty reply when its reply state goes; when sending
// that reply throws, the destructor stops the exception and says in the engine's log what it
// dropped.
TEST(ReplyOnceTest, AThrowingEmptyReplyIsStoppedAndLogged) {
  platform::ScopedLogCapture capture;
  int sent = 0;
  {
    // Not used to answer, so leaving the inner block destroys it and sends the empty reply from
    // the destructor. An exception escaping there would end the process, which is why it has to be
    // caught and logged instead.
    ReplyOnce once("lumora/dropped", [&](const Bytes& bytes) {
      ++sent;
      EXPECT_TRUE(bytes.empty());
      throw std::runtime_error("the peer is gone");
    });
  }
  EXPECT_EQ(sent, 1);
  const auto lines = capture.lines();
  // Looks for the line by level and text, as other lines may have been captured. The text must
  // name the channel and the exception's message, without which a maintainer could not tell which
  // reply was lost.
  const auto dropped = std::find_if(lines.begin(), lines.end(), [](const platform::LogLine& l) {
    return l.type == platform::LogType::Error &&
           l.message.find("\"lumora/dropped\" threw (the peer is gone)") != std::string::npos;
  });
  ASSERT_NE(dropped, lines.end());
  EXPECT_EQ(dropped->subsystem, "com.lumora.engine");
}

}  // namespace
}  // namespace flutter
