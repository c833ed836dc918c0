// Turns the left and right arrow keys into two signals while it exists: an
// event filter that sees every key press bound for the host's window before
// its focused control, reports the key and swallows it (modifiers are
// not looked at; auto-repeat counts). Other keys, and every key of another
// window (a save dialog, a second main window, Settings), pass unchanged.
// Destroying the monitor removes it.
#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>

class KeyNavigationMonitor : public QObject {
  Q_OBJECT
 public:
  // The monitor belongs to the host: it takes the keys of the host's window.
  explicit KeyNavigationMonitor(QWidget* host);
  ~KeyNavigationMonitor() override;

  // A disabled monitor lets every key pass.
  void setEnabled(bool enabled) { _enabled = enabled; }
  bool isEnabled() const { return _enabled; }

 Q_SIGNALS:
  void moveLeftRequested();
  void moveRightRequested();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  bool belongsToHostWindow(QObject* receiver) const;

  QPointer<QWidget> _host;
  bool _enabled = true;
};
