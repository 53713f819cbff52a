/*
 * Drives containers through FIRApp configuration with counting creation blocks, and checks when
 * instances are made, which are kept and what deletion does to them. A test registers its
 * TestLibrary before it configures an app, because a container takes in the registrants known at
 * the moment it is built. Configuring also runs the eager blocks, so creation counts can be read
 * straight after it and again after explicit requests. Registrants and apps are process-wide, so a
 * test that reuses a name has to reset them first. Only the deadlock test starts threads, and it
 * runs them under runWithin so that a stall ends the process.
 */
#include "zevevidi/core/fir_component_container.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "platform/foundation/bundle.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/preferences.h"
#include "platform/log/log.h"
#include "platform/testing/patience.h"
#include "zevevidi/core/fir_app.h"
#include "zevevidi/core/testing/registry_test_fixture.h"
#include "zevevidi/utilities/gul_logger.h"

namespace {

using platform::Value;

constexpr const char* kContainerAppID = "1:1234567890:ios:0123456789abcdef";

// Component instances: interfaces are polymorphic bases next to platform::Object.
class Counter {
 public:
  virtual ~Counter() = default;
};
class Other {
 public:
  virtual ~Other() = default;
};
// Deliberately not an Other: the non-conformance test returns it for that protocol.
class CounterImpl : public platform::Object, public Counter {};
class OtherImpl : public platform::Object, public Other {};
// Counts the deletion calls it gets, so that a test can tell being told once from being told
// twice.
class Maintained : public platform::Object, public Counter, public FIRComponentLifecycleMaintainer {
 public:
  void appWillBeDeleted(const std::shared_ptr<FIRApp>& app) override {
    ++deletions;
    // A null app leaves an empty name, so comparing the name also shows that the app was still
    // alive during the call.
    deletedApp = app ? app->name() : "";
  }
  int deletions = 0;
  std::string deletedApp;
};

// A registrant built from a list of components.
class TestLibrary : public FIRLibrary {
 public:
  TestLibrary(std::string name, std::vector<FIRComponentPtr> components)
      : name_(std::move(name)), components_(std::move(components)) {}
  // Registrants are kept once per class name, so two libraries in one test need different names.
  std::string className() const override { return name_; }
  std::vector<FIRComponentPtr> componentsToRegister() const override { return components_; }

