/*
 * Takes reports made of a level, a code, a message and context values, and sends them to the
 * console, to a stored health sample, or to both. The text is formed on the reporting thread;
 * printing and sample updates then run on one serial queue, which keeps them in order. The sample
 * lives in memory under its own mutex and is copied to the preference suite by spaced-out writes,
 * or directly when a dispatch is taken or returned. One process-wide monitor is built on first
 * use, and the exit path can flush it within a deadline.
 */
#include "measurement/storage/apm_monitor.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <thread>
#include <utility>

#include "measurement/storage/apm_aeu.h"
#include "measurement/storage/apm_error.h"
#include "measurement/storage/apm_log_levels.h"
#include "measurement/storage/apm_user_defaults.h"
#include "platform/core/exception.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/clock_wait.h"
#include "platform/dispatch/main_loop_guard.h"
#include "platform/foundation/class_registry.h"
#include "platform/foundation/process_info.h"
#include "platform/log/log.h"

namespace {

// Levels 0..8; anything else answers as the last row of each table.
bool inTable(std::int64_t level) {
  return level >= 0 && level <= 8;
}

bool hasArgument(const std::vector<std::string>& arguments,
                 std::initializer_list<const char*> names) {
  // Whole arguments are compared; one that merely begins with a listed name does not count.
  for (const auto& argument : arguments) {
    for (const char* name : names) {
      if (argument == name) return true;
    }
  }
  return false;
}

// GULOSLogBasic applies the text as a format when arguments are passed; the console adapter
// escapes "%" for exactly that, so it always goes through here.
void logFormatted(GULLoggerLevel level, const char* category, bool force, const char* code,
                  const char* format, ...) {
  va_list args;
  va_start(args, format);
  GULOSLogBasic(level, APMLogSubsystem, category, force, code, format, &args);
  va_end(args);
}

// The decade of a number beyond two digits, exact over the whole 64-bit range: the digits are
// counted on the unsigned magnitude and the bounds written as text, so nothing can overflow.
std::string encodedNumber(std::int64_t value) {
  const std::uint64_t magnitude = value < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(value)
                                            : static_cast<std::uint64_t>(value);
  // Up to 99 the number stays exact, with its sign. 347 has three digits and becomes "100...999";
  // -347 becomes "-999...-100", lower bound first.
  if (magnitude <= 99) return std::to_string(value);
  std::size_t digits = 0;
  for (std::uint64_t rest = magnitude; rest != 0; rest /= 10)
    ++digits;
  const std::string low = "1" + std::string(digits - 1, '0');
  const std::string high(digits, '9');
  if (value > 0) return low + "..." + high;
  return "-" + high + "...-" + low;
}

std::string numberDescription(const platform::Value& value) {
  if (const auto* i = value.ifInt()) return std::to_string(*i);
  if (const auto* b = value.ifBool()) return *b ? "1" : "0";
  // The shortest text that reads back as the same double: 0.1 prints as 0.1, not with the
  // seventeen digits of its binary approximation.
  char text[32];
  // The longest shortest-form double, such as -2.2250738585072014e-308, takes 24 characters, so
  // the 32 suffice and the error code need not be looked at.
  const auto written = std::to_chars(text, text + sizeof text, value.asDouble());
  return std::string(text, written.ptr);
}

std::string plainContext(const platform::Value& context) {
  // This is the readable form for the console, with strings and descriptions in full;
  // encodedStringWithContextObject gives the reduced one. A null value and a null error or object
  // pointer all read "(nil)".
  if (context.isNull()) return "(nil)";
  if (const auto* s = context.ifString()) return *s;
  if (context.isNumber() || context.isBool()) return numberDescription(context);
  if (const auto* e = context.ifError()) {
    if (!*e) return "(nil)";
    std::string text = "Error Domain=" + (*e)->domain + " Code=" + std::to_string((*e)->code);
    const std::string description = (*e)->localizedDescription();
    if (!description.empty()) text += " \"" + description + "\"";
    return text;
  }
  if (const auto* o = context.ifObject()) {
    if (!*o) return "(nil)";
    if (const auto* exception = dynamic_cast<const APMExceptionContext*>(o->get())) {
      // When no stack line mentions APM this is the exception's name, so the prefix is then the
      // name instead of a symbol.
      const auto frame = APMMonitor::lastAPMSymbolFromException(exception);
      if (frame && !frame->empty()) return *frame + ": " + exception->debugDescription();
      return exception->debugDescription();
    }
    std::string description = (*o)->debugDescription();
    // An object that describes itself with nothing is shown by class name and address, which still
    // tells two live objects apart.
    if (description.empty()) {
      char address[32];
      std::snprintf(address, sizeof address, "%p", static_cast<const void*>(o->get()));
      description = "<" + (*o)->className() + " " + address + ">";
    }
    return description;
  }
  return context.debugString();
}

bool containsAPMCaseInsensitive(const std::string& text) {
  // Written as i + 3 <= size because size - 3 would wrap round for texts of fewer than three
  // characters.
  for (std::size_t i = 0; i + 3 <= text.size(); ++i) {
    // The cast is needed because tolower is undefined for negative values, which a plain char may
    // hold for bytes past 127.
    if (std::tolower(static_cast<unsigned char>(text[i])) == 'a' &&
        std::tolower(static_cast<unsigned char>(text[i + 1])) == 'p' &&
        std::tolower(static_cast<unsigned char>(text[i + 2])) == 'm') {
      return true;
    }
  }
  return false;
}

// The process-wide monitor and the state of its creation. Never destroyed: queue threads may
// still report while the process exits.
struct ProcessMonitorState {
  // Guards the other members; it is not held while a monitor is built, started or flushed.
  std::mutex mutex;
  std::condition_variable started;  // signalled when a creation ends
  std::shared_ptr<APMMonitor> monitor;
  // While a creation runs: the thread making it, and the monitor once built, being started.
  std::optional<std::thread::id> builder;
  std::shared_ptr<APMMonitor> starting;
};
ProcessMonitorState& processMonitorState() {
  static auto* state = new ProcessMonitorState();
  return *state;
}

}  // namespace

