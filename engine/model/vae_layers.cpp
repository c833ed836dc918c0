// VAE decoder layers: causal 3-D convolution, 2-D convolution, channel L2
// norm and the residual block.
#include "model/vae_layers.h"

#include <immintrin.h>

#include <algorithm>

#include <cmath>
#include <stdexcept>
#include <vector>

#include "model/blocks.h"
#include "tensor/kernels/exp_avx2.h"
#include "tensor/parallel.h"

namespace vorn2 {

namespace {

// Rows per task for element-wise passes over rows of C values: about 16K
// values.
int64_t rowGrain(int64_t C) { return std::max<int64_t>(1, 16384 / std::max<int64_t>(C, 1)); }

// The convolution weight and bias under prefix, checked against the input's
// channel count. rank is 5 for conv3d weights, 4 for conv2d weights.
std::pair<const nd::array*, const nd::array*> convTensors(const TensorMap& map,
                                                          const std::string& prefix,
                                                          int rank, int64_t inChannels) {
  nd::Shape shape(rank, -1);
  shape.back() = inChannels;
  const nd::array& w = checkedTensor(map, prefix + ".weight", shape);
  const nd::array& b = checkedTensorOfSize(map, prefix + ".bias", w.shape(0));
  return {&w, &b};
}

// Whether `a` is the only handle to its contiguous float32 buffer, so that
// the next step may write its result over it.
bool writable(const nd::array& a) {
  return a.valid() && a.dtype() == nd::float32 && a.is_contiguous() &&
         a.buffer().use_count() == 1;
}

// y + bias along the last axis, written over y when nothing else holds it.
nd::array addBias(nd::array y, const nd::array& bias) {
  if (!writable(y) || !nd::is_floating(bias.dtype()) || bias.ndim() != 1 ||
      y.shape(-1) != bias.shape(0))
    return y + bias;
  const std::vector<float> b = bias.to_float_vector();
  const int64_t C = static_cast<int64_t>(b.size());
  const int64_t rows = static_cast<int64_t>(y.size()) / std::max<int64_t>(C, 1);
  float* p = y.data<float>();
  nd::parallel_ranges(rows, rowGrain(C), [&](int64_t r0, int64_t r1) {
    for (int64_t r = r0; r < r1; ++r)
      for (int64_t c = 0; c < C; ++c) p[r * C + c] = p[r * C + c] + b[c];
  });
  return y;
}

using nd::kernels::exp8;

// Rows of C channels: v = x (+ bias, when given), then
// y = v / max(||v||, 1e-12) * sqrt(C) * gamma and optionally y * sigmoid(y);
// the steps in that order, in float32. y may be x itself.
void l2NormRows(const float* x, const float* bias, const float* gamma, float* y,
                int64_t rows, int64_t C, bool silu) {
  const float floor = 1e-12f, rootC = std::sqrt(static_cast<float>(C));
  const int64_t grain = std::max<int64_t>(1, 16384 / std::max<int64_t>(C, 1));
  nd::parallel_ranges(rows, grain, [&](int64_t r0, int64_t r1) {
    for (int64_t r = r0; r < r1; ++r) {
      const float* xr = x + r * C;
      float* yr = y + r * C;
      __m256 acc = _mm256_setzero_ps();
      int64_t c = 0;
      for (; c + 8 <= C; c += 8) {
        __m256 v = _mm256_loadu_ps(xr + c);
        if (bias) {
          v = _mm256_add_ps(v, _mm256_loadu_ps(bias + c));
          _mm256_storeu_ps(yr + c, v);
        }
        acc = _mm256_add_ps(acc, _mm256_mul_ps(v, v));
      }
      alignas(32) float lanes[8];
      _mm256_store_ps(lanes, acc);
      float ss = ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) +
                 ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
      for (; c < C; ++c) {
        const float v = bias ? (yr[c] = xr[c] + bias[c]) : xr[c];
        ss += v * v;
      }
      const float* vr = bias ? yr : xr;
      const float d = std::max(std::sqrt(ss), floor);
      const __m256 dv = _mm256_set1_ps(d), rc = _mm256_set1_ps(rootC),
                   one = _mm256_set1_ps(1.0f);
      for (c = 0; c + 8 <= C; c += 8) {
        __m256 v = _mm256_div_ps(_mm256_loadu_ps(vr + c), dv);
        v = _mm256_mul_ps(_mm256_mul_ps(v, rc), _mm256_loadu_ps(gamma + c));
        if (silu) {
          const __m256 e = exp8(_mm256_sub_ps(_mm256_setzero_ps(), v));
          v = _mm256_mul_ps(v, _mm256_div_ps(one, _mm256_add_ps(one, e)));
        }
        _mm256_storeu_ps(yr + c, v);
      }
      for (; c < C; ++c) {
        float v = vr[c] / d;
        v = v * rootC;
        v = v * gamma[c];
        yr[c] = silu ? v * (1.0f / (1.0f + std::exp(-v))) : v;
      }
    }
  });
}

// channelL2Norm (and SiLU) of x, or of x + bias along the channels when a
// bias is given; the result goes over x's buffer when nothing else holds it.
nd::array l2Norm(nd::array x, const nd::array& gamma, bool silu,
                 const nd::array* bias = nullptr) {
  const int64_t C = x.shape(1);
  if (static_cast<int64_t>(gamma.size()) != C)
    throw std::invalid_argument("channelL2Norm: gamma holds " +
                                std::to_string(gamma.size()) + " values for " +
                                std::to_string(C) + " channels");
  nd::array xl = toChannelsLast(x);
  x = nd::array();
  const nd::array g = nd::reshape(gamma, {C});
  const bool fast = xl.dtype() == nd::float32 && nd::is_floating(g.dtype()) &&
                    (!bias || (nd::is_floating(bias->dtype()) &&
                               static_cast<int64_t>(bias->size()) == C));
  if (!fast) {
    // Other types follow the library's promotion step by step.
    if (bias) xl = xl + nd::reshape(*bias, {C});
    const nd::array n = nd::sqrt(nd::sum(xl * xl, -1, true));
    const nd::array d = nd::maximum(n, nd::array(1e-12f));
    nd::array y = xl / d;
    y = y * nd::array(std::sqrt(static_cast<float>(C)));
    y = y * g;
    if (silu) y = y * nd::sigmoid(y);
    return fromChannelsLast(y);
  }
  const std::vector<float> gv = g.to_float_vector();
  const std::vector<float> bv = bias ? bias->to_float_vector() : std::vector<float>();
  nd::array y = writable(xl) ? xl : nd::array::empty(xl.shape(), nd::float32);
  l2NormRows(xl.data<float>(), bias ? bv.data() : nullptr, gv.data(), y.data<float>(),
             static_cast<int64_t>(xl.size()) / std::max<int64_t>(C, 1), C, silu);
  return fromChannelsLast(y);
}

// The residual sum (h + bias) + r (bias along the channels, when given) in
// the channels-last layout both are stored in, written over h's buffer when
// nothing else holds it.
nd::array residualSum(nd::array h, const nd::array& r, const nd::array* bias = nullptr) {
  nd::array hl = toChannelsLast(h);
  h = nd::array();
  const nd::array rl = toChannelsLast(r);
  const int64_t C = hl.shape(-1);
  if (!writable(hl) || rl.dtype() != nd::float32 || hl.shape() != rl.shape() ||
      (bias && (!nd::is_floating(bias->dtype()) || static_cast<int64_t>(bias->size()) != C))) {
    if (bias) hl = hl + nd::reshape(*bias, {C});
    return fromChannelsLast(hl + rl);
  }
  const std::vector<float> bv = bias ? bias->to_float_vector() : std::vector<float>(C, 0.0f);
  float* p = hl.data<float>();
  const float* q = rl.data<float>();
  const int64_t rows = static_cast<int64_t>(hl.size()) / std::max<int64_t>(C, 1);
  if (bias) {
    nd::parallel_ranges(rows, rowGrain(C), [&](int64_t r0, int64_t r1) {
      for (int64_t i = r0; i < r1; ++i)
        for (int64_t c = 0; c < C; ++c) p[i * C + c] = (p[i * C + c] + bv[c]) + q[i * C + c];
    });
  } else {
    nd::parallel_ranges(rows, rowGrain(C), [&](int64_t r0, int64_t r1) {
      for (int64_t i = r0; i < r1; ++i)
        for (int64_t c = 0; c < C; ++c) p[i * C + c] = p[i * C + c] + q[i * C + c];
    });
  }
  return fromChannelsLast(hl);
}

// A 3-D convolution without its bias: the channels-last product
// [N, T', H', W', C_out] and the bias [C_out] still to be added.
struct Conv3dProduct {
  nd::array y;
  nd::array bias;
};

Conv3dProduct conv3dProduct(const nd::array& x, const std::string& prefix,
                            const ModelWeights& weights, bool causalPadding) {
  const int64_t N = x.shape(0), C = x.shape(1), T = x.shape(2), H = x.shape(3),
                W = x.shape(4);
  const auto [wp, bp] = convTensors(weights.vae, prefix, 5, C);
  const nd::array& w = *wp;
  const int64_t kT = w.shape(1), kH = w.shape(2), kW = w.shape(3);
  const int64_t pT = causalPadding ? 2 : 0, pS = causalPadding ? 1 : 0;
  if (kT > T + pT || kH > H + 2 * pS || kW > W + 2 * pS)
    throw std::invalid_argument("checkpoint tensor " + prefix + ".weight has kernel " +
                                nd::shape_to_string({kT, kH, kW}) + ", larger than the " +
                                "padded input " +
                                nd::shape_to_string({T + pT, H + 2 * pS, W + 2 * pS}));
  const nd::array bias = nd::reshape(*bp, {w.shape(0)});

  if (causalPadding && T == 1 && kT == 3) {
    // One frame after two zero frames: only the last temporal kernel slice
    // meets data, so the product is a 2-D convolution with that slice.
    const nd::array xl = nd::reshape(toChannelsLast(x), {N, H, W, C});
    const nd::array y = nd::conv2d(xl, nd::take(w, kT - 1, 1), {1, 1}, {1, 1});
    return {nd::reshape(y, {N, 1, y.shape(1), y.shape(2), y.shape(3)}), bias};
  }
  nd::array in = toChannelsLast(x);
  if (causalPadding)
    in = nd::pad(in, {{0, 0}, {2, 0}, {1, 1}, {1, 1}, {0, 0}}, nd::array(0), "constant");
  return {nd::conv3d(in, w, {1, 1, 1}, {0, 0, 0}, {1, 1, 1}, 1), bias};
}

}  // namespace

