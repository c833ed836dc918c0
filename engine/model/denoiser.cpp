// The denoising transformer: patch tokens and text tokens through the
// modulated blocks, then the modulated output layer over the image tokens.
#include "model/denoiser.h"

#include <stdexcept>

#include "model/blocks.h"
#include "model/engine.h"
#include "model/linear.h"

namespace vorn2 {

nd::array patchify(const nd::array& latents) {
  const int64_t B = latents.shape(0), C = latents.shape(1);
  const int64_t H = latents.shape(2), W = latents.shape(3);
  const nd::array p = nd::reshape(latents, {B, C, H / 2, 2, W / 2, 2});
  return nd::reshape(nd::transpose(p, {0, 2, 4, 1, 3, 5}), {B, (H / 2) * (W / 2), 4 * C});
}

nd::array unpatchify(const nd::array& tokens, int64_t height, int64_t width) {
  const int64_t B = tokens.shape(0), C = tokens.shape(2) / 4;
  const nd::array p = nd::reshape(tokens, {B, height / 2, width / 2, C, 2, 2});
  return nd::reshape(nd::transpose(p, {0, 3, 1, 4, 2, 5}), {B, C, height, width});
}

nd::array timestepEmbedding(const nd::array& t) {
  const nd::array freqs = nd::reshape(
      nd::exp((nd::array(-9.2103405f) * nd::arange(0.0, 128.0, 1.0, nd::float32)) /
              nd::array(128.0f)),
      {1, 128});
  const nd::array s = nd::reshape(nd::astype(t, nd::float32) * nd::array(1000.0f), {1, 1});
  const nd::array a = s * freqs;
  const nd::array emb = nd::concatenate({nd::cos(a), nd::sin(a)}, -1);
  return nd::expand_dims(emb, 1);
}

nd::array denoiserBlock(const nd::array& x, int index, const nd::array& tproj,
                        const nd::array& rope, const ModelWeights& weights,
                        const ModelDimensions& dims) {
  const TensorMap& map = weights.transformer;
  const int64_t D = x.shape(-1);
  const std::string p = "blocks." + std::to_string(index);
  const nd::array& modLin = checkpointTensor(map, p + ".mod.lin");
  const nd::Dtype modType = modLin.dtype();
  if (modLin.ndim() < 1 || modLin.ndim() > 3 || modLin.shape(-1) != 6 * D ||
      modLin.size() != static_cast<size_t>(6 * D) ||
      !(modType == nd::float32 || modType == nd::bfloat16 || modType == nd::float16))
    throw std::invalid_argument("checkpoint tensor " + p + ".mod.lin has shape " +
                                nd::shape_to_string(modLin.shape()) + " and dtype " +
                                nd::dtype_name(modType) + ", expected " +
                                std::to_string(6 * D) + " floating values on its last axis");
  const std::vector<nd::array> c = nd::split(tproj + modLin, 6, -1);
  const nd::array one(1.0f);

  nd::array h = (one + c[0]) * scaleNorm(x, checkedTensor(map, p + ".prenorm.scale", {D})) + c[1];
  nd::array out = x + c[2] * gatedAttention(h, p + ".attn", &rope, dims.denoiserHeads,
                                            dims.denoiserKvHeads, weights);
  h = (one + c[3]) * scaleNorm(out, checkedTensor(map, p + ".postnorm.scale", {D})) + c[4];
  return out + c[5] * swiGluMlp(h, p + ".mlp", weights);
}

nd::array denoiserForward(const EngineState& engine, const nd::array& latents,
                          const nd::array& t, const nd::array& text,
                          const nd::array& rope) {
  return denoiserForward(engine.weights, engine.dims,
                         engine.memoryPlan.blocksPerEvaluation, latents, t, text, rope);
}

nd::array denoiserForward(const ModelWeights& weights, const ModelDimensions& dims,
                          int blocksPerEvaluation, const nd::array& latents,
                          const nd::array& t, const nd::array& text,
                          const nd::array& rope) {
  const TensorMap& map = weights.transformer;
  const int64_t B = latents.shape(0), C = latents.shape(1);
  const int64_t H = latents.shape(2), W = latents.shape(3);
  if (latents.ndim() != 4 || H % 2 != 0 || W % 2 != 0)
    throw std::invalid_argument("denoiser latents have shape " +
                                nd::shape_to_string(latents.shape()) +
                                ", expected [B, C, H, W] with H and W even");
  if (t.size() != 1)
    throw std::invalid_argument("denoiser time value must hold one element, has " +
                                std::to_string(t.size()));

  // Patch tokens.
  const int64_t D = checkLinearShape(map, "first", 4 * C);
  nd::array img = linearLayer(weights, patchify(latents), "first", map);

  // Time embedding and its six-way projection.
  const int64_t tInner = checkLinearShape(map, "tmlp.linear_in", 256);
  checkLinearShape(map, "tmlp.linear_out", tInner, D);
  checkLinearShape(map, "tproj.linear", D, 6 * D);
  const nd::array temb = linearLayer(
      weights, geluTanh(linearLayer(weights, timestepEmbedding(t), "tmlp.linear_in", map)),
      "tmlp.linear_out", map);
  const nd::array tproj = linearLayer(weights, geluTanh(temb), "tproj.linear", map);

  // Joined sequence: text tokens, then image tokens.
  const int64_t Lt = text.shape(1), Li = img.shape(1);
  if (text.ndim() != 3 || text.shape(0) != B || text.shape(2) != D)
    throw std::invalid_argument("denoiser text context has shape " +
                                nd::shape_to_string(text.shape()) + ", expected [" +
                                std::to_string(B) + ", L, " + std::to_string(D) + "]");
  const int64_t headDim = D / dims.denoiserHeads;
  if (rope.ndim() != 6 || rope.shape(2) != Lt + Li || rope.shape(3) != headDim / 2 ||
      rope.shape(4) != 2 || rope.shape(5) != 2)
    throw std::invalid_argument("rotary table has shape " +
                                nd::shape_to_string(rope.shape()) + ", expected [1, 1, " +
                                std::to_string(Lt + Li) + ", " +
                                std::to_string(headDim / 2) + ", 2, 2]");
  nd::array x = nd::concatenate({text, img}, 1);
  img = nd::array();

  const int blocks = dims.denoiserBlocks;
  for (int i = 0; i < blocks; ++i) {
    x = denoiserBlock(x, i, tproj, rope, weights, dims);
    if (blocksPerEvaluation <= blocks - 1 && blocksPerEvaluation > 0 &&
        (i + 1) % blocksPerEvaluation == 0) {
      x.eval();
      nd::clear_cache();
    }
  }

  // Output layer, modulated by the time embedding.
  const nd::array& lastMod = checkedTensor(map, "last.modulation.lin", {2, D});
  const std::vector<nd::array> m = nd::split(nd::expand_dims(lastMod, 0) + temb, 2, 1);
  const nd::array h =
      (nd::array(1.0f) + m[0]) * scaleNorm(x, checkedTensor(map, "last.norm.scale", {D})) +
      m[1];
  x = nd::array();
  checkLinearShape(map, "last.linear", D, 4 * dims.latentChannels);
  nd::array y = linearLayer(weights, h, "last.linear", map);
  y = nd::slice(y, {0, Lt, 0}, {B, Lt + Li, y.shape(2)});
  return unpatchify(y, H, W);
}

nd::array ropeTable(const nd::array& positions, uint32_t d) {
  const nd::array e = nd::arange(0.0, static_cast<double>(d), 2.0, nd::float32) /
                      nd::array(static_cast<float>(d));
  const nd::array omega = nd::array(1.0f) / nd::power(nd::array(1000.0f), e);
  const nd::array theta = nd::expand_dims(nd::astype(positions, nd::float32), -1) * omega;
  const nd::array c = nd::cos(theta), s = nd::sin(theta);
  const nd::array m = nd::stack({c, nd::negative(s), s, c}, -1);
  return nd::reshape(m, {positions.shape(0), positions.shape(1),
                         static_cast<int64_t>(d >> 1), 2, 2});
}

nd::array denoiserRopeTable(int64_t textTokens, int64_t patchRows, int64_t patchCols,
                            const ModelDimensions& dims) {
  const int64_t S = textTokens + patchRows * patchCols;
  std::vector<int32_t> rows(S, 0), cols(S, 0);
  for (int64_t r = 0; r < patchRows; ++r)
    for (int64_t c = 0; c < patchCols; ++c) {
      rows[textTokens + r * patchCols + c] = static_cast<int32_t>(r);
      cols[textTokens + r * patchCols + c] = static_cast<int32_t>(c);
    }
  const nd::array first = nd::zeros({1, S}, nd::int32);
  const nd::array table = nd::concatenate(
      {ropeTable(first, dims.ropeAxes[0]), ropeTable(nd::array(rows, {1, S}), dims.ropeAxes[1]),
       ropeTable(nd::array(cols, {1, S}), dims.ropeAxes[2])},
      2);
  return nd::expand_dims(table, 1);
}

}  // namespace vorn2
