// Records the array library's cache releases while it lives, with a cache
// limit large enough that freed temporaries stay cached until released.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

#include "tensor/tensor.h"
#include "tensor/test_hooks.h"

namespace vorn_test {

class CacheClearRecorder {
 public:
  struct Clear {
    size_t cachedBefore;  // bytes in the free-block cache before the release
    size_t cachedAfter;
    size_t active;        // live bytes at the release
  };

  // `onClear` runs at each release, after it is recorded.
  explicit CacheClearRecorder(std::function<void()> onClear = {}) : onClear_(std::move(onClear)) {
    previousLimit_ = nd::set_cache_limit(size_t{1} << 32);
    nd::clear_cache();
    nd::set_clear_cache_observer([this](size_t cached) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        clears_.push_back({cached, nd::get_cache_memory(), nd::get_active_memory()});
      }
      if (onClear_) onClear_();
    });
  }
  ~CacheClearRecorder() {
    nd::set_clear_cache_observer({});
    nd::set_cache_limit(previousLimit_);
  }
  CacheClearRecorder(const CacheClearRecorder&) = delete;
  CacheClearRecorder& operator=(const CacheClearRecorder&) = delete;

  std::vector<Clear> clears() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return clears_;
  }

 private:
  std::function<void()> onClear_;
  size_t previousLimit_ = 0;
  mutable std::mutex mutex_;
  std::vector<Clear> clears_;
};

}  // namespace vorn_test
