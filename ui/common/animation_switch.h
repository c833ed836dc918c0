// One switch for every animation of the views: PICTOREL_NO_ANIMATIONS=1 in
// the environment (or setAnimationsEnabled(false)) makes them instant, for
// tests and screenshots.
#pragma once

namespace AnimationSwitch {
bool animationsEnabled();
void setAnimationsEnabled(bool enabled);
}  // namespace AnimationSwitch
