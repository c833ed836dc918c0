// Turns the left and right arrow keys into two actions while it exists: an
// event filter that sees every key press bound for the host's window before
// its focused control, runs the action and swallows the key (modifiers are
// not looked at; auto-repeat counts). Other keys, and every key of another
// window (a save dialog, a second main window, Settings), pass unchanged.
// Destroying the monitor removes it.
#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>

class KeyNavigationMonitor : public QObject {
  Q_OBJECT
 public:
  // The monitor belongs to the host: it takes the keys of the host's window.
  KeyNavigationMonitor(std::function<void()> moveLeft, std::function<void()> moveRight, QWidget* host);
  ~KeyNavigationMonitor() override;

  // The host's latest actions.
  void setActions(std::function<void()> moveLeft, std::function<void()> moveRight);
  // A disabled monitor lets every key pass.
  void setEnabled(bool enabled) { _enabled = enabled; }
  bool isEnabled() const { return _enabled; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  bool belongsToHostWindow(QObject* receiver) const;

  QPointer<QWidget> _host;
  std::function<void()> _moveLeft;
  std::function<void()> _moveRight;
  bool _enabled = true;
};
