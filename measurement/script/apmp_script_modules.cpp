/*
 * Turns host-side module descriptions into function values that scripts can call, and carries out
 * the settings lookups and log calls made through them. The conversion picks a value by the
 * description's dynamic type, and each container value holds its callable members as properties
 * set in its constructor. The callable members check the argument count, evaluate the arguments,
 * stop if the run has failed, and only then reach the host's block or logger.
 */
#include "measurement/script/apmp_script_modules.h"

#include <cmath>
#include <vector>

#include "measurement/script/apmp_evaluator.h"
#include "measurement/script/apmp_event_native_functions.h"
#include "measurement/script/apmp_text.h"

namespace {

// A text that cannot be converted becomes an empty one. Code that must tell the two apart calls
// the conversion itself, as getValue does for a setting.
std::u16string u16(const std::string& text) {
  return APMPUtf16FromUtf8(text).value_or(std::u16string());
}

}  // namespace

// ---- settings

APMPKeyValueStoreGetValue::APMPKeyValueStoreGetValue(APMPKeyValueStoreModule::GetValueBlock block)
    : APMPFunctionValue(u"getValue"), getValueBlock_(std::move(block)) {}

// The count is checked before evaluation, so a call with the wrong number of arguments runs none
// of them. The default is evaluated even when the setting exists. A number comes back as text, and
// a setting of another kind, or a text that cannot be converted, gives the default.
APMPValueRef APMPKeyValueStoreGetValue::invokeWithArguments(const APMPValueList& arguments,
                                                            APMPScope& scope, APMPContext& ctx) {
  if (!APMPHasExpectedArgumentLength(arguments, 2, ctx)) return APMPUndefined();
  const APMPValueList values = APMPEvaluateArguments(arguments, scope, ctx);
  if (ctx.failed()) return APMPUndefined();
  const std::u16string key = values[0]->stringValueOrError(ctx);
  if (ctx.failed()) return APMPUndefined();
  // With no block the lookup acts as if the setting were absent.
  const std::optional<platform::Value> setting =
      getValueBlock_ ? getValueBlock_(APMPUtf8FromUtf16(key)) : std::nullopt;
  if (setting && setting->isString()) {
    std::optional<std::u16string> text = APMPUtf16FromUtf8(setting->asString());
    if (text) return APMPStringValue::make(std::move(*text), ctx);
  } else if (setting && setting->isNumber()) {
    return APMPStringValue::make(u16(APMPParameterNumberText(*setting)), ctx);
  }
  return values[1];
}

APMPKeyValueStore::APMPKeyValueStore(std::u16string functionName,
                                     APMPKeyValueStoreModule::GetValueBlock block)
    : APMPFunctionValue(std::move(functionName)) {
  mutableProperties().setValue(APMPMake<APMPKeyValueStoreGetValue>(std::move(block)), u"getValue");
}

// ---- logging

APMPFunctionLog::APMPFunctionLog(std::shared_ptr<APMPLoggerDelegate> logger, bool silent,
                                 bool monitored)
    : APMPFunctionValue(u"log"), silent_(silent), monitored_(monitored),
      logger_(std::move(logger)) {}

APMPValueRef APMPFunctionLog::invokeWithArguments(const APMPValueList& arguments, APMPScope& scope,
                                                  APMPContext& ctx) {
  if (!APMPAssertArgumentsAtLeast(arguments, 1, ctx)) return APMPUndefined();
  const APMPValueList values = APMPEvaluateArguments(arguments, scope, ctx);
  if (ctx.failed()) return APMPUndefined();
  std::int64_t level = 4;
  std::u16string message;
  std::vector<std::string> context;
  if (values.size() == 1) {
    message = values[0]->stringValueOrError(ctx);
  } else {
    // The level is decided on the number itself: cut toward zero, and anything that is not a
    // whole number in range (NaN, infinities) lands outside the levels that mean something.
    level = APMPSaturatedInt64(APMPToInteger(values[0]->doubleValueOrError(ctx)));
    if (ctx.failed()) return APMPUndefined();
    message = values[1]->stringValueOrError(ctx);
    // Indices 2 to 4 are the context texts. With seven arguments the last two have been evaluated
    // but are not written. A failed conversion ends the loop and is caught by the check after it.
    for (std::size_t i = 2; i < values.size() && i < 5 && !ctx.failed(); ++i) {
      context.push_back(APMPUtf8FromUtf16(values[i]->stringValueOrError(ctx)));
    }
  }
  if (ctx.failed()) return APMPUndefined();
  // The line is bounded by what it writes: the message and the context texts.
  const std::string text = APMPUtf8FromUtf16(message);
  std::size_t bytes = text.size();
  for (const auto& part : context)
    bytes += part.size();
  // Counted before the logger is reached, so a refused line is not written, and a line counts even
  // when there is no logger. The size is in UTF-8 bytes: a 5-byte message with contexts of 3 and 2
  // bytes counts as 10.
  if (!ctx.countLogLine(bytes)) return APMPUndefined();
  if (logger_) logger_->logWithLevel(level, text, context, silent_, monitored_);
  return APMPUndefined();
}

APMPFunctionLogSilent::APMPFunctionLogSilent(std::shared_ptr<APMPLoggerDelegate> logger)
    : APMPFunctionValue(u"silent") {
  mutableProperties().setValue(APMPMake<APMPFunctionLog>(std::move(logger), true, true), u"log");
}

APMPFunctionLogUnmonitored::APMPFunctionLogUnmonitored(std::shared_ptr<APMPLoggerDelegate> logger)
    : APMPFunctionValue(u"unmonitored") {
  mutableProperties().setValue(APMPMake<APMPFunctionLog>(std::move(logger), false, false), u"log");
}

// `logger` is copied into each member rather than moved, because all three need their own share of
// it.
APMPMessageLogger::APMPMessageLogger(std::shared_ptr<APMPLoggerDelegate> logger)
    : APMPFunctionValue(std::u16string(APMPEModuleLogger)) {
  mutableProperties().setValue(APMPMake<APMPFunctionLog>(logger, false, true), u"log");
  mutableProperties().setValue(APMPMake<APMPFunctionLogSilent>(logger), u"silent");
  mutableProperties().setValue(APMPMake<APMPFunctionLogUnmonitored>(logger), u"unmonitored");
}

// ---- from the event model's descriptions

APMPValueRef APMPScriptModuleFromModule(const std::shared_ptr<APMPModule>& module) {
  // A cast of a null pointer gives null, so a missing module falls through every branch to the
  // final nullptr, which is distinct from the script's undefined value.
  if (auto store = std::dynamic_pointer_cast<APMPKeyValueStoreModule>(module)) {
    return APMPMake<APMPKeyValueStore>(u16(store->functionName), store->getValueBlock);
  }
  if (auto provider = std::dynamic_pointer_cast<APMPObjectProviderModule>(module)) {
    // The block is copied into the closure, so the provider value does not depend on the module
    // description staying alive.
    auto block = provider->block;
    return APMPMake<APMPObjectProvider>(u16(provider->name), [block]() -> platform::Value {
      return block ? platform::Value(block()) : platform::Value();
    });
  }
  if (auto logger = std::dynamic_pointer_cast<APMPMessageLoggerModule>(module)) {
    return APMPMake<APMPMessageLogger>(logger->logger);
  }
  return nullptr;
}
