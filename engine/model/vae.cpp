// The VAE decoder: de-normalisation, input convolution, mid block with one
// attention layer, four up blocks, output norm and convolution.
#include "model/vae.h"

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/blocks.h"
#include "model/engine.h"
#include "model/vae_layers.h"
#include "tensor/parallel.h"

namespace vorn2 {

namespace {

constexpr int kLatentChannels = 16;

const std::vector<float> kLatentMean = {-0.7571f, -0.7089f, -0.9113f, 0.1075f,
                                        -0.1745f, 0.9653f,  -0.1517f, 1.5508f,
                                        0.4134f,  -0.0715f, 0.5517f,  -0.3632f,
                                        -0.1922f, -0.9497f, 0.2503f,  -0.2921f};
const std::vector<float> kLatentStd = {2.8184f, 1.4541f, 2.3275f, 2.6558f,
                                       1.2196f, 1.7708f, 2.6052f, 2.0743f,
                                       3.2687f, 2.1526f, 2.8652f, 1.5579f,
                                       1.6382f, 1.1253f, 2.8251f, 1.9160f};

// A stage boundary: the value is already computed (eager), so settling it
// means letting go of the cached blocks of the stage before.
void checkpoint(const nd::array& x, bool stepwise) {
  if (!stepwise) return;
  x.eval();
  nd::clear_cache();
}

// Nearest-neighbour doubling of channels-last frames [B, H, W, C]: each
// pixel copied into a 2 x 2 square (repeat along H, then along W).
nd::array doubleSize(const nd::array& y) {
  if (!y.is_contiguous() || y.ndim() != 4) return nd::repeat(nd::repeat(y, 2, 1), 2, 2);
  const int64_t B = y.shape(0), H = y.shape(1), W = y.shape(2), C = y.shape(3);
  nd::array out = nd::array::empty({B, 2 * H, 2 * W, C}, y.dtype());
  const size_t px = C * y.itemsize();
  const char* src = static_cast<const char*>(y.raw());
  char* dst = static_cast<char*>(out.raw());
  // Rows of about 64 KiB of output per task.
  const int64_t grain = std::max<int64_t>(1, int64_t(16384) / std::max<int64_t>(1, int64_t(W * px)));
  nd::parallel_ranges(B * H, grain, [&](int64_t r0, int64_t r1) {
    for (int64_t r = r0; r < r1; ++r) {
      const char* in = src + r * W * px;
      char* o0 = dst + 2 * r * (2 * W) * px;
      for (int64_t x = 0; x < W; ++x) {
        std::memcpy(o0 + 2 * x * px, in + x * px, px);
        std::memcpy(o0 + (2 * x + 1) * px, in + x * px, px);
      }
      std::memcpy(o0 + 2 * W * px, o0, 2 * W * px);
    }
  });
  return out;
}

struct UpBlock {
  bool skipOnFirst;
  bool upsample;
};
constexpr UpBlock kUpBlocks[4] = {{false, true}, {true, true}, {false, true}, {false, false}};

}  // namespace

nd::array vaeMidAttention(const nd::array& x, const ModelWeights& weights) {
  const std::string a = "decoder.mid_block.attentions.0";
  const int64_t N = x.shape(0), C = x.shape(1), T = x.shape(2), H = x.shape(3),
                W = x.shape(4);
  // Every frame is a batch entry; pixels by channels, channels-last.
  const nd::array n =
      channelL2Norm(x, checkedTensorOfSize(weights.vae, a + ".norm.weight", C));
  nd::array qkv = conv2dLayer(nd::reshape(toChannelsLast(n), {N * T, H, W, C}),
                              a + ".to_qkv", weights, 0);
  if (qkv.shape(3) != 3 * C || qkv.shape(1) != H || qkv.shape(2) != W)
    throw std::invalid_argument("checkpoint tensor " + a + ".to_qkv.weight gives " +
                                nd::shape_to_string(qkv.shape()) + ", expected " +
                                std::to_string(3 * C) + " channels at the input size");
  // One head over the H*W pixels of a frame: [N*T, 1, H*W, 3C].
  qkv = nd::reshape(qkv, {N * T, 1, H * W, 3 * C});
  std::vector<nd::array> parts = nd::split(qkv, 3, -1);
  qkv = nd::array();
  // softmax(q k^T * (1 / sqrt(C))) v, blocked: the (H*W)^2 scores are never
  // held whole.
  const float scale = 1.0f / std::sqrt(static_cast<float>(C));
  nd::array o = nd::fast::scaled_dot_product_attention(parts[0], parts[1], parts[2], scale);
  parts.clear();
  o = conv2dLayer(nd::reshape(o, {N * T, H, W, C}), a + ".proj", weights, 0);
  if (o.shape(3) != C)
    throw std::invalid_argument("checkpoint tensor " + a + ".proj.weight gives " +
                                std::to_string(o.shape(3)) + " channels, expected " +
                                std::to_string(C));
  // The attention input is the residual.
  return fromChannelsLast(nd::reshape(o, {N, T, H, W, C}) + toChannelsLast(x));
}

nd::array vaeUpBlock(const nd::array& x, int i, const ModelWeights& weights,
                     bool skipOnFirst, bool upsample, bool stepwise) {
  const std::string p = "decoder.up_block" + std::to_string(i);
  nd::array h = x;
  for (int j = 0; j < 3; ++j) {
    h = vaeResnetBlock(h, p + ".resnets." + std::to_string(j), weights, j == 0 && skipOnFirst);
    checkpoint(h, stepwise);
  }
  if (!upsample) return h;

  // Nearest-neighbour doubling of every frame, then a 3x3 convolution.
  const std::string u = p + ".upsamplers.0";
  const int64_t N = h.shape(0), C = h.shape(1), T = h.shape(2), H = h.shape(3),
                W = h.shape(4);
  nd::array y = nd::reshape(toChannelsLast(h), {N * T, H, W, C});
  h = nd::array();
  y = doubleSize(y);
  y = conv2dLayer(y, u + ".resample_conv", weights, 1);
  const nd::array out =
      fromChannelsLast(nd::reshape(y, {N, T, y.shape(1), y.shape(2), y.shape(3)}));
  y = nd::array();
  checkpoint(out, stepwise);
  return out;
}

nd::array decodeLatents(const EngineState& engine, const nd::array& latents) {
  return decodeLatents(engine.weights, latents, engine.memoryPlan.stepwiseVaeDecode);
}

nd::array decodeLatents(const ModelWeights& weights, const nd::array& latents,
                        bool stepwise) {
  const int64_t N = latents.shape(0), h = latents.shape(2), w = latents.shape(3);
  if (latents.ndim() != 4 || latents.shape(1) != kLatentChannels)
    throw std::invalid_argument("VAE latents have shape " +
                                nd::shape_to_string(latents.shape()) + ", expected [N, " +
                                std::to_string(kLatentChannels) + ", h, w]");
  const nd::array z = nd::reshape(latents, {N, kLatentChannels, 1, h, w});
  const nd::array mean(kLatentMean, {1, kLatentChannels, 1, 1, 1});
  const nd::array stdev(kLatentStd, {1, kLatentChannels, 1, 1, 1});
  nd::array x = z * stdev + mean;

  x = conv3dLayer(x, "post_quant_conv.conv3d", weights, false);
  x = conv3dLayer(x, "decoder.conv_in.conv3d", weights, true);
  x = vaeResnetBlock(x, "decoder.mid_block.resnets.0", weights, false);
  checkpoint(x, stepwise);
  x = vaeMidAttention(x, weights);
  checkpoint(x, stepwise);
  x = vaeResnetBlock(x, "decoder.mid_block.resnets.1", weights, false);
  checkpoint(x, stepwise);
  for (int i = 0; i < 4; ++i) {
    x = vaeUpBlock(x, i, weights, kUpBlocks[i].skipOnFirst, kUpBlocks[i].upsample, stepwise);
    checkpoint(x, stepwise);
  }
  x = channelL2NormSilu(x, checkedTensorOfSize(weights.vae, "decoder.norm_out.weight",
                                               x.shape(1)));
  return conv3dLayer(x, "decoder.conv_out.conv3d", weights, true);
}

}  // namespace vorn2
