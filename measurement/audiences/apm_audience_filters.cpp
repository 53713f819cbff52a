/*
 * Decides whether an event or a user property satisfies an audience filter, giving true, false, or
 * no value when the question cannot be answered. Control runs downward: the event and property
 * entry points check names and required fields, hand each value to
 * APMAudienceEvaluateFilterWithValue, and that picks a string, decimal, double or int64
 * comparison. The string and number evaluators validate their filter before reading operands from
 * it, so a malformed filter ends as a logged non-answer and not as a mismatch. Nothing is kept
 * between calls; regular expressions and parsed operands live only for one evaluation. Callers
 * must keep false and no value apart, because complementing applies only to a real answer.
 */
#include "measurement/audiences/apm_audience_filters.h"

#include <unicode/uregex.h>
#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>

#include "measurement/messages/message_fields.h"
#include "measurement/messages/nano_accessors.h"
#include "measurement/model/apm_debug_formatting.h"
#include "measurement/storage/apm_log_levels.h"
#include "measurement/storage/apm_monitor.h"

namespace {

namespace EventFilterField = apmpb_field::EventFilter;
namespace PropertyFilterField = apmpb_field::PropertyFilter;
namespace FilterField = apmpb_field::Filter;
namespace StringField = apmpb_field::StringFilter;
namespace NumberField = apmpb_field::NumberFilter;

void report(std::int64_t level, std::int64_t code, std::string_view message,
            platform::ValueList contexts = {}) {
  APMProcessMonitor()->logWithLevel(level, code, message, contexts);
}

// A null message becomes an empty Value, which lets callers build a log context before they have
// checked the pointer.
template <class Message> platform::Value object(const std::shared_ptr<Message>& message) {
  return message ? platform::Value(platform::ObjectPtr(message)) : platform::Value();
}

// An optional bool field that is present and set.
bool isSet(const NANOMessageBase* message, std::int32_t field) {
  return NANOHasField(message, field) && NANOGetBool(message, field);
}

// Keeps an absent field distinct from one that was sent, which the validity checks and name
// comparisons below depend on.
std::optional<std::string> presentString(const NANOMessageBase* message, std::int32_t field) {
  return NANOHasField(message, field) ? NANOGetString(message, field) : std::nullopt;
}

// Lets unique_ptr release the ICU handle on each return path, including those where setting a
// limit fails after the pattern was opened.
struct RegexCloser {
  void operator()(URegularExpression* re) const { uregex_close(re); }
};
using Regex = std::unique_ptr<URegularExpression, RegexCloser>;

// Converts in two passes: the first has no buffer and only measures, the second fills a string of
// exactly that length. The measured length is in UTF-16 units, so the two bytes of "é" need one.
// Text that fails to convert comes back as an empty string, the same as empty input.
std::u16string utf16(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  u_strFromUTF8(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), &status);
  std::u16string out(static_cast<std::size_t>(length), u'\0');
  // The measuring pass reports a buffer overflow for non-empty text, and ICU calls do nothing when
  // handed a failed status, so it must be cleared before the filling pass.
  status = U_ZERO_ERROR;
  u_strFromUTF8(out.data(), length, nullptr, text.data(), static_cast<int32_t>(text.size()),
                &status);
  return U_SUCCESS(status) ? out : std::u16string();
}

// ICU's full case folding: the form case-insensitive comparisons use.
std::u16string folded(std::string_view text) {
  const std::u16string source = utf16(text);
  if (source.empty()) return source;
  UErrorCode status = U_ZERO_ERROR;
  // Folding can change the length, so it is measured afresh: "ß" is one unit but folds to the two
  // units "ss".
  const int32_t length = u_strFoldCase(
      nullptr, 0, source.data(), static_cast<int32_t>(source.size()), U_FOLD_CASE_DEFAULT, &status);
  std::u16string out(static_cast<std::size_t>(length), u'\0');
  status = U_ZERO_ERROR;
  u_strFoldCase(out.data(), length, source.data(), static_cast<int32_t>(source.size()),
                U_FOLD_CASE_DEFAULT, &status);
  // If folding fails, the comparison continues with the unfolded text instead of losing the value.
  return U_SUCCESS(status) ? out : source;
}

