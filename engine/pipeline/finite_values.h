// The check that a network's result holds numbers only.
#pragma once

#include "tensor/tensor.h"

namespace vorn2 {

// Throws std::runtime_error when `values` holds a NaN or an infinity: the
// checkpoint or a LoRA holds such values, or its values are so large that
// the computation overflowed; written out, the image would be black.
void requireFinite(const nd::array& values);

}  // namespace vorn2
