/*
 * Joins plugins on the main thread to an application reached through an endpoint, usually a socket
 * peer. Outgoing messages go to the endpoint and their replies come back through the main loop;
 * incoming ones are posted to the main loop, matched to a handler by channel name and answered
 * with an empty reply when there is none. Texture frames take a separate path: a notice queues a
 * pull on a serial queue, which keeps the newest buffer for readers. An engine is made by create,
 * connected by run and emptied by shutDown, which the destructor calls as well.
 */
#include "platform/engine/engine.h"

#include <map>
#include <mutex>

#include "platform/core/assertion.h"
#include "platform/dispatch/main_loop.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/sequence_checker.h"
#include "platform/engine/channels.h"
#include "platform/engine/engine_log.h"
#include "platform/engine/peer_connection.h"
#include "platform/engine/reply_once.h"

namespace flutter {

namespace {

// Textures and the frame thread that pulls their pixel buffers.
class FrameTextureRegistry : public TextureRegistry,
                             public std::enable_shared_from_this<FrameTextureRegistry> {
 public:
  FrameTextureRegistry() : frames_(platform::makeSerialQueue("io.lumora.engine.frames")) {}

  // Ids start at 1 and are not reused, so 0 can report a refused registration and a late notice
  // for a removed texture can't hit a newer one.
  std::int64_t registerTexture(std::shared_ptr<Texture> texture) override {
    if (!LUMORA_CHECK(texture != nullptr, "registerTexture: no texture")) return 0;
    std::lock_guard<std::mutex> guard(mutex_);
    std::int64_t id = nextId_++;
    entries_[id].texture = std::move(texture);
    return id;
  }

  // Marks the entry and queues one pull. Three notices before that pull starts cause one
  // copyPixelBuffer call, and framesPulled rises by 1, not 3. Unknown ids are ignored.
  void textureFrameAvailable(std::int64_t textureId) override {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      auto it = entries_.find(textureId);
      // Notices arriving while a pull is already queued fold into that pull.
      if (it == entries_.end() || it->second.pullQueued) return;
      it->second.pullQueued = true;
    }
    // The queued task holds the registry weakly: a pull still waiting when the registry goes away
    // does nothing instead of keeping it alive.
    std::weak_ptr<FrameTextureRegistry> weak = weak_from_this();
    frames_->async([weak, textureId] {
      if (auto self = weak.lock()) self->pull(textureId);
    });
  }

  // The entry goes at once, so latestFrame returns null from here on, while the queued task keeps
  // the texture alive until its callback has run. A second call for the same id finds no entry and
  // sends no second callback.
  void unregisterTexture(std::int64_t textureId) override {
    std::shared_ptr<Texture> texture;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      auto it = entries_.find(textureId);
      if (it == entries_.end()) return;
      texture = std::move(it->second.texture);
      entries_.erase(it);
    }
    // Queued behind any pull in progress, so the texture hears of it after its last frame.
    frames_->async([texture] {
      // The callback is plugin code running on the frame queue; an exception is logged here so
      // that it doesn't escape into the queue.
      try {
        texture->onTextureUnregistered(*texture);
      } catch (const std::exception& e) {
        engineLog(std::string("texture unregistration callback failed: ") + e.what());
      } catch (...) {
        engineLog("texture unregistration callback failed");
      }
    });
  }

  PixelBufferPtr latestFrame(std::int64_t textureId) const {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = entries_.find(textureId);
    return it == entries_.end() ? nullptr : it->second.latest;
  }

  bool contains(std::int64_t textureId) const {
    std::lock_guard<std::mutex> guard(mutex_);
    return entries_.count(textureId) != 0;
  }

  // Counts the pulls whose copyPixelBuffer returned, including those that returned no buffer;
  // pulls that threw are not counted.
  std::int64_t framesPulled(std::int64_t textureId) const {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = entries_.find(textureId);
    return it == entries_.end() ? 0 : it->second.pulled;
  }