// The string filter's validity; for a valid PATTERN filter, `compiled` (when asked for) receives
// the expression compiled with its match limits.
bool internalIsValidStringFilter(const std::shared_ptr<APMPBStringFilter>& filter,
                                 Regex* compiled) {
  const platform::ValueList context{object(filter)};
  if (!filter || !NANOHasField(filter.get(), StringField::kMatchType)) {
    report(APMLogLevelErrorConsoleAndSample, 9000, "String filter has no match type", context);
    return false;
  }
  const std::int32_t match = NANOGetInt32(filter.get(), StringField::kMatchType);
  // This type reads its operands from the expression list, so it has to be settled before the
  // single expression is demanded below. `compiled` stays empty for it.
  if (match == APMAudienceStringMatchAnyOf) {
    const auto list = NANOGetArray(filter.get(), StringField::kExpressionList, nullptr);
    if (!list || list->empty()) {
      report(APMLogLevelErrorConsoleAndSample, 9003, "String filter has no expression list",
             context);
      return false;
    }
    return true;
  }
  if (match == APMAudienceStringMatchUnset) {
    report(APMLogLevelErrorConsoleAndSample, 9001, "String filter has unknown match type", context);
    return false;
  }
  const auto expression = presentString(filter.get(), StringField::kExpression);
  if (!expression) {
    report(APMLogLevelErrorConsoleAndSample, 9002, "String filter has no expression", context);
    return false;
  }
  // Other match types need no more than an expression. That includes values outside the known
  // ones, which pass here and reach the default branch of the evaluator.
  if (match != APMAudienceStringMatchPattern) return true;
  const std::u16string pattern = utf16(*expression);
  // Case handling is built into the compiled pattern, which is why the evaluator hands the regex
  // its subject unfolded.
  const std::uint32_t flags =
      isSet(filter.get(), StringField::kCaseSensitive) ? 0 : UREGEX_CASE_INSENSITIVE;
  UErrorCode status = U_ZERO_ERROR;
  UParseError parseError;
  Regex re(uregex_open(pattern.data(), static_cast<int32_t>(pattern.size()), flags, &parseError,
                       &status));
  // Each step runs only if the previous one succeeded, so `re` is not touched after a failed open.
  // A failure to set either limit also makes the filter invalid, so no expression leaves here
  // without its limits.
  if (U_SUCCESS(status)) uregex_setTimeLimit(re.get(), APMAudienceRegexTimeLimit, &status);
  if (U_SUCCESS(status)) uregex_setStackLimit(re.get(), APMAudienceRegexStackLimit, &status);
  if (U_FAILURE(status)) {
    report(APMLogLevelErrorConsoleAndSample, 9004, "Unable to parse regular expression",
           {object(filter), platform::Value(std::string(u_errorName(status)))});
    return false;
  }
  // Ownership moves to the caller. When only validity was asked for, the expression is closed on
  // return.
  if (compiled) *compiled = std::move(re);
  return true;
}

// An empty `part` is a prefix of any text.
bool startsWith(const std::u16string& text, const std::u16string& part) {
  return text.size() >= part.size() && text.compare(0, part.size(), part) == 0;
}

bool endsWith(const std::u16string& text, const std::u16string& part) {
  // The size test must come first: for a text of 2 units and a part of 3, the unsigned subtraction
  // would wrap to a huge position and compare would throw.
  return text.size() >= part.size() &&
         text.compare(text.size() - part.size(), part.size(), part) == 0;
}

