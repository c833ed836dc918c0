// Compiled for the x86-64 baseline (see CMakeLists.txt) and free of inline
// library code, so that no copy built for the wider instruction set can be
// linked in its place and run before the check.
#include "cpu_requirements.h"

#include <cpuid.h>
#include <unistd.h>

namespace nd::startup {

namespace {

struct Named {
  unsigned bit;
  const char* name;
};
constexpr Named kNames[] = {{kCpuAvx2, "AVX2"},  {kCpuFma, "FMA"},     {kCpuF16c, "F16C"},
                            {kCpuBmi, "BMI2"},   {kCpuLzcnt, "LZCNT"}, {kCpuMovbe, "MOVBE"}};

// Appends `text` at out[*used], keeping room for the terminator.
void append(char* out, std::size_t size, std::size_t* used, const char* text) {
  while (*text && *used + 1 < size) out[(*used)++] = *text++;
  out[*used] = '\0';
}

}  // namespace

unsigned cpu_features() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return 0;
  const unsigned leaf1 = c;
  unsigned present = 0;
  if (leaf1 & bit_FMA) present |= kCpuFma;
  if (leaf1 & bit_F16C) present |= kCpuF16c;
  if (leaf1 & bit_MOVBE) present |= kCpuMovbe;
  // AVX needs the operating system to save the YMM state (XCR0 bits 1, 2).
  bool ymm = false;
  if ((leaf1 & bit_OSXSAVE) && (leaf1 & bit_AVX)) {
    unsigned lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    ymm = (lo & 0x6) == 0x6;
  }
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d)) {
    if (ymm && (b & bit_AVX2)) present |= kCpuAvx2;
    if ((b & bit_BMI) && (b & bit_BMI2)) present |= kCpuBmi;
  }
  if (__get_cpuid(0x80000001, &a, &b, &c, &d) && (c & bit_LZCNT)) present |= kCpuLzcnt;
  return present;
}

bool cpu_requirements_message(unsigned present, char* out, std::size_t size) {
  if (size == 0) return (present & kCpuAllRequired) != kCpuAllRequired;
  std::size_t used = 0;
  out[0] = '\0';
  if ((present & kCpuAllRequired) == kCpuAllRequired) return false;
  append(out, size, &used,
         "Pictorel needs a processor with AVX2 and FMA (x86-64-v3). This processor lacks:");
  for (const Named& n : kNames) {
    if (present & n.bit) continue;
    append(out, size, &used, " ");
    append(out, size, &used, n.name);
  }
  append(out, size, &used, "\n");
  return true;
}

void require_cpu_features(unsigned present) {
  char message[256];
  if (!cpu_requirements_message(present, message, sizeof message)) return;
  std::size_t length = 0;
  while (message[length]) ++length;
  const ssize_t written = ::write(STDERR_FILENO, message, length);
  (void)written;
  ::_exit(1);
}

}  // namespace nd::startup

// Before the constructors of default priority, which are compiled for the
// wider instruction set. Kept in every program by nd's link options.
extern "C" __attribute__((constructor(101), used)) void nd_check_cpu_at_startup() {
  nd::startup::require_cpu_features(nd::startup::cpu_features());
}