  // Swapping the entries into a local lets the textures be released after the lock is gone. Unlike
  // unregisterTexture, this sends no onTextureUnregistered; pulls still queued find no entry and
  // return.
  void clear() {
    std::map<std::int64_t, Entry> entries;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      entries.swap(entries_);
    }
  }

 private:
  struct Entry {
    std::shared_ptr<Texture> texture;
    PixelBufferPtr latest;
    std::int64_t pulled = 0;
    bool pullQueued = false;
  };

  // Runs on the frame queue in three steps: take the texture under the lock, copy its pixels
  // without the lock, store the result under the lock again. A slow copy therefore doesn't block
  // latestFrame or registerTexture.
  void pull(std::int64_t textureId) {
    std::shared_ptr<Texture> texture;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      auto it = entries_.find(textureId);
      if (it == entries_.end()) return;
      // Cleared before the copy, not after: a notice that arrives while the pixels are being
      // copied then queues another pull, and the newer frame isn't missed.
      it->second.pullQueued = false;
      texture = it->second.texture;
    }
    PixelBufferPtr frame;
    try {
      frame = texture->copyPixelBuffer();
    } catch (const std::exception& e) {
      engineLog(std::string("copyPixelBuffer failed: ") + e.what());
      return;
    } catch (...) {
      engineLog("copyPixelBuffer failed");
      return;
    }
    std::lock_guard<std::mutex> guard(mutex_);
    // Looked up again because the texture may have been unregistered during the copy; its frame is
    // then dropped.
    auto it = entries_.find(textureId);
    if (it == entries_.end()) return;
    ++it->second.pulled;
    // A null buffer leaves the previous frame in place, so readers go on seeing the last good one.
    if (frame) it->second.latest = std::move(frame);
  }

  // Serial, so pulls and unregistration callbacks run one at a time in the order they were queued.
  platform::QueuePtr frames_;
  mutable std::mutex mutex_;
  std::map<std::int64_t, Entry> entries_;
  std::int64_t nextId_ = 1;
};

// A plugin's handle on the engine. The engine owns its registrars, so the way back is weak; a
// strong pointer would form a cycle. Once the engine is gone the getters return null, and
// registering a view factory or publishing does nothing.
class EngineRegistrar : public PluginRegistrar {
 public:
  EngineRegistrar(std::weak_ptr<Engine> engine, std::string key)
      : engine_(std::move(engine)), key_(std::move(key)) {}

  std::shared_ptr<BinaryMessenger> messenger() const override { return engine_.lock(); }
  TextureRegistryPtr textures() const override {
    auto engine = engine_.lock();
    return engine ? engine->textures() : nullptr;
  }
  platform::ViewPtr view() const override {
    LUMORA_CHECK_SEQUENCE(mainThread_);
    auto engine = engine_.lock();
    return engine ? engine->view() : nullptr;
  }
  void addMethodCallDelegate(PluginPtr delegate,
                             const std::shared_ptr<MethodChannel>& channel) override {
    LUMORA_CHECK_SEQUENCE(mainThread_);
    if (!LUMORA_CHECK(delegate && channel, "addMethodCallDelegate: missing delegate or channel")) {
      return;
    }
    // The closure owns the delegate, so the plugin lives at least as long as the channel's
    // handler. The call is moved through to the delegate rather than copied.
    channel->setOwningMethodCallHandler([delegate](MethodCall&& call, MethodResult result) {
      delegate->handleMethodCallTakingCall(std::move(call), std::move(result));
    });
  }
  void registerViewFactory(PlatformViewFactoryPtr factory, const std::string& factoryId) override {
    LUMORA_CHECK_SEQUENCE(mainThread_);
    if (auto engine = engine_.lock()) engine->registerViewFactory(std::move(factory), factoryId);
  }
  void publish(platform::ObjectPtr value) override;
  std::string lookupKeyForAsset(const std::string& asset) const override {
    return DartProject::lookupKeyForAsset(asset);
  }
  std::string lookupKeyForAsset(const std::string& asset,
                                const std::string& package) const override {
    return DartProject::lookupKeyForAsset(asset, package);
  }

 private:
  std::weak_ptr<Engine> engine_;
  std::string key_;
  platform::SequenceChecker mainThread_{platform::SequenceChecker::kMainThread};
};

}  // namespace

struct Engine::Impl {
  explicit Impl(DartProject p) : project(std::move(p)) {}

