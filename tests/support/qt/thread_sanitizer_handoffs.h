// Makes the hand-offs between threads that Qt performs visible to
// ThreadSanitizer (see the source file); does nothing in other builds.
#pragma once

namespace testing_qt {

// Called once from the tests' main, which links the wrappers into every Qt
// test program.
void installThreadSanitizerHandoffs();

}  // namespace testing_qt
