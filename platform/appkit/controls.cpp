/*
 * Keeps the dock tile's content view, badge text and redraw count in plain members that the
 * setters replace outright. display() draws nothing and only raises the count, so displayCount()
 * tells how many redraws were asked for since the last reset().
 */
#include "platform/appkit/controls.h"

namespace platform {

ViewPtr DockTile::contentView() const {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  return contentView_;
}

void DockTile::setContentView(ViewPtr view) {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  contentView_ = std::move(view);
}

const std::string& DockTile::badgeLabel() const {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  return badgeLabel_;
}

void DockTile::setBadgeLabel(std::string label) {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  badgeLabel_ = std::move(label);
}

void DockTile::display() {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  ++displayCount_;
}

int DockTile::displayCount() const {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  return displayCount_;
}

void DockTile::reset() {
  contentView_.reset();
  badgeLabel_.clear();
  displayCount_ = 0;
}

}  // namespace platform
