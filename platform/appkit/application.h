// The simulated application: one per process, with a delegate, a list of open windows and the
// run loop (the main loop of platform/dispatch). Stands in for the platform's application object.
//
// loadInterface loads an interface description (the delegate and the windows it names) and calls
// awakeFromNib on every loaded window; run tells the delegate that launching finished and runs
// the main loop until terminate. SIGINT, SIGTERM and SIGHUP close the main window (so an
// application that ends with its last window ends on them too), and so does endBecause, which the
// host uses for other endings from outside (the display going away); the signals are held back
// until then when the process main asked (holdTerminationSignals). A SIGHUP the process was
// started ignoring (nohup) stays ignored. Once the ending has begun, and after run returns until
// finishEnding, a further signal only logs that the application is already ending (a thread of its
// own watches for them): one line for each kind of signal in a run, never ahead of the host's own
// line that the ending began (endingSaid). Becoming active and resigning post the application
// notifications; the first reason given for the ending is kept for the host's log, with the exit
// status that goes with it. Main thread only, except terminate, endBecause and
// setEndingRequestedHandler.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/appkit/controls.h"
#include "platform/appkit/geometry.h"
#include "platform/appkit/window.h"
#include "platform/dispatch/sequence_checker.h"
#include "platform/foundation/application_notifications.h"

namespace platform {

class Application;

// Activation policies, as the platform numbers them.
enum class ActivationPolicy { Regular = 0, Accessory = 1, Prohibited = 2 };

// Optional answers to the application's questions; the defaults are the platform's.
class ApplicationDelegate {
 public:
  virtual ~ApplicationDelegate() = default;
  virtual void applicationWillFinishLaunching(Application&) {}
  virtual void applicationDidFinishLaunching(Application&) {}
  virtual void applicationWillTerminate(Application&) {}
  virtual bool applicationShouldTerminateAfterLastWindowClosed(Application&) { return false; }
  virtual bool applicationSupportsSecureRestorableState(Application&) { return false; }
};
using ApplicationDelegatePtr = std::shared_ptr<ApplicationDelegate>;

// What a main interface file holds: how to make the application's delegate and its windows.
struct InterfaceDescription {
  struct WindowEntry {
    std::string title;
    Rect contentRect;
    std::uint32_t styleMask = WindowStyleMaskTitled | WindowStyleMaskClosable |
                              WindowStyleMaskMiniaturizable | WindowStyleMaskResizable;
    bool visibleAtLaunch = true;
    // Instantiates the window's class with its designated initialiser.
    std::function<WindowPtr(Rect contentRect, std::uint32_t styleMask, BackingStoreType backing,
                            bool defer)>
        make;
  };
  std::function<ApplicationDelegatePtr()> makeDelegate;
  std::vector<WindowEntry> windows;
};

class Application {
 public:
  // The application of this process.
  static Application& shared();

  ApplicationDelegatePtr delegate() const { return delegate_; }
  void setDelegate(ApplicationDelegatePtr delegate) { delegate_ = std::move(delegate); }

  // Open windows, in the order they were opened. The first is the main window.
  const std::vector<WindowPtr>& windows() const { return windows_; }
  WindowPtr mainWindow() const { return windows_.empty() ? nullptr : windows_.front(); }
  // Open windows front to back.
  std::vector<WindowPtr> orderedWindows() const;
  // The window receiving keyboard input, and the focused main window (Window keeps these).
  WindowPtr keyWindow() const { return keyWindow_.lock(); }
  WindowPtr focusedMainWindow() const { return focusedMain_.lock(); }
  void setKeyWindow(const WindowPtr& window) { keyWindow_ = window; }
  void setFocusedMainWindow(const WindowPtr& window) { focusedMain_ = window; }
  void orderFront(Window& window);
  void orderBack(Window& window);

  // Activation: activating an inactive application posts the became-active notification.
  bool isActive() const { return active_; }
  void activateIgnoringOtherApps(bool ignoringOtherApps);
  bool lastActivationIgnoredOtherApps() const { return lastActivationIgnoredOthers_; }
  ActivationPolicy activationPolicy() const { return activationPolicy_; }
  void setActivationPolicy(ActivationPolicy policy) { activationPolicy_ = policy; }
  ImagePtr applicationIconImage() const { return iconImage_; }
  void setApplicationIconImage(ImagePtr image) { iconImage_ = std::move(image); }
  DockTile& dockTile() { return dockTile_; }
  // Whether a mouse-down is being delivered (the event a window drag starts from). The simulated
  // window server sets it while the person holds the button.
  bool hasCurrentMouseDown() const { return mouseDown_; }
  void setCurrentMouseDown(bool down) { mouseDown_ = down; }

