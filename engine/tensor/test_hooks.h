// Test hooks of the array library: what tests observe or inject beyond the
// public interface of tensor.h. Product code does not use them.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "tensor.h"

namespace nd {

// When set, every owned allocation of at least `min_bytes` after the next
// `countdown` allocations fails with out_of_memory.
void set_allocation_failure(std::optional<size_t> countdown, size_t min_bytes = 0);
// Owned allocations requested since the process started (tests count the
// allocations of a run to fail each in turn).
size_t get_allocation_count();

namespace gpu {
// Replaces the reported device information; nullopt restores the probe.
void set_device_info_override(std::optional<DeviceInfo> info);
}  // namespace gpu

// Replaces the reported version; nullopt restores it.
void set_version_override(std::optional<std::string> v);

// Called on the calling thread after every clear_cache with the bytes the
// free-block cache held just before it; an empty function removes it.
void set_clear_cache_observer(std::function<void(size_t cachedBytes)> observer);

}  // namespace nd
