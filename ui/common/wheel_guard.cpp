/*
 * Puts an event filter on a control that sees wheel events before the control does. Without focus
 * the event is swallowed and a copy goes to the nearest scroll area around the control.
 */
#include "ui/common/wheel_guard.h"

#include <QAbstractScrollArea>
#include <QCoreApplication>
#include <QWheelEvent>

namespace {

QAbstractScrollArea* enclosingScrollArea(QWidget* widget) {
  for (QWidget* w = widget->parentWidget(); w; w = w->parentWidget()) {
    if (auto* area = qobject_cast<QAbstractScrollArea*>(w)) return area;
  }
  return nullptr;
}

class WheelFilter final : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    auto* control = static_cast<QWidget*>(watched);
    // Returning false lets the control handle the event as usual.
    if (event->type() != QEvent::Wheel || control->hasFocus()) return false;
    // Qt hands an ignored wheel event on only when the window system sent
    // it, so the column gets its own copy.
    auto* wheel = static_cast<QWheelEvent*>(event);
    if (QAbstractScrollArea* area = enclosingScrollArea(control)) {
      QWidget* viewport = area->viewport();
      // The position is converted to the viewport's coordinates; mapTo() needs the viewport to be
      // an ancestor of the control.
      QWheelEvent scroll(control->mapTo(viewport, wheel->position()), wheel->globalPosition(), wheel->pixelDelta(),
                         wheel->angleDelta(), wheel->buttons(), wheel->modifiers(), wheel->phase(), wheel->inverted(),
                         wheel->source(), wheel->pointingDevice());
      QCoreApplication::sendEvent(viewport, &scroll);
    }
    // Swallowed even without a scroll area, so the value still does not change.
    return true;
  }
};

}  // namespace

void WheelGuard::guard(QWidget* control) {
  control->setFocusPolicy(Qt::StrongFocus);
  // As a child, the filter is deleted with the control.
  control->installEventFilter(new WheelFilter(control));
}
