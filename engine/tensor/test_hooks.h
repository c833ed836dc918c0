// Test hooks of the array library: what tests observe or inject beyond the
// public interface of tensor.h. Product code does not use them.
#pragma once

#include <cstddef>
#include <functional>

#include "tensor.h"

namespace nd {

// Called on the calling thread after every clear_cache with the bytes the
// free-block cache held just before it; an empty function removes it.
void set_clear_cache_observer(std::function<void(size_t cachedBytes)> observer);

}  // namespace nd
