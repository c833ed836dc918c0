// Buffers and the allocator: active/peak accounting, a size-keyed cache of
// free blocks bounded by the cache limit, and the allocation-failure hook.
//
// Blocks of 1 MiB and more are anonymous mappings, so releasing them (cache
// eviction, clear_cache) returns the pages to the system at once; smaller
// blocks come from the C heap, trimmed by clear_cache. Inside a
// RetainedPages scope such mappings are kept instead, their pages marked
// free (MADV_FREE: the system takes them back whenever it needs them), so
// that the next block of the size reuses the pages without the kernel
// faulting and zeroing fresh ones.
#include <malloc.h>
#include <sys/mman.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <string>

#include "internal.h"
#include "test_hooks.h"

namespace nd {
namespace {

constexpr size_t kMapThreshold = size_t{1} << 20;
constexpr size_t kPage = 4096;
constexpr size_t kHugeThreshold = size_t{4} << 20;

size_t rounded_size(size_t bytes) {
  if (bytes == 0) bytes = 1;
  if (bytes >= kMapThreshold) return (bytes + kPage - 1) / kPage * kPage;
  return (bytes + 63) / 64 * 64;
}

struct Allocator {
  std::mutex mutex;
  std::multimap<size_t, void*> free_blocks;  // rounded size -> block
  size_t cache_bytes = 0;
  std::multimap<size_t, void*> retained;  // mappings given up, pages marked free
  size_t retained_bytes = 0;
  size_t retain_limit = 0;  // of the outermost RetainedPages scope
  int retain_depth = 0;
  size_t cache_limit = size_t{1} << 30;
  size_t wired_limit = 0;
  std::atomic<size_t> active{0};
  std::atomic<size_t> peak{0};
  std::atomic<size_t> requests{0};
  // Failure hook.
  bool fail_armed = false;
  size_t fail_countdown = 0;
  size_t fail_min_bytes = 0;

  static void* system_alloc(size_t size) {
    if (size >= kMapThreshold) {
      void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) return nullptr;
      // Large activations are touched once per operation: huge pages cut
      // the page faults of a fresh block by a factor of 512.
      if (size >= kHugeThreshold) ::madvise(p, size, MADV_HUGEPAGE);
      return p;
    }
    void* p = nullptr;
    return ::posix_memalign(&p, 64, size) == 0 ? p : nullptr;
  }

  static void system_free(void* p, size_t size) {
    if (size >= kMapThreshold) {
      ::munmap(p, size);
    } else {
      std::free(p);
    }
  }

  // Gives a block up: kept with its pages marked free inside a
  // RetainedPages scope (mappings only), otherwise returned to the system.
  void drop_locked(void* p, size_t size) {
    if (retain_depth == 0 || size < kMapThreshold || size > retain_limit ||
        ::madvise(p, size, MADV_FREE) != 0) {
      system_free(p, size);
      return;
    }
    retained.emplace(size, p);
    retained_bytes += size;
    trim_retained_locked(retain_limit);
  }

  void trim_retained_locked(size_t limit) {
    while (retained_bytes > limit && !retained.empty()) {
      auto it = std::prev(retained.end());  // largest first
      retained_bytes -= it->first;
      system_free(it->second, it->first);
      retained.erase(it);
    }
  }

  // Drops cached blocks until the cache holds at most `limit` bytes.
  void trim_locked(size_t limit) {
    while (cache_bytes > limit && !free_blocks.empty()) {
      auto it = std::prev(free_blocks.end());  // largest first
      cache_bytes -= it->first;
      void* p = it->second;
      const size_t size = it->first;
      free_blocks.erase(it);
      drop_locked(p, size);
    }
  }

  // A block of the size class of `size` (at most 1/8 larger) taken out of
  // `blocks`, or null.
  static void* take_locked(std::multimap<size_t, void*>& blocks, size_t& held, size_t size,
                           size_t& size_out) {
    auto it = blocks.lower_bound(size);
    if (it == blocks.end() || it->first > size + size / 8) return nullptr;
    void* p = it->second;
    size_out = it->first;
    held -= it->first;
    blocks.erase(it);
    return p;
  }

