// The stream, device and compile interface of the lazy runtime the engine's
// code was first written for, kept so that code reads the same: one CPU
// stream, and compile is the identity because evaluation is eager.
#pragma once

#include "tensor.h"

namespace nd {

struct Device {
  enum class Type { cpu, gpu } type = Type::cpu;
  int index = 0;
};
struct Stream {
  int index = 0;
  Device device;
};
Stream new_stream(Device d);
void set_default_stream(Stream s);
void set_default_device(Device d);
Stream default_stream();

// Identity: there is nothing to trace.
template <typename F>
F compile(F f) {
  return f;
}

}  // namespace nd