  DartProject project;
  // Guards the maps, the endpoint, the peer and the view. It is not recursive, so message handlers
  // and view factories, which may call back into the engine, are invoked after it is released.
  mutable std::mutex mutex;
  // Every handler takes the message's shared buffer; the others are wrapped.
  std::map<std::string, std::shared_ptr<const SharedMessageHandler>> handlers;
  // Where sendOnChannel delivers. After run it is the same object as peer, but
  // setApplicationEndpoint can replace it while the peer stays connected.
  std::shared_ptr<ApplicationEndpoint> endpoint;
  std::map<std::string, PluginRegistrarPtr> registrars;
  std::map<std::string, platform::ObjectPtr> published;
  std::map<std::string, PlatformViewFactoryPtr> viewFactories;
  std::map<std::int64_t, platform::ViewPtr> platformViews;
  platform::ViewPtr view;
  std::shared_ptr<FrameTextureRegistry> textures = std::make_shared<FrameTextureRegistry>();
  std::shared_ptr<PeerConnection> peer;
  // The registry side (registrars, published values, view factories, the view) is main-thread
  // only; messaging is thread-safe.
  platform::SequenceChecker mainThread{platform::SequenceChecker::kMainThread};
};

// Stores the value under this registrar's plugin key, where valuePublishedByPlugin looks it up.
// Publishing again replaces the earlier value.
void EngineRegistrar::publish(platform::ObjectPtr value) {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  auto engine = engine_.lock();
  if (!engine) return;
  engine->publishValue(key_, std::move(value));
}

Engine::Engine(DartProject project) : impl_(std::make_unique<Impl>(std::move(project))) {}

Engine::~Engine() {
  shutDown();
}

std::shared_ptr<Engine> Engine::create(DartProject project) {
  std::shared_ptr<Engine> engine(new Engine(std::move(project)));
  // Done here and not in the constructor, since shared_from_this and weak_from_this work only once
  // a shared_ptr owns the engine.
  engine->installPlatformViewChannel();
  return engine;
}

// Without a socket path there is nothing to listen on and this counts as success; an endpoint can
// still be supplied through setApplicationEndpoint. False means the peer could not start, and the
// engine's peer and endpoint are then left as they were.
bool Engine::run() {
  const std::string& path = impl_->project.engineSocketPath();
  if (path.empty()) return true;
  // The engine owns the peer and the peer owns this callback, so the callback holds the engine
  // weakly. If the engine has gone, the message still gets an empty reply and its sender isn't
  // left waiting.
  std::weak_ptr<Engine> weak = weak_from_this();
  auto peer = std::make_shared<PeerConnection>(
      path, [weak](std::string channel, platform::Bytes message, BinaryReply reply) {
        if (auto engine = weak.lock()) {
          engine->dispatchFromApplication(std::move(channel), std::move(message), std::move(reply));
        } else {
          reply({});
        }
      });
  if (!peer->start()) return false;
  {
    std::lock_guard<std::mutex> guard(impl_->mutex);
    impl_->peer = peer;
    impl_->endpoint = peer;
  }
  engineLog("listening on " + path);
  return true;
}

// Moves the state into locals under the lock, then stops the peer and releases everything outside
// it. A repeated call finds the members already empty, so the destructor may follow an explicit
// shutDown.
void Engine::shutDown() {
  std::shared_ptr<PeerConnection> peer;
  std::map<std::string, std::shared_ptr<const SharedMessageHandler>> handlers;
  std::map<std::string, PluginRegistrarPtr> registrars;
  std::map<std::string, platform::ObjectPtr> published;
  std::map<std::string, PlatformViewFactoryPtr> factories;
  std::map<std::int64_t, platform::ViewPtr> views;
  {
    std::lock_guard<std::mutex> guard(impl_->mutex);
    peer = std::move(impl_->peer);
    // Cleared before the peer is stopped: sends that start afterwards find no endpoint and get an
    // empty reply at once.
    impl_->endpoint.reset();
    // Handlers capture plugin objects, which may hold the messenger: dropping them here breaks
    // those ownership cycles.
    handlers.swap(impl_->handlers);
    registrars.swap(impl_->registrars);
    published.swap(impl_->published);
    factories.swap(impl_->viewFactories);
    views.swap(impl_->platformViews);
  }
  if (peer) peer->stop();
  impl_->textures->clear();
  // The maps are destroyed here, outside the lock: destructors may call back into the engine.
}