 private:
  std::string name_;
  std::vector<FIRComponentPtr> components_;
};

const FIRProtocol kCounter = FIRProtocol::of<Counter>("Counter");

// Counts creations of a protocol; `cacheable` decides whether the container keeps the instance.
struct Factory {
  int created = 0;
  FIRComponentPtr component(FIRProtocol protocol, FIRInstantiationTiming timing, bool cacheable) {
    // The block holds a plain pointer to this Factory, so the Factory has to outlive every request
    // that can still run the block.
    return FIRComponent::componentWithProtocol(
        std::move(protocol), timing,
        [this, cacheable](FIRComponentContainer&, bool* isCacheable) -> FIRComponentInstance {
          // Counts runs of the block, not instances kept: with `cacheable` false, two requests
          // give 2.
          ++created;
          *isCacheable = cacheable;
          return std::make_shared<CounterImpl>();
        });
  }
};

class FIRComponentContainerTest : public zevevidi_testing::RegistryTestFixture {
 protected:
  void registerLibrary(std::string name, std::vector<FIRComponentPtr> components) {
    FIRApp::registerInternalLibrary(std::make_shared<TestLibrary>(name, std::move(components)),
                                    name);
  }
  // Registers nothing itself, so libraries must be registered beforehand. The app is looked up by
  // name afterwards; an app that was not configured shows up as null.
  FIRAppPtr configure(const std::string& name, const std::string& sender = "123") {
    auto options = FIROptions::initWithZirizaAppID(kContainerAppID, sender);
    if (name == kFIRDefaultAppName) {
      FIRApp::configureWithOptions(options);
    } else {
      FIRApp::configureWithName(name, options);
    }
    return FIRApp::appNamed(name);
  }
};

TEST_F(FIRComponentContainerTest, TimingAndCachingDecideWhenAndHowOftenInstancesAreMade) {
  struct Case {
    const char* name;
    FIRInstantiationTiming timing;
    bool cacheable;
    bool defaultApp;
    int createdAtConfiguration;
    int createdAfterTwoRequests;
    bool sameInstanceTwice;
  };
  // The expected counts add up the eager run and the two requests. For "always eager, fresh" the
  // instance made at configuration is not kept, so each request makes another: 1 + 2 = 3. For
  // "always eager, cached" the first instance serves both requests and the count stays 1.
  const Case cases[] = {
      {"lazy, cached", FIRInstantiationTimingLazy, true, true, 0, 1, true},
      {"lazy, fresh", FIRInstantiationTimingLazy, false, true, 0, 2, false},
      {"always eager, cached", FIRInstantiationTimingAlwaysEager, true, false, 1, 1, true},
      {"always eager, fresh", FIRInstantiationTimingAlwaysEager, false, false, 1, 3, false},
      {"default-app eager in the default app", FIRInstantiationTimingEagerInDefaultApp, true, true,
       1, 1, true},
      {"default-app eager elsewhere is lazy", FIRInstantiationTimingEagerInDefaultApp, true, false,
       0, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both resets are needed in each pass. The class name "Lib" is reused and is accepted only
    // once, so without the second reset the container would get the previous case's library, whose
    // block points to a Factory that no longer exists.
    FIRApp::resetStateForTesting();
    FIRComponentContainer::resetRegistrantsForTesting();
    Factory factory;
    registerLibrary("Lib", {factory.component(kCounter, c.timing, c.cacheable)});
    auto app = configure(c.defaultApp ? kFIRDefaultAppName : "other");
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(factory.created, c.createdAtConfiguration);
    auto first = app->container()->instanceFor<Counter>(kCounter);
    auto second = app->container()->instanceFor<Counter>(kCounter);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(factory.created, c.createdAfterTwoRequests);
    EXPECT_EQ(first == second, c.sameInstanceTwice);
    // Holds for every case: the lazy ones never had an eager protocol, and for the others
    // configuration has already used up the list.
    EXPECT_FALSE(app->container()->hasEagerProtocolsToInstantiate());
  }
}

TEST_F(FIRComponentContainerTest, TheFirstRegistrationOfAProtocolWins) {
  platform::ScopedLogCapture capture;
  Factory first, second;
  registerLibrary("A", {first.component(kCounter, FIRInstantiationTimingLazy, true)});
  registerLibrary("B", {second.component(kCounter, FIRInstantiationTimingLazy, true)});
  auto app = configure("dup");
  // Builds a second container from the same two registrants; it is never asked for anything and
  // only makes the duplicate complaint come a second time.
  configure("dup2");
  app->container()->instanceForProtocol(kCounter);
  GULLoggerFlushForTesting();
  EXPECT_EQ(first.created, 1);
  // The losing block is dropped when the container is filled, so no request can reach it.
  EXPECT_EQ(second.created, 0);
  // Once per container.
  EXPECT_EQ(capture.count("I-COR000029"), 2u);
  EXPECT_EQ(capture.count("Attempted to register protocol Counter, but it already has an "
                          "implementation."),
            2u);
}

// Two different outcomes: a protocol without a block answers null, while an instance of the wrong
// type is reported but still handed out and kept.
TEST_F(FIRComponentContainerTest, UnknownAndNonConformingInstances) {
  platform::ScopedLogCapture capture;
  const FIRProtocol other = FIRProtocol::of<Other>("Other");
  registerLibrary(
      "Lib", {FIRComponent::componentWithProtocol(other, [](FIRComponentContainer&, bool* cache) {
        *cache = true;
        return FIRComponentInstance(std::make_shared<CounterImpl>());
      })});
  auto app = configure("nc");
  EXPECT_EQ(app->container()->instanceForProtocol(FIRProtocol::of<Other>("Missing")), nullptr);
  auto instance = app->container()->instanceForProtocol(other);
  EXPECT_NE(instance, nullptr);
  // This answer comes from the cache, so the type is not reported again and the count below stays
  // at 1.
  EXPECT_EQ(app->container()->instanceForProtocol(other), instance);
  GULLoggerFlushForTesting();
  EXPECT_EQ(capture.count("I-COR000030"), 1u);
}

// The request is nested: the block for Other runs while the app is configured and asks the same
// container for Counter. That works because the container does not hold its mutex while a block
// runs.
TEST_F(FIRComponentContainerTest, ACreationBlockMayRequestOtherComponents) {
  const FIRProtocol other = FIRProtocol::of<Other>("Other");
  Factory counters;
  registerLibrary("Lib", {counters.component(kCounter, FIRInstantiationTimingLazy, true),
                          FIRComponent::componentWithProtocol(
                              other, FIRInstantiationTimingAlwaysEager,
                              [](FIRComponentContainer& c, bool* cache) -> FIRComponentInstance {
                                *cache = true;
                                if (!c.instanceFor<Counter>(kCounter)) return nullptr;
                                return std::make_shared<OtherImpl>();
                              })});
  auto app = configure("nested");
  // Counter is lazy, so a creation this early can only come from the block of Other.
  EXPECT_EQ(counters.created, 1);
  // The names come out in map order, whatever the order of creation: here Counter was also
  // finished first.
  EXPECT_EQ(app->container()->cachedInstanceNames(),
            (std::vector<std::string>{"Counter", "Other"}));
}

// The block hands out an object the test owns too, so its counters can still be read once the
// container has let go of it.
TEST_F(FIRComponentContainerTest, DeletionTellsCachedMaintainersOnceAndEmptiesTheContainer) {
  auto maintained = std::make_shared<Maintained>();
  registerLibrary("Lib", {FIRComponent::componentWithProtocol(
                             kCounter, FIRInstantiationTimingAlwaysEager,
                             [maintained](FIRComponentContainer&, bool* cache) {
                               *cache = true;
                               return FIRComponentInstance(maintained);
                             })});
  auto app = configure("gone");
  app->deleteApp([](bool) {});
  EXPECT_EQ(maintained->deletions, 1);
  EXPECT_EQ(maintained->deletedApp, "gone");
  // The test's own pointer keeps the app and its container reachable after the deletion; the
  // container is then empty but still answers.
  EXPECT_EQ(app->container()->instanceForProtocol(kCounter), nullptr);
  EXPECT_TRUE(app->container()->componentNames().empty());
  // A second deletion finds no cached instance to tell, so the count must stay at 1.
  app->deleteApp([](bool) {});
  EXPECT_EQ(maintained->deletions, 1);
}

// Calls back into the registry and its own container while its app is being deleted.
class Reentrant : public platform::Object, public Other, public FIRComponentLifecycleMaintainer {
 public:
  void appWillBeDeleted(const std::shared_ptr<FIRApp>& app) override {
    // Looks up another app from inside the deletion, which would hang if the registry kept a
    // non-recursive lock during this call.
    sawOtherApp = FIRApp::appNamed("kept") != nullptr;
    // The answer does not matter here; the request only has to return while this container is
    // being emptied.
    if (app) app->container()->instanceForProtocol(kCounter);
  }
  bool sawOtherApp = false;
};

// Runs `body` on threads of their own; a test that deadlocks fails the binary after `seconds` of
// patience instead of hanging it (the stuck threads cannot be joined).
void runWithin(double quietSeconds, std::vector<std::function<void()>> bodies) {
  const double seconds = platform::testing::patience(quietSeconds);
  // Needs at least one body: with none, no thread would fulfil the promise and the wait would run
  // into its limit.
  auto left = std::make_shared<std::atomic<int>>(static_cast<int>(bodies.size()));
  auto done = std::make_shared<std::promise<void>>();
  std::vector<std::thread> threads;
  for (auto& body : bodies) {
    threads.emplace_back([body = std::move(body), left, done] {
      body();
      // fetch_sub gives the value before the subtraction. With two bodies the threads see 2 and 1,
      // so just the last one fulfils the promise, which may be done only once.
      if (left->fetch_sub(1) == 1) done->set_value();
    });
  }
  if (done->get_future().wait_for(std::chrono::duration<double>(seconds)) !=
      std::future_status::ready) {
    std::fprintf(stderr, "deadlock: the threads did not finish within %.0f s\n", seconds);
    // _Exit need not flush open streams, so the message is pushed out first.
    std::fflush(stderr);
    // Leaves without running destructors: destroying a thread that is still joinable would call
    // std::terminate.
    std::_Exit(1);
  }
  for (auto& t : threads)
    t.join();
}

// The two promises force the overlap. The block of "kept" signals blockEntered and waits; the
// deletion then starts, and its observer signals deletionObserved and asks "kept" for Other; the
// block goes on and looks up an app. If a lock were held across the block or the notification,
// each thread could end up waiting for the other.
TEST_F(FIRComponentContainerTest, DeletingAnAppWhileACreationBlockLooksUpAppsDoesNotDeadlock) {
  // One thread is inside a creation block of the app "kept"; another deletes the app "doomed",
  // whose deletion observer asks "kept" for a component, and the block then looks an app up.
  const FIRProtocol other = FIRProtocol::of<Other>("Other");
  std::promise<void> blockEntered, deletionObserved;
  std::shared_future<void> observed = deletionObserved.get_future().share();
  auto reentrant = std::make_shared<Reentrant>();
  registerLibrary("Lib",
                  {FIRComponent::componentWithProtocol(
                       kCounter, FIRInstantiationTimingLazy,
                       [&](FIRComponentContainer& c, bool* cache) -> FIRComponentInstance {
                         *cache = true;
                         // Only the block of "kept" may signal and wait. "doomed" can reach this
                         // block too, through Reentrant, and a second set_value on the same
                         // promise would throw.
                         if (c.app()->name() != "kept") return std::make_shared<CounterImpl>();
                         blockEntered.set_value();
                         observed.wait();
                         if (!FIRApp::appNamed("kept")) return nullptr;
                         return std::make_shared<CounterImpl>();
                       }),
                   FIRComponent::componentWithProtocol(
                       other, FIRInstantiationTimingAlwaysEager,
                       [reentrant](FIRComponentContainer& c, bool* cache) -> FIRComponentInstance {
                         *cache = true;
                         // Only "doomed" gets the Reentrant, so the deletion callback comes from
                         // the app being deleted.
                         if (c.app()->name() == "doomed") return reentrant;
                         return std::make_shared<OtherImpl>();
                       })});
  // Configured first, since Reentrant looks it up later. Its eager Other is made here, so the
  // observer's request finds it in the cache.
  auto kept = configure("kept");
  auto doomed = configure("doomed");
  std::atomic<bool> observerGotComponent{false};
  auto token = platform::NotificationCenter::defaultCenter().addObserverForName(
      kFIRAppDeleteNotification, nullptr, [&](const platform::Notification&) {
        // The observer listens to the deletion of any app, and this promise can be set only once,
        // so just one app may be deleted while it is registered.
        deletionObserved.set_value();
        observerGotComponent = kept->container()->instanceForProtocol(other) != nullptr;
      });
  FIRComponentInstance created;
  bool deleted = false;
  runWithin(platform::testing::kMustComeSeconds,
            {[&] { created = kept->container()->instanceForProtocol(kCounter); },
             [&] {
               // Without this wait the deletion could be over before the block is entered, and
               // nothing would overlap.
               blockEntered.get_future().wait();
               doomed->deleteApp([&](bool ok) { deleted = ok; });
             }});
  // The observer refers to locals of this test, so it must be gone before they are.
  platform::NotificationCenter::defaultCenter().removeObserver(token);
  EXPECT_NE(created, nullptr);
  EXPECT_TRUE(deleted);
  EXPECT_TRUE(observerGotComponent);
  EXPECT_TRUE(reentrant->sawOtherApp);
  EXPECT_EQ(FIRApp::appNamed("doomed"), nullptr);
  // Counter is kept although an app was deleted while it was being made: a container counts only
  // removals of its own instances.
  EXPECT_EQ(kept->container()->cachedInstanceNames(),
            (std::vector<std::string>{"Counter", "Other"}));
}

// Refuses to let go of its app.
class Clinging : public platform::Object, public Other, public FIRComponentLifecycleMaintainer {
 public:
  void appWillBeDeleted(const std::shared_ptr<FIRApp>&) override {
    throw std::runtime_error("still busy");
  }
};

// One maintainer throws and the next must still be told, so the failure has to be caught for each
// component and not around the whole round.
TEST_F(FIRComponentContainerTest, AComponentFailingOnDeletionDoesNotStopTheDeletion) {
  auto maintained = std::make_shared<Maintained>();
  // Makes a creation block that hands out the given instance and asks the container to keep it;
  // only kept instances are told of the deletion.
  auto cached = [](FIRComponentInstance instance) {
    return [instance](FIRComponentContainer&, bool* cache) {
      *cache = true;
      return instance;
    };
  };
  // "Clinging" sorts before "Counter", so it is told first.
  registerLibrary("Lib", {FIRComponent::componentWithProtocol(FIRProtocol::of<Other>("Clinging"),
                                                              FIRInstantiationTimingAlwaysEager,
                                                              cached(std::make_shared<Clinging>())),
                          FIRComponent::componentWithProtocol(
                              kCounter, FIRInstantiationTimingAlwaysEager, cached(maintained))});
  auto app = configure("stuck");
  platform::ScopedLogCapture capture;
  bool deleted = false;
  app->deleteApp([&](bool ok) { deleted = ok; });
  EXPECT_TRUE(deleted);
  EXPECT_EQ(maintained->deletions, 1);
  EXPECT_EQ(FIRApp::allApps()->count("stuck"), 0u);
  EXPECT_EQ(capture.count("component Clinging failed on app deletion: still busy"), 1u);
}

// Both apps have the same name and app ID, so the sender alone decides here whether the registrant
// is left out.
TEST_F(FIRComponentContainerTest, TheAugmentedRealityAppRunsWithoutAppCheck) {
  Factory appCheck;
  registerLibrary("FIRAppCheckComponent",
                  {appCheck.component(kCounter, FIRInstantiationTimingLazy, true)});
  auto ar = configure("ARLensFIRApp", "480963775968");
  EXPECT_EQ(ar->container()->instanceForProtocol(kCounter), nullptr);
  // Frees the app name for the second configuration but keeps the registrants, which is why the
  // library is not registered again.
  FIRApp::resetApps();
  auto other = configure("ARLensFIRApp", "1");
  EXPECT_NE(other->container()->instanceForProtocol(kCounter), nullptr);
}

TEST_F(FIRComponentContainerTest, ContainersOnlyKnowRegistrantsFromBeforeTheyWereBuilt) {
  auto early = configure("early");
  Factory late;
  registerLibrary("Late", {late.component(kCounter, FIRInstantiationTimingLazy, true)});
  auto later = configure("later");
  // The early container took its registrants when it was built, so a later registration does not
  // reach it.
  EXPECT_EQ(early->container()->instanceForProtocol(kCounter), nullptr);
  EXPECT_NE(later->container()->instanceForProtocol(kCounter), nullptr);
}

}  // namespace
