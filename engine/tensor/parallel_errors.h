// Carries exceptions out of OpenMP parallel regions. An exception may not
// leave a region (the runtime would end the process), so every iteration's
// body runs through `run`: the first exception is kept, the iterations still
// to come are skipped, and `rethrow` raises it on the thread that opened the
// region, once the region has ended.
//
//   nd::ParallelErrors errors;
//   #pragma omp parallel for
//   for (int64_t i = 0; i < n; ++i) errors.run([&] { body(i); });
//   errors.rethrow();
#pragma once

#include <atomic>
#include <exception>
#include <mutex>

namespace nd {

class ParallelErrors {
 public:
  template <typename F>
  void run(F&& body) noexcept {
    if (failed_.load(std::memory_order_relaxed)) return;
    try {
      body();
    } catch (...) {
      keep(std::current_exception());
    }
  }

  // Rethrows the first exception kept, if any; call after the region.
  void rethrow() const {
    if (failed_.load(std::memory_order_acquire)) std::rethrow_exception(error_);
  }

 private:
  void keep(std::exception_ptr e) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failed_.load(std::memory_order_relaxed)) return;
    error_ = std::move(e);
    failed_.store(true, std::memory_order_release);
  }

  std::mutex mutex_;
  std::exception_ptr error_;
  std::atomic<bool> failed_{false};
};

}  // namespace nd
