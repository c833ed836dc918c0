// Keeps the machine from idle sleep while work runs: a logind "idle" block
// inhibitor held for the object's lifetime; a suspend the user asks for is
// not held up. Best effort: without a system bus or logind nothing is held
// and nothing is reported.
#pragma once

#include <QDBusMessage>
#include <QString>

#include <memory>

class SystemActivity {
 public:
  virtual ~SystemActivity() = default;
  // Whether an inhibitor is actually held.
  virtual bool isHeld() const = 0;
};

// Takes the inhibitor; callable from any thread.
std::unique_ptr<SystemActivity> beginSystemActivity(const QString& reason);

// The logind call that takes it.
QDBusMessage logindInhibitCall(const QString& reason);
