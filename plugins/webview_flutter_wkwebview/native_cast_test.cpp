/*
 * Checks that typed access finds an engine object as its own class or as a base, and that a null
 * or an object of another class raises an "invalid-arguments" error naming what was given. The
 * accepted casts are compared by address; the refused ones run from a table.
 */
#include "plugins/webview_flutter_wkwebview/native_cast.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/webkit/user_content_controller.h"

namespace webview {
namespace {

namespace wk = platform::webkit;

// Not an engine object by itself, so nativeAs<Handler> skips the typeid shortcut and relies on
// dynamic_cast.
class Handler : public wk::ScriptMessageHandler {
 public:
  void
  userContentControllerDidReceiveScriptMessage(const std::shared_ptr<wk::UserContentController>&,
                                               const std::shared_ptr<wk::ScriptMessage>&) override {
  }
};
// A handler that is an engine object as well, as the bridge's own handlers are.
class NativeHandler : public Handler, public wk::NativeObject {};
// Serves both ways: as a subclass found through its base, and as a target that a plain controller
// must not satisfy.
class NamedController : public wk::UserContentController {};

TEST(NativeCastTest, GivesTheObjectAsItsOwnClassOrABaseAndRefusesAnyOther) {
  auto message = std::make_shared<wk::ScriptMessage>("bridge", platform::Value("a"));
  const wk::NativeObjectPtr asObject = message;
  EXPECT_EQ(&nativeAs<wk::ScriptMessage>(asObject), message.get());
  EXPECT_EQ(nativeAs<wk::ScriptMessage>(asObject).name, "bridge");

  // A subclass is found through its base, also when the base is not the first one.
  auto controller = std::make_shared<NamedController>();
  // The object's exact class is NamedController, so the typeid comparison fails and the
  // dynamic_cast decides.
  EXPECT_EQ(&nativeAs<wk::UserContentController>(controller), controller.get());
  auto handler = std::make_shared<NativeHandler>();
  const wk::NativeObjectPtr handlerObject = handler;
  // The Handler and NativeObject parts lie at different addresses in the object, so this also
  // shows that the cast adjusts the pointer.
  EXPECT_EQ(&nativeAs<Handler>(handlerObject), static_cast<Handler*>(handler.get()));
  EXPECT_EQ(nativeCast<NativeHandler>(handlerObject), handler);

  // One refused cast. `cast` is a plain function pointer, so its lambdas capture nothing and get
  // the object as an argument. `message` names the class of the object given, not the one asked
  // for.
  struct Refused {
    const char* what;
    void (*cast)(const wk::NativeObjectPtr&);
    wk::NativeObjectPtr object;
    std::string message;
  } refused[] = {
      {"another class",
       [](const wk::NativeObjectPtr& o) { nativeAs<wk::UserContentController>(o); }, asObject,
       "an instance of WKScriptMessage where another class was expected"},
      {"a base of the class asked for",
       [](const wk::NativeObjectPtr& o) { nativeAs<NamedController>(o); },
       std::make_shared<wk::UserContentController>(),
       "an instance of WKUserContentController where another class was expected"},
      {"nothing", [](const wk::NativeObjectPtr& o) { nativeAs<wk::ScriptMessage>(o); }, nullptr,
       "an instance of nothing where another class was expected"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    try {
      c.cast(c.object);
      ADD_FAILURE() << "no error";
    } catch (const pigeon::PigeonError& e) {
      // A malformed request: answered "invalid-arguments" with the message.
      EXPECT_EQ(e, pigeon::PigeonError::invalidArguments(c.message));
      EXPECT_EQ(e.code, "invalid-arguments");
    }
  }
}

}  // namespace
}  // namespace webview
