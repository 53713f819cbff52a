/*
 * Exercises the plugin plumbing from single values up to whole calls: codec bytes, deep equality,
 * error wrapping, judging of replies, and argument reading. The fixture tests connect an engine to
 * an in-process driver that plays the application, so messages pass through the codec in both
 * directions. Completions of calls into the application arrive on the main loop, which the tests
 * drain by hand before they look at the outcome. Tag and Color are the sample record and
 * enumeration shared by most of these checks.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/core/assertion.h"
#include "platform/dispatch/main_loop.h"
#include "platform/engine/engine.h"
#include "platform/engine/testing/in_process_driver.h"
#include "plugins/pigeon/pigeon_channel.h"
#include "plugins/pigeon/pigeon_codec.h"

namespace pigeon {
namespace {

using platform::Value;
using platform::ValueList;

enum class Color { Red = 0, Green = 1 };

// A record with a required string, an optional integer and an optional enumeration.
class Tag : public PigeonRecord {
 public:
  Tag(std::string theName, std::optional<std::int64_t> theWeight, std::optional<Color> theColor)
      : name(std::move(theName)), weight(theWeight), color(theColor) {}
  // The positions written here are the ones fromList reads: name at 0, weight at 1, color at 2.
  // Both must change together.
  ValueList toList() const override {
    return {name, weight ? Value(*weight) : Value(), color ? enumValue(*color) : Value()};
  }
  // A null return makes the codec reject the whole message. That happens for fewer than three
  // fields, a name that is not a string, or a present weight that is not an integer. A third field
  // that holds no Color is merely read as absent, and fields past the third are ignored.
  static std::shared_ptr<Tag> fromList(const ValueList& list) {
    if (list.size() < 3 || !list[0].isString()) return nullptr;
    auto weight = nilOrValue(list[1]);
    if (weight && !weight->isInt()) return nullptr;
    return std::make_shared<Tag>(list[0].asString(),
                                 weight ? std::optional(weight->asInt()) : std::nullopt,
                                 enumFromValue<Color>(list[2]));
  }
  std::string name;
  std::optional<std::int64_t> weight;
  std::optional<Color> color;
};

std::shared_ptr<const flutter::StandardMessageCodec> testCodec() {
  // Built on the first call and shared by every test afterwards. The literal byte arrays below
  // depend on 129 standing for Color and 130 for Tag.
  static auto codec =
      PigeonCodecBuilder()
          .addEnum<Color>(129, [](std::int64_t raw) { return raw == 0 || raw == 1; })
          .addRecord<Tag>(130)
          .build();
  return codec;
}

// Leaving out the suffix must not leave a trailing dot; a suffix such as "7" becomes one more
// dotted part.
TEST(PigeonChannelNameTest, SuffixIsAppendedOnlyWhenNonEmpty) {
  EXPECT_EQ(channelName("url_launcher_macos", "UrlLauncherApi", "canLaunchUrl"),
            "dev.flutter.pigeon.url_launcher_macos.UrlLauncherApi.canLaunchUrl");
  EXPECT_EQ(channelName("video_player_avfoundation", "VideoPlayerInstanceApi", "play", "7"),
            "dev.flutter.pigeon.video_player_avfoundation.VideoPlayerInstanceApi.play.7");
}

TEST(PigeonCodecTest, RecordsAndEnumerationsUseTheirTypeBytes) {
  auto codec = testCodec();
  // The weight is left out on purpose, so the bytes show that an absent field still takes its
  // place in the list as a null.
  Value tag(std::make_shared<Tag>("a", std::nullopt, Color::Green));
  platform::Bytes bytes = codec->encode(tag);
  // 130, then the field list ["a", null, <129, 1>].
  const platform::Bytes expected = {130, 12, 3, 7, 1, 'a', 0, 129, 3, 1, 0, 0, 0};
  EXPECT_EQ(bytes, expected);
  auto decoded = codec->decode(bytes);
  ASSERT_TRUE(decoded.has_value());
  // An absent optional field survives a write and a read unchanged.
  EXPECT_TRUE(deepEquals(*decoded, tag));
  EXPECT_EQ(decoded->asObjectOf<Tag>()->weight, std::nullopt);
}

TEST(PigeonCodecTest, UnknownEnumerationValuesReadAsAbsentAndBadRecordsAreRefused) {
  auto codec = testCodec();
  // Enumeration raw value 5 is not a Color.
  auto outOfRange = codec->decode({129, 3, 5, 0, 0, 0});
  // The message itself decodes, and only the value inside is null: the enumeration entry answers
  // an unknown raw value with null, while a record entry throws and leaves no message at all.
  ASSERT_TRUE(outOfRange.has_value());
  EXPECT_TRUE(outOfRange->isNull());
  // A record whose list is too short, or whose required field has another type.
  EXPECT_FALSE(codec->decode({130, 12, 1, 7, 1, 'a'}).has_value());
  // The list has its three elements, but the first is a boolean, so fromList refuses it for the
  // name.
  EXPECT_FALSE(codec->decode({130, 12, 3, 1, 0, 0}).has_value());
  // What follows the record's type byte is a string, not a list, so fromList is not even called.
  EXPECT_FALSE(codec->decode({130, 7, 1, 'a'}).has_value());
  // Type bytes the plugin does not define fall through to the standard refusal.
  EXPECT_FALSE(codec->decode({131, 0}).has_value());
}

TEST(PigeonValuesTest, DeepEqualityAndHash) {
  // Each call builds a new Tag, so two tags with one name are equal only if their contents are
  // compared, not their addresses.
  auto tag = [](const char* name) { return Value(std::make_shared<Tag>(name, 1, Color::Red)); };
  struct Case {
    const char* name;
    Value a, b;
    bool equal;
  };
  const Case cases[] = {
      {"two absent values", Value(), Value(), true},
      {"absent and present", Value(), Value(0), false},
      {"records by content", tag("x"), tag("x"), true},
      {"records differing in a field", tag("x"), tag("y"), false},
      {"lists position by position", Value::list({1, tag("x")}), Value::list({1, tag("x")}), true},
      {"lists of other length", Value::list({1}), Value::list({1, 2}), false},
      {"maps by key", Value::map({{"k", tag("x")}}), Value::map({{"k", tag("x")}}), true},
      {"maps with another key", Value::map({{"k", 1}}), Value::map({{"j", 1}}), false},
      {"integer is not a double", Value(1), Value(1.0), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both directions are checked because the map comparison walks only the left side's keys and
    // must still be symmetric.
    EXPECT_EQ(deepEquals(c.a, c.b), c.equal);
    EXPECT_EQ(deepEquals(c.b, c.a), c.equal);
    // Only equal pairs are held to a hash rule; unequal values are allowed to collide.
    if (c.equal) {
      EXPECT_EQ(deepHash(c.a), deepHash(c.b));
    }
  }
}

TEST(PigeonWrapTest, WrapErrorTestsPigeonErrorThenEngineErrorThenAnythingElse) {
  // Catches whatever the callable throws and wraps it as plumbing code would. If nothing is thrown
  // the result is null, which matches none of the expected lists.
  auto wrapThrown = [](auto&& thrower) {
    try {
      thrower();
    } catch (...) {
      return wrapError(std::current_exception());
    }
    return Value();
  };
  EXPECT_EQ(wrapThrown([] { throw PigeonError("c", std::nullopt, Value(1)); }),
            Value::list({"c", Value(), 1}));
  EXPECT_EQ(wrapThrown([] {
              throw flutter::Error{"f", "m", {}};
            }),
            Value::list({"f", "m", Value()}));
  // Thrown as a standard exception, so the code is its what() text and the message its type name
  // with "std::" cut off.
  Value other = wrapThrown([] { throw std::invalid_argument("bad input"); });
  ASSERT_EQ(other.size(), 3u);
  EXPECT_EQ(other.asList()[0], Value("bad input"));
  EXPECT_EQ(other.asList()[1], Value("invalid_argument"));
  EXPECT_TRUE(other.asList()[2].isNull()) << other.debugString();

  // A null result is still wrapped as [null]; the single element is what sets it apart from an
  // error's three.
  EXPECT_EQ(wrapResult(Value(), std::nullopt), Value::list({Value()}));
  // When both are given the error wins and the result 5 is dropped.
  EXPECT_EQ(wrapResult(Value(5), flutter::Error{"e", std::nullopt, {}}),
            Value::list({"e", Value(), Value()}));
}

// Gives each test a fresh engine with a driver attached in the application's place. Host handlers
// are reached through call(), and calls the other way are answered or recorded by the driver.
class PigeonHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine = flutter::Engine::create(flutter::DartProject(std::vector<std::string>{}));
    driver = flutter::InProcessDriver::attach(engine);
  }
  // The main loop is shared by the whole process, so it is drained after the shutdown to keep
  // leftover work from running in the next test.
  void TearDown() override {
    engine->shutDown();
    platform::MainLoop::instance().drain();
  }
  // Sends under the same channel name that setUp registers, so the two agree as long as the method
  // names do.
  std::optional<Value> call(const std::string& method, const Value& request) {
    return driver->sendMessage(channelName("test_pkg", "TestApi", method), request, testCodec());
  }
  // Installs a handler for one method; passing null removes it again. Differs only in case from
  // the SetUp that the test framework calls.
  void setUp(const std::string& method, MethodHandler handler) {
    setUpMethod(engine, testCodec(), channelName("test_pkg", "TestApi", method), method,
                std::move(handler));
  }

  flutter::EnginePtr engine;
  std::shared_ptr<flutter::InProcessDriver> driver;
};

TEST_F(PigeonHandlerTest, RepliesFollowTheConvention) {
  setUp("voidMethod", [](const Arguments&, Responder r) { r.success(); });
  setUp("describe", [](const Arguments& a, Responder r) {
    auto tag = a.record<Tag>(0);
    // The number comes from the second argument, not from the tag's weight: with weight 2 and a
    // null second argument the text is "t:-1".
    r.success(tag->name + ":" + std::to_string(a.optionalInteger(1).value_or(-1)));
  });
  setUp("throwing", [](const Arguments&, Responder) -> void { throw std::runtime_error("nope"); });
  // The code is empty but the reply keeps its three elements, so it still reads as an error.
  setUp("pigeonError",
        [](const Arguments&, Responder) -> void { throw PigeonError("", "empty code", {}); });

  EXPECT_EQ(call("voidMethod", Value()), Value::list({Value()}));
  EXPECT_EQ(
      call("describe", Value::list({Value(std::make_shared<Tag>("t", 2, std::nullopt)), Value()})),
      Value::list({"t:-1"}));
  auto thrown = call("throwing", Value::emptyList());
  ASSERT_TRUE(thrown && thrown->size() == 3);
  EXPECT_EQ(thrown->asList()[0], Value("nope"));
  EXPECT_EQ(thrown->asList()[1], Value("runtime_error"));
  // No call stack leaves the host: it names the executable and its symbols.
  EXPECT_TRUE(thrown->asList()[2].isNull()) << thrown->debugString();
  EXPECT_EQ(call("pigeonError", Value::emptyList()), Value::list({"", "empty code", Value()}));
  // The channel stays usable after a failure.
  EXPECT_EQ(call("voidMethod", Value()), Value::list({Value()}));
}

// Sends four broken requests and expects the same kind of error for each, naming the method and
// what was wrong.
TEST_F(PigeonHandlerTest, MalformedRequestsGetInvalidArguments) {
  int calls = 0;
  setUp("describe", [&](const Arguments& a, Responder r) {
    // Counted before any argument is read, so the "too short" and "wrong type" requests count
    // although they fail. The other two are refused before the handler runs, which gives the 2
    // expected at the end.
    ++calls;
    r.success(a.record<Tag>(0)->name + a.string(1));
  });
  struct Case {
    const char* name;
    platform::Bytes request;
    const char* mentions;
  };
  auto codec = testCodec();
  // The last request is written as raw bytes because the encoder would not produce it: a list of
  // two whose first element is a Tag with an empty field list, which fromList refuses.
  const Case cases[] = {
      {"not a list", codec->encode(Value("x")), "list of arguments"},
      {"too short",
       codec->encode(Value::list({Value(std::make_shared<Tag>("t", 1, std::nullopt))})),
       "argument 1 is missing"},
      {"wrong type", codec->encode(Value::list({1, "s"})), "argument 0 must be a record"},
      {"undecodable record", platform::Bytes{12, 2, 130, 12, 0, 7, 0}, "cannot be decoded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = driver->sendAndWait(channelName("test_pkg", "TestApi", "describe"), c.request);
    ASSERT_TRUE(reply.has_value());
    auto decoded = codec->decode(*reply);
    ASSERT_TRUE(decoded && decoded->size() == 3);
    EXPECT_EQ(decoded->asList()[0], Value("invalid-arguments"));
    const std::string& message = decoded->asList()[1].asString();
    EXPECT_NE(message.find("describe"), std::string::npos) << message;
    EXPECT_NE(message.find(c.mentions), std::string::npos) << message;
    EXPECT_TRUE(decoded->asList()[2].isNull());
  }
  EXPECT_EQ(calls, 2);  // the two requests that decoded reached the implementation
}

TEST_F(PigeonHandlerTest, AnswersLaterExactlyOnceAndDetaches) {
  // Holds the responder beyond the handler's return, so the reply can be given later and from
  // elsewhere.
  std::optional<Responder> kept;
  setUp("later", [&](const Arguments&, Responder r) { kept = r; });
  std::optional<platform::Bytes> reply;
  driver->send(channelName("test_pkg", "TestApi", "later"), {},
               [&](const platform::Bytes& b) { reply = b; });
  platform::MainLoop::instance().drain();
  ASSERT_TRUE(kept.has_value());
  // The handler has run by now, yet returning without an answer must not send one.
  EXPECT_FALSE(reply.has_value());
  // Answers from another thread. The join makes that thread's work complete before reply is read
  // below, so no lock is needed.
  std::thread([&] { kept->success(Value(3)); }).join();
  // Counts failed assertions for the second answer: it must raise exactly one and leave the first
  // reply, 3, in place.
  platform::ScopedAssertionCapture capture;
  kept->success(Value(4));
  EXPECT_EQ(capture.count(), 1u);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(testCodec()->decode(*reply), Value::list({3}));

  // Without an implementation the channel has no handler: the empty reply.
  setUp("later", nullptr);
  EXPECT_EQ(driver->sendAndWait(channelName("test_pkg", "TestApi", "later"), {}),
            platform::Bytes{});
}

// Checks how the shape of a reply decides the outcome: missing or not a list, then an error of
// three or more elements, then a list of one, with other lengths refused.
TEST(PigeonJudgeReplyTest, RepliesOfTheApplicationAreJudgedInOrder) {
  const std::string channel = "dev.flutter.pigeon.p.Api.m";
  struct Case {
    const char* name;
    std::optional<Value> reply;
    bool required;
    const char* code;  // null for success
  };
  // With three or more elements the first is taken as the error code, so ["c", "m", 1, 2] fails
  // with "c" and its fourth element has no effect. A lone null is a failure only where a result is
  // required.
  const Case cases[] = {
      {"no reply", std::nullopt, true, "channel-error"},
      {"not a list", Value(1), false, "channel-error"},
      {"three elements with an empty code", Value::list({"", Value(), Value()}), false, ""},
      {"four elements", Value::list({"c", "m", 1, 2}), false, "c"},
      {"null where required", Value::list({Value()}), true, "null-error"},
      {"null where optional", Value::list({Value()}), false, nullptr},
      {"value", Value::list({5}), true, nullptr},
      {"empty list", Value::emptyList(), false, "invalid-reply"},
      {"two elements", Value::list({1, 2}), false, "invalid-reply"},
      {"error code not a string", Value::list({1, 2, 3}), false, "invalid-reply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CallResult result = judgeReply(c.reply, channel, c.required);
    // Tests the pointer, not the text: an empty code is still an expected failure.
    if (!c.code) {
      EXPECT_TRUE(result.isSuccess());
      continue;
    }
    ASSERT_FALSE(result.isSuccess());
    EXPECT_EQ(result.error->code, c.code);
  }
  auto channelError = judgeReply(std::nullopt, channel, false);
  EXPECT_EQ(channelError.error->message,
            "Unable to establish connection on channel: 'dev.flutter.pigeon.p.Api.m'.");
  EXPECT_EQ(channelError.error->details, Value(""));
  // The check passed last accepts integers only, so a well-formed one-element reply holding "s" is
  // refused for its type.
  auto wrongType =
      judgeReply(Value::list({"s"}), channel, true, [](const Value& v) { return v.isInt(); });
  ASSERT_FALSE(wrongType.isSuccess());
  EXPECT_EQ(wrongType.error->code, "invalid-reply");
}

TEST_F(PigeonHandlerTest, CallsIntoTheApplicationAreJudged) {
  const std::string channel = channelName("test_pkg", "TestFlutterApi", "ask");
  // The arguments arrive as one list; the answer sends the first of them back as a successful
  // result.
  driver->setAnswer(channel, [](const platform::Bytes& message) {
    auto args = testCodec()->decode(message);
    return testCodec()->encode(Value::list({args->asList()[0]}));
  });
  std::optional<CallResult> result;
  callApplication(engine, testCodec(), channel, {Value(std::make_shared<Tag>("q", 1, Color::Red))},
                  true, [&](CallResult r) { result = std::move(r); });
  // The completion runs on the main loop, so there is no result to read before this drain.
  platform::MainLoop::instance().drain();
  ASSERT_TRUE(result && result->isSuccess());
  EXPECT_EQ(result->value.asObjectOf<Tag>()->name, "q");

  driver->detach();
  // Cleared so that the earlier success cannot stand in for the outcome of the second call.
  result.reset();
  callApplication(engine, testCodec(), channel, {}, false, [&](CallResult r) { result = r; });
  platform::MainLoop::instance().drain();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->error->code, "channel-error");
}

TEST_F(PigeonHandlerTest, ACallWithoutCompletionIsSentAndItsReplyDropped) {
  const std::string channel = channelName("test_pkg", "TestFlutterApi", "tell");
  int answers = 0;
  driver->setAnswer(channel, [&](const platform::Bytes&) {
    ++answers;
    return testCodec()->encode(Value::list({Value()}));
  });
  callApplication(engine, testCodec(), channel, {Value(5), Value("x")}, false, nullptr);
  // The application has answered before the loop is drained, so sending does not wait for the main
  // loop.
  EXPECT_EQ(answers, 1);
  ASSERT_EQ(driver->received().size(), 1u);
  EXPECT_EQ(testCodec()->decode(driver->received()[0].message), Value::list({5, "x"}));
  // Nothing awaits the outcome, so nothing is queued for it.
  EXPECT_EQ(platform::MainLoop::instance().drain(), 0);

  // With a completion the same reply is carried back and judged on the main loop.
  std::optional<CallResult> result;
  callApplication(engine, testCodec(), channel, {Value(6)}, false,
                  [&](CallResult r) { result = std::move(r); });
  // The answer has been given, but the completion must not run inside callApplication itself.
  EXPECT_FALSE(result.has_value());
  EXPECT_GT(platform::MainLoop::instance().drain(), 0);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->isSuccess());
  EXPECT_EQ(answers, 2);
}

// An object the codec below refuses to write, on purpose, naming the failure to answer with.
class Unsendable : public platform::Object {
 public:
  std::string className() const override { return "Unsendable"; }
};

std::shared_ptr<const flutter::StandardMessageCodec> refusingCodec() {
  static auto codec =
      PigeonCodecBuilder()
          .addType(CodecEntry{
              131, [](const Value& v) { return v.asObjectOf<Unsendable>() != nullptr; },
              [](const Value&) -> Value {
                // Thrown while the message is being written, so nothing is sent under this type
                // byte. These three fields are what both directions must report.
                throw PigeonError("refused-value", "this one stays here", Value("detail"));
              },
              [](const Value&) { return Value(); }})
          .build();
  return codec;
}

TEST_F(PigeonHandlerTest, AValueTheCodecRefusesBecomesTheErrorItNames) {
  // One object serves both directions: first as a handler's result, then as an argument of a call
  // into the application.
  const Value unsendable(platform::ObjectPtr(std::make_shared<Unsendable>()));
  const std::string method = channelName("test_pkg", "TestApi", "unsendable");
  setUpMethod(engine, refusingCodec(), method, "unsendable",
              [&](const Arguments&, Responder r) { r.success(unsendable); });
  // The reply is the refusal's error, not a success and not an encoding failure.
  EXPECT_EQ(driver->sendMessage(method, Value::emptyList(), refusingCodec()),
            Value::list({"refused-value", "this one stays here", "detail"}));

  // A call into the application with such an argument is not sent; its outcome is the refusal.
  const std::string channel = channelName("test_pkg", "TestFlutterApi", "take");
  std::optional<CallResult> result;
  callApplication(engine, refusingCodec(), channel, {unsendable}, false,
                  [&](CallResult r) { result = std::move(r); });
  platform::MainLoop::instance().drain();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->error,
            std::optional(PigeonError("refused-value", "this one stays here", Value("detail"))));
  // The refusal came during encoding, so the driver has seen no message into the application.
  EXPECT_TRUE(driver->received().empty());
}

}  // namespace
}  // namespace pigeon

// Reads null as false or zero, while a missing argument or one of another kind is still refused.
TEST(PigeonArgumentsTest, NullAsZeroReadsNullButStillRefusesMissingAndOtherKinds) {
  using platform::Value;
  // Five arguments at positions 0 to 4, so 5 is the first missing position.
  pigeon::Arguments args("m",
                         {Value(), Value(true), Value(std::int64_t{7}), Value(2.5), Value("text")});
  EXPECT_FALSE(args.booleanOrFalse(0));
  EXPECT_EQ(args.integerOrZero(0), 0);
  EXPECT_EQ(args.numberOrZero(0), 0.0);
  EXPECT_TRUE(args.booleanOrFalse(1));
  EXPECT_EQ(args.integerOrZero(2), 7);
  EXPECT_EQ(args.numberOrZero(3), 2.5);
  // Every refusal is the malformed-request error, naming the method, the position and what was
  // expected.
  struct Refused {
    std::function<void()> read;
    const char* message;
  };
  // requireCount(6) names argument 5 because positions start at zero: the sixth argument is the
  // first one absent.
  const Refused refused[] = {
      {[&] { args.booleanOrFalse(4); }, "m: argument 4 must be a boolean, not string"},
      {[&] { args.integerOrZero(3); }, "m: argument 3 must be an integer, not double"},
      {[&] { args.numberOrZero(4); }, "m: argument 4 must be a double, not string"},
      {[&] { args.booleanOrFalse(5); }, "m: argument 5 is missing (expected a boolean)"},
      {[&] { args.requireCount(6); }, "m: argument 5 is missing (expected 6 arguments, got 5)"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.message);
    try {
      c.read();
      // Reached only if the read did not throw; without it a reader that accepts bad input would
      // pass unnoticed.
      ADD_FAILURE() << "read without a refusal";
    } catch (const pigeon::PigeonError& e) {
      // Compares the whole error, so code, exact message and null details must all match.
      EXPECT_EQ(e, pigeon::PigeonError("invalid-arguments", std::string(c.message), Value()));
    }
  }
}
