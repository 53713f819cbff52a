/*
 * Plays the application's end of an engine's channels for tests. Outgoing calls funnel through
 * send(); the waiting ones reach it by way of sendAndWait(), which runs the main loop on the
 * calling thread until the reply lands. Messages from the host enter at deliverToApplication(),
 * which records them, decodes them as events on channels registered by listen(), and answers them.
 * One mutex guards those records, codecs and scripted answers, and it is released before calls out
 * to the engine or to an answer.
 */
#include "platform/engine/testing/in_process_driver.h"

#include <chrono>
#include <condition_variable>

#include "platform/dispatch/main_loop.h"
#include "platform/testing/patience.h"

namespace flutter {

namespace {

// One reply awaited by a blocking helper.
struct Awaited {
  // Guards `done` and `reply`, which the replying thread writes and the waiting thread reads.
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  platform::Bytes reply;
};

}  // namespace

std::shared_ptr<InProcessDriver> InProcessDriver::attach(const EnginePtr& engine) {
  std::shared_ptr<InProcessDriver> driver(new InProcessDriver());
  // Set before the engine learns of the driver, so a delivery that sends in return already finds
  // its engine.
  driver->engine_ = engine;
  engine->setApplicationEndpoint(driver);
  return driver;
}

InProcessDriver::~InProcessDriver() = default;

void InProcessDriver::detach() {
  if (auto engine = engine_.lock()) engine->setApplicationEndpoint(nullptr);
  engine_.reset();
}

void InProcessDriver::send(const std::string& channel, const platform::Bytes& message,
                           std::function<void(const platform::Bytes&)> onReply) {
  auto engine = engine_.lock();
  // With the engine gone or detached, the callback runs at once with an empty reply, so
  // sendAndWait() then returns empty bytes, not nullopt.
  if (!engine) {
    if (onReply) onReply({});
    return;
  }
  engine->dispatchFromApplication(channel, message, [onReply](const platform::Bytes& reply) {
    if (onReply) onReply(reply);
  });
}

std::optional<platform::Bytes> InProcessDriver::sendAndWait(const std::string& channel,
                                                            const platform::Bytes& message,
                                                            double timeoutSeconds) {
  // Shared with the callback, so a reply that comes after the timeout still writes to live memory.
  auto awaited = std::make_shared<Awaited>();
  send(channel, message, [awaited](const platform::Bytes& reply) {
    std::lock_guard<std::mutex> guard(awaited->mutex);
    awaited->reply = reply;
    awaited->done = true;
    awaited->cv.notify_all();
  });
  const auto deadline = platform::testing::patienceDeadline(timeoutSeconds);
  auto& loop = platform::MainLoop::instance();
  while (true) {
    // Drained before the lock is taken: a handler run here may reply on this very thread, and the
    // callback locks the same mutex.
    int ran = loop.drain();
    std::unique_lock<std::mutex> lock(awaited->mutex);
    // Checked before the deadline, so a reply that has arrived wins even when time is up.
    if (awaited->done) return awaited->reply;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    // Replies from other threads wake us at once; work they post to the main loop is picked up
    // on the next short round.
    if (ran == 0) awaited->cv.wait_for(lock, std::chrono::milliseconds(1));
  }
}

std::optional<platform::Value> InProcessDriver::sendMessage(const std::string& channel,
                                                            const platform::Value& message,
                                                            MessageCodecPtr codec,
                                                            double timeoutSeconds) {
  auto reply = sendAndWait(channel, codec->encode(message), timeoutSeconds);
  if (!reply) return std::nullopt;
  return codec->decode(*reply);
}

std::optional<MethodResponse> InProcessDriver::invokeMethod(const std::string& channel,
                                                            const std::string& method,
                                                            const platform::Value& arguments,
                                                            MethodCodecPtr codec,
                                                            double timeoutSeconds) {
  auto reply =
      sendAndWait(channel, codec->encodeMethodCall(MethodCall{method, arguments}), timeoutSeconds);
  if (!reply) return std::nullopt;
  return codec->decodeEnvelope(*reply);
}

std::optional<MethodResponse> InProcessDriver::listen(const std::string& channel,
                                                      const platform::Value& arguments,
                                                      MethodCodecPtr codec) {
  {
    // Registered before the call, so events sent while the host handles "listen" are decoded too.
    // The lock ends first because the call pumps the loop, which may deliver to this driver and
    // lock again.
    std::lock_guard<std::mutex> guard(mutex_);
    listening_[channel] = codec;
  }
  return invokeMethod(channel, "listen", arguments, codec);
}

std::optional<MethodResponse> InProcessDriver::cancel(const std::string& channel,
                                                      const platform::Value& arguments,
                                                      MethodCodecPtr codec) {
  auto response = invokeMethod(channel, "cancel", arguments, codec);
  std::lock_guard<std::mutex> guard(mutex_);
  // Dropped only after the call, so events sent during "cancel" still count; those already
  // recorded stay readable.
  listening_.erase(channel);
  return response;
}

std::vector<StreamEvent> InProcessDriver::events(const std::string& channel) const {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = events_.find(channel);
  return it == events_.end() ? std::vector<StreamEvent>{} : it->second;
}

std::vector<InProcessDriver::Incoming> InProcessDriver::received() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return received_;
}

void InProcessDriver::setAnswer(const std::string& channel,
                                std::function<platform::Bytes(const platform::Bytes&)> answer) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (answer) {
    // Replaces the pointer, not the function behind it, so a delivery already running the old
    // answer keeps it alive.
    answers_[channel] = std::make_shared<const Answer>(std::move(answer));
  } else {
    answers_.erase(channel);
  }
}

bool InProcessDriver::deliverToApplication(const std::string& channel,
                                           const platform::Bytes& message, BinaryReply reply) {
  std::shared_ptr<const Answer> answer;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    received_.push_back(Incoming{channel, message});
    auto listening = listening_.find(channel);
    if (listening != listening_.end()) {
      // An empty message ends the stream: a success envelope holding 5, then an empty message,
      // gives two events, the value 5 and the end. A message that does not decode adds no event
      // but stays in `received_`.
      if (message.empty()) {
        events_[channel].push_back(StreamEvent(EndOfEventStream));
      } else if (auto response = listening->second->decodeEnvelope(message)) {
        if (response->isError()) {
          events_[channel].push_back(StreamEvent(response->error()));
        } else {
          events_[channel].push_back(StreamEvent(response->value()));
        }
      }
    }
    auto it = answers_.find(channel);
    if (it != answers_.end()) answer = it->second;
  }
  // Runs unlocked, so the answer may itself call the driver, for instance setAnswer().
  reply(answer ? (*answer)(message) : platform::Bytes{});
  return true;
}

}  // namespace flutter