// Operand text read as a double without regard to locale ("5.", ".5", "+5").
std::optional<double> doubleFromText(const std::optional<std::string>& text) {
  // Strips the sign, puts a digit on both sides of the point, then parses and restores the sign.
  // "-.5" becomes ".5", then "0.5", and returns -0.5; "5." is parsed as "5". The numeric check has
  // to come first, because front() and back() below need at least one character left after the
  // sign.
  if (!text || !APMIsValidNumericString(*text)) return std::nullopt;
  std::string_view digits = *text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    // std::from_chars does not accept a leading '+', so the sign is handled by hand.
    digits.remove_prefix(1);
  }
  std::string normal(digits);
  if (normal.front() == '.') normal.insert(normal.begin(), '0');
  if (normal.back() == '.') normal.pop_back();
  double value = 0;
  const auto [end, error] = std::from_chars(normal.data(), normal.data() + normal.size(), value);
  // Requires the whole text to be consumed and the result to fit a double; a partly read or
  // out-of-range operand counts as unreadable.
  if (error != std::errc() || end != normal.data() + normal.size()) return std::nullopt;
  return negative ? -value : value;
}

APMAudienceOutcome evaluateNumberAsDecimal(const std::shared_ptr<APMPBNumberFilter>& filter,
                                           const APMDecimalNumber& value) {
  return APMAudienceEvaluateNumberFilterWithDecimalNumber(filter, value);
}

}  // namespace

// --- Strings ---

bool APMAudienceIsValidStringFilter(const std::shared_ptr<APMPBStringFilter>& filter) {
  // A pattern filter is still compiled here, since compiling is the only test of its expression.
  return internalIsValidStringFilter(filter, nullptr);
}

// Answers true or false for a comparison that ran, and no value when the text is missing, the
// filter is invalid or the regex match fails.
APMAudienceOutcome
APMAudienceEvaluateStringFilterWithString(const std::shared_ptr<APMPBStringFilter>& filter,
                                          const std::string* text) {
  if (!text) {
    report(APMLogLevelErrorConsoleAndSample, 9005,
           "Evaluation string is nil. Audience filter will not be evaluated");
    return std::nullopt;
  }
  // Filled by the validation call, so a pattern is compiled once per evaluation and not a second
  // time for matching.
  Regex compiled;
  if (!internalIsValidStringFilter(filter, &compiled)) {
    report(APMLogLevelErrorConsoleAndSample, 9006,
           "String filter is invalid. Audience filter will not be evaluated", {object(filter)});
    return std::nullopt;
  }
  const bool caseSensitive = isSet(filter.get(), StringField::kCaseSensitive);
  // Both sides of a comparison must pass through this same form. Without case sensitivity,
  // "Straße" and "STRASSE" both become "strasse" and compare equal; with it, their UTF-16 units
  // must be identical.
  const auto form = [caseSensitive](std::string_view raw) {
    return caseSensitive ? utf16(raw) : folded(raw);
  };
  // A list filter may carry no single expression and still be valid; the empty default is not used
  // in its branch.
  const std::string expression = presentString(filter.get(), StringField::kExpression).value_or("");
  switch (NANOGetInt32(filter.get(), StringField::kMatchType)) {
  case APMAudienceStringMatchPattern: {
    if (!compiled) {
      report(APMLogLevelErrorConsoleAndSample, 9008,
             "Parsed regex is nil. Audience filter will not be evaluated", {object(filter)});
      return std::nullopt;
    }
    // ICU keeps a pointer to this buffer instead of copying it, so `subject` must stay alive and
    // unchanged until the search is done.
    const std::u16string subject = utf16(*text);
    UErrorCode status = U_ZERO_ERROR;
    uregex_setText(compiled.get(), subject.data(), static_cast<int32_t>(subject.size()), &status);
    // Searches anywhere in the subject, so "b+" is found in "abbc". A pattern meant to cover the
    // whole text needs its own anchors.
    const bool found = U_SUCCESS(status) && uregex_findNext(compiled.get(), &status);
    if (U_FAILURE(status)) {
      // A pattern from the server must not hold the worker queue: the time and stack limits
      // end a runaway match here.
      report(APMLogLevelErrorConsoleAndSample, 9009,
             "Regular expression match exceeded its limit. Audience filter will not be evaluated",
             {object(filter), platform::Value(std::string(u_errorName(status)))});
      return std::nullopt;
    }
    return found;
  }
  case APMAudienceStringMatchPrefix:
    return startsWith(form(*text), form(expression));
  case APMAudienceStringMatchSuffix:
    return endsWith(form(*text), form(expression));
  case APMAudienceStringMatchContains:
    return form(*text).find(form(expression)) != std::u16string::npos;
  case APMAudienceStringMatchWholeText:
    return form(*text) == form(expression);
  case APMAudienceStringMatchAnyOf: {
    const std::u16string subject = form(*text);
    const auto list = NANOGetArray(filter.get(), StringField::kExpressionList, nullptr);
    // Entries that are not strings are skipped, and the first equal candidate ends the search.
    for (const auto& entry : list.value_or(platform::ValueList{})) {
      const std::string* candidate = entry.ifString();
      if (candidate && form(*candidate) == subject) return true;
    }
    return false;
  }
  case APMAudienceStringMatchUnset:
    report(APMLogLevelErrorConsoleAndSample, 9007,
           "Validated string filter has unknown comparison type. Audience filter will not be "
           "evaluated",
           {object(filter)});
    return std::nullopt;
  // An unlisted match type that passed validation counts as evaluated but not matched, unlike the
  // unset type above, which gives no answer.
  default:
    return false;
  }
}

