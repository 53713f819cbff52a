/*
 * Passes heartbeat work on to a controller, adding the user agent when logging and turning flushed
 * payloads into header values. The constructors end in the one that takes a controller, which also
 * settles the provider. The blocking and asynchronous header calls share one conversion, so both
 * answer none for the same payloads.
 */
#include "zevevidi/core/fir_heartbeat_logger.h"

#include "zevevidi/core/fir_app.h"

std::optional<std::string>
FIRHeaderValueFromHeartbeatsPayload(const FIRHeartbeatsPayloadPtr& payload) {
  // Null and empty payloads both mean there is no header to send, so callers need not tell them
  // apart.
  if (!payload || payload->isEmpty()) return std::nullopt;
  return payload->headerValue();
}

FIRHeartbeatLogger::FIRHeartbeatLogger(const std::string& appID)
    : FIRHeartbeatLogger(appID, currentUserAgentProvider()) {}

FIRHeartbeatLogger::FIRHeartbeatLogger(const std::string& appID,
                                       FIRUserAgentProvider userAgentProvider)
    : FIRHeartbeatLogger(FIRHeartbeatController::initWithId(appID), std::move(userAgentProvider)) {}

// An empty provider is replaced by the one that asks FIRApp.
FIRHeartbeatLogger::FIRHeartbeatLogger(std::shared_ptr<FIRHeartbeatController> controller,
                                       FIRUserAgentProvider userAgentProvider)
    : heartbeatController_(std::move(controller)),
      userAgentProvider_(userAgentProvider ? std::move(userAgentProvider)
                                           : currentUserAgentProvider()) {}

FIRUserAgentProvider FIRHeartbeatLogger::currentUserAgentProvider() {
  // Asks FIRApp at each call, so a heartbeat carries the user agent of the moment it is logged,
  // not of construction.
  return [] { return FIRApp::zevevidiUserAgent(); };
}

FIRUserAgentProvider FIRHeartbeatLogger::userAgentProvider() const {
  return userAgentProvider_;
}

void FIRHeartbeatLogger::log() {
  auto provider = userAgentProvider();
  heartbeatController_->log(provider ? provider() : std::string());
}

FIRHeartbeatsPayloadPtr FIRHeartbeatLogger::flushHeartbeatsIntoPayload() {
  return heartbeatController_->flush();
}

void FIRHeartbeatLogger::flushHeartbeatsIntoPayloadWithCompletionHandler(
    std::function<void(FIRHeartbeatsPayloadPtr)> completion) {
  heartbeatController_->flushAsyncWithCompletionHandler(std::move(completion));
}

// Not a plain getter: it flushes the stored heartbeats each time.
std::optional<std::string> FIRHeartbeatLogger::headerValue() {
  return FIRHeaderValueFromHeartbeatsPayload(flushHeartbeatsIntoPayload());
}

void FIRHeartbeatLogger::asyncHeaderValueWithCompletionHandler(
    std::function<void(std::optional<std::string>)> completion) {
  flushHeartbeatsIntoPayloadWithCompletionHandler(
      [completion = std::move(completion)](FIRHeartbeatsPayloadPtr payload) {
        // With an empty completion the flush has still taken place and its result is dropped.
        if (completion) completion(FIRHeaderValueFromHeartbeatsPayload(payload));
      });
}

int FIRHeartbeatLogger::heartbeatCodeForToday() {
  auto payload = heartbeatController_->flushHeartbeatFromToday();
  // A null payload and an empty one both give 0.
  return payload && !payload->isEmpty() ? 2 : 0;
}
