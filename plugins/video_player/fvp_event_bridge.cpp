/*
 * Turns a player's callbacks into event maps or errors and passes them through sendOrQueue to the
 * Dart side of an event channel. Two members decide where an event goes: the sink if one is set,
 * otherwise the queue if it still exists, otherwise nowhere. Listening sets the sink and drains
 * the queue, while cancelling or disposal removes both.
 */
#include "plugins/video_player/fvp_event_bridge.h"

namespace video_player {

using platform::Value;

std::shared_ptr<FVPEventBridge>
FVPEventBridge::initWithMessenger(const std::shared_ptr<flutter::BinaryMessenger>& messenger,
                                  const std::string& channelName) {
  // The constructor is private, so std::make_shared cannot reach it. Registration waits until the
  // shared_ptr exists, because the channel is handed that pointer as its handler.
  std::shared_ptr<FVPEventBridge> bridge(
      new FVPEventBridge(flutter::EventChannel::eventChannelWithName(channelName, messenger)));
  bridge->eventChannel_->setStreamHandler(bridge);
  return bridge;
}

std::optional<flutter::Error> FVPEventBridge::onListenWithArguments(const Value&,
                                                                    flutter::EventSink events) {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  eventSink_ = std::move(events);
  if (queuedEvents_) {
    auto queued = std::move(*queuedEvents_);
    // Clearing keeps the optional engaged but empty, so a second listen without a cancel replays
    // nothing.
    queuedEvents_->clear();
    for (auto& event : queued)
      eventSink_(std::move(event));
  }
  return std::nullopt;
}

std::optional<flutter::Error> FVPEventBridge::onCancelWithArguments(const Value&) {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  eventSink_ = nullptr;
  // Unlike clear(), reset() removes the queue itself, and onListenWithArguments does not create it
  // again, so events raised before the next listen are dropped.
  queuedEvents_.reset();
  return std::nullopt;
}

void FVPEventBridge::sendOrQueue(flutter::StreamEvent event) {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  if (eventSink_) {
    eventSink_(std::move(event));
  } else if (queuedEvents_) {
    queuedEvents_->push_back(std::move(event));
  }
}

void FVPEventBridge::videoPlayerDidInitializeWithDuration(std::int64_t durationMs, double width,
                                                          double height) {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  sendOrQueue(Value::map(
      {{"event", "initialized"}, {"duration", durationMs}, {"width", width}, {"height", height}}));
}

void FVPEventBridge::videoPlayerDidErrorWithMessage(const std::string& message) {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  // Sent as an Error rather than a map, yet queued in the same order as other events.
  sendOrQueue(flutter::Error::errorWithCode("VideoError", message));
}

void FVPEventBridge::videoPlayerDidComplete() {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  sendOrQueue(Value::map({{"event", "completed"}}));
}

void FVPEventBridge::videoPlayerDidStartBuffering() {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  sendOrQueue(Value::map({{"event", "bufferingStart"}}));
}

void FVPEventBridge::videoPlayerDidEndBuffering() {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  sendOrQueue(Value::map({{"event", "bufferingEnd"}}));
}

void FVPEventBridge::videoPlayerDidUpdateBufferRegions(
    const std::vector<std::pair<std::int64_t, std::int64_t>>& regions) {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  // Each pair is a start and a length, not an end: (0, 5000) and (8000, 2000) become [[0, 5000],
  // [8000, 2000]]. With no regions an empty list is still sent.
  platform::ValueList values;
  for (const auto& [start, duration] : regions)
    values.push_back(Value::list({start, duration}));
  sendOrQueue(Value::map({{"event", "bufferingUpdate"}, {"values", Value(std::move(values))}}));
}

void FVPEventBridge::videoPlayerDidSetPlaying(bool playing) {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  sendOrQueue(Value::map({{"event", "isPlayingStateUpdate"}, {"isPlaying", playing}}));
}

void FVPEventBridge::videoPlayerWasDisposed() {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  // The disposed notice is the last thing the bridge does: the stream ends here, and an event
  // that still came would go nowhere.
  eventSink_ = nullptr;
  queuedEvents_.reset();
  eventChannel_->setStreamHandler(nullptr);
}

}  // namespace video_player
