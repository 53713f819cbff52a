/*
 * Keeps user scripts and message handlers behind one mutex and carries posted messages to the main
 * queue. A post looks up its handler at once, then queues a closure that holds controller, handler
 * and message; deliver() later calls the handler on the main thread with no lock held. The list
 * getters return copies made under the lock, so callers can iterate and call out without it.
 */
#include "platform/webkit/user_content_controller.h"

#include <utility>

#include "platform/dispatch/queue.h"

namespace platform::webkit {

using platform::Value;

platform::ValueMap UserScript::engineState() const {
  return {{Value("source"), Value(source)},
          {Value("injectionTime"),
           Value(injectionTime == UserScriptInjectionTime::atDocumentStart ? "atDocumentStart"
                                                                           : "atDocumentEnd")},
          {Value("forMainFrameOnly"), Value(forMainFrameOnly)}};
}

platform::ValueMap ScriptMessage::engineState() const {
  return {{Value("name"), Value(name)}, {Value("body"), body ? *body : Value()}};
}

bool UserContentController::addScriptMessageHandler(std::shared_ptr<ScriptMessageHandler> handler,
                                                    const std::string& name) {
  // A null handler gets the same false as a name in use, so a null from scriptMessageHandler() can
  // only mean that the name is not there.
  if (!handler) return false;
  std::lock_guard lock(mutex_);
  // emplace leaves an existing entry alone and reports false in second, so the first handler keeps
  // the name.
  return handlers_.emplace(name, std::move(handler)).second;
}

void UserContentController::removeScriptMessageHandlerForName(const std::string& name) {
  std::shared_ptr<ScriptMessageHandler> removed;  // released after the lock is dropped
  std::lock_guard lock(mutex_);
  if (auto it = handlers_.find(name); it != handlers_.end()) {
    removed = std::move(it->second);
    handlers_.erase(it);
  }
}

void UserContentController::removeAllScriptMessageHandlers() {
  // Declared before the lock and so destroyed after the unlock: a handler's destructor that called
  // back into the controller would otherwise block on the non-recursive mutex.
  std::map<std::string, std::shared_ptr<ScriptMessageHandler>> removed;
  std::lock_guard lock(mutex_);
  removed.swap(handlers_);
}

std::shared_ptr<ScriptMessageHandler>
UserContentController::scriptMessageHandler(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto it = handlers_.find(name);
  return it == handlers_.end() ? nullptr : it->second;
}

std::vector<std::string> UserContentController::scriptMessageHandlerNames() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  for (const auto& entry : handlers_)
    names.push_back(entry.first);
  return names;
}

void UserContentController::addUserScript(std::shared_ptr<UserScript> script) {
  if (!script) return;
  std::lock_guard lock(mutex_);
  userScripts_.push_back(std::move(script));
}

void UserContentController::removeAllUserScripts() {
  std::vector<std::shared_ptr<UserScript>> removed;
  std::lock_guard lock(mutex_);
  removed.swap(userScripts_);
}

std::vector<std::shared_ptr<UserScript>> UserContentController::userScripts() const {
  std::lock_guard lock(mutex_);
  return userScripts_;
}

bool UserContentController::postScriptMessage(const std::string& name,
                                              std::optional<platform::Value> body) {
  // The handler is fixed here: removing it before the main-loop turn does not cancel this message,
  // as the closure keeps it alive.
  auto handler = scriptMessageHandler(name);
  if (!handler) return false;
  // Needs a controller already owned by a shared_ptr; the copy keeps it alive until delivery.
  auto self = std::static_pointer_cast<UserContentController>(shared_from_this());
  auto message = std::make_shared<ScriptMessage>(name, std::move(body));
  platform::mainQueue()->async([self = std::move(self), handler = std::move(handler),
                                message = std::move(message)] { self->deliver(handler, message); });
  return true;
}

void UserContentController::deliver(const std::shared_ptr<ScriptMessageHandler>& handler,
                                    const std::shared_ptr<ScriptMessage>& message) {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  handler->userContentControllerDidReceiveScriptMessage(
      std::static_pointer_cast<UserContentController>(shared_from_this()), message);
}

platform::ValueMap UserContentController::engineState() const {
  platform::ValueList scripts;
  platform::ValueList names;
  // The two getters lock separately, so a change made between them can show in the names but not
  // in the scripts.
  for (const auto& script : userScripts())
    scripts.push_back(Value(script->engineState()));
  for (const auto& name : scriptMessageHandlerNames())
    names.push_back(Value(name));
  return {{Value("userScripts"), Value(std::move(scripts))},
          {Value("scriptMessageHandlers"), Value(std::move(names))}};
}

}  // namespace platform::webkit