// --- Numbers ---

bool APMAudienceIsValidNumberFilter(const std::shared_ptr<APMPBNumberFilter>& filter) {
  // Checks that the operands required by the comparison type are present and numeric: one value
  // for below, above and same value, two for a range. Only the text is checked; the evaluators
  // parse it later and handle a failed parse themselves.
  const platform::ValueList context{object(filter)};
  if (!filter || !NANOHasField(filter.get(), NumberField::kComparisonType)) {
    report(APMLogLevelErrorConsoleAndSample, 8006, "Number filter has no comparison type", context);
    return false;
  }
  const auto numeric = [&filter](std::int32_t field) {
    const auto text = presentString(filter.get(), field);
    return text && APMIsValidNumericString(*text);
  };
  switch (NANOGetInt32(filter.get(), NumberField::kComparisonType)) {
  case APMAudienceComparisonBelow:
  case APMAudienceComparisonAbove:
  case APMAudienceComparisonSameValue:
    if (!numeric(NumberField::kComparisonValue)) {
      report(APMLogLevelErrorConsoleAndSample, 8008,
             "Numeric filter does not have a valid comparison value. Filter", context);
      return false;
    }
    return true;
  case APMAudienceComparisonRange: {
    // Gathered in a flag instead of returning at once, so a filter with two bad bounds reports
    // both.
    bool valid = true;
    if (!numeric(NumberField::kMinComparisonValue)) {
      report(APMLogLevelErrorConsoleAndSample, 8009,
             "Numeric filter does not have a valid min comparison value. Filter", context);
      valid = false;
    }
    if (!numeric(NumberField::kMaxComparisonValue)) {
      report(APMLogLevelErrorConsoleAndSample, 8010,
             "Numeric filter does not have a valid max comparison value. Filter", context);
      valid = false;
    }
    return valid;
  }
  case APMAudienceComparisonUnset:
    report(APMLogLevelErrorConsoleAndSample, 8007, "Number filter has unknown comparison type",
           context);
    return false;
  default:
    report(APMLogLevelErrorConsoleAndSample, 8011,
           "Number filter has a real unknown comparison type", context);
    return false;
  }
}

