/*
 * Sending explicitly and being destroyed unanswered both claim one atomic flag before touching the
 * target, so only the first claim delivers.
 */
#include "platform/engine/reply_once.h"

#include <exception>

#include "platform/core/assertion.h"
#include "platform/engine/engine_log.h"

namespace flutter {

ReplyOnce::~ReplyOnce() {
  if (!replied_.exchange(true) && target_) {
    engineLog("handler on channel \"" + channel_ + "\" dropped its reply; sending the empty reply");
    // Destructors are noexcept by default, so an exception escaping here would terminate the
    // process.
    try {
      target_({});
    } catch (const std::exception& e) {
      engineError("the empty reply on channel \"" + channel_ + "\" threw (" + e.what() +
                  "); the exception was dropped");
    } catch (...) {
      engineError("the empty reply on channel \"" + channel_ +
                  "\" threw (unknown exception); the exception was dropped");
    }
  }
}

void ReplyOnce::reply(const platform::Bytes& bytes) {
  if (replied_.exchange(true)) {
    platform::assertionFailure(__FILE__, __LINE__,
                               "reply already sent on channel \"" + channel_ + "\"");
    return;
  }
  // The flag is already set, so if the target throws, the caller gets the exception and no empty
  // reply follows.
  if (target_) target_(bytes);
}

}  // namespace flutter
