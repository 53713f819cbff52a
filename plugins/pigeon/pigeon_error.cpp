/*
 * Turns failures and results into the lists sent as replies: a failure becomes [code, message,
 * details], a result a one-element list. The exception form rethrows to learn the type, then hands
 * the two error types that carry their own fields to their overloads. Other exceptions are logged
 * with a call stack and described by their text and type name.
 */
#include "plugins/pigeon/pigeon_error.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "platform/log/log.h"

namespace pigeon {

namespace {

platform::Value optionalString(const std::optional<std::string>& s) {
  return s ? platform::Value(*s) : platform::Value();
}

// "std::runtime_error" -> "runtime_error"; template arguments are kept whole.
std::string typeNameWithoutNamespace(const std::type_info& type) {
  int status = 0;
  // The demangler returns a malloc'ed buffer, hence std::free; if it fails, the mangled name is
  // used instead.
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  std::string name = status == 0 && demangled ? demangled.get() : type.name();
  // Only a "::" outside angle brackets moves the cut: "a::Box<b::C>" is cut after "a::" and gives
  // "Box<b::C>".
  std::size_t depth = 0, cut = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '<') ++depth;
    if (name[i] == '>' && depth > 0) --depth;
    if (depth == 0 && name.compare(i, 2, "::") == 0) cut = i + 2;
  }
  return name.substr(cut);
}

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// The call stack names the executable's path and its symbols: it stays in the host's log, at
// debug level, and never goes into a reply.
void logCallStack(const std::string& what) {
  static const platform::LogPtr log = platform::Log::cached("com.lumora.pigeon", "channel");
  // Tested first, so no stack is walked or symbolised while debug logging is off.
  if (log->isEnabled(platform::LogType::Debug)) {
    log->debug("error reply \"" + what + "\" made at: " + callStackDescription());
  }
}

}  // namespace

std::string callStackDescription() {
  void* frames[64];
  int count = ::backtrace(frames, 64);
  // One malloc'ed block holds the array and its strings, so a single free releases both; a null
  // result prints "?" for each frame.
  std::unique_ptr<char*, void (*)(void*)> symbols(::backtrace_symbols(frames, count), std::free);
  std::string out = "(\n";
  for (int i = 0; i < count; ++i) {
    out += "    " + quoted(symbols ? symbols.get()[i] : "?");
    out += i + 1 < count ? ",\n" : "\n";
  }
  out += ")";
  return out;
}

platform::Value wrapError(const PigeonError& error) {
  return platform::Value::list({error.code, optionalString(error.message), error.details});
}

platform::Value wrapError(const flutter::Error& error) {
  return platform::Value::list({error.code, optionalString(error.message), error.details});
}

platform::Value wrapError(const std::exception_ptr& error) {
  // PigeonError derives from std::exception, so its clause must precede the general one or its
  // message and details would be lost. The pointer must not be null.
  try {
    std::rethrow_exception(error);
  } catch (const PigeonError& e) {
    return wrapError(e);
  } catch (const flutter::Error& e) {
    return wrapError(e);
  } catch (const std::exception& e) {
    logCallStack(e.what());
    // typeid on the reference names the type that was thrown, not std::exception.
    return platform::Value::list(
        {std::string(e.what()), typeNameWithoutNamespace(typeid(e)), platform::Value()});
  } catch (...) {
    logCallStack("unknown error");
    return platform::Value::list({"unknown error", "unknown", platform::Value()});
  }
}

platform::Value wrapResult(const platform::Value& result,
                           const std::optional<flutter::Error>& error) {
  if (error) return wrapError(*error);
  return platform::Value::list({result});
}

}  // namespace pigeon
