/*
 * Runs the rules of a script program against one event at a time. The constructor offers the
 * runtime two built-in modules, one that registers callbacks and one that logs events. Loading
 * executes the program's statements and then its activity entries, and the callbacks registered on
 * the way collect in the shared handler. Each event is then put into the shared event context,
 * where edit callbacks run first and create callbacks after them, both in ascending priority.
 * Failures travel in an APMPContext and become a platform error at the public methods, which also
 * enforce the limits on memory and repeated overruns.
 */
#include "measurement/script/apmp_script_event_editing.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <string_view>

#include "measurement/messages/message_fields.h"
#include "measurement/messages/message_info.h"
#include "measurement/script/apmp_evaluator.h"
#include "measurement/script/apmp_event_native_functions.h"
#include "measurement/script/apmp_map_value.h"
#include "measurement/script/apmp_runtime_entity_converter.h"
#include "measurement/script/apmp_scope.h"
#include "measurement/script/apmp_script_modules.h"
#include "measurement/script/apmp_text.h"

namespace {

// The domain goes along with the code because rule errors and general script errors are numbered
// in separate domains.
platform::ErrorPtr errorOf(const APMPContext& ctx) {
  return platform::Error::make(ctx.errorDomain(), ctx.errorCode());
}

// The records a program lends: the activities of its tag 2 and, per activity, its name and
// entries. Absent fields read as empty.
std::vector<const MessageInfo*> activitiesOf(const MessageInfo& program) {
  // The pointers are borrowed from the program's message, so they must not be used after the
  // program is gone.
  std::vector<const MessageInfo*> out;
  const auto* holder =
      std::get_if<std::unique_ptr<MessageInfo>>(&program.slot(apmpb_field::Program::kActivities));
  // The slot may hold another type or an empty pointer; both read as a program without activities.
  if (!holder || !*holder) return out;
  if (const ArrayInfo* list = (*holder)->array(apmpb_field::OgtActivities::kActivities)) {
    for (const auto& activity : list->messages)
      out.push_back(activity.get());
  }
  return out;
}

}  // namespace

// ---- callbacks

void APMPEditingCallbackHandler::registerWithPriority(std::int32_t priority,
                                                      APMPRef<APMPFunctionValue> callback,
                                                      const std::u16string& ruleType,
                                                      APMPContext& ctx) {
  // The bound covers both lists together and is tested before the rule type, so a full handler
  // reports too many rules even for an unknown type.
  if (edit_.size() + create_.size() >= static_cast<std::size_t>(APMPEMaxRules)) {
    ctx.fail(APMPEErrorTooManyRules, APMPEErrorDomain);
    return;
  }
  if (ruleType == u"create") {
    addCallback(std::move(callback), create_, priority);
  } else if (ruleType == u"edit") {
    addCallback(std::move(callback), edit_, priority);
  } else {
    ctx.fail(APMPEErrorUnknownRuleType, APMPEErrorDomain);
  }
}

// Keeps the list sorted by priority with no priority used twice, which the binary searches rely
// on. A taken priority moves behind the largest one, not to the next free slot: with 5 and 20 in
// use, another 5 becomes 21 and runs last. Callbacks that all ask for the same priority therefore
// run in the order they were registered.
void APMPEditingCallbackHandler::addCallback(APMPRef<APMPFunctionValue> callback,
                                             Callbacks& callbacks, std::int32_t priority) {
  const auto byPriority = [](const auto& entry, std::int32_t p) { return entry.first < p; };
  const auto inUse = [&](std::int32_t p) {
    const auto at = std::lower_bound(callbacks.begin(), callbacks.end(), p, byPriority);
    return at != callbacks.end() && at->first == p;
  };
  if (inUse(priority)) {
    // The list cannot be empty here, since a priority was just found in it, so back() is valid.
    const std::int32_t largest = callbacks.back().first;
    if (largest < std::numeric_limits<std::int32_t>::max()) {
      priority = largest + 1;
    } else {
      // Counting on would wrap onto the smallest priorities and replace a callback: take the
      // first free one from the bottom instead (at most 1,000 are in use).
      priority = std::numeric_limits<std::int32_t>::min();
      while (inUse(priority))
        ++priority;
    }
  }
  // Searched again because the priority may have changed above.
  const auto at = std::lower_bound(callbacks.begin(), callbacks.end(), priority, byPriority);
  callbacks.emplace(at, priority, std::move(callback));
}