void Engine::sendOnChannel(const std::string& channel, const platform::Bytes& message,
                           BinaryReply callback) {
  // Replies reach the caller on the main loop, exactly once. Without a callback the reply is
  // dropped where it arrives: nothing is queued for it.
  BinaryReply onMain;
  if (callback) {
    // A reply arrives once (ReplyOnce), so the callback moves on into the posted task.
    onMain = [callback = std::move(callback)](const platform::Bytes& reply) mutable {
      // The reply bytes are captured by copy because the reference is valid only during this call,
      // while the task runs later. Moving the callback out leaves onMain usable a single time,
      // which ReplyOnce ensures.
      platform::MainLoop::instance().post([callback = std::move(callback), reply] {
        try {
          callback(reply);
        } catch (const std::exception& e) {
          engineLog(std::string("reply callback threw: ") + e.what());
        } catch (...) {
          engineLog("reply callback threw");
        }
      });
    };
  } else {
    onMain = [](const platform::Bytes&) {};
  }
  auto once = std::make_shared<ReplyOnce>(channel, std::move(onMain));
  std::shared_ptr<ApplicationEndpoint> endpoint;
  {
    std::lock_guard<std::mutex> guard(impl_->mutex);
    // Copied out so that delivery happens without the lock; the copy also keeps the endpoint alive
    // if shutDown or setApplicationEndpoint drops it meanwhile.
    endpoint = impl_->endpoint;
  }
  // With no endpoint, or one that refuses the message, the engine answers with an empty reply
  // itself, so the caller's callback runs in these cases too.
  if (!endpoint || !endpoint->deliverToApplication(channel, message, ReplyOnce::wrap(once))) {
    once->reply({});
  }
}

std::size_t Engine::maxReplyLength() const {
  return kMaxPeerReplyLength;
}

void Engine::setMessageHandlerOnChannel(const std::string& channel, BinaryMessageHandler handler) {
  // An empty handler removes the registration. It must be caught before wrapping: the wrapping
  // lambda is never empty, so it would be stored and fail when called.
  if (!handler) return setSharedMessageHandlerOnChannel(channel, nullptr);
  // The wrapper lends the shared buffer by reference for the length of the call. A handler that
  // needs the bytes afterwards must copy them or register as a shared handler.
  setSharedMessageHandlerOnChannel(
      channel,
      [handler = std::move(handler)](std::shared_ptr<const platform::Bytes> message,
                                     BinaryReply reply) { handler(*message, std::move(reply)); });
}

void Engine::setSharedMessageHandlerOnChannel(const std::string& channel,
                                              SharedMessageHandler handler) {
  std::shared_ptr<const SharedMessageHandler> previous;
  {
    // Removal and insertion share one lock, so a concurrent dispatch finds the old handler or the
    // new one, not a gap between them. A dispatch that has already taken the old handler finishes
    // with it, which also lets a handler replace itself while running.
    std::lock_guard<std::mutex> guard(impl_->mutex);
    auto it = impl_->handlers.find(channel);
    if (it != impl_->handlers.end()) {
      previous = std::move(it->second);
      impl_->handlers.erase(it);
    }
    if (handler) {
      impl_->handlers[channel] = std::make_shared<const SharedMessageHandler>(std::move(handler));
    }
  }
  // `previous` is released outside the lock: its captures may call back into the engine.
}

