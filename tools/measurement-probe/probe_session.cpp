/*
 * Reads commands from a stream line by line, runs the function registered for each one's op and
 * prints a JSON reply, and converts between platform values and JSON. run() hands each line to
 * handle(), which turns a std::exception from the command into an error reply, and print() writes
 * the result under the mutex that also guards the stored output error. The field readers throw
 * ProbeInputError, so a command can read its fields without catching anything itself. Commands and
 * finishers are to be added before run(), as the containers holding them have no lock.
 */
#include "tools/measurement-probe/probe_session.h"

#include <cerrno>
#include <cstdio>
#include <iostream>

#include "tools/peer_json.h"

namespace lumora::probe {

Json jsonFromValue(const platform::Value& value) {
  // Containers are walked here so that dates and objects inside them get their forms too;
  // everything else has the peer's form.
  if (const auto* date = value.ifDate()) return Json{{"$date", date->secondsSince1970}};
  if (const auto* object = value.ifObject()) {
    // A null object pointer prints as null; without this test the next line would dereference it.
    if (!*object) return nullptr;
    return Json{{"$object", (*object)->className()},
                {"description", (*object)->debugDescription()}};
  }
  if (const auto* list = value.ifList()) {
    Json items = Json::array();
    for (const auto& item : *list)
      items.push_back(jsonFromValue(item));
    return items;
  }
  if (const auto* map = value.ifMap()) {
    // Stays true for an empty map, which prints as {}. One key that is not a string, or that
    // starts with "$", turns the whole map into pairs: a map holding "$date" as a key prints as
    // {"$map": [["$date", 5]]} and so cannot be read back as a date.
    bool plainKeys = true;
    for (const auto& [key, item] : *map) {
      plainKeys = plainKeys && key.isString() && !key.asString().starts_with("$");
    }
    Json out = plainKeys ? Json::object() : Json::array();
    for (const auto& [key, item] : *map) {
      if (plainKeys) {
        out[key.asString()] = jsonFromValue(item);
      } else {
        out.push_back(Json::array({jsonFromValue(key), jsonFromValue(item)}));
      }
    }
    return plainKeys ? out : Json{{"$map", out}};
  }
  return lumora::peer::toJson(value);
}

platform::Value valueFromJson(const Json& json) {
  try {
    if (json.is_array()) {
      platform::ValueList list;
      for (const auto& item : json)
        list.push_back(valueFromJson(item));
      return platform::Value(std::move(list));
    }
    if (json.is_object()) {
      const auto date = json.find("$date");
      if (json.size() == 1 && date != json.end() && date->is_number()) {
        return platform::Value::date(date->get<double>());
      }
      // The size test comes first because an empty object has no first key to look at. A single
      // "$" key is left to the peer's parser, while {"$a": 1, "b": 2} has two keys and becomes an
      // ordinary map.
      if (json.size() != 1 || !json.begin().key().starts_with("$")) {
        platform::ValueMap map;
        for (const auto& [key, item] : json.items())
          map[platform::Value(key)] = valueFromJson(item);
        return platform::Value(std::move(map));
      }
    }
    return lumora::peer::fromJson(json);
  } catch (const std::invalid_argument& e) {
    // A ProbeInputError from a nested item is not a std::invalid_argument, so it passes the outer
    // levels unchanged.
    throw ProbeInputError(e.what());
  }
}

// The returned reference points into command and is valid only as long as it is. A field present
// with the value null counts as found; the caller's type check refuses it.
const Json& requiredField(const Json& command, const char* name) {
  const auto found = command.find(name);
  if (found == command.end()) throw ProbeInputError(std::string("missing field \"") + name + "\"");
  return *found;
}

std::string stringField(const Json& command, const char* name) {
  const Json& field = requiredField(command, name);
  if (!field.is_string()) throw ProbeInputError(std::string("\"") + name + "\" must be a string");
  return field.get<std::string>();
}

std::int64_t integerField(const Json& command, const char* name) {
  const Json& field = requiredField(command, name);
  // Tests how the number was written, not its value: 3 passes, 3.0 is refused.
  if (!field.is_number_integer()) {
    throw ProbeInputError(std::string("\"") + name + "\" must be an integer");
  }
  return field.get<std::int64_t>();
}

double numberField(const Json& command, const char* name) {
  const Json& field = requiredField(command, name);
  if (!field.is_number()) throw ProbeInputError(std::string("\"") + name + "\" must be a number");
  return field.get<double>();
}

bool boolField(const Json& command, const char* name, bool fallback) {
  // The fallback covers an absent field only; null or 1 is an error.
  const auto found = command.find(name);
  if (found == command.end()) return fallback;
  if (!found->is_boolean())
    throw ProbeInputError(std::string("\"") + name + "\" must be a boolean");
  return found->get<bool>();
}

std::vector<std::string> ProbeSession::commandNames() const {
  std::vector<std::string> names;
  names.reserve(commands_.size());
  for (const auto& entry : commands_)
    names.push_back(entry.first);
  return names;
}

void ProbeSession::add(const std::string& op, Command command) {
  // A second command added under the same name replaces the first.
  commands_[op] = std::move(command);
}

void ProbeSession::addFinisher(Finisher finisher) {
  finishers_.push_back(std::move(finisher));
}

void ProbeSession::print(const Json& line) {
  // The replace handler substitutes invalid UTF-8 where dump() would otherwise throw. Line breaks
  // inside strings are escaped, so the text is one output line.
  const std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  std::lock_guard lock(outputMutex_);
  if (outputError_) return;
  // Cleared so that an older errno is not taken for this write's; if the failure sets none, EIO
  // keeps the stored error nonzero.
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    outputError_ = errno ? errno : EIO;
  }
}

int ProbeSession::outputError() const {
  std::lock_guard lock(outputMutex_);
  return outputError_;
}

Json ProbeSession::handle(const std::string& line) {
  // With exceptions off, malformed text comes back as a discarded value.
  Json command = Json::parse(line, nullptr, false);
  if (command.is_discarded() || !command.is_object()) {
    return Json{{"op", "inputError"}, {"error", "not a JSON object"}};
  }
  Json reply = Json::object();
  if (command.contains("id")) reply["id"] = command["id"];
  const auto op = command.find("op");
  if (op == command.end() || !op->is_string()) {
    reply["op"] = "inputError";
    reply["error"] = "missing \"op\"";
    return reply;
  }
  reply["op"] = *op;
  const auto found = commands_.find(op->get<std::string>());
  if (found == commands_.end()) {
    reply["error"] = "unknown op";
    return reply;
  }
  try {
    // The command runs before "result" is created in the reply, so a throwing command leaves only
    // "error".
    reply["result"] = found->second(command);
  } catch (const std::exception& e) {
    reply["error"] = e.what();
  }
  return reply;
}

int ProbeSession::run(std::istream& in) {
  for (std::string line; std::getline(in, line);) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    print(handle(line));
    // Nobody reads the answers any more: what the commands so far did is kept (the finishers
    // flush it), and the probe ends rather than run the rest of its input for nobody.
    if (outputError()) break;
  }
  // Finishers run in the order they were added, also after an output failure. The status is read
  // after them, so a failure while they print counts too.
  for (const auto& finisher : finishers_)
    finisher();
  return outputError() ? kOutputFailedStatus : 0;
}

}  // namespace lumora::probe