// Works in two stages: the first switch parses the operands for the comparison type, the second
// compares. The dereferences in the second stage depend on the `valid` check between them, so a
// new comparison type needs a branch in both switches.
APMAudienceOutcome
APMAudienceEvaluateNumberFilterWithDecimalNumber(const std::shared_ptr<APMPBNumberFilter>& filter,
                                                 const APMDecimalNumber& value) {
  if (!APMAudienceIsValidNumberFilter(filter)) return std::nullopt;
  const platform::ValueList context{object(filter)};
  APMAudienceComparisonValues operands;
  // Reports the specific cause and marks the operands unusable. The check after the switch then
  // reports 8015 as well, so one bad operand leaves two log entries.
  const auto invalid = [&](std::int64_t code, const char* message) {
    report(APMLogLevelErrorConsoleAndSample, code, message, context);
    operands.setValid(false);
  };
  const std::int32_t type = NANOGetInt32(filter.get(), NumberField::kComparisonType);
  switch (type) {
  case APMAudienceComparisonBelow:
  case APMAudienceComparisonAbove:
  case APMAudienceComparisonSameValue: {
    const auto text = presentString(filter.get(), NumberField::kComparisonValue);
    if (!text) {
      invalid(8001, "Number filter has no comparison value");
    } else if (auto number = APMParseNumericValueFromString(*text)) {
      operands.setComparisonValue(std::move(number));
    } else {
      invalid(8002, "Number filter comparison value is not a number");
    }
    break;
  }
  case APMAudienceComparisonRange: {
    const auto low = presentString(filter.get(), NumberField::kMinComparisonValue);
    const auto high = presentString(filter.get(), NumberField::kMaxComparisonValue);
    if (!low || !high) {
      invalid(8003, "Number filter does not have both min and max comparison values");
      break;
    }
    operands.setMinComparisonValue(APMParseNumericValueFromString(*low));
    // Parsing can yield nothing even after validation, so each bound is tested before the
    // comparison dereferences it.
    if (!operands.minComparisonValue()) {
      invalid(8004, "Number filter min comparison value is not a number");
      break;
    }
    operands.setMaxComparisonValue(APMParseNumericValueFromString(*high));
    if (!operands.maxComparisonValue()) {
      invalid(8005, "Number filter max comparison value is not a number");
    }
    break;
  }
  case APMAudienceComparisonUnset:
    invalid(8000, "Number filter has unknown comparison type");
    break;
  default:
    break;
  }
  if (!operands.valid()) {
    report(APMLogLevelErrorConsoleAndSample, 8015,
           "Parsed decimal number comparison values are not valid. Audience filter will not be "
           "evaluated. Filter",
           context);
    return std::nullopt;
  }
  switch (type) {
  case APMAudienceComparisonBelow:
    return value < *operands.comparisonValue();
  case APMAudienceComparisonAbove:
    return value > *operands.comparisonValue();
  case APMAudienceComparisonSameValue:
    return value == *operands.comparisonValue();
  case APMAudienceComparisonRange:
    // Both ends are inclusive: a range of 1 to 5 accepts 1 and 5. A minimum above the maximum
    // accepts no value.
    return *operands.minComparisonValue() <= value && value <= *operands.maxComparisonValue();
  case APMAudienceComparisonUnset:
    report(APMLogLevelErrorConsoleAndSample, 8016,
           "Validated decimal number for number filter has unknown comparison type. Audience "
           "filter will not be evaluated",
           context);
    return std::nullopt;
  default:
    return false;
  }
}

// Builds the decimal directly from the integer, avoiding a detour through double that would round
// large values. For -1200 the result is negative, digits "12", exponent 2.
APMAudienceOutcome
APMAudienceEvaluateNumberFilterWithInt64(const std::shared_ptr<APMPBNumberFilter>& filter,
                                         std::int64_t value) {
  // Every int64 has an exact decimal (at most 19 digits).
  APMDecimalNumber number;
  number.negative = value < 0;
  // Negation is done in unsigned arithmetic because the smallest int64 has no positive
  // counterpart; its magnitude, 2 to the power 63, fits in uint64.
  std::uint64_t magnitude = value < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(value)
                                      : static_cast<std::uint64_t>(value);
  std::string digits = std::to_string(magnitude);
  std::int32_t exponent = 0;
  // Moves trailing zeros into the exponent: "1200" becomes "12" with exponent 2.
  while (!digits.empty() && digits.back() == '0') {
    digits.pop_back();
    ++exponent;
  }
  // Zero loses its only digit in the loop and comes out with exponent 1, so it is reset to one
  // fixed form: no digits, exponent 0, not negative.
  if (digits.empty()) {
    number.negative = false;
    exponent = 0;
  }
  number.digits = std::move(digits);
  number.exponent = exponent;
  return evaluateNumberAsDecimal(filter, number);
}