// May be called off the main thread: it only wraps the reply and posts a task. The handler is
// looked up when that task runs, so one registered after the message arrived but before its turn
// still receives it.
void Engine::dispatchFromApplication(std::string channel, platform::Bytes message,
                                     BinaryReply reply) {
  // Takes its copy of the channel name before the name is moved into the task below.
  auto once = std::make_shared<ReplyOnce>(channel, std::move(reply));
  std::weak_ptr<Engine> weak = weak_from_this();
  // The message's buffer becomes the shared one handlers get: moved, not copied.
  auto shared = std::make_shared<const platform::Bytes>(std::move(message));
  platform::MainLoop::instance().post(
      [weak, channel = std::move(channel), message = std::move(shared), once]() mutable {
        auto engine = weak.lock();
        std::shared_ptr<const SharedMessageHandler> handler;
        if (engine) {
          std::lock_guard<std::mutex> guard(engine->impl_->mutex);
          auto it = engine->impl_->handlers.find(channel);
          if (it != engine->impl_->handlers.end()) handler = it->second;
        }
        // Covers both a channel without a handler and an engine that is gone. Past this point the
        // engine pointer is known to be set, since a handler can only have come from it.
        if (!handler) {
          once->reply({});
          return;
        }
        LUMORA_CHECK_SEQUENCE(engine->impl_->mainThread);
        try {
          (*handler)(std::move(message), ReplyOnce::wrap(once));
        } catch (const std::exception& e) {
          engineLog("handler on channel \"" + channel + "\" threw: " + e.what());
          // A handler that threw before answering gets an empty reply sent for it; one that had
          // already answered is left alone.
          if (!once->hasReplied()) once->reply({});
        } catch (...) {
          engineLog("handler on channel \"" + channel + "\" threw");
          if (!once->hasReplied()) once->reply({});
        }
      });
}

// Redirects sendOnChannel only. A running peer is not stopped and its incoming messages are still
// dispatched; a null endpoint makes later sends answer empty.
void Engine::setApplicationEndpoint(std::shared_ptr<ApplicationEndpoint> endpoint) {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  impl_->endpoint = std::move(endpoint);
}

// Each plugin key is meant to be claimed once. A repeated key is reported as an assertion failure
// and, if execution goes on, yields the existing registrar, so both callers share it.
PluginRegistrarPtr Engine::registrarForPlugin(const std::string& pluginKey) {
  LUMORA_CHECK_SEQUENCE(impl_->mainThread);
  std::lock_guard<std::mutex> guard(impl_->mutex);
  auto it = impl_->registrars.find(pluginKey);
  if (it != impl_->registrars.end()) {
    platform::assertionFailure(__FILE__, __LINE__,
                               "registrarForPlugin: key \"" + pluginKey + "\" already in use");
    return it->second;
  }
  auto registrar = std::make_shared<EngineRegistrar>(weak_from_this(), pluginKey);
  impl_->registrars[pluginKey] = registrar;
  return registrar;
}

platform::ObjectPtr Engine::valuePublishedByPlugin(const std::string& pluginKey) const {
  LUMORA_CHECK_SEQUENCE(impl_->mainThread);
  std::lock_guard<std::mutex> guard(impl_->mutex);
  auto it = impl_->published.find(pluginKey);
  return it == impl_->published.end() ? nullptr : it->second;
}

void Engine::publishValue(const std::string& pluginKey, platform::ObjectPtr value) {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  impl_->published[pluginKey] = std::move(value);
}

// The registry is shared, so a holder may outlive the engine; shutDown has emptied it by then.
TextureRegistryPtr Engine::textures() const {
  return impl_->textures;
}

PixelBufferPtr Engine::latestFrameOfTexture(std::int64_t textureId) const {
  return impl_->textures->latestFrame(textureId);
}

std::int64_t Engine::framesPulledFromTexture(std::int64_t textureId) const {
  return impl_->textures->framesPulled(textureId);
}

bool Engine::isTextureRegistered(std::int64_t textureId) const {
  return impl_->textures->contains(textureId);
}

void Engine::registerViewFactory(PlatformViewFactoryPtr factory, const std::string& factoryId) {
  LUMORA_CHECK_SEQUENCE(impl_->mainThread);
  if (!LUMORA_CHECK(factory != nullptr, "registerViewFactory: no factory")) return;
  std::lock_guard<std::mutex> guard(impl_->mutex);
  // The first factory registered under an id stays; a duplicate is reported and discarded.
  if (impl_->viewFactories.count(factoryId)) {
    platform::assertionFailure(__FILE__, __LINE__,
                               "registerViewFactory: \"" + factoryId + "\" already registered");
    return;
  }
  impl_->viewFactories[factoryId] = std::move(factory);
}

platform::ViewPtr Engine::platformViewWithId(std::int64_t viewId) const {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  auto it = impl_->platformViews.find(viewId);
  return it == impl_->platformViews.end() ? nullptr : it->second;
}

