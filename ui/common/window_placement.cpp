/*
 * Sizes a window to its screen and centres it over an anchor window or, without a usable anchor,
 * on the screen. fitAndCentre() bounds the size and then calls centre(), while bounded() and
 * centred() are pure arithmetic on their arguments.
 */
#include "ui/common/window_placement.h"

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <algorithm>

namespace WindowPlacement {

namespace {

// The frame of the anchor's window, once it has a place on screen.
QRect anchorFrame(const QWidget* anchor) {
  if (!anchor) return {};
  const QWidget* window = anchor->window();
  // A window neither shown nor moved has no meaningful position; the null rect makes centred() use
  // the screen.
  return window->isVisible() || window->testAttribute(Qt::WA_Moved) ? window->frameGeometry() : QRect();
}

// The window's frame, or an estimate of it before the window manager drew one.
QSize frameSize(const QWidget* window) {
  const QRect frame = window->frameGeometry();
  // Equal sizes mean no frame is known yet, so the estimate is added.
  return frame.size() != window->size() ? frame.size() : window->size() + kFrameEstimate;
}

}  // namespace

QScreen* screenFor(const QWidget* anchor) {
  if (anchor) {
    if (QScreen* screen = anchor->window()->screen()) return screen;
  }
  if (QScreen* screen = QGuiApplication::screenAt(QCursor::pos())) return screen;
  return QGuiApplication::primaryScreen();
}

QSize room(const QScreen* screen) {
  if (!screen) return {};
  // At least 1 x 1, because bounded() takes an empty room as no limit.
  return (screen->availableGeometry().size() - kFrameAllowance).expandedTo(QSize(1, 1));
}

QSize bounded(QSize wanted, QSize room) {
  if (!room.isValid() || room.isEmpty()) return wanted;
  return wanted.boundedTo(room);
}

QPoint centred(QSize size, const QRect& anchor, const QRect& available) {
  const QRect target = anchor.isValid() ? anchor : available;
  QPoint corner(target.x() + (target.width() - size.width()) / 2, target.y() + (target.height() - size.height()) / 2);
  if (available.isValid()) {
    // right() is x + width - 1, hence the + 1. On a screen 1920 wide, a window 800 wide meant for
    // x = 1300 moves to 1120. The outer max wins for an oversized window and keeps its left edge
    // visible.
    corner.setX(std::max(available.left(), std::min(corner.x(), available.right() + 1 - size.width())));
    corner.setY(std::max(available.top(), std::min(corner.y(), available.bottom() + 1 - size.height())));
  }
  return corner;
}

void fitAndCentre(QWidget* window, QSize ideal, const QWidget* anchor) {
  const QSize space = room(screenFor(anchor));
  // Lowered first, since a window cannot be resized below its minimum.
  window->setMinimumSize(bounded(window->minimumSize(), space));
  window->resize(bounded(ideal.expandedTo(window->minimumSize()), space));
  centre(window, anchor);
}

void centre(QWidget* window, const QWidget* anchor) {
  const QScreen* screen = screenFor(anchor);
  const QRect available = screen ? screen->availableGeometry() : QRect();
  window->move(centred(frameSize(window), anchorFrame(anchor), available));
}

}  // namespace WindowPlacement
