// The start-up check that the CPU runs the instruction set the whole build is
// compiled for (x86-64-v3: AVX2, FMA, F16C, BMI1/2, LZCNT, MOVBE). It runs
// from an early constructor of every program that links nd, before any
// other code of the program; without those instructions the program says so
// on standard error and exits with code 1 instead of dying on an illegal
// instruction. Internal to nd; declared for the tests.
#pragma once

#include <cstddef>

namespace nd::startup {

// One bit per required feature group.
enum CpuFeature : unsigned {
  kCpuAvx2 = 1u << 0,   // AVX and AVX2 (with the OS saving the YMM state)
  kCpuFma = 1u << 1,
  kCpuF16c = 1u << 2,
  kCpuBmi = 1u << 3,    // BMI1 and BMI2
  kCpuLzcnt = 1u << 4,
  kCpuMovbe = 1u << 5,
  kCpuAllRequired = (1u << 6) - 1,
};

// The features this CPU has, as bits of CpuFeature.
unsigned cpu_features();
// The message for a CPU with `present` features into `out` (always
// terminated); returns false when nothing is missing.
bool cpu_requirements_message(unsigned present, char* out, std::size_t size);
// Writes the message and ends the process with code 1 when a feature of
// `present` is missing; returns otherwise.
void require_cpu_features(unsigned present);

}  // namespace nd::startup