nd::array toChannelsLast(const nd::array& x) {
  std::vector<int> perm{0};
  for (int i = 2; i < x.ndim(); ++i) perm.push_back(i);
  perm.push_back(1);
  return nd::contiguous(nd::transpose(x, perm));
}

nd::array fromChannelsLast(const nd::array& y) {
  std::vector<int> perm{0, y.ndim() - 1};
  for (int i = 1; i < y.ndim() - 1; ++i) perm.push_back(i);
  return nd::transpose(y, perm);
}

nd::array conv3dLayer(const nd::array& x, const std::string& prefix,
                      const ModelWeights& weights, bool causalPadding) {
  Conv3dProduct p = conv3dProduct(x, prefix, weights, causalPadding);
  return fromChannelsLast(addBias(std::move(p.y), p.bias));
}

nd::array conv2dLayer(const nd::array& x, const std::string& prefix,
                      const ModelWeights& weights, int padding) {
  const auto [wp, bp] = convTensors(weights.vae, prefix, 4, x.shape(3));
  const nd::array& w = *wp;
  if (w.shape(1) > x.shape(1) + 2 * padding || w.shape(2) > x.shape(2) + 2 * padding)
    throw std::invalid_argument("checkpoint tensor " + prefix + ".weight has kernel " +
                                nd::shape_to_string({w.shape(1), w.shape(2)}) +
                                ", larger than the padded input");
  return addBias(nd::conv2d(x, w, {1, 1}, {padding, padding}, {1, 1}, 1),
                 nd::reshape(*bp, {w.shape(0)}));
}

