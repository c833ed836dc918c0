// The VAE decoder: latents [N, 16, h, w] to the image [N, 3, 1, 8h, 8w].
#pragma once

#include "model/weight_store.h"
#include "tensor/tensor.h"

namespace vorn2 {

class EngineState;

// With the memory plan's stepwise flag, each stage is settled and the array
// cache released before the next one starts.
nd::array decodeLatents(const EngineState& engine, const nd::array& latents);
nd::array decodeLatents(const ModelWeights& weights, const nd::array& latents,
                        bool stepwise);

// Up block i: three resnet blocks (the first with a skip convolution when
// skipOnFirst), then, with upsample, nearest-neighbour doubling and a 3x3
// convolution.
nd::array vaeUpBlock(const nd::array& x, int i, const ModelWeights& weights,
                     bool skipOnFirst, bool upsample, bool stepwise);

// The mid block's single-head self-attention over the pixels of each frame,
// with the residual added.
nd::array vaeMidAttention(const nd::array& x, const ModelWeights& weights);

}  // namespace vorn2