platform::ViewPtr Engine::view() const {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  return impl_->view;
}

void Engine::setView(platform::ViewPtr view) {
  LUMORA_CHECK_SEQUENCE(impl_->mainThread);
  std::lock_guard<std::mutex> guard(impl_->mutex);
  impl_->view = std::move(view);
}

const DartProject& Engine::project() const {
  return impl_->project;
}

// Looks at the socket peer alone: false when run had no path, even if another endpoint has been
// set.
bool Engine::isPeerConnected() const {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  return impl_->peer && impl_->peer->isConnected();
}

void Engine::installPlatformViewChannel() {
  std::weak_ptr<Engine> weak = weak_from_this();
  // The messenger is held weakly by the handler through `weak`; the channel handle is temporary.
  MethodChannel channel("flutter/platform_views", shared_from_this());
  channel.setMethodCallHandler([weak](const MethodCall& call, MethodResult result) {
    auto engine = weak.lock();
    if (!engine) return result(MethodNotImplemented);
    engine->handlePlatformViewCall(call, std::move(result));
  });
}

void Engine::handlePlatformViewCall(const MethodCall& call, MethodResult result) {
  // The view factories are asked on the main thread only.
  LUMORA_CHECK_SEQUENCE(impl_->mainThread);
  // Holds result by reference and is used as "return invalid(...)", so each path through the
  // method answers once.
  auto invalid = [&](const std::string& key) {
    result(Error{"invalid-arguments", "missing or invalid argument \"" + key + "\"", {}});
  };
  if (call.method == "create") {
    const platform::Value* id = call.arguments.find("id");
    const platform::Value* viewType = call.arguments.find("viewType");
    if (!id || !id->isInt()) return invalid("id");
    if (!viewType || !viewType->isString()) return invalid("viewType");
    const platform::Value* params = call.arguments.find("params");
    PlatformViewFactoryPtr factory;
    {
      std::lock_guard<std::mutex> guard(impl_->mutex);
      // The factory pointer is copied under the lock and used after it. The id is tested in the
      // same block, so a request with both a taken id and an unknown type is answered with
      // "recreating_view".
      auto it = impl_->viewFactories.find(viewType->asString());
      if (it != impl_->viewFactories.end()) factory = it->second;
      if (impl_->platformViews.count(id->asInt())) {
        return result(Error{"recreating_view",
                            "a view with id " + std::to_string(id->asInt()) + " already exists",
                            {}});
      }
    }
    if (!factory) {
      return result(Error{"unregistered_view_type",
                          "no view factory registered for \"" + viewType->asString() + "\"",
                          {}});
    }
    platform::Value arguments;
    // Params are decoded only when the factory offers a codec and they arrive as bytes. Otherwise
    // the factory is given a null value, which is not an error; only bytes that fail to decode are
    // refused.
    if (auto codec = factory->createArgsCodec(); codec && params && params->isBytes()) {
      std::string error;
      auto decoded = codec->decode(params->asBytes(), &error);
      if (!decoded) return invalid("params");
      arguments = std::move(*decoded);
    }
    // Called without the lock because a factory may use the engine, for example to register a
    // channel handler, and would deadlock on the mutex.
    platform::ViewPtr view = factory->createWithViewIdentifier(id->asInt(), arguments);
    {
      std::lock_guard<std::mutex> guard(impl_->mutex);
      impl_->platformViews[id->asInt()] = view;
    }
    // Success is answered with null; the view itself is fetched through platformViewWithId.
    return result(platform::Value());
  }
  if (call.method == "dispose") {
    // Here the arguments are the bare integer id, not a map as for "create". Disposing drops the
    // engine's reference, after which the id can be used for a new view.
    const platform::Value& id = call.arguments;
    if (!id.isInt()) return invalid("id");
    std::lock_guard<std::mutex> guard(impl_->mutex);
    if (!impl_->platformViews.erase(id.asInt())) {
      return result(Error{"unknown_view", "no view with id " + std::to_string(id.asInt()), {}});
    }
    return result(platform::Value());
  }
  result(MethodNotImplemented);
}

}  // namespace flutter