// The handler is a garbage collection root of the runtime. Callbacks may be reachable only through
// these lists, and without the visits the collector could sweep functions that a later event still
// has to call.
void APMPEditingCallbackHandler::mark(APMPMarker& marker) const {
  for (const auto& [priority, callback] : edit_)
    marker.visit(callback.get());
  for (const auto& [priority, callback] : create_)
    marker.visit(callback.get());
}

APMPRegisterCallbackNativeFunctionValue::APMPRegisterCallbackNativeFunctionValue(
    std::shared_ptr<APMPEditingCallbackHandler> callbackHandler)
    : APMPFunctionValue(std::u16string(APMPEModuleRegisterCallback)),
      callbackHandler_(std::move(callbackHandler)) {}

// Checks go from cheap to specific: argument count, evaluation, kinds, then the options. Each one
// returns before anything is registered, so a failed call leaves the lists as they were.
APMPValueRef
APMPRegisterCallbackNativeFunctionValue::invokeWithArguments(const APMPValueList& arguments,
                                                             APMPScope& scope, APMPContext& ctx) {
  if (!APMPHasExpectedArgumentLength(arguments, 3, ctx)) return APMPUndefined();
  const APMPValueList values = APMPEvaluateArguments(arguments, scope, ctx);
  if (ctx.failed()) return APMPUndefined();
  // The kinds must be settled first, because the APMPAs casts below do not check them.
  if (!values[1]->isFunction() || !values[2]->isMap()) {
    ctx.fail(APMPErrorArgumentKind);
    return APMPUndefined();
  }
  const auto& options = APMPAs<APMPMapValue>(*values[2]);
  // Tested on its own so that a missing type gets its own error; otherwise undefined would turn
  // into the text "undefined" and be reported as an unknown type.
  if (!options.hasProperty(u"type")) {
    ctx.fail(APMPEErrorNoRuleType, APMPEErrorDomain);
    return APMPUndefined();
  }
  const std::u16string type = options.valueForProperty(u"type")->stringValueOrError(ctx);
  if (ctx.failed()) return APMPUndefined();
  std::int32_t priority = APMPEMaxRules;
  if (options.hasProperty(u"priority")) {
    const double number = options.valueForProperty(u"priority")->doubleValueOrError(ctx);
    if (ctx.failed()) return APMPUndefined();
    // The conversion truncates and wraps instead of failing: 2.9 becomes 2, NaN becomes 0 and 2^32
    // + 5 becomes 5.
    priority = APMPToInt32(number);
  }
  callbackHandler_->registerWithPriority(
      priority, APMPRef<APMPFunctionValue>(&APMPAs<APMPFunctionValue>(*values[1])), type, ctx);
  return APMPUndefined();
}

// ---- the editing object

APMPScriptEventEditing::APMPScriptEventEditing()
    : eventContext_(std::make_shared<APMPEventContext>()),
      callbackHandler_(std::make_shared<APMPEditingCallbackHandler>()),
      runtime_(std::make_unique<APMPRuntime>()) {
  runtime_->addGarbageCollectionRoot(callbackHandler_);
  std::weak_ptr<APMPEditingCallbackHandler> handler = callbackHandler_;
  runtime_->setModuleCreator(
      [handler]() -> APMPValueRef {
        auto strong = handler.lock();
        if (!strong) return nullptr;
        return APMPMake<APMPRegisterCallbackNativeFunctionValue>(std::move(strong));
      },
      std::u16string(APMPEModuleRegisterCallback));
  std::weak_ptr<APMPEventContext> context = eventContext_;
  runtime_->setModuleCreator(
      [context]() -> APMPValueRef {
        auto strong = context.lock();
        if (!strong) return nullptr;
        return APMPMake<APMPEventLogger>(std::move(strong));
      },
      std::u16string(APMPEModuleEventLogger));
}

APMPScriptEventEditing::~APMPScriptEventEditing() = default;

// A name that is not valid UTF-8 is ignored without an error.
void APMPScriptEventEditing::setModuleCreator(ModuleCreator creator, const std::string& name) {
  std::optional<std::u16string> moduleName = APMPUtf16FromUtf8(name);
  if (!moduleName) return;
  // An empty creator is passed on as null, because the lambda below would count as a creator even
  // with nothing to call inside it.
  if (!creator) {
    runtime_->setModuleCreator(nullptr, *moduleName);
    return;
  }
  runtime_->setModuleCreator(
      [creator = std::move(creator)]() { return APMPScriptModuleFromModule(creator()); },
      *moduleName);
}

