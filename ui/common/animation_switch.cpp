/*
 * Keeps one process-wide flag for animations, taken from the environment on first use and replaced
 * by the setter.
 */
#include "ui/common/animation_switch.h"

#include <QtGlobal>

namespace {
int& state() {
  // Runs once, so later changes to the variable have no effect. Unset or not a number reads as 0
  // and leaves animations on.
  static int value = qEnvironmentVariableIntValue("PICTOREL_NO_ANIMATIONS") == 1 ? 0 : 1;
  return value;
}
}  // namespace

namespace AnimationSwitch {
bool animationsEnabled() { return state() != 0; }
void setAnimationsEnabled(bool enabled) { state() = enabled ? 1 : 0; }
}  // namespace AnimationSwitch