  // Loads `description`: makes the delegate and the windows, then calls awakeFromNib on each.
  void loadInterface(const InterfaceDescription& description);
  // Runs the main loop until terminate. Returns the exit status: the one noted with the first
  // reason for the ending (0 unless endBecause gave another).
  int run();
  bool isRunning() const { return running_; }
  // Tells the delegate, then stops the run loop. Safe from any thread (posted to the main loop).
  void terminate();
  // Ends the application from outside as SIGINT, SIGTERM and SIGHUP do: notes `reason` with
  // `exitStatus`, then closes the main window, or terminates when none is left. Safe from any
  // thread (posted to the main loop); the ending-requested handler runs first, on the caller's.
  void endBecause(std::string reason, int exitStatus);
  // Runs on the thread that asks for the ending, each time it is asked, before the main loop
  // hears of it: the signal watcher's for SIGINT, SIGTERM and SIGHUP, endBecause's caller's
  // otherwise. For what must not wait for the main loop to turn, which may be busy with a wait
  // of its own: the host cuts its waits for other processes' locks there, since its application
  // ends with its last window. Must not block. Set before run; any thread.
  void setEndingRequestedHandler(std::function<void()> handler);
  // Why the application ended, once run() has returned: "SIGTERM received", "SIGINT received",
  // "SIGHUP received", "the last window closed", "terminate requested" or a reason given to
  // endBecause. Main thread.
  const std::string& terminationReason() const { return terminationReason_; }
  // Records why the application is about to end, and the exit status run() then returns; the
  // first reason wins, with its status. A SIGINT, SIGTERM or SIGHUP that has arrived counts from
  // its arrival: its reason wins over one noted before the main loop heard of it. Main thread.
  void noteTerminationReason(const std::string& reason, int exitStatus = 0);
  // The application became active: posts kApplicationDidBecomeActiveNotification. Main thread.
  void didBecomeActive();
  // The main window lost focus to another application (simulated window server): posts
  // kApplicationWillResignActiveNotification while still active, then counts as inactive. Also
  // run by terminate. Nothing when not active. Main thread.
  void didResignActive();

  // Window bookkeeping (called by Window).
  void addWindow(WindowPtr window);
  void windowDidClose(Window& window);

  // The host has logged that its ending began: the "already ending" lines of the signals that
  // came before are logged now, and those of later ones as they come. Main thread.
  void endingSaid();

  // The process's ending is over but for the exit itself: the signals above are ignored from now
  // on, so the process exits with the status of its ending, and their watcher stops. Main thread.
  void finishEnding();

  // Tests: forget windows and delegate; the signals get back the handling they had before run.
  void resetForTesting();

 private:
  Application() = default;
  void endOnMainLoop(const std::string& reason, int exitStatus);
  ApplicationDelegatePtr delegate_;
  std::vector<WindowPtr> windows_;
  std::vector<std::weak_ptr<Window>> zOrder_;  // front to back
  std::weak_ptr<Window> keyWindow_;
  std::weak_ptr<Window> focusedMain_;
  bool active_ = false;
  bool mouseDown_ = false;
  bool lastActivationIgnoredOthers_ = false;
  ActivationPolicy activationPolicy_ = ActivationPolicy::Regular;
  ImagePtr iconImage_ = std::make_shared<Image>(Image{"AppIcon", {128, 128}});
  DockTile dockTile_;
  bool running_ = false;
  bool terminating_ = false;
  // The first reason given for the ending wins (a signal closes the window, which terminates),
  // and with it the exit status run() returns.
  std::string terminationReason_;
  int exitStatus_ = 0;
  // Guards endingRequested_, which is read on the signal watcher's thread; never held while it
  // runs.
  std::mutex endingRequestedMutex_;
  std::function<void()> endingRequested_;
  SequenceChecker mainThread_{SequenceChecker::kMainThread};
};

// Holds SIGINT, SIGTERM and SIGHUP back (blocks them in the calling thread, and so in every thread
// it starts) until Application::run has their handling in place and lets them through: one that
// comes while the process starts then ends it the orderly way, as soon as it runs, instead of by
// the default action (but for a SIGHUP the process was started ignoring, which is dropped). A
// process that ends before run (a usage error, --help) ends with its own status. Process main,
// first thing, before any thread starts.
void holdTerminationSignals();

// The process's arguments as the host recorded them at start (empty before).
const std::vector<std::string>& processArguments();
void setProcessArguments(std::vector<std::string> arguments);

}  // namespace platform