// Compares in double arithmetic, with the filter's operands converted to double as well, so
// equality needs a tolerance that the decimal path does without.
APMAudienceOutcome
APMAudienceEvaluateNumberFilterWithDouble(const std::shared_ptr<APMPBNumberFilter>& filter,
                                          double value) {
  if (!APMAudienceIsValidNumberFilter(filter)) return std::nullopt;
  const std::int32_t type = NANOGetInt32(filter.get(), NumberField::kComparisonType);
  std::optional<double> operand;
  std::optional<double> low;
  std::optional<double> high;
  bool read = true;
  if (type == APMAudienceComparisonRange) {
    low = doubleFromText(presentString(filter.get(), NumberField::kMinComparisonValue));
    high = doubleFromText(presentString(filter.get(), NumberField::kMaxComparisonValue));
    // A range needs both bounds. The comparisons below dereference these optionals unchecked, so
    // an unreadable operand has to stop here.
    read = low && high;
  } else {
    operand = doubleFromText(presentString(filter.get(), NumberField::kComparisonValue));
    read = operand.has_value();
  }
  if (!read) {
    report(APMLogLevelErrorConsoleAndSample, 8012,
           "Number filter is invalid, the comparison filter is not valid. Audience filter will "
           "not be evaluated",
           {object(filter)});
    return std::nullopt;
  }
  constexpr double infinity = std::numeric_limits<double>::infinity();
  switch (type) {
  case APMAudienceComparisonBelow:
    return value < *operand;
  case APMAudienceComparisonAbove:
    return value > *operand;
  case APMAudienceComparisonSameValue: {
    // Within one unit in the last place: c or one of its two neighbours.
    const double below = std::nextafter(std::nextafter(*operand, -infinity), -infinity);
    const double above = std::nextafter(std::nextafter(*operand, infinity), infinity);
    return below < value && value < above;
  }
  case APMAudienceComparisonRange:
    // Bounds are inclusive and compared exactly, without the tolerance used for equality.
    return *low <= value && value <= *high;
  case APMAudienceComparisonUnset:
    report(APMLogLevelErrorConsoleAndSample, 8013,
           "Validated double number filter has unknown comparison type. Audience filter will not "
           "be evaluated",
           {object(filter)});
    return std::nullopt;
  default:
    return false;
  }
}

// --- Values, events, properties ---

APMAudienceOutcome APMAudienceEvaluateFilterWithValue(const std::shared_ptr<APMPBFilter>& filter,
                                                      const APMValue& value) {
  const auto numberFilter =
      filter ? NANOGetMessage<APMPBNumberFilter>(filter.get(), FilterField::kNumberFilter)
             : nullptr;
  const auto stringFilter =
      filter ? NANOGetMessage<APMPBStringFilter>(filter.get(), FilterField::kStringFilter)
             : nullptr;
  const bool hasNumber = filter && NANOHasField(filter.get(), FilterField::kNumberFilter);
  const bool hasString = filter && NANOHasField(filter.get(), FilterField::kStringFilter);
  if (!hasNumber && !hasString) {
    report(APMLogLevelErrorConsoleAndSample, 7000,
           "Filter has neither a number nor string filter. Audience filter will not be evaluated",
           {value.value(), object(filter)});
    return std::nullopt;
  }
  APMAudienceOutcome outcome;
  // A number filter takes precedence: when both kinds are present, the string filter is not
  // consulted.
  if (hasNumber) {
    if (const std::string* text = value.stringValue()) {
      if (!APMIsValidNumericString(*text)) {
        report(APMLogLevelWarningConsoleOnly, 7001,
               "String value is not a numeric value. Audience filter will not be evaluated. "
               "Value, filter",
               {value.value(), object(filter)});
        return std::nullopt;
      }
      // Numeric text is compared as a decimal, so its digits are not rounded to a double first.
      const auto number = APMParseNumericValueFromString(*text);
      if (!number) return std::nullopt;
      outcome = APMAudienceEvaluateNumberFilterWithDecimalNumber(numberFilter, *number);
    } else if (value.isDouble()) {
      // NaN would make each comparison false, and a complemented filter would then turn that into
      // a match, so non-finite values are refused before comparing.
      if (!std::isfinite(value.doubleValue())) {
        report(APMLogLevelWarningConsoleOnly, 7002,
               "Value is not within double range. Audience filter will not be evaluated");
        return std::nullopt;
      }
      outcome = APMAudienceEvaluateNumberFilterWithDouble(numberFilter, value.doubleValue());
    } else if (value.isInt64()) {
      outcome = APMAudienceEvaluateNumberFilterWithInt64(numberFilter, value.int64Value());
    } else {
      return std::nullopt;
    }
  } else {
    const std::string* text = value.stringValue();
    if (!text) {
      report(APMLogLevelWarningConsoleOnly, 7003,
             "Value is not a string. Audience filter will not be evaluated");
      return std::nullopt;
    }
    outcome = APMAudienceEvaluateStringFilterWithString(stringFilter, text);
  }
  // Only a real answer is inverted. A "contains ab" filter on "xyz" gives false and becomes true
  // when complemented, while a filter that could not be evaluated stays without an answer. An
  // outcome also implies a non-null filter, since a null one has already returned.
  if (outcome && isSet(filter.get(), FilterField::kComplement)) return !*outcome;
  return outcome;
}

