#include "ui/gallery/key_navigation_monitor.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QWindow>

KeyNavigationMonitor::KeyNavigationMonitor(QWidget* host) : QObject(host), _host(host) {
  QCoreApplication::instance()->installEventFilter(this);
}

KeyNavigationMonitor::~KeyNavigationMonitor() {
  if (QCoreApplication* app = QCoreApplication::instance()) app->removeEventFilter(this);
}

bool KeyNavigationMonitor::belongsToHostWindow(QObject* receiver) const {
  if (!_host) return false;
  QWidget* hostWindow = _host->window();
  if (receiver->isWidgetType()) return static_cast<QWidget*>(receiver)->window() == hostWindow;
  if (receiver->isWindowType()) return receiver == hostWindow->windowHandle();
  return false;
}

bool KeyNavigationMonitor::eventFilter(QObject* watched, QEvent* event) {
  if (!_enabled) return false;
  const QEvent::Type type = event->type();
  if (type != QEvent::KeyPress && type != QEvent::ShortcutOverride) return false;
  const int key = static_cast<QKeyEvent*>(event)->key();
  if (key != Qt::Key_Left && key != Qt::Key_Right) return false;
  if (!belongsToHostWindow(watched)) return false;
  if (type == QEvent::ShortcutOverride) {
    // Claim the key so that no shortcut takes it; the press follows.
    event->accept();
    return true;
  }
  // The application filter sees a press once per receiver it travels to;
  // act only on the first delivery (to a widget or window).
  if (key == Qt::Key_Left) {
    Q_EMIT moveLeftRequested();
  } else {
    Q_EMIT moveRightRequested();
  }
  return true;
}
