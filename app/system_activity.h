// Keeps the machine from sleeping while work runs: a logind "sleep:idle"
// block inhibitor held for the object's lifetime. Best effort: without a
// system bus or logind nothing is held and nothing is reported.
#pragma once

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
