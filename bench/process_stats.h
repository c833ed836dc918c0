// Process counters the benchmarks report: bytes read from storage, resident
// memory (now and the high-water mark since the last reset) and threads
// started (counted by bench_thread_count.h's pthread_create wrapper).
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace vorn_bench {

// "read_bytes" of /proc/self/io: what this process caused to be fetched
// from storage (mapped-file faults included), not page-cache hits.
inline uint64_t storageReadBytes() {
  std::ifstream in("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (in >> key >> value)
    if (key == "read_bytes:") return value;
  return 0;
}

inline uint64_t statusKib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(in, line))
    if (line.compare(0, n, field) == 0) return std::stoull(line.substr(n + 1));
  return 0;
}

inline uint64_t residentBytes() { return statusKib("VmRSS") * 1024; }
inline uint64_t peakResidentBytes() { return statusKib("VmHWM") * 1024; }

// Restarts the high-water mark of resident memory at the current value.
inline void resetPeakResident() {
  if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

}  // namespace vorn_bench
