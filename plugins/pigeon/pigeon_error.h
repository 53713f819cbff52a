// The error type of generated interfaces and the one rule that turns any failure into the
// three-element error reply [code, message, details]. Plain value types; thread-safe.
#pragma once

#include <exception>
#include <optional>
#include <string>

#include "platform/core/value.h"
#include "platform/engine/error.h"

namespace pigeon {

// The code of the reply to a malformed request.
inline constexpr const char* kInvalidArgumentsCode = "invalid-arguments";

// Thrown (or returned) by generated and plugin code that chooses the error reply's fields. It is
// the one failure the interface plumbing, the plugin codecs and the plugins hand each other: a
// malformed request is one (invalidArguments), and so is a value a codec refuses to write on
// purpose.
class PigeonError : public std::exception {
 public:
  PigeonError(std::string theCode, std::optional<std::string> theMessage = std::nullopt,
              platform::Value theDetails = {})
      : code(std::move(theCode)), message(std::move(theMessage)), details(std::move(theDetails)) {}

  // A malformed request: the reply ["invalid-arguments", message, null]. The message names the
  // method and the argument's position (or the key) and what was expected.
  static PigeonError invalidArguments(std::string theMessage) {
    return PigeonError(kInvalidArgumentsCode, std::move(theMessage));
  }

  const char* what() const noexcept override { return code.c_str(); }
  friend bool operator==(const PigeonError& a, const PigeonError& b) {
    return a.code == b.code && a.message == b.message && a.details == b.details;
  }

  std::string code;
  std::optional<std::string> message;
  platform::Value details;
};

// The reply for a failure, tested in this order: a PigeonError, a flutter::Error (thrown as
// such), any other exception: [its description, its type name without namespace, null]. The
// call stack (the executable's path and symbols) goes to the log at debug level, never to the
// application.
platform::Value wrapError(const std::exception_ptr& error);
platform::Value wrapError(const PigeonError& error);
platform::Value wrapError(const flutter::Error& error);

// The reply of the completion-block form: [code, message, details] when `error` is given,
// else the one-element list [result].
platform::Value wrapResult(const platform::Value& result,
                           const std::optional<flutter::Error>& error = std::nullopt);

// The call stack of the calling thread as text: one quoted symbol per line, in parentheses. For
// the log only.
std::string callStackDescription();

}  // namespace pigeon
