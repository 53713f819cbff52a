/*
 * Ties an engine's lifetime to a view controller: construction creates and runs the engine,
 * destruction shuts it down, and loadView gives it the view to draw into. Plugin lookups go
 * straight to the engine after a main-thread check.
 */
#include "platform/engine/view_controller.h"

namespace flutter {

namespace {

// The view the engine draws into.
class EngineView : public platform::View {
 public:
  using platform::View::View;
  std::string className() const override { return "FlutterView"; }
};

}  // namespace

ViewController::ViewController() : ViewController(DartProject()) {}

ViewController::ViewController(DartProject project) : engine_(Engine::create(std::move(project))) {
  // The engine is kept even when run() returns false, so the methods below still have an object to
  // forward to.
  engineStarted_ = engine_->run();
}

ViewController::~ViewController() {
  engine_->shutDown();
}

PluginRegistrarPtr ViewController::registrarForPlugin(const std::string& pluginKey) {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  return engine_->registrarForPlugin(pluginKey);
}

platform::ObjectPtr ViewController::valuePublishedByPlugin(const std::string& pluginKey) const {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  return engine_->valuePublishedByPlugin(pluginKey);
}

platform::ViewPtr ViewController::loadView() {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  auto view = std::make_shared<EngineView>(platform::Rect::make(0, 0, 800, 600));
  engine_->setView(view);
  return view;
}

}  // namespace flutter