// Loading starts with a fresh instruction count, which its statements and activities then share.
// Activities come second because they call functions by name in the run scope, and the statements
// are what can define those functions. The first failure stops the load.
void APMPScriptEventEditing::loadProgram(const APMPBProgram& program, platform::ErrorPtr* error) {
  APMPContext ctx(runtime_.get());
  runtime_->resetInstructionCount();
  try {
    const APMPValueRef value = runtime_->executeStatements(APMPProgramInstructions(program), ctx);
    // A control signal that reaches this point, such as a break, has no enclosing construct left
    // to handle it, so it is reported as an error.
    if (!ctx.failed() && value->isControl()) {
      ctx.fail(APMPEErrorControlAtTopLevel, APMPEErrorDomain);
    }
    if (!ctx.failed() && program.messageInfo()) {
      for (const MessageInfo* activity : activitiesOf(*program.messageInfo())) {
        loadActivityData(*activity, ctx);
        if (ctx.failed()) break;
      }
    }
  } catch (const std::exception&) {
    // An exception, for example from a failed allocation, is reported as a limit error and does
    // not leave this method.
    ctx.fail(APMPErrorLimit);
  }
  if (!ctx.failed()) runtime_->collectGarbage();
  if (ctx.failed() && error) *error = errorOf(ctx);
}

// Each entry is executed as a statement of its own and must yield a map, which is then passed to
// the function that the activity names. A missing name reads as empty text, while one that is not
// UTF-8 stays unset and fails once an entry has been evaluated. An activity without entries does
// nothing.
void APMPScriptEventEditing::loadActivityData(const MessageInfo& activity, APMPContext& ctx) {
  const auto* nameBytes = std::get_if<std::string>(&activity.slot(apmpb_field::OgtActivity::kName));
  std::optional<std::u16string> name = APMPUtf16FromUtf8(nameBytes ? *nameBytes : std::string());
  const ArrayInfo* entries = activity.array(apmpb_field::OgtActivity::kData);
  if (!entries) return;
  for (const auto& entry : entries->messages) {
    const APMPValueRef value = runtime_->executeStatements({entry.get()}, ctx);
    if (ctx.failed()) return;
    if (!value->isMap()) {
      ctx.fail(APMPEErrorActivityNotAMap, APMPEErrorDomain);
      return;
    }
    if (!name) {
      // A name that is not text names no function.
      ctx.fail(APMPEErrorRuleNotAFunction, APMPEErrorDomain);
      return;
    }
    registerRuleWithName(*name, value, ctx);
    if (ctx.failed()) return;
  }
}

// Looks the function up in the run scope and calls it with the rule map as its only argument. An
// unknown name yields undefined, which fails the same function check as any other value. The
// result is dropped, so errors are seen only through the context.
void APMPScriptEventEditing::registerRuleWithName(const std::u16string& name,
                                                  const APMPValueRef& rule, APMPContext& ctx) {
  const APMPRef<APMPScope> scope = runtime_->getRunScope();
  const APMPValueRef function = scope->valueForName(name);
  if (!function->isFunction()) {
    ctx.fail(APMPEErrorRuleNotAFunction, APMPEErrorDomain);
    return;
  }
  APMPAs<APMPFunctionValue>(*function).invokeWithArguments({rule}, *scope, ctx);
}

