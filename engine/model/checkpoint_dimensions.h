// The widths of a checkpoint, read from its tensor shapes: the text encoder's
// hidden and head widths, the model width D and the rotary split of the
// denoiser's heads. The counts of layers, blocks, heads and taps are the
// production ones.
#pragma once

#include <array>
#include <cstdint>

#include "model/dimensions.h"
#include "model/weight_store.h"

namespace vorn2 {

// The rotary axis widths for a denoiser head of `headDim` (even, at least 8):
// a quarter of the pairs for the first axis, the rest split in two, the
// larger half last (128 gives 32, 48, 48).
std::array<int, 3> rotaryAxes(int64_t headDim);

// The dimensions of the checkpoint whose parts these maps hold. A width is
// taken from the first tensor that carries it (a width whose tensors are
// all absent keeps the production value); every other present tensor of the
// two parts is checked against the widths, so a disagreement fails here,
// with std::invalid_argument naming the tensor, before any weight is used.
ModelDimensions readModelDimensions(const TensorMap& textEncoder, const TensorMap& transformer);

}  // namespace vorn2