// Looks at the state directly instead of calling APMProcessMonitor, which would build a monitor
// just to flush it; with none there, the answer is true. The lock is released before the flush,
// since that may wait up to the deadline.
bool APMFlushProcessMonitor(double deadline) {
  auto& state = processMonitorState();
  std::shared_ptr<APMMonitor> monitor;
  {
    std::lock_guard lock(state.mutex);
    monitor = state.monitor;
  }
  return !monitor || monitor->flushMonitoringData(deadline);
}

std::string APMMessageCodeText(std::int64_t code) {
  char text[32];
  // Pads to six digits: 19001 gives "I-ACS019001". A longer code is not cut, and any 64-bit number
  // fits the buffer.
  std::snprintf(text, sizeof text, "I-ACS%06lld", static_cast<long long>(code));
  return text;
}

std::int64_t APMSaturatingInt64(double value) {
  // NaN compares false with both bounds below, so without this line it would reach the cast, which
  // is undefined for it and for values out of range.
  if (std::isnan(value)) return 0;
  // 2^63 is exact as a double; everything at or past it saturates.
  if (value >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (value <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

// Must be called while an exception is being handled: the bare throw raises that exception again
// so that it can be sorted by type, and with none active it would end the process. The platform
// type is tried first, so its name and reason are kept even if it is also a std::exception.
std::shared_ptr<APMExceptionContext> APMExceptionContext::fromCurrentException() {
  try {
    throw;
  } catch (const platform::Exception& e) {
    return std::make_shared<APMExceptionContext>(e.name(), e.reason());
  } catch (const std::exception& e) {
    return std::make_shared<APMExceptionContext>("std::exception", e.what());
  } catch (...) {
    return std::make_shared<APMExceptionContext>("UnknownException", "");
  }
}

// MARK: - Console adapter

GULLoggerLevel APMASLLogger::GULLoggerLevelFromLogLevel(std::int64_t logLevel) {
  if (!inTable(logLevel)) return GULLoggerLevelWarning;
  // Indexed by the report level. Debug and verbose (7 and 8) share one logger level, so this table
  // cannot tell them apart; verbose lines are held back by the verboseLoggingEnabled_ test in
  // logWithLevel.
  static constexpr GULLoggerLevel kLevels[9] = {
      GULLoggerLevelError,   GULLoggerLevelError,   GULLoggerLevelError,
      GULLoggerLevelWarning, GULLoggerLevelWarning, GULLoggerLevelWarning,
      GULLoggerLevelNotice,  GULLoggerLevelDebug,   GULLoggerLevelDebug};
  return kLevels[logLevel];
}

void APMASLLogger::logMessage(const std::string& message, const std::string& logTag,
                              std::int64_t messageCode, std::int64_t logLevel) {
  std::string escaped;
  escaped.reserve(message.size());
  for (char c : message) {
    escaped.push_back(c);
    // "50%" becomes "50%%", which formatting turns back into one sign. Unescaped, a "%s" inside a
    // message would read an argument that was never passed.
    if (c == '%') escaped.push_back('%');
  }
  // The force flag is set for level 7 alone, not for verbose.
  logFormatted(GULLoggerLevelFromLogLevel(logLevel), logTag.c_str(), logLevel == 7,
               APMMessageCodeText(messageCode).c_str(), escaped.c_str());
}

// MARK: - Construction

APMMonitor::APMMonitor(std::int64_t logLevel, std::shared_ptr<APMLogging> logger,
                       std::int64_t libraryVersion)
    : logger_(std::move(logger)), monitorQueue_(platform::makeSerialQueue("APMMonitorQueue")),
      libraryVersion_(libraryVersion),
      monitorUserDefaults_(APMUserDefaults::initWithSuiteName(std::string(APMMonitorSuiteName))),
      logLevel_(logLevel), monitorSequence_(monitorQueue_) {}

APMMonitor::~APMMonitor() {
  // Every block on the monitor queue holds the monitor while it runs, so none runs now and none
  // will: the unwritten sample is written here, on whatever thread lets the monitor go.
  if (monitoringDataUnsaved_) writeMonitoringData();
}

std::shared_ptr<APMMonitor> APMMonitor::initWithLibraryVersion(std::int64_t libraryVersion) {
  // Level 6 is notice, the same level that switching debug mode off goes back to.
  return initWithLogLevel(6, std::make_shared<APMASLLogger>(), libraryVersion);
}

std::shared_ptr<APMMonitor> APMMonitor::initWithLogLevel(std::int64_t logLevel,
                                                         std::shared_ptr<APMLogging> logger,
                                                         std::int64_t libraryVersion) {
  auto monitor = std::make_shared<APMMonitor>(logLevel, std::move(logger), libraryVersion);
  // Cannot be done in the constructor: weak_from_this() yields nothing until a shared_ptr owns the
  // object.
  monitor->start();
  return monitor;
}

void APMMonitor::start() {
  std::weak_ptr<APMMonitor> weak = weak_from_this();
  // Migration goes first because the load reads only the monitor's own suite, which the migration
  // fills. Both must be queued ahead of any report: the load replaces the whole sample, so a
  // report merged before it would be lost.
  monitorQueue_->async([weak] {
    if (auto self = weak.lock()) {
      self->migrateMonitorDataOnMonitorQueue();
      self->loadMonitoringDataFromUserDefaultsOnMonitorQueue();
    }
  });
  // Store builds keep their switches off whatever the arguments say.
  if (APMAEU::isFAS()) return;

  const auto arguments = platform::ProcessInfo::processInfo().arguments();
  auto shared = APMUserDefaults::sharedUserDefaults();
  const bool storedDebugMode = shared->boolForKey(platform::Value(APMPersistedConfigDebugModeKey));
  // Must be settled before the switches below, which leave the logger's own level alone when it is
  // set. An argument is not enough: the FIRConfiguration class must also be registered.
  deferToFIRLogger_ = hasArgument(arguments, {"-FIRDebugDisabled", "-FIRDebugEnabled"}) &&
                      platform::ClassRegistry::shared().contains("FIRConfiguration");

  // A disabling argument beats both the stored setting and an enabling argument, and it removes
  // the stored setting too. An enabling argument is stored, so later starts stay in debug mode
  // without it. With neither, no switch is touched and the constructor's level stays.
  if (hasArgument(arguments, {"-noAPMAnalyticsDebugEnabled", "-noDIDErizevizoDebugEnabled",
                              "-FIRDebugDisabled"})) {
    setDebugModeEnabled(false);
  } else if (storedDebugMode ||
             hasArgument(arguments, {"-APMAnalyticsDebugEnabled", "-DIDErizevizoDebugEnabled",
                                     "-FIRDebugEnabled"})) {
    setDebugModeEnabled(true);
  }

  // Comes after debug mode is settled: switching verbose off falls back to a level that depends on
  // debugModeEnabled_, and switching it on must put level 8 over whatever debug mode chose.
  const bool storedVerbose =
      shared->boolForKey(platform::Value(APMPersistedConfigVerboseLoggingKey));
  if (hasArgument(arguments,
                  {"-APMAnalyticsVerboseLoggingDisabled", "-DIDErizevizoVerboseLoggingDisabled"})) {
    setVerboseLoggingEnabled(false);
  } else if (storedVerbose || hasArgument(arguments, {"-APMAnalyticsVerboseLoggingEnabled",
                                                      "-DIDErizevizoVerboseLoggingEnabled"})) {
    setVerboseLoggingEnabled(true);
  }
}

// MARK: - Switches

void APMMonitor::setDebugModeEnabled(bool enabled) {
  auto shared = APMUserDefaults::sharedUserDefaults();
  const platform::Value key(APMPersistedConfigDebugModeKey);
  // In a store build a request to enable takes the other branch, so it switches the mode off and
  // removes the stored key.
  if (enabled && !APMAEU::isFAS()) {
    logLevel_ = 7;
    if (!deferToFIRLogger_) GULSetLoggerLevel(GULLoggerLevelDebug);
    shared->setBool(true, key);
    // The logger's level is raised before this line is logged; otherwise the logger could drop it
    // as a debug line.
    logWithLevel(APMLogLevelDebug, 24000, "Debug mode is on");
    debugModeEnabled_ = true;
  } else {
    logLevel_ = 6;
    if (!deferToFIRLogger_) GULSetLoggerLevel(GULLoggerLevelNotice);
    shared->removeObjectForKey(key);
    logWithLevel(APMLogLevelDebug, 24001, "Debug mode is off");
    debugModeEnabled_ = false;
  }
}

// Shares the level and the flag with setDebugModeEnabled, so the later call of the two decides. It
// neither asks for the build kind nor touches the stored key, so the next start knows nothing of
// it.
void APMMonitor::setSZTMDebugModeEnabled(bool enabled) {
  if (enabled) {
    logLevel_ = 7;
    if (!deferToFIRLogger_) GULSetLoggerLevel(GULLoggerLevelDebug);
    logWithLevel(APMLogLevelDebug, 24006, "SZTM debug mode is on");
    debugModeEnabled_ = true;
  } else {
    logLevel_ = 6;
    if (!deferToFIRLogger_) GULSetLoggerLevel(GULLoggerLevelNotice);
    logWithLevel(APMLogLevelDebug, 24007, "SZTM debug mode is off");
    debugModeEnabled_ = false;
  }
}

void APMMonitor::setVerboseLoggingEnabled(bool enabled) {
  auto shared = APMUserDefaults::sharedUserDefaults();
  const platform::Value key(APMPersistedConfigVerboseLoggingKey);
  if (enabled && !APMAEU::isFAS()) {
    logLevel_ = 8;
    if (!deferToFIRLogger_) GULSetLoggerLevel(GULLoggerLevelDebug);
    shared->setBool(true, key);
    logWithLevel(APMLogLevelVerbose, 24003, "Verbose logging is on");
    verboseLoggingEnabled_ = true;
  } else {
    // Ending verbose logging must not end debug mode: with debug on the level returns to 7 and the
    // logger to debug, otherwise to 6 and notice.
    const std::int64_t nominal = debugModeEnabled_ ? 7 : 6;
    logLevel_ = nominal;
    if (!deferToFIRLogger_) GULSetLoggerLevel(APMASLLogger::GULLoggerLevelFromLogLevel(nominal));
    shared->removeObjectForKey(key);
    logWithLevel(APMLogLevelVerbose, 24004, "Verbose logging is off");
    verboseLoggingEnabled_ = false;
  }
}

// The lock is needed because the queue thread reads the tag while others may set it. A queued line
// is printed with the tag in force at printing, not at the report.
void APMMonitor::setLogTag(std::string tag) {
  std::lock_guard lock(mutex_);
  logTag_ = std::move(tag);
}

std::string APMMonitor::logTag() const {
  std::lock_guard lock(mutex_);
  return logTag_;
}

namespace {
std::mutex& reportTapMutex() {
  // Allocated and never freed, like the slot below, so that a report made while the process exits
  // still finds it.
  static std::mutex* m = new std::mutex();
  return *m;
}
APMMonitor::ReportTap& reportTapSlot() {
  static auto* tap = new APMMonitor::ReportTap();
  return *tap;
}
std::atomic<bool> gReportTapSet{false};  // whether reportTapSlot() holds a tap
}  // namespace

// An empty function removes the tap. The flag mirrors the slot so that isReportedLevel can ask
// without taking the mutex.
void APMMonitor::setReportTap(ReportTap tap) {
  std::lock_guard lock(reportTapMutex());
  gReportTapSet = static_cast<bool>(tap);
  reportTapSlot() = std::move(tap);
}

// Answers with the same tests that logWithLevel applies, so the two must change together. A tap
// receives each report, dropped or not, and so makes every level count as reported.
bool APMMonitor::isReportedLevel(std::int64_t level) const {
  if (gReportTapSet) return true;
  const bool loggable = isLoggableLevel(level);
  const bool monitorable = isMonitorableLevel(level);
  if (!loggable && !monitorable) return false;
  return level < 8 || verboseLoggingEnabled_;
}

// MARK: - Reporting

void APMMonitor::logWithLevel(std::int64_t level, std::int64_t messageCode,
                              std::string_view message, const platform::ValueList& contexts) {
  // The tap is copied and then called with the mutex released, so it may call setReportTap without
  // waiting for itself. It runs ahead of the level tests and therefore also sees reports that go
  // nowhere else.
  ReportTap tap;
  {
    std::lock_guard lock(reportTapMutex());
    tap = reportTapSlot();
  }
  if (tap) tap(level, messageCode, std::string(message), contexts);

  const bool loggable = isLoggableLevel(level);
  const bool monitorable = isMonitorableLevel(level);
  if (!loggable && !monitorable) return;
  // Also catches levels past the table: 12 is monitorable, yet it reaches the sample only while
  // verbose logging is on. A negative level is not held back here.
  if (level >= 8 && !verboseLoggingEnabled_) return;
  // The text is formed here and not on the queue, so the contexts are described as they are at the
  // time of the report and need not outlive the call.
  if (loggable) {
    logToConsole(messageCode, stringWithLogMessage(message, level, contexts, encodeContexts_),
                 level);
  }
  if (monitorable) {
    // The sample gets the reduced form only. Context 5 followed by a measurement error that
    // carries "bind values,25,A" gives "5", the error's domain and then that text, joined with
    // commas.
    std::string encoded = encodedStringWithContextArray(contexts, false);
    const std::string monitorContext = APMMonitorContextString(contexts);
    if (!monitorContext.empty()) encoded += "," + monitorContext;
    insertOrUpdateMonitoringDataWithMessage(message, std::move(encoded), level);
  }
}

bool APMMonitor::isLoggableLevel(std::int64_t level) const {
  // The second test is needed because the table maps sample-only levels 2 and 5 to error and
  // warning, which the logger may well let through.
  return GULIsLoggableLevel(APMASLLogger::GULLoggerLevelFromLogLevel(level)) &&
         !isSilentLevel(level);
}

void APMMonitor::logToConsole(std::int64_t messageCode, std::string text, std::int64_t level) {
  std::weak_ptr<APMMonitor> weak = weak_from_this();
  // Raised before the block is queued and lowered after the line is printed, so a line in between
  // counts as unprinted when a flush runs out of time.
  ++unprintedConsoleLines_;
  monitorQueue_->async([weak, messageCode, text = std::move(text), level] {
    auto self = weak.lock();
    if (!self) return;
    if (self->logger_) self->logger_->logMessage(text, self->logTag(), messageCode, level);
    --self->unprintedConsoleLines_;
  });
}

std::optional<std::string> APMMonitor::logLevelDescriptionFromLogLevel(std::int64_t level) {
  // Verbose has no label, nor has a level outside the table.
  if (!inTable(level) || level == 8) return std::nullopt;
  if (level <= 2) return "ERROR";
  if (level <= 5) return "WARNING";
  return level == 6 ? "NOTICE" : "DEBUG";
}

bool APMMonitor::isSilentLevel(std::int64_t level) {
  return !inTable(level) || level == 2 || level == 5;
}

bool APMMonitor::isMonitorableLevel(std::int64_t level) {
  // Together with isSilentLevel this sorts the levels: 1 and 4 go to both places, 2 and 5 to the
  // sample alone, and 0, 3, 6, 7 and 8 to the console alone. A level outside the table is silent
  // on the console but still monitorable.
  return !inTable(level) || level == 1 || level == 2 || level == 4 || level == 5;
}

// For "Failed" with contexts 3 and "a" the plain form is "Failed: 3, a" and the encoded one
// "Failed: 3, -". An empty message gets a placeholder so that the line is never blank.
std::string APMMonitor::stringWithLogMessage(std::string_view message, std::int64_t,
                                             const platform::ValueList& contexts,
                                             bool encodeContexts) {
  std::string text = message.empty() ? std::string("(Message was empty)") : std::string(message);
  if (contexts.empty()) return text;
  text += ": ";
  if (encodeContexts) return text + encodedStringWithContextArray(contexts, true);
  for (std::size_t i = 0; i < contexts.size(); ++i) {
    if (i) text += ", ";
    text += plainContext(contexts[i]);
  }
  return text;
}

std::string APMMonitor::encodedStringWithContextArray(const platform::ValueList& contexts,
                                                      bool insertSpaces) {
  std::string text;
  for (std::size_t i = 0; i < contexts.size(); ++i) {
    // A null context adds an empty piece but keeps its comma, so positions hold: 1, null, 2
    // becomes "1,,2".
    if (i) text += insertSpaces ? ", " : ",";
    text += encodedStringWithContextObject(contexts[i]);
  }
  return text;
}

std::string APMMonitor::encodedStringWithContextObject(const platform::Value& context) {
  if (context.isNull()) return "";
  if (context.isString()) return "-";  // the text itself never leaves the process
  if (const auto* i = context.ifInt()) return encodedNumber(*i);
  if (const auto* b = context.ifBool()) return *b ? "1" : "0";
  // The fraction is cut off first: 12.7 gives "12" and 250.9 gives "100...999". Infinities and
  // huge values end at the 64-bit limits and NaN gives "0".
  if (const auto* d = context.ifDouble()) return encodedNumber(APMSaturatingInt64(*d));
  if (const auto* e = context.ifError()) {
    // Only the domain goes out; code and description are left behind. A null error and an empty
    // domain both give "-".
    return (*e && !(*e)->domain.empty()) ? (*e)->domain : std::string("-");
  }
  if (const auto* o = context.ifObject()) {
    if (const auto* exception = dynamic_cast<const APMExceptionContext*>(o->get())) {
      const auto frame = lastAPMSymbolFromException(exception);
      return (frame && !frame->empty()) ? *frame : std::string("-");
    }
  }
  // Reached by objects other than exceptions, by a null object pointer and by the kinds of value
  // not named above.
  return "?";
}

std::optional<std::string>
APMMonitor::lastAPMSymbolFromException(const APMExceptionContext* exception) {
  if (!exception) return std::nullopt;
  const auto& lines = exception->callStackSymbols;
  // The search starts at the third line, so with fewer there is nothing to look at. The name is
  // also the answer when no later line mentions APM.
  if (lines.size() < 3) return exception->name;
  for (std::size_t i = 2; i < lines.size(); ++i) {
    std::vector<std::string> pieces;
    std::istringstream words(lines[i]);
    for (std::string word; words >> word;)
      pieces.push_back(word);
    if (pieces.size() <= 4) continue;
    // A line "3 App 0x1 APMRun + 12" has "+" as its fifth word, so the symbol is the fourth,
    // "APMRun". In "3 App 0x1 -[APMFoo bar] + 12" the symbol itself holds a space, so words four
    // and five are joined again. Both cases need at least five words.
    const std::string candidate = pieces[4] == "+" ? pieces[3] : pieces[3] + " " + pieces[4];
    if (containsAPMCaseInsensitive(candidate)) return candidate;
  }
  return exception->name;
}

std::string APMMonitor::monitoringDataKeyWithMessage(std::string_view message, std::int64_t level,
                                                     std::int64_t libraryVersion) {
  // Level 1, version 5 and message "Failed" give "1E_5:Failed". The message code is not part of
  // the key, and levels 0 to 2 share a letter, so such reports with the same message fall under
  // one key.
  const char letter = (level >= 0 && level <= 2) ? 'E' : (level >= 3 && level <= 5) ? 'W' : '?';
  std::string key = "1";
  key.push_back(letter);
  key.append("_").append(std::to_string(libraryVersion)).append(":").append(message);
  return key;
}

// MARK: - Health sample

void APMMonitor::insertOrUpdateMonitoringDataWithMessage(std::string_view message,
                                                         std::string encodedContext,
                                                         std::int64_t level) {
  std::weak_ptr<APMMonitor> weak = weak_from_this();
  // A report is owed to the store from here until writeStoredRecord has written it or a load drops
  // it.
  ++unwrittenReports_;
  // The message is only a view that may end with the call, so the key is built as an owned string
  // before the block is queued.
  monitorQueue_->async([weak, key = monitoringDataKeyWithMessage(message, level, libraryVersion_),
                        context = std::move(encodedContext)] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lock(self->sampleMutex_);
      self->monitoringSampledData_.insertOrUpdateSampledDataWithKey(key, context);
      // Counted under the same lock as the change to the sample, so whoever copies the sample also
      // takes the exact number of reports that copy covers.
      ++self->reportsTakenSinceWrite_;
    }
    self->scheduleMonitoringDataSaveOnMonitorQueue();
  });
}

std::optional<APMMonitor::MonitoringDataDispatch>
APMMonitor::takeMonitoringDataForDispatchWithSamplePeriod(double samplePeriod,
                                                          double lastSampledTimestamp) {
  MonitoringDataDispatch dispatch;
  {
    std::lock_guard lock(sampleMutex_);
    // Before the first load the memory holds nothing of what earlier runs stored, so there is no
    // proper answer to give yet.
    if (!sampleLoaded_) return std::nullopt;
    // Copied before the dispatch text is asked for: the record has to hold the sample the text is
    // made from, so that a later return can merge it again.
    platform::Value record = monitoringSampledData_.sampledData();
    auto text = monitoringSampledData_.monitoringDataForDispatchWithSamplePeriod(
        samplePeriod, lastSampledTimestamp);
    if (!text) return std::nullopt;
    dispatch.text = std::move(*text);
    dispatch.record = std::move(record);  // null when the text is "0:"
    dispatch.sampleGeneration = sampleGeneration_;
  }
  // Written here rather than queued: a write queued behind a console that is behind would still
  // be waiting when the process ends, and the next start would send the same reports again.
  if (!dispatch.record.isNull()) writeStoredRecord();
  return dispatch;
}

// Merges the dispatch's record into the sample, next to whatever was reported since. If the sample
// was loaded anew in between, as after a clear, the generations differ and the record is dropped,
// so cleared data does not come back.
void APMMonitor::returnMonitoringDataOfDispatch(const MonitoringDataDispatch& dispatch) {
  if (dispatch.record.isNull()) return;
  {
    std::lock_guard lock(sampleMutex_);
    if (dispatch.sampleGeneration != sampleGeneration_) return;
    monitoringSampledData_.mergeSampledData(dispatch.record);
  }
  writeStoredRecord();
}

std::optional<std::string>
APMMonitor::monitoringDataForDispatchWithSamplePeriod(double samplePeriod,
                                                      double lastSampledTimestamp) {
  // The record is let go here, so a caller of this form cannot return the dispatch later.
  auto dispatch = takeMonitoringDataForDispatchWithSamplePeriod(samplePeriod, lastSampledTimestamp);
  if (!dispatch) return std::nullopt;
  return std::move(dispatch->text);
}

void APMMonitor::clearMonitoringData() {
  // Running on the queue puts the clearing behind the reports already queued, so they are cleared
  // too instead of turning up afterwards.
  monitorQueue_->sync([&] {
    auto shared = APMUserDefaults::sharedUserDefaults();
    // Removes the stored setting alone; the mode this process runs in does not change.
    shared->removeObjectForKey(platform::Value(APMPersistedConfigDebugModeKey));
    shared->removeObjectForKey(platform::Value(APMUserDefaultsHealthMonitorKey));
    if (monitorUserDefaults_) {
      monitorUserDefaults_->removeObjectForKey(platform::Value(APMUserDefaultsHealthMonitorKey));
    }
    // Loading after the removal is what empties the sample in memory. It also cancels an owed save
    // and raises the generation, so dispatches still out cannot be merged back.
    loadMonitoringDataFromUserDefaultsOnMonitorQueue();
  });
}

platform::Value APMMonitor::sampledDataForTesting() {
  platform::Value data;
  monitorQueue_->sync([&] {
    std::lock_guard lock(sampleMutex_);
    data = monitoringSampledData_.sampledData();
  });
  return data;
}

void APMMonitor::waitForMonitorQueue() {
  // An empty block goes behind those already queued, so its return means that they have run.
  monitorQueue_->sync([] {});
}

bool APMMonitor::flushMonitoringData(double deadline) {
  // On the queue itself, waiting for a queued block would mean waiting for this very call to end,
  // so the sample is written directly.
  if (monitorQueue_->isCurrent()) {
    if (monitoringDataUnsaved_) saveMonitoringDataToUserDefaultsOnMonitorQueue();
    return true;
  }
  // The deadline is a point on the uptime clock, not a duration. One already past skips the wait
  // and leaves the answer to the counters.
  const double remaining = deadline - platform::Clock::current().uptime();
  if (remaining > 0) {
    struct Flushed {
      std::mutex mutex;
      std::condition_variable cv;
      bool done = false;  // guarded by mutex
    };
    // Shared with the block instead of living on the stack, because the block may still run after
    // this call has given up at the deadline.
    auto flushed = std::make_shared<Flushed>();
    std::weak_ptr<APMMonitor> weak = weak_from_this();
    // Queued behind the earlier blocks, so once it has run they have too. It writes at once and
    // does not wait for the save interval.
    monitorQueue_->async([weak, flushed] {
      if (auto self = weak.lock(); self && self->monitoringDataUnsaved_) {
        self->saveMonitoringDataToUserDefaultsOnMonitorQueue();
      }
      {
        // Set under the mutex so that the change cannot slip in between the waiter's test and its
        // going to sleep, which would lose the wake-up.
        std::lock_guard lock(flushed->mutex);
        flushed->done = true;
      }
      flushed->cv.notify_all();
    });
    // Each block prints a line or writes one small file, but a flood of reports can queue more
    // of them than the exit has time for: the wait ends at the deadline whatever is left.
    platform::AllowMainLoopWait drain(platform::MainLoopWait::ExitDrain);
    LUMORA_CHECK_MAY_BLOCK("monitor flush at exit");
    std::unique_lock lock(flushed->mutex);
    if (platform::waitOnClock(lock, flushed->cv, remaining, [&] { return flushed->done; })) {
      return true;
    }
  }
  // Nothing unwritten: nothing to say, and nothing lost.
  if (unwrittenReports_ == 0 && unprintedConsoleLines_ == 0) return true;
  // Written straight to the platform log: a line through the monitor would queue behind the
  // backlog it reports.
  const auto counted = [](std::int64_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
  };
  platform::Log::cached("com.lumora.measurement", "exit")
      ->error("the measurement monitor's queue was still busy when the exit bound was reached: " +
              counted(unwrittenReports_, "monitored report is", "monitored reports are") +
              " not in its stored health record and " +
              counted(unprintedConsoleLines_, "console line was", "console lines were") +
              " not printed");
  return false;
}

void APMMonitor::migrateMonitorDataOnMonitorQueue() {
  LUMORA_CHECK_SEQUENCE(monitorSequence_);
  if (!monitorUserDefaults_) return;
  auto shared = APMUserDefaults::sharedUserDefaults();
  const platform::Value healthKey(APMUserDefaultsHealthMonitorKey);
  const platform::Value stateKey(APMUserDefaultsMonitorMigrationStateKey);
  std::int64_t state = monitorUserDefaults_->integerForKey(stateKey);
  if (state == 0) {
    const platform::Value stored = shared->objectForKey(healthKey);
    // Only a list is taken over, and never on top of a record the monitor's suite already holds.
    if (stored.isList() && monitorUserDefaults_->objectForKey(healthKey).isNull()) {
      monitorUserDefaults_->setObject(stored, healthKey);
    }
    // The copy and its state are synchronised before the old record is removed. A process that
    // ends between the two steps finds the copied state at its next start and repeats only the
    // removal.
    monitorUserDefaults_->setInteger(APMMonitorMigrationStateCopied, stateKey);
    monitorUserDefaults_->synchronize();
    state = APMMonitorMigrationStateCopied;
  }
  // Deliberately not an else: a first run falls through both steps, an interrupted one enters
  // here, and a completed one does neither.
  if (state == APMMonitorMigrationStateCopied) {
    shared->removeObjectForKey(healthKey);
    shared->synchronize();
    monitorUserDefaults_->setInteger(APMMonitorMigrationStateComplete, stateKey);
    monitorUserDefaults_->synchronize();
  }
}

void APMMonitor::loadMonitoringDataFromUserDefaultsOnMonitorQueue() {
  LUMORA_CHECK_SEQUENCE(monitorSequence_);
  monitoringDataUnsaved_ = false;  // the sample is what is stored
  // Read before the lock is taken, so reports and dispatches are not held up by preference access.
  APMMonitoringSampledData stored(
      monitorUserDefaults_
          ? monitorUserDefaults_->objectForKey(platform::Value(APMUserDefaultsHealthMonitorKey))
          : platform::Value());
  std::lock_guard lock(sampleMutex_);
  // Reports taken since the last write are dropped with the sample: nothing owes them a write.
  unwrittenReports_ -= std::exchange(reportsTakenSinceWrite_, 0);
  monitoringSampledData_ = std::move(stored);
  // Set even when there is no suite to read from: the sample then starts empty and dispatches can
  // still be taken.
  sampleLoaded_ = true;
  ++sampleGeneration_;
}

void APMMonitor::saveMonitoringDataToUserDefaultsOnMonitorQueue() {
  LUMORA_CHECK_SEQUENCE(monitorSequence_);
  writeMonitoringData();
}

void APMMonitor::scheduleMonitoringDataSaveOnMonitorQueue() {
  LUMORA_CHECK_SEQUENCE(monitorSequence_);
  monitoringDataUnsaved_ = true;
  // The pending save copies the sample when it runs, so it will include this report as well.
  if (monitoringDataSaveScheduled_) return;
  // Each write replaces the whole preference file: a report per line of a flood must not cost a
  // write per line. A clock set back still waits at most one interval.
  const double now = platform::Clock::current().uptime();
  // Suppose an interval of 10 and a last save at 100. A report at 104 waits 6; one at 115 gets -5
  // and is written at once. With the clock back at 50 the sum would be 60, which the minimum cuts
  // to 10. The first save does not wait.
  const double wait = lastMonitoringDataSave_
                          ? std::min(APMMonitorSampleWriteInterval,
                                     *lastMonitoringDataSave_ + APMMonitorSampleWriteInterval - now)
                          : 0.0;
  if (wait <= 0) {
    saveMonitoringDataToUserDefaultsOnMonitorQueue();
    return;
  }
  monitoringDataSaveScheduled_ = true;
  std::weak_ptr<APMMonitor> weak = weak_from_this();
  monitorQueue_->asyncAfter(wait, [weak] {
    auto self = weak.lock();
    if (!self) return;
    // Cleared first so that the next report can schedule again. A flush or a load may have settled
    // the sample meanwhile, and then there is nothing to write.
    self->monitoringDataSaveScheduled_ = false;
    if (self->monitoringDataUnsaved_) self->saveMonitoringDataToUserDefaultsOnMonitorQueue();
  });
}

// The two fields set here have no lock: the callers run on the monitor queue, or in the destructor
// when nobody else holds the monitor. Other threads that need a write call writeStoredRecord
// directly.
void APMMonitor::writeMonitoringData() {
  monitoringDataUnsaved_ = false;
  lastMonitoringDataSave_ = platform::Clock::current().uptime();
  writeStoredRecord();
}

void APMMonitor::writeStoredRecord() {
  // The copy and its write go together: of two writers, the later copy reaches the file last.
  std::lock_guard write(recordWriteMutex_);
  platform::Value sample;
  std::int64_t written = 0;
  {
    // Taken inside recordWriteMutex_ and released before the file is touched, so reports are not
    // held up by the write. Callers must not hold sampleMutex_ when they come here, or they would
    // wait for themselves.
    std::lock_guard lock(sampleMutex_);
    sample = monitoringSampledData_.sampledData();
    // Takes the count and restarts it at 0: a report that arrives during the write is not in this
    // copy and belongs to the next one.
    written = std::exchange(reportsTakenSinceWrite_, 0);
  }
  if (monitorUserDefaults_) {
    monitorUserDefaults_->setObject(sample, platform::Value(APMUserDefaultsHealthMonitorKey));
    monitorUserDefaults_->synchronize();
  }
  // Counted as written once the file has them: an exit cut short during the write loses them.
  unwrittenReports_ -= written;
}

// MARK: - Process-wide monitor

std::shared_ptr<APMMonitor> APMProcessMonitor() {
  auto& state = processMonitorState();
  const auto self = std::this_thread::get_id();
  // Only constructs. Starting is left for later, when state.starting already names the monitor,
  // which is why initWithLogLevel, doing both at once, is not used here.
  const auto build = [] {
    return std::make_shared<APMMonitor>(6, std::make_shared<APMASLLogger>(),
                                        APMMeasurementLibraryVersion);
  };
  {
    std::unique_lock lock(state.mutex);
    // A thread leaves with the finished monitor, as the new builder, or, if it is the builder
    // already, with the monitor in progress. While another thread builds it waits and then looks
    // again from the top, since that build may have failed and left the task open.
    for (;;) {
      if (state.monitor) return state.monitor;
      if (!state.builder) {
        state.builder = self;
        break;
      }
      if (*state.builder == self) {
        // A report made while this thread starts the monitor goes to the one being started.
        if (state.starting) return state.starting;
        // Only the bare constructor could come back here, and it reaches nothing that reports;
        // a monitor of its own keeps such a call from waiting for itself.
        return build();
      }
      state.started.wait(lock);
    }
  }
  // Built and started outside the lock: starting reads preferences and file locations, which
  // may report, into this function again on this thread. Starting waits for no other thread, so
  // the threads waiting above for it cannot hold it up.
  const auto finish = [&state](std::shared_ptr<APMMonitor> monitor) {
    std::shared_ptr<APMMonitor> result;
    {
      std::lock_guard lock(state.mutex);
      // Done for success and failure alike: the waiting threads then find either a monitor or a
      // free builder's place. Left set, it would keep them waiting for good.
      state.builder.reset();
      state.starting.reset();
      // A monitor a test installed meanwhile stays.
      if (!state.monitor) state.monitor = std::move(monitor);
      // This may be a monitor installed meanwhile, so the caller must use the result and not the
      // one it built.
      result = state.monitor;
    }
    state.started.notify_all();
    return result;
  };
  std::shared_ptr<APMMonitor> monitor;
  try {
    monitor = build();
    {
      std::lock_guard lock(state.mutex);
      state.starting = monitor;
    }
    monitor->start();
  } catch (...) {
    finish(nullptr);  // the waiting threads try again
    throw;
  }
  return finish(std::move(monitor));
}

void APMSetProcessMonitorForTesting(std::shared_ptr<APMMonitor> monitor) {
  auto& state = processMonitorState();
  {
    // Passing null makes the next APMProcessMonitor call build a new monitor, and a monitor passed
    // during a build releases the waiting threads at once.
    std::lock_guard lock(state.mutex);
    state.monitor = std::move(monitor);
  }
  state.started.notify_all();
}
