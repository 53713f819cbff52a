/*
 * Checks the proxy codec at the level of bytes, against a fake host that stands in for the
 * registrar. A test encodes values and compares the wire form, or decodes hand-written bytes, then
 * looks at what the host was asked to announce and what its instance manager now holds. Host and
 * codec share that instance manager, so the identifiers in the bytes depend on the order in which
 * objects are first written. The first object registered by the host gets 65536, which reads 0, 0,
 * 1, 0 in little-endian order.
 */
#include "plugins/webview_flutter_wkwebview/proxy_api_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "plugins/pigeon/pigeon_codec.h"
#include "plugins/webview_flutter_wkwebview/messages.h"

namespace webview {
namespace {

using platform::Bytes;
using platform::Value;
using platform::webkit::NativeObject;

// Registers announced objects as the registrar does and records what was announced.
class FakeHost : public ProxyApiCodecHost {
 public:
  InstanceManager& instanceManager() override { return manager; }
  bool ignoreCallsToDart() const override { return ignoring; }
  std::optional<std::int64_t> announce(const InstanceManager::ObjectPtr& object) override {
    // The same conditions as the contract of announce(): an object that is already registered, or
    // met while calls are ignored, is neither recorded nor given an identifier.
    if (ignoring || manager.containsInstance(object)) return std::nullopt;
    announced.push_back(object);
    return manager.addHostCreatedInstance(object);
  }