// All conditions must hold: the name, then the count filter if there is one, then each parameter
// filter in order. The first result other than true is returned, so order shows in the outcome: a
// mismatch followed by a missing parameter gives false, the reverse order gives no value.
APMAudienceOutcome APMAudienceEvaluateEventFilter(const std::shared_ptr<APMPBEventFilter>& filter,
                                                  const std::string& eventName,
                                                  const platform::ValueMap& parameters,
                                                  const APMEventAggregates* aggregates) {
  const platform::Value formattedName(APMFormattedEventName(eventName));
  if (!filter) {
    report(APMLogLevelErrorConsoleAndSample, 7004,
           "Event filter is nil. Audience filter will not be evaluated", {formattedName});
    return std::nullopt;
  }
  if (eventName.empty()) {
    report(APMLogLevelErrorConsoleAndSample, 7005,
           "Event name is nil. Audience filter will not be evaluated", {object(filter)});
    return std::nullopt;
  }
  // An absent filter name compares unequal to any event name, so it is turned away here too.
  if (presentString(filter.get(), EventFilterField::kEventName) != eventName) {
    report(APMLogLevelErrorConsoleAndSample, 7006,
           "Event filter name does not match event name. Audience filter will not be evaluated");
    return std::nullopt;
  }
  const bool hasCount = NANOHasField(filter.get(), EventFilterField::kEventCountFilter);
  const auto parameterFilters =
      NANOGetArray(filter.get(), EventFilterField::kFilters, APMPBFilter::classObject())
          .value_or(platform::ValueList{});
  // With no further conditions, the matching name alone satisfies the filter.
  if (!hasCount && parameterFilters.empty()) return true;
  if (hasCount) {
    // Aggregates matter only to a count filter; without one, the caller may pass null.
    if (!aggregates || aggregates->name() != eventName) {
      report(APMLogLevelErrorConsoleAndSample, 7007,
             "Event aggregates name does not match event name. Audience filter will not be "
             "evaluated",
             {platform::Value(aggregates ? aggregates->name() : std::string()), formattedName,
              object(filter)});
      return std::nullopt;
    }
    // The count is taken from the current session or from the lifetime total, depending on the
    // filter's session flag.
    const std::int64_t count = isSet(filter.get(), EventFilterField::kSessionScoped)
                                   ? aggregates->currentSessionCount()
                                   : aggregates->lifetimeCount();
    const auto outcome = APMAudienceEvaluateNumberFilterWithInt64(
        NANOGetMessage<APMPBNumberFilter>(filter.get(), EventFilterField::kEventCountFilter),
        count);
    // Comparing the optional with true catches both false and no value, and passes either on
    // unchanged.
    if (outcome != true) return outcome;
  }
  // Deferred in a lambda so the parameters are formatted only when a warning is actually reported.
  const auto parametersText = [&parameters] {
    return platform::Value(APMFormattedParametersDescription(platform::Value(parameters)));
  };
  for (const auto& element : parameterFilters) {
    // An element that is not a filter object gives null here and is reported as lacking a
    // parameter name.
    const auto parameterFilter = element.asObjectOf<APMPBFilter>();
    const auto name = parameterFilter
                          ? presentString(parameterFilter.get(), FilterField::kParamName)
                          : std::nullopt;
    if (!name) {
      report(APMLogLevelErrorConsoleAndSample, 7008,
             "Event filter does not have parameter name. Audience filter will not be evaluated",
             {formattedName, object(filter)});
      return std::nullopt;
    }
    const auto found = parameters.find(platform::Value(*name));
    const auto value =
        found == parameters.end() ? std::nullopt : APMValue::fromStored(found->second);
    // Covers both a parameter the event does not carry and one whose stored value could not be
    // turned into an APMValue.
    if (!value) {
      report(APMLogLevelWarningConsoleOnly, 7009,
             "Event does not have parameter required by filter. Audience filter will not be "
             "evaluated",
             {formattedName, parametersText(), object(parameterFilter)});
      return std::nullopt;
    }
    // Stricter than the value evaluator, which would parse numeric text: an event parameter "5" is
    // not tested against a lone number filter, whereas a user property "5" is.
    if (value->isString() && !NANOHasField(parameterFilter.get(), FilterField::kStringFilter)) {
      report(APMLogLevelWarningConsoleOnly, 7010,
             "Event param is a string and the filter does not have a string filter. Audience "
             "filter will not be evaluated. Event name, event params, filter",
             {formattedName, parametersText(), object(parameterFilter)});
      return std::nullopt;
    }
    const auto outcome = APMAudienceEvaluateFilterWithValue(parameterFilter, *value);
    if (outcome != true) return outcome;
  }
  return true;
}

