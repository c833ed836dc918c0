// Sizes and places top-level windows so that they fit the screen they open
// on: minimum and initial sizes are bounded by the screen's available area
// (less room for the window frame), and a window opens centred on its
// parent window, or on that screen when it has none.
#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>

class QScreen;
class QWidget;

namespace WindowPlacement {

// Room left for the frame the window manager draws around a window, and the
// frame assumed for centring a window that has none on screen yet.
inline constexpr QSize kFrameAllowance{16, 48};
inline constexpr QSize kFrameEstimate{8, 30};

// The screen a window opens on: its anchor's, else the one under the
// pointer, else the primary screen.
QScreen* screenFor(const QWidget* anchor);

// The size a window's contents may take on `screen`: its available
// geometry less the frame allowance.
QSize room(const QScreen* screen);

// `wanted` made no larger than `room` in either direction.
QSize bounded(QSize wanted, QSize room);

// The top-left corner that centres a frame of `size` on `anchor` (or on
// `available` when `anchor` is empty), moved as little as needed to keep it
// inside `available`.
QPoint centred(QSize size, const QRect& anchor, const QRect& available);

// Bounds the window's minimum size and `ideal` by the room on its screen,
// resizes it to the bounded ideal and centres it on `anchor`'s window (or
// on the screen). Call before the window is first shown.
void fitAndCentre(QWidget* window, QSize ideal, const QWidget* anchor = nullptr);

// Centres the window, at its current size, on `anchor`'s window or screen.
void centre(QWidget* window, const QWidget* anchor = nullptr);

}  // namespace WindowPlacement