  // The callback receives an identifier and does nothing with it, since these tests do not look at
  // releases.
  InstanceManager manager{[](std::int64_t) {}};
  bool ignoring = false;
  // Kept in order of announcement. The strong pointers also keep wrappers made inside the codec
  // alive, so that a test can inspect them after encode() returns.
  std::vector<InstanceManager::ObjectPtr> announced;
};

Value object(std::shared_ptr<NativeObject> o) {
  return Value(platform::ObjectPtr(std::move(o)));
}

class ProxyApiCodecTest : public ::testing::Test {
 protected:
  FakeHost host_;
  // Must stay declared after host_: members are initialised in order of declaration, and the codec
  // is built over the host, which has to outlive it.
  std::shared_ptr<const flutter::StandardMessageCodec> codec_ = makeProxyApiCodec(host_);
};

TEST_F(ProxyApiCodecTest, EnumerationsUseTheirTypeBytesAndOutOfRangeReadsAsNoValue) {
  // 134 is the type byte of the enumeration, 3 the standard codec's tag for a 32-bit integer, and
  // 7 the raw value in little-endian order.
  EXPECT_EQ(codec_->encode(pigeon::enumValue(WebsiteDataType::indexedDBDatabases)),
            (Bytes{134, 3, 7, 0, 0, 0}));
  EXPECT_EQ(WebKitLibraryPigeonCodec::shared()->encode(
                pigeon::enumValue(DartSecTrustResultType::unknown)),
            (Bytes{143, 3, 8, 0, 0, 0}));
  // Pairs the last valid raw value with the first one past it (7 and 8 for type 134, 14 and 15 for
  // type 137), then tries -1 for type 129 and a null in place of the number for type 140. Decoding
  // still succeeds in the refused cases, and just the value is null.
  struct Case {
    Bytes wire;
    bool hasValue;
  } cases[] = {
      {{134, 3, 7, 0, 0, 0}, true},
      {{134, 3, 8, 0, 0, 0}, false},
      {{137, 3, 14, 0, 0, 0}, true},
      {{137, 3, 15, 0, 0, 0}, false},
      {{129, 3, 0xff, 0xff, 0xff, 0xff}, false},
      {{140, 0}, false},
  };
  for (const auto& c : cases) {
    auto decoded = codec_->decode(c.wire);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(!decoded->isNull(), c.hasValue) << int(c.wire[0]) << " " << int(c.wire[2]);
  }
}

TEST_F(ProxyApiCodecTest, ANativeObjectIsAnnouncedOnceAndReferencedByItsIdentifier) {
  auto webView = std::make_shared<NativeObject>();
  auto bytes = codec_->encode(Value::list({object(webView), object(webView)}));
  // 12 opens a list and 2 is its length. Both elements are the same reference: 128, then the
  // 32-bit integer 65536.
  EXPECT_EQ(bytes, (Bytes{12, 2, 128, 3, 0, 0, 1, 0, 128, 3, 0, 0, 1, 0}));
  ASSERT_EQ(host_.announced.size(), 1u);
  EXPECT_EQ(host_.announced[0], webView);
  // Sending re-stores the strong reference the application released.
  host_.manager.removeInstance(65536);
  // The object is still known to the manager, so this writes the old identifier and makes no
  // second announcement.
  codec_->encode(object(webView));
  EXPECT_TRUE(host_.manager.isHeldStrongly(65536));
  EXPECT_EQ(host_.announced.size(), 1u);
  // Reading the reference gives the very object back.
  auto decoded = codec_->decode(Bytes{128, 3, 0, 0, 1, 0});
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->asObjectOf<NativeObject>(), webView);
}

TEST_F(ProxyApiCodecTest, AnUnknownIdentifierReadsAsNoValueAndTheRestOfTheMessageGoesOn) {
  testing::internal::CaptureStdout();
  // A list of two: a reference to 42, which nobody registered, and the string "x" (tag 7, length
  // 1). The reference's payload must be consumed even though it finds nothing, or the string would
  // be read from the wrong position.
  auto decoded = codec_->decode(Bytes{12, 2, 128, 3, 42, 0, 0, 0, 7, 1, 'x'});
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Failed to find instance with identifier: 42\n");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, Value::list({Value(), "x"}));
}

TEST_F(ProxyApiCodecTest, ErrorsDatesAndForeignObjectsTravelAsInstances) {
  auto error = platform::Error::withDescription("Domain", 3, "failed");
  codec_->encode(Value::list(
      {Value(error), Value(platform::Date{5}), pigeon::enumValue(KeyValueChange::removal)}));
  // Two and not three: the enumeration value has a type byte of its own and needs no proxied
  // instance.
  ASSERT_EQ(host_.announced.size(), 2u);
  auto wrapped = std::dynamic_pointer_cast<ErrorObject>(host_.announced[0]);
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(wrapped->className(), "NSError");
  EXPECT_EQ(*wrapped->error, *error);
  auto date = std::dynamic_pointer_cast<ValueObject>(host_.announced[1]);
  ASSERT_TRUE(date);
  EXPECT_EQ(date->className(), "NSObject");
  EXPECT_EQ(date->value, Value(platform::Date{5}));
}

// Engine objects (one that is something else too) and objects that are no engine objects, of
// more classes than any per-class shortcut could keep apart by accident.
class Listener {
 public:
  virtual ~Listener() = default;
};
// Has two polymorphic bases with NativeObject second, so a pointer to it has to be found by a real
// cast and not by taking the object's address as it is.
class ListeningObject : public Listener, public NativeObject {};
// Each N makes a distinct dynamic type with the same behaviour, which gives a cache keyed by class
// many entries to confuse.
template <int N> class EngineKind : public NativeObject {};
template <int N> class ForeignKind : public platform::Object {};

TEST_F(ProxyApiCodecTest, EachValueIsWrittenByItsOwnClassWhateverCameBefore) {
  std::vector<std::shared_ptr<NativeObject>> engineObjects = {
      std::make_shared<NativeObject>(),  std::make_shared<ListeningObject>(),
      std::make_shared<EngineKind<1>>(), std::make_shared<EngineKind<2>>(),
      std::make_shared<EngineKind<3>>(), std::make_shared<EngineKind<4>>(),
      std::make_shared<EngineKind<5>>(), std::make_shared<EngineKind<6>>()};
  std::vector<platform::ObjectPtr> foreignObjects = {
      std::make_shared<ForeignKind<1>>(), std::make_shared<ForeignKind<2>>(),
      std::make_shared<ForeignKind<3>>(), std::make_shared<ForeignKind<4>>(),
      std::make_shared<ForeignKind<5>>(), std::make_shared<ForeignKind<6>>(),
      std::make_shared<ForeignKind<7>>(), std::make_shared<ForeignKind<8>>()};
  std::vector<Value> values;
  // Both lists hold eight objects, so one index serves them, and the result is 24 values in which
  // the three kinds alternate.
  for (std::size_t i = 0; i < engineObjects.size(); ++i) {
    values.push_back(object(engineObjects[i]));
    values.push_back(Value(foreignObjects[i]));
    values.push_back(pigeon::enumValue(KeyValueChange::removal));
  }
  // Forwards, then backwards: a class judged earlier must not decide for another.
  for (int round = 0; round < 2; ++round) {
    for (std::size_t step = 0; step < values.size(); ++step) {
      // Round 0 reads indexes 0 to 23, round 1 reads 23 down to 0.
      const Value& value = values[round == 0 ? step : values.size() - 1 - step];
      SCOPED_TRACE(value.debugString());
      const auto bytes = codec_->encode(value);
      ASSERT_FALSE(bytes.empty());
      const bool foreign = std::find(foreignObjects.begin(), foreignObjects.end(),
                                     value.asObject()) != foreignObjects.end();
      if (foreign) {
        // Carried as a new "NSObject" instance holding it, never as itself.
        EXPECT_EQ(bytes[0], kProxyReferenceType);
        // The encoding just done announced the wrapper, so it is the last entry.
        auto wrapper = std::dynamic_pointer_cast<ValueObject>(host_.announced.back());
        ASSERT_TRUE(wrapper);
        EXPECT_EQ(wrapper->value, value);
      } else if (auto engineObject = value.asObjectOf<NativeObject>()) {
        EXPECT_EQ(bytes[0], kProxyReferenceType);
        EXPECT_TRUE(host_.manager.containsInstance(engineObject));
      } else {
        EXPECT_EQ(bytes, (Bytes{130, 3, 2, 0, 0, 0}));
      }
    }
  }
  // Each engine object was announced once as itself; each foreign one got a wrapper each time.
  for (const auto& engineObject : engineObjects) {
    EXPECT_EQ(std::count(host_.announced.begin(), host_.announced.end(), engineObject), 1);
  }
  // 8 engine objects once, plus 8 foreign ones in 2 rounds, gives 24.
  EXPECT_EQ(host_.announced.size(), engineObjects.size() + 2 * foreignObjects.size());
}

TEST_F(ProxyApiCodecTest, ANewObjectWhileCallsAreIgnoredRefusesTheMessage) {
  host_.ignoring = true;
  auto known = std::make_shared<NativeObject>();
  host_.manager.addDartCreatedInstance(known, 3);
  // Objects already registered are still written.
  EXPECT_EQ(codec_->encode(object(known)), (Bytes{128, 3, 3, 0, 0, 0}));
  try {
    codec_->encode(Value::list({object(std::make_shared<NativeObject>())}));
    // Reached when encode() returns normally; without it a missing exception would let the test
    // pass.
    FAIL() << "encoded";
  } catch (const pigeon::PigeonError& e) {
    EXPECT_EQ(e, pigeon::PigeonError("ignore-calls-error", "Calls to Dart are being ignored.",
                                     Value("")));
  }
  EXPECT_TRUE(host_.announced.empty());
}

}  // namespace
}  // namespace webview