// Returns true only if the event came out changed or the rules created events. False means either
// no effect or a failure, and the error is set only for a failure, so a caller that must tell them
// apart has to pass one.
bool APMPScriptEventEditing::handleEvent(const APMPEvent& event, platform::ErrorPtr* error) {
  APMPEventContextSetInputEvent(*eventContext_, event);
  APMPContext ctx(runtime_.get());
  if (!usable_) {
    ctx.fail(APMPErrorLimit);
  } else {
    // Each event gets the full instruction budget, regardless of what loading or earlier events
    // used.
    runtime_->resetInstructionCount();
    try {
      const APMPRef<APMPScope> scope = runtime_->getRunScope();
      triggerCallbacks(*scope, ctx);
    } catch (const std::exception&) {
      ctx.fail(APMPErrorLimit);
    }
    // Collecting comes before measuring, so the bound below applies to what the program really
    // keeps and not to leftovers of this event. It also runs after a failed event.
    runtime_->collectGarbage();
    // What the program keeps between events is bounded too: past the bound the event fails
    // and this object runs no more.
    if (runtime_->objectManager().liveValueBytes() > APMPEMaxLiveValueBytes) {
      usable_ = false;
      ctx.fail(APMPErrorLimit);
    }
    // A program that runs past a bound (instructions, time, size, created events, log lines or
    // log bytes) event after event only costs time and log: after a few in a row it runs no more.
    const bool overBudget = ctx.failed() && ctx.errorCode() == APMPErrorLimit &&
                            std::string_view(ctx.errorDomain()) == APMPErrorDomain;
    // Only an unbroken run counts: overrun, overrun, success, overrun gives 1, 2, 0, 1. A failure
    // of another kind resets the count just as a success does.
    limitFailuresInARow_ = overBudget ? limitFailuresInARow_ + 1 : 0;
    if (limitFailuresInARow_ >= APMPEMaxLimitFailuresInARow) usable_ = false;
  }
  if (ctx.failed()) {
    if (error) *error = errorOf(ctx);
    return false;
  }
  return !APMPEventIsEqualToEvent(eventContext_->outputEvent, event) ||
         !eventContext_->eventsToLog.empty();
}

// Compares the events themselves, so edits that cancel each other out do not count as edits.
bool APMPScriptEventEditing::hasEdits() const {
  return !APMPEventIsEqualToEvent(eventContext_->outputEvent, eventContext_->inputEvent);
}

bool APMPScriptEventEditing::hasCreatedEvents() const {
  return !eventContext_->eventsToLog.empty();
}

// Edit callbacks build on each other's output, and create callbacks run after them on the same
// event context. An error in the context ends the run at once, while an edit callback that only
// reports a bad outcome loses its own changes and the next one goes on.
void APMPScriptEventEditing::triggerCallbacks(APMPScope& scope, APMPContext& ctx) {
  auto eventObject = APMPMake<APMPEventNativeFunctions>(eventContext_);
  // The event object is made anew for each event, so it has to be handed to the object manager to
  // be tracked.
  if (auto* manager = scope.objectManager()) manager->addObject(eventObject.get());
  const APMPValueRef eventValue = eventObject;
  // The lists as they are now: a callback that registers another changes the next event only.
  const APMPEditingCallbackHandler::Callbacks edits = callbackHandler_->editCallbacks();
  const APMPEditingCallbackHandler::Callbacks creates = callbackHandler_->createCallbacks();
  for (const auto& [priority, callback] : edits) {
    // Taken anew before each callback, so undoing one edit keeps those of the callbacks before it.
    APMPEvent snapshot = eventContext_->outputEvent;
    const std::int32_t outcome = invokeCallback(scope, *callback, eventValue, ctx);
    if (ctx.failed()) {
      eventContext_->outputEvent = std::move(snapshot);
      return;
    }
    // A callback that returns something other than a number counts as unknown, so its changes are
    // undone too.
    if (outcome == APMPECallbackError || outcome == APMPECallbackUnknown) {
      eventContext_->outputEvent = std::move(snapshot);
    }
  }
  for (const auto& [priority, callback] : creates) {
    invokeCallback(scope, *callback, eventValue, ctx);
    if (ctx.failed()) return;
  }
}

// A numeric result is truncated to the outcome code, so 1.9 reads as 1. Other results, including
// the undefined of a function that returns nothing, give the unknown outcome, and an error in the
// context takes precedence over both.
std::int32_t APMPScriptEventEditing::invokeCallback(APMPScope& scope, APMPFunctionValue& callback,
                                                    const APMPValueRef& eventObject,
                                                    APMPContext& ctx) {
  const APMPValueRef result = callback.invokeWithArguments({eventObject}, scope, ctx);
  if (ctx.failed()) return APMPECallbackError;
  if (result->isNumber()) return APMPToInt32(APMPAs<APMPNumberValue>(*result).value());
  return APMPECallbackUnknown;
}

// Makes this implementation available to APMPEventEditing through a factory that builds a new
// object, with its own runtime and callbacks, on each call. Nothing in this code calls it by
// itself, so the program has to do so before it asks for an editing object.
void APMPScriptEventEditingLoad() {
  APMPEventEditing::registerFactory([] { return std::make_shared<APMPScriptEventEditing>(); });
}
