// Turns the left and right arrow keys into two actions while it exists: an
// application-wide event filter that sees every key press before the focused
// control of any window, runs the action and swallows the key (modifiers are
// not looked at; auto-repeat counts). Other keys pass unchanged. Destroying
// the monitor removes it.
#pragma once

#include <QObject>

#include <functional>

class KeyNavigationMonitor : public QObject {
  Q_OBJECT
 public:
  KeyNavigationMonitor(std::function<void()> moveLeft, std::function<void()> moveRight, QObject* parent = nullptr);
  ~KeyNavigationMonitor() override;

  // The host's latest actions.
  void setActions(std::function<void()> moveLeft, std::function<void()> moveRight);
  // A disabled monitor lets every key pass.
  void setEnabled(bool enabled) { _enabled = enabled; }
  bool isEnabled() const { return _enabled; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  std::function<void()> _moveLeft;
  std::function<void()> _moveRight;
  bool _enabled = true;
};