  void* allocate(size_t bytes, size_t& size_out) {
    const size_t size = rounded_size(bytes);
    requests.fetch_add(1, std::memory_order_relaxed);
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (fail_armed && bytes >= fail_min_bytes) {
        if (fail_countdown == 0) {
          throw out_of_memory("out of memory: failed to allocate " + std::to_string(bytes) +
                              " bytes (injected)");
        }
        --fail_countdown;
      }
      // Reuse a cached block of the same size class, else a retained one.
      void* p = take_locked(free_blocks, cache_bytes, size, size_out);
      if (!p) p = take_locked(retained, retained_bytes, size, size_out);
      if (p) {
        note_active(size_out);
        return p;
      }
    }
    void* p = system_alloc(size);
    if (!p) {
      // Give the cache and the retained pages back and try once more.
      {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& [bytes, block] : free_blocks) system_free(block, bytes);
        free_blocks.clear();
        cache_bytes = 0;
        trim_retained_locked(0);
      }
      p = system_alloc(size);
      if (!p) {
        throw out_of_memory("out of memory: failed to allocate " + std::to_string(bytes) + " bytes");
      }
    }
    size_out = size;
    note_active(size);
    return p;
  }

  void note_active(size_t size) {
    const size_t now = active.fetch_add(size) + size;
    size_t prev = peak.load();
    while (now > prev && !peak.compare_exchange_weak(prev, now)) {
    }
  }

  void release(void* p, size_t size) {
    active.fetch_sub(size);
    std::lock_guard<std::mutex> lock(mutex);
    if (size <= cache_limit) {
      free_blocks.emplace(size, p);
      cache_bytes += size;
      trim_locked(cache_limit);
    } else {
      drop_locked(p, size);
    }
  }
};

Allocator& allocator() {
  static Allocator* a = new Allocator();  // never destroyed: buffers may outlive statics
  return *a;
}

}  // namespace

std::shared_ptr<Buffer> Buffer::allocate(size_t bytes) {
  std::shared_ptr<Buffer> b(new Buffer());
  size_t size = 0;
  b->data_ = allocator().allocate(bytes, size);
  b->bytes_ = size;
  b->owned_ = true;
  return b;
}

std::shared_ptr<Buffer> Buffer::external(void* data, size_t bytes, std::shared_ptr<void> keepalive) {
  std::shared_ptr<Buffer> b(new Buffer());
  b->data_ = data;
  b->bytes_ = bytes;
  b->owned_ = false;
  b->keepalive_ = std::move(keepalive);
  return b;
}

Buffer::~Buffer() {
  if (owned_ && data_) allocator().release(data_, bytes_);
}

RetainedPages::RetainedPages(size_t bytes) {
  auto& a = allocator();
  std::lock_guard<std::mutex> lock(a.mutex);
  if (a.retain_depth++ == 0) a.retain_limit = bytes;
}

RetainedPages::~RetainedPages() {
  auto& a = allocator();
  std::lock_guard<std::mutex> lock(a.mutex);
  if (--a.retain_depth == 0) {
    a.trim_retained_locked(0);
    a.retain_limit = 0;
  }
}

size_t get_retained_memory() {
  std::lock_guard<std::mutex> lock(allocator().mutex);
  return allocator().retained_bytes;
}

size_t set_wired_limit(size_t bytes) {
  std::lock_guard<std::mutex> lock(allocator().mutex);
  size_t prev = allocator().wired_limit;
  allocator().wired_limit = bytes;
  return prev;
}

size_t get_wired_limit() {
  std::lock_guard<std::mutex> lock(allocator().mutex);
  return allocator().wired_limit;
}

size_t set_cache_limit(size_t bytes) {
  auto& a = allocator();
  std::lock_guard<std::mutex> lock(a.mutex);
  size_t prev = a.cache_limit;
  a.cache_limit = bytes;
  a.trim_locked(bytes);
  return prev;
}

size_t get_cache_limit() {
  std::lock_guard<std::mutex> lock(allocator().mutex);
  return allocator().cache_limit;
}

namespace {
std::mutex g_observer_mutex;
std::function<void(size_t)> g_clear_cache_observer;
}  // namespace

void clear_cache() {
  auto& a = allocator();
  size_t cached = 0;
  {
    std::lock_guard<std::mutex> lock(a.mutex);
    cached = a.cache_bytes;
    a.trim_locked(0);
  }
  ::malloc_trim(0);
  std::function<void(size_t)> observer;
  {
    std::lock_guard<std::mutex> lock(g_observer_mutex);
    observer = g_clear_cache_observer;
  }
  if (observer) observer(cached);
}

void set_clear_cache_observer(std::function<void(size_t)> observer) {
  std::lock_guard<std::mutex> lock(g_observer_mutex);
  g_clear_cache_observer = std::move(observer);
}

size_t get_allocation_count() { return allocator().requests.load(std::memory_order_relaxed); }
size_t get_active_memory() { return allocator().active.load(); }
size_t get_peak_memory() { return allocator().peak.load(); }
void reset_peak_memory() { allocator().peak.store(allocator().active.load()); }

size_t get_cache_memory() {
  std::lock_guard<std::mutex> lock(allocator().mutex);
  return allocator().cache_bytes;
}

void set_allocation_failure(std::optional<size_t> countdown, size_t min_bytes) {
  auto& a = allocator();
  std::lock_guard<std::mutex> lock(a.mutex);
  a.fail_armed = countdown.has_value();
  a.fail_countdown = countdown.value_or(0);
  a.fail_min_bytes = min_bytes;
}

}  // namespace nd
