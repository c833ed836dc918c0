// Wheel events as the window system delivers them: spontaneous, so that an
// ignored one travels on to the parent widgets, from a mouse or a touchpad.
#pragma once

#include <QApplication>
#include <QPointingDevice>
#include <QWheelEvent>
#include <QWidget>
#include <QtTest/qtestspontaneevent.h>

namespace wheel_testing {

enum class Device { mouse, touchpad };

inline const QPointingDevice* device(Device kind) {
  if (kind == Device::mouse) return QPointingDevice::primaryPointingDevice();
  static const QPointingDevice touchpad(QStringLiteral("test touchpad"), 1000, QInputDevice::DeviceType::TouchPad,
                                        QPointingDevice::PointerType::Finger,
                                        QInputDevice::Capability::Position | QInputDevice::Capability::Scroll, 2, 0);
  return &touchpad;
}

// A mouse notch is 120 eighths of a degree; a touchpad moves by pixels as
// the X11 backend reports it (no scroll phase).
inline bool sendWheel(QWidget* target, QPoint position, Device kind, int notchesOrPixels,
                      Qt::ScrollPhase phase = Qt::NoScrollPhase) {
  const bool mouse = kind == Device::mouse;
  const QPoint angle(0, mouse ? 120 * notchesOrPixels : notchesOrPixels);
  const QPoint pixels = mouse ? QPoint() : QPoint(0, notchesOrPixels);
  QWheelEvent event(QPointF(position), QPointF(target->mapToGlobal(position)), pixels, angle, Qt::NoButton,
                    Qt::NoModifier, phase, false, Qt::MouseEventNotSynthesized, device(kind));
  QSpontaneKeyEvent::setSpontaneous(&event);
  return QApplication::sendEvent(target, &event);
}

}  // namespace wheel_testing