nd::array channelL2Norm(const nd::array& x, const nd::array& gamma) {
  return l2Norm(x, gamma, false);
}

nd::array channelL2NormSilu(const nd::array& x, const nd::array& gamma) {
  return l2Norm(x, gamma, true);
}

nd::array vaeResnetBlock(const nd::array& x, const std::string& prefix,
                         const ModelWeights& weights, bool hasSkip) {
  const TensorMap& map = weights.vae;
  nd::array h =
      channelL2NormSilu(x, checkedTensorOfSize(map, prefix + ".norm1.weight", x.shape(1)));
  // Each convolution's bias joins the pass that reads its product next.
  Conv3dProduct c = conv3dProduct(h, prefix + ".conv1.conv3d", weights, true);
  const nd::array& g2 = checkedTensorOfSize(map, prefix + ".norm2.weight", c.y.shape(-1));
  h = fromChannelsLast(c.y);
  c.y = nd::array();
  h = l2Norm(std::move(h), g2, true, &c.bias);
  c = conv3dProduct(h, prefix + ".conv2.conv3d", weights, true);
  h = fromChannelsLast(c.y);
  c.y = nd::array();
  const nd::array r =
      hasSkip ? conv3dLayer(x, prefix + ".skip_conv.conv3d", weights, false) : x;
  if (h.shape() != r.shape())
    throw std::invalid_argument("VAE block " + prefix + " gives " +
                                nd::shape_to_string(h.shape()) + " for a residual of " +
                                nd::shape_to_string(r.shape()) +
                                (hasSkip ? "" : " and has no skip convolution"));
  return residualSum(std::move(h), r, &c.bias);
}

}  // namespace vorn2