// Checks run from the filter to the property and then to their agreement, because each later check
// dereferences what the earlier ones established. The final answer, complement included, comes
// from APMAudienceEvaluateFilterWithValue.
APMAudienceOutcome
APMAudienceEvaluatePropertyFilter(const std::shared_ptr<APMPBPropertyFilter>& filter,
                                  const APMUserAttribute* property) {
  if (!filter) {
    report(APMLogLevelErrorConsoleAndSample, 7011,
           "Property filter is nil. Audience filter will not be evaluated",
           property ? platform::ValueList{platform::Value(
                          APMFormattedUserPropertyName(property->name()))}
                    : platform::ValueList{});
    return std::nullopt;
  }
  if (!property) {
    report(APMLogLevelErrorConsoleAndSample, 7012,
           "User property is nil. Audience filter will not be evaluated");
    return std::nullopt;
  }
  if (presentString(filter.get(), PropertyFilterField::kPropertyName) != property->name()) {
    report(APMLogLevelErrorConsoleAndSample, 7013,
           "User property name does not match property filter name. Audience filter will not be "
           "evaluated");
    return std::nullopt;
  }
  if (!NANOHasField(filter.get(), PropertyFilterField::kFilter)) {
    report(APMLogLevelErrorConsoleAndSample, 7014,
           "Property filter does not have filter. Audience filter will not be evaluated");
    return std::nullopt;
  }
  const APMValue& value = property->value();
  // Turns away other value types with the property's name in the log; the value evaluator would
  // drop them under a number filter without reporting anything.
  if (!value.isString() && !value.isInt64() && !value.isDouble()) {
    report(APMLogLevelErrorConsoleAndSample, 7015,
           "Unknown user property type. Audience filter will not be evaluated. Property Name",
           {platform::Value(APMFormattedUserPropertyName(property->name()))});
    return std::nullopt;
  }
  return APMAudienceEvaluateFilterWithValue(
      NANOGetMessage<APMPBFilter>(filter.get(), PropertyFilterField::kFilter), value);
}
