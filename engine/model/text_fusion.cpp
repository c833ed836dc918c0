// Text fusion: from the text encoder's tapped states to the text context.
#include "model/text_fusion.h"

#include <stdexcept>

#include "model/blocks.h"
#include "model/engine.h"
#include "model/linear.h"

namespace vorn2 {

nd::array fusionBlock(const nd::array& x, const std::string& prefix,
                      const ModelWeights& weights, int heads) {
  const TensorMap& map = weights.transformer;
  const int64_t width = x.shape(-1);
  const nd::array h =
      scaleNorm(x, checkedTensor(map, prefix + ".prenorm.scale", {width}));
  const nd::array x1 =
      x + gatedAttention(h, prefix + ".attn", nullptr, heads, heads, weights);
  const nd::array h2 =
      scaleNorm(x1, checkedTensor(map, prefix + ".postnorm.scale", {width}));
  return x1 + swiGluMlp(h2, prefix + ".mlp", weights);
}

nd::array fuseTextFeatures(const EngineState& engine, const nd::array& features) {
  return fuseTextFeatures(engine.weights, engine.dims, features);
}

nd::array fuseTextFeatures(const ModelWeights& weights, const ModelDimensions& dims,
                           const nd::array& features) {
  const TensorMap& map = weights.transformer;
  const int64_t B = features.shape(0), L = features.shape(1);
  const int64_t taps = static_cast<int64_t>(dims.textTaps.size());
  const int64_t hidden = dims.textHidden;
  if (features.ndim() != 3 || features.shape(2) != dims.textFeatureWidth())
    throw std::invalid_argument("text features have shape " +
                                nd::shape_to_string(features.shape()) +
                                ", expected [B, L, " +
                                std::to_string(dims.textFeatureWidth()) + "]");

  nd::array x = nd::reshape(features, {B * L, taps, hidden});
  for (int n = 0; n < 2; ++n)
    x = fusionBlock(x, "txtfusion.layerwise_blocks." + std::to_string(n), weights,
                    dims.fusionHeads);
  x = nd::transpose(nd::reshape(x, {B, L, taps, hidden}), {0, 1, 3, 2});
  checkLinearShape(map, "txtfusion.projector", taps, 1);
  x = nd::squeeze(linearLayer(weights, x, "txtfusion.projector", map), -1);
  for (int n = 0; n < 2; ++n)
    x = fusionBlock(x, "txtfusion.refiner_blocks." + std::to_string(n), weights,
                    dims.fusionHeads);

  x = scaleNorm(x, checkedTensor(map, "txtmlp.norm.scale", {hidden}));
  const int64_t inner = checkLinearShape(map, "txtmlp.linear_in", hidden);
  x = geluTanh(linearLayer(weights, x, "txtmlp.linear_in", map));
  checkLinearShape(map, "txtmlp.linear_out", inner);
  return linearLayer(weights, x, "txtmlp.linear_out", map);
}

}  // namespace vorn2
