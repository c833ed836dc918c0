// Text fusion: text-encoder features [B, L, 12 * hidden] to the denoiser's
// text context [B, L, D].
#pragma once

#include <string>

#include "model/dimensions.h"
#include "model/weight_store.h"
#include "tensor/tensor.h"

namespace vorn2 {

class EngineState;

// Layerwise blocks over the 12 tapped states of each token, the projector
// that weighs them down to one, refiner blocks over the tokens and the output
// MLP. Reads the transformer map of the engine's weights.
nd::array fuseTextFeatures(const EngineState& engine, const nd::array& features);
nd::array fuseTextFeatures(const ModelWeights& weights, const ModelDimensions& dims,
                           const nd::array& features);

// Pre-norm residual block: x + attention(norm(x)), then + mlp(norm(.)).
// `heads` query and key/value heads over the width of x.
nd::array fusionBlock(const nd::array& x, const std::string& prefix,
                      const ModelWeights& weights, int heads = 20);

}  // namespace vorn2
