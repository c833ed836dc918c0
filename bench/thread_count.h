// Counts the threads this process starts (every pthread_create, the thread
// libraries' included). Include in exactly one file of a benchmark program:
// the definition there takes the place of the C library's.
#pragma once

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>

namespace vorn_bench {
inline std::atomic<uint64_t> g_threadsStarted{0};
inline uint64_t threadsStarted() { return g_threadsStarted.load(); }
}  // namespace vorn_bench

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) {
  using Real = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "pthread_create"));
  const int rc = real(thread, attr, start, arg);
  if (rc == 0) vorn_bench::g_threadsStarted.fetch_add(1);
  return rc;
}
