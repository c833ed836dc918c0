// Straightforward double-precision loops over the networks' tensor maps, to
// check the engine's networks against (batch 1, row-major std::vector data),
// and small fixtures that build such maps.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "model/dimensions.h"
#include "pipeline/engine.h"
#include "model/weight_store.h"
#include "paths.h"
#include "synthetic_checkpoint.h"
#include "tensor/tensor.h"

namespace ref {

using Vec = std::vector<double>;
using vorn2::TensorMap;

// Widens every element through float, so a reference starts from the values the array holds at
// float precision, and only the later arithmetic is done in double.
inline Vec values(const nd::array& a) {
  const std::vector<float> f = a.to_float_vector();
  return Vec(f.begin(), f.end());
}

// Narrows to float before building the array, so double results are rounded once here and again if
// t is a narrower type. The length of v must equal the product of the shape.
inline nd::array toArray(const Vec& v, const nd::Shape& shape, nd::Dtype t = nd::float32) {
  return nd::array(std::vector<float>(v.begin(), v.end()), shape, t);
}

// Max |a - b| over max(1, max |b|).
inline double relError(const Vec& a, const Vec& b) {
  // The scale starts at 1, so small references are judged by absolute error and large ones by
  // relative error. A difference of 0.1 against a peak of 50 gives 0.002, while 0.001 against a
  // peak of 0.01 stays 0.001.
  double diff = 0.0, scale = 1.0;
  // A size mismatch becomes an infinite error, so it fails any finite tolerance instead of reading
  // past the shorter vector.
  if (a.size() != b.size()) return INFINITY;
  for (size_t i = 0; i < a.size(); ++i) {
    // std::max keeps its first argument when the second is NaN, so without this check a NaN in a
    // would leave diff unchanged and go unnoticed.
    if (!std::isfinite(a[i])) return INFINITY;
    diff = std::max(diff, std::abs(a[i] - b[i]));
    scale = std::max(scale, std::abs(b[i]));
  }
  return diff / scale;
}

// The layer's [out, in] weight, dequantized by hand when packed.
inline Vec linearWeight(const TensorMap& m, const std::string& p, int64_t& out, int64_t& in) {
  const nd::array& w = m.at(p + ".weight");
  out = w.shape(0);
  // A ".scales" entry is what marks a layer as packed. The stored column count is then in words of
  // four 8-bit codes, so the real input width is four times larger.
  if (!m.count(p + ".scales")) {
    in = w.shape(1);
    return values(w);
  }
  in = w.shape(1) * 4;
  const std::vector<int64_t> words = w.to_int_vector();
  const Vec s = values(m.at(p + ".scales"));
  // Packed layers without biases are treated as having an offset of zero for every group.
  const Vec b = m.count(p + ".biases") ? values(m.at(p + ".biases")) : Vec(s.size(), 0.0);
  Vec W(out * in);
  for (int64_t o = 0; o < out; ++o)
    for (int64_t j = 0; j < in; ++j) {
      // Codes sit lowest byte first: column 5 is in word 1 of its row, shifted right by 8. The
      // mask also drops any sign extension left by the signed conversion.
      const uint64_t word = static_cast<uint64_t>(words[o * (in / 4) + j / 4]);
      const double q = static_cast<double>((word >> (8 * (j % 4))) & 255u);
      // Each run of 64 columns in a row shares one scale and one bias, so in must be a multiple of
      // 64. With in = 128, row 2 and column 70 use group 2 * 2 + 1 = 5.
      const int64_t g = o * (in / 64) + j / 64;
      W[o * in + j] = s[g] * q + b[g];
    }
  return W;
}

// x [n, in] -> [n, out].
inline Vec linear(const TensorMap& m, const std::string& p, const Vec& x, int64_t n) {
  int64_t out = 0, in = 0;
  // Fills out and in as well as the matrix, so it has to run before the bias and the output are
  // sized. x must then hold n * in values.
  const Vec W = linearWeight(m, p, out, in);
  const Vec bias = m.count(p + ".bias") ? values(m.at(p + ".bias")) : Vec(out, 0.0);
  Vec y(n * out);
  for (int64_t i = 0; i < n; ++i)
    for (int64_t o = 0; o < out; ++o) {
      double acc = 0.0;
      for (int64_t j = 0; j < in; ++j) acc += x[i * in + j] * W[o * in + j];
      y[i * out + o] = acc + bias[o];
    }
  return y;
}

// Packing shrinks the columns but leaves the rows alone, so this width holds for plain and packed
// layers alike.
inline int64_t outWidth(const TensorMap& m, const std::string& p) {
  return m.at(p + ".weight").shape(0);
}

// Rows of width d: x / sqrt(mean(x^2) + 1e-5) * (1 + scale).
inline Vec scaleNorm(const Vec& x, const Vec& scale, int64_t d) {
  Vec y(x.size());
  // Normalizes each row on its own. The scale is an offset from 1, so a zero scale leaves plain
  // root-mean-square normalization: the row (3, 4) has mean square 12.5 and becomes about (0.849,
  // 1.131). The 1e-5 keeps an all-zero row at zero instead of dividing by zero.
  for (size_t r = 0; r < x.size() / d; ++r) {
    double ss = 0.0;
    for (int64_t i = 0; i < d; ++i) ss += x[r * d + i] * x[r * d + i];
    const double inv = 1.0 / std::sqrt(ss / d + 1e-5);
    for (int64_t i = 0; i < d; ++i) y[r * d + i] = x[r * d + i] * inv * (1.0 + scale[i]);
  }
  return y;
}

// The tanh approximation of GELU, where 0.7978845608 is sqrt(2 / pi). The exact erf form would
// give slightly different values.
inline double gelu(double x) {
  return 0.5 * x * (1.0 + std::tanh(0.7978845608 * (x + 0.044715 * x * x * x)));
}
inline double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// Self-attention over the L rows of x [L, D]. rope: [L, D/nHeads/2, 2, 2]
// row-major rotations, or empty for none.
inline Vec gatedAttention(const TensorMap& m, const std::string& p, const Vec& x, int64_t L,
                          int64_t D, const Vec& rope, int nHeads, int nKvHeads) {
  // Width of one head. Queries and gates have nHeads * hd columns, keys and values have nKvHeads *
  // hd, and the index arithmetic below relies on both.
  const int64_t hd = D / nHeads;
  Vec q = linear(m, p + ".wq", x, L), k = linear(m, p + ".wk", x, L);
  const Vec v = linear(m, p + ".wv", x, L), g = linear(m, p + ".gate", x, L);
  // Using hd as the row width normalizes each head of each token separately, with one scale vector
  // shared by all heads. This comes before the rotation, which keeps lengths unchanged.
  q = scaleNorm(q, values(m.at(p + ".qknorm.qnorm.scale")), hd);
  k = scaleNorm(k, values(m.at(p + ".qknorm.knorm.scale")), hd);
  // Rotates neighboring channel pairs (2j, 2j + 1) in place. The same table serves queries and
  // keys, because the angles depend on the token and the pair but not on the head.
  auto rotate = [&](Vec& t, int heads) {
    if (rope.empty()) return;
    for (int64_t l = 0; l < L; ++l)
      for (int h = 0; h < heads; ++h)
        for (int64_t j = 0; j < hd / 2; ++j) {
          double* e = &t[(l * heads + h) * hd + 2 * j];
          const double* R = &rope[(l * (hd / 2) + j) * 4];
          // Both inputs are copied first because e[0] is overwritten before e[1] is computed from
          // it.
          const double a = e[0], b = e[1];
          e[0] = R[0] * a + R[1] * b;
          e[1] = R[2] * a + R[3] * b;
        }
  };
  rotate(q, nHeads);
  rotate(k, nKvHeads);
  // Number of query heads that share one key/value head, so nHeads must be a multiple of nKvHeads.
  // With 4 and 2, heads 0 and 1 read key/value head 0, and heads 2 and 3 read head 1.
  const int group = nHeads / nKvHeads;
  Vec o(L * nHeads * hd, 0.0);
  for (int h = 0; h < nHeads; ++h) {
    const int kh = h / group;
    for (int64_t i = 0; i < L; ++i) {
      Vec s(L);
      double mx = -INFINITY;
      // No mask is applied: every row attends to all L rows, including later ones.
      for (int64_t j = 0; j < L; ++j) {
        double dot = 0.0;
        for (int64_t c = 0; c < hd; ++c)
          dot += q[(i * nHeads + h) * hd + c] * k[(j * nKvHeads + kh) * hd + c];
        s[j] = dot / std::sqrt(static_cast<double>(hd));
        mx = std::max(mx, s[j]);
      }
      double total = 0.0;
      // Subtracting the maximum makes the largest exponential exactly 1, so the softmax cannot
      // overflow and its total is at least 1.
      for (double& e : s) total += (e = std::exp(e - mx));
      for (int64_t j = 0; j < L; ++j)
        for (int64_t c = 0; c < hd; ++c)
          o[(i * nHeads + h) * hd + c] += s[j] / total * v[(j * nKvHeads + kh) * hd + c];
    }
  }
  // The gate is computed from the layer input x, not from the attention result, and has one value
  // per head channel. It must be applied before the output projection mixes the heads.
  for (size_t i = 0; i < o.size(); ++i) o[i] *= sigmoid(g[i]);
  return linear(m, p + ".wo", o, L);
}

// Multiplies SiLU of the gate branch by the up branch elementwise, then projects down, so gate and
// up must have the same output width.
inline Vec swiGlu(const TensorMap& m, const std::string& p, const Vec& x, int64_t n) {
  Vec a = linear(m, p + ".gate", x, n);
  const Vec u = linear(m, p + ".up", x, n);
  for (size_t i = 0; i < a.size(); ++i) a[i] = a[i] * sigmoid(a[i]) * u[i];
  return linear(m, p + ".down", a, n);
}

// Pre-norm block over `count` independent sequences of S rows of width W.
inline Vec fusionBlock(const TensorMap& m, const std::string& p, const Vec& x, int64_t count,
                       int64_t S, int64_t W, int heads) {
  Vec out(x.size());
  for (int64_t b = 0; b < count; ++b) {
    // Works on a copy of one sequence, so attention cannot reach rows of another sequence. No
    // rotation table is passed, and every head has its own key and value head.
    Vec xs(x.begin() + b * S * W, x.begin() + (b + 1) * S * W);
    const Vec h = scaleNorm(xs, values(m.at(p + ".prenorm.scale")), W);
    const Vec a = gatedAttention(m, p + ".attn", h, S, W, {}, heads, heads);
    for (size_t i = 0; i < xs.size(); ++i) xs[i] += a[i];
    // The second norm reads xs after the attention residual has been added, so the two halves of
    // the block run in sequence rather than in parallel.
    const Vec h2 = scaleNorm(xs, values(m.at(p + ".postnorm.scale")), W);
    const Vec f = swiGlu(m, p + ".mlp", h2, S);
    for (size_t i = 0; i < xs.size(); ++i) out[b * S * W + i] = xs[i] + f[i];
  }
  return out;
}

// features [L, taps * hidden] -> [L, D].
inline Vec fuseText(const TensorMap& m, const vorn2::ModelDimensions& dims, const Vec& f,
                    int64_t L) {
  const int64_t taps = static_cast<int64_t>(dims.textTaps.size()), W = dims.textHidden;
  Vec x = f;
  // Here each token is a sequence and its taps are the rows, so attention mixes the layers tapped
  // for one token and never mixes tokens.
  for (int n = 0; n < 2; ++n)
    x = fusionBlock(m, "txtfusion.layerwise_blocks." + std::to_string(n), x, L, taps, W,
                    dims.fusionHeads);
  int64_t out = 0, in = 0;
  // The projector's single output row has one weight per tap. It collapses the taps of a token
  // into one vector of width W, using the same weight for all channels.
  const Vec P = linearWeight(m, "txtfusion.projector", out, in);
  const Vec pb = m.count("txtfusion.projector.bias") ? values(m.at("txtfusion.projector.bias"))
                                                     : Vec(1, 0.0);
  Vec y(L * W);
  for (int64_t l = 0; l < L; ++l)
    for (int64_t c = 0; c < W; ++c) {
      double acc = 0.0;
      for (int64_t j = 0; j < taps; ++j) acc += x[(l * taps + j) * W + c] * P[j];
      y[l * W + c] = acc + pb[0];
    }
  // Now the L tokens form one sequence, so these blocks are the first place in this function where
  // tokens exchange information.
  for (int n = 0; n < 2; ++n)
    y = fusionBlock(m, "txtfusion.refiner_blocks." + std::to_string(n), y, 1, L, W,
                    dims.fusionHeads);
  y = scaleNorm(y, values(m.at("txtmlp.norm.scale")), W);
  y = linear(m, "txtmlp.linear_in", y, L);
  for (double& e : y) e = gelu(e);
  return linear(m, "txtmlp.linear_out", y, L);
}

// Rotation angles of the denoiser's table for one token with ids (a, r, c).
inline Vec denoiserRope(const vorn2::ModelDimensions& dims, int64_t Lt, int64_t rows,
                        int64_t cols) {
  Vec table;
  // Appends d / 2 rotation matrices for one axis, with frequencies falling from 1 towards 1/1000.
  // For d = 4 and position 3 the angles are 3 and 3 * 1000^-0.5, about 0.095. The three axis
  // widths must add up to the head width, since gatedAttention reads hd / 2 matrices per token.
  auto push = [&](double pos, int d) {
    for (int j = 0; j < d / 2; ++j) {
      const double th = pos * std::pow(1000.0, -2.0 * j / d);
      table.insert(table.end(), {std::cos(th), -std::sin(th), std::sin(th), std::cos(th)});
    }
  };
  for (int64_t s = 0; s < Lt + rows * cols; ++s) {
    // Text tokens stay at row 0 and column 0, which gives identity rotations. Image tokens count
    // row by row after them: with Lt = 5 and cols = 4, token 11 is image token 6, at row 1 and
    // column 2.
    const int64_t r = s < Lt ? 0 : (s - Lt) / cols, c = s < Lt ? 0 : (s - Lt) % cols;
    push(0.0, dims.ropeAxes[0]);
    push(static_cast<double>(r), dims.ropeAxes[1]);
    push(static_cast<double>(c), dims.ropeAxes[2]);
  }
  return table;
}

// latents [C, H, W], text [Lt, D], rope [Lt + Li, hd/2, 2, 2] -> [16, H, W].
inline Vec denoiser(const TensorMap& m, const vorn2::ModelDimensions& dims, const Vec& lat,
                    int64_t C, int64_t H, int64_t W, double t, const Vec& text, int64_t Lt,
                    const Vec& rope) {
  // One token covers a 2x2 patch of the latents, so H and W must be even.
  const int64_t Li = (H / 2) * (W / 2), S = Lt + Li;
  // Within a token the channel varies slowest, then the patch row, then the patch column. For W =
  // 8, channel 1 at y = 3, x = 2 goes to token 1 * 4 + 1 = 5, slot 4 + 2 + 0 = 6.
  Vec tok(Li * 4 * C);
  for (int64_t c = 0; c < C; ++c)
    for (int64_t y = 0; y < H; ++y)
      for (int64_t x = 0; x < W; ++x)
        tok[((y / 2) * (W / 2) + x / 2) * 4 * C + c * 4 + (y % 2) * 2 + x % 2] =
            lat[(c * H + y) * W + x];
  const Vec img = linear(m, "first", tok, Li);
  const int64_t D = outWidth(m, "first");

  // Sinusoidal time embedding with 128 cosines followed by 128 sines. Time is scaled by 1000
  // first, so t = 0.5 gives an angle of 500 at the highest frequency.
  Vec emb(256);
  for (int i = 0; i < 128; ++i) {
    const double a = t * 1000.0 * std::exp(-std::log(10000.0) * i / 128.0);
    emb[i] = std::cos(a);
    emb[128 + i] = std::sin(a);
  }
  Vec h1 = linear(m, "tmlp.linear_in", emb, 1);
  for (double& e : h1) e = gelu(e);
  const Vec temb = linear(m, "tmlp.linear_out", h1, 1);
  // The activation is applied to a copy because the final layer needs temb as it was before the
  // GELU.
  Vec gt = temb;
  for (double& e : gt) e = gelu(e);
  const Vec tproj = linear(m, "tproj.linear", gt, 1);

  // Text rows come first and image rows follow. The rotation table has the same order, and the
  // output step skips the first Lt rows on that basis.
  Vec x(text);
  x.insert(x.end(), img.begin(), img.end());
  for (int b = 0; b < dims.denoiserBlocks; ++b) {
    const std::string p = "blocks." + std::to_string(b);
    const Vec mod = values(m.at(p + ".mod.lin"));
    // Entry i of modulation chunk k: the projection of the time embedding, shared by all blocks,
    // plus this block's own learned offset. Chunks 0 to 2 are scale, shift and gate for attention,
    // and 3 to 5 are the same for the MLP.
    auto chunk = [&](int k, int64_t i) { return tproj[k * D + i] + mod[k * D + i]; };
    Vec h = scaleNorm(x, values(m.at(p + ".prenorm.scale")), D);
    for (int64_t s = 0; s < S; ++s)
      for (int64_t i = 0; i < D; ++i)
        h[s * D + i] = (1.0 + chunk(0, i)) * h[s * D + i] + chunk(1, i);
    const Vec a = gatedAttention(m, p + ".attn", h, S, D, rope, dims.denoiserHeads,
                                 dims.denoiserKvHeads);
    // Only the branch output is gated, while x itself passes through unchanged. The next norm must
    // read this updated x.
    for (int64_t s = 0; s < S; ++s)
      for (int64_t i = 0; i < D; ++i) x[s * D + i] += chunk(2, i) * a[s * D + i];
    h = scaleNorm(x, values(m.at(p + ".postnorm.scale")), D);
    for (int64_t s = 0; s < S; ++s)
      for (int64_t i = 0; i < D; ++i)
        h[s * D + i] = (1.0 + chunk(3, i)) * h[s * D + i] + chunk(4, i);
    const Vec f = swiGlu(m, p + ".mlp", h, S);
    for (int64_t s = 0; s < S; ++s)
      for (int64_t i = 0; i < D; ++i) x[s * D + i] += chunk(5, i) * f[s * D + i];
  }
  // Row 0 is the scale offset and row 1 the shift. The same temb is added to both, unlike in the
  // blocks, where each chunk has its own projection.
  const Vec lm = values(m.at("last.modulation.lin"));
  Vec h = scaleNorm(x, values(m.at("last.norm.scale")), D);
  for (int64_t s = 0; s < S; ++s)
    for (int64_t i = 0; i < D; ++i)
      h[s * D + i] = (1.0 + lm[i] + temb[i]) * h[s * D + i] + lm[D + i] + temb[i];
  const Vec y = linear(m, "last.linear", h, S);
  // Undoes the patching of the input with the same slot order. Each image token carries 16 * 4 =
  // 64 values, and the text rows are dropped by starting at row Lt.
  Vec out(16 * H * W);
  for (int64_t c = 0; c < 16; ++c)
    for (int64_t yy = 0; yy < H; ++yy)
      for (int64_t xx = 0; xx < W; ++xx)
        out[(c * H + yy) * W + xx] =
            y[(Lt + (yy / 2) * (W / 2) + xx / 2) * 64 + c * 4 + (yy % 2) * 2 + xx % 2];
  return out;
}

// ---------------------------------------------------------------- VAE
// Activations [C, T, H, W] (batch 1).

struct Act {
  // Holds C * T * H * W values with the channel varying slowest. The accessors compute offsets
  // from the fields without bounds checks, so sizes and data must be changed together.
  Vec v;
  int64_t C, T, H, W;
  double& at(int64_t c, int64_t t, int64_t y, int64_t x) {
    return v[((c * T + t) * H + y) * W + x];
  }
  double at(int64_t c, int64_t t, int64_t y, int64_t x) const {
    return v[((c * T + t) * H + y) * W + x];
  }
};

// 3-D convolution with weight [Co, kT, kH, kW, Ci]; causal: two zero frames
// before, one zero row/column around.
inline Act conv3d(const TensorMap& m, const std::string& p, const Act& x, bool causal) {
  // The kernel stores its input channel last, while activations store the channel first, so the
  // two are indexed differently below.
  const nd::array& wa = m.at(p + ".weight");
  const Vec w = values(wa), b = values(m.at(p + ".bias"));
  const int64_t Co = wa.shape(0), kT = wa.shape(1), kH = wa.shape(2), kW = wa.shape(3),
                Ci = wa.shape(4);
  // The padding amounts are fixed and fit 3x3x3 kernels: a single frame gives 1 + 2 - 3 + 1 = 1
  // frame, and height and width are kept. The non-causal form has no padding, so a 1x1x1 kernel
  // also keeps the size.
  const int64_t pt = causal ? 2 : 0, ps = causal ? 1 : 0;
  Act y{{}, Co, x.T + pt - kT + 1, x.H + 2 * ps - kH + 1, x.W + 2 * ps - kW + 1};
  y.v.assign(Co * y.T * y.H * y.W, 0.0);
  for (int64_t o = 0; o < Co; ++o)
    for (int64_t t = 0; t < y.T; ++t)
      for (int64_t yy = 0; yy < y.H; ++yy)
        for (int64_t xx = 0; xx < y.W; ++xx) {
          double acc = b[o];
          for (int64_t a = 0; a < kT; ++a)
            for (int64_t i = 0; i < kH; ++i)
              for (int64_t j = 0; j < kW; ++j) {
                const int64_t st = t + a - pt, sy = yy + i - ps, sx = xx + j - ps;
                // Skipping positions outside the input has the same effect as reading zeros there.
                // For one input frame, only the last kernel frame (a = 2, st = 0) contributes.
                if (st < 0 || st >= x.T || sy < 0 || sy >= x.H || sx < 0 || sx >= x.W)
                  continue;
                for (int64_t c = 0; c < Ci; ++c)
                  acc += w[(((o * kT + a) * kH + i) * kW + j) * Ci + c] * x.at(c, st, sy, sx);
              }
          y.at(o, t, yy, xx) = acc;
        }
  return y;
}

// 2-D convolution of every frame, weight [Co, kH, kW, Ci].
inline Act conv2d(const TensorMap& m, const std::string& p, const Act& x, int pad) {
  const nd::array& wa = m.at(p + ".weight");
  const Vec w = values(wa), b = values(m.at(p + ".bias"));
  const int64_t Co = wa.shape(0), kH = wa.shape(1), kW = wa.shape(2), Ci = wa.shape(3);
  // Frames are handled independently, so T is carried over. A 3x3 kernel with pad 1 or a 1x1
  // kernel with pad 0 keeps the height and width.
  Act y{{}, Co, x.T, x.H + 2 * pad - kH + 1, x.W + 2 * pad - kW + 1};
  y.v.assign(Co * y.T * y.H * y.W, 0.0);
  for (int64_t o = 0; o < Co; ++o)
    for (int64_t t = 0; t < y.T; ++t)
      for (int64_t yy = 0; yy < y.H; ++yy)
        for (int64_t xx = 0; xx < y.W; ++xx) {
          double acc = b[o];
          for (int64_t i = 0; i < kH; ++i)
            for (int64_t j = 0; j < kW; ++j) {
              const int64_t sy = yy + i - pad, sx = xx + j - pad;
              if (sy < 0 || sy >= x.H || sx < 0 || sx >= x.W) continue;
              for (int64_t c = 0; c < Ci; ++c)
                acc += w[((o * kH + i) * kW + j) * Ci + c] * x.at(c, t, sy, sx);
            }
          y.at(o, t, yy, xx) = acc;
        }
  return y;
}

// Normalizes the channel vector at each position, then multiplies by sqrt(C) so the size does not
// depend on the channel count. Four channels of 1 have norm 2 and come out as 1 * gamma.
inline Act l2norm(const Act& x, const Vec& gamma, bool silu) {
  Act y = x;
  for (int64_t t = 0; t < x.T; ++t)
    for (int64_t yy = 0; yy < x.H; ++yy)
      for (int64_t xx = 0; xx < x.W; ++xx) {
        double ss = 0.0;
        for (int64_t c = 0; c < x.C; ++c) ss += x.at(c, t, yy, xx) * x.at(c, t, yy, xx);
        // The floor avoids dividing zero by zero: a position whose channels are all zero stays
        // zero.
        const double d = std::max(std::sqrt(ss), 1e-12);
        for (int64_t c = 0; c < x.C; ++c) {
          double e = x.at(c, t, yy, xx) / d * std::sqrt(static_cast<double>(x.C)) * gamma[c];
          y.at(c, t, yy, xx) = silu ? e * sigmoid(e) : e;
        }
      }
  return y;
}

inline Act resnet(const TensorMap& m, const std::string& p, const Act& x, bool skip) {
  Act h = l2norm(x, values(m.at(p + ".norm1.weight")), true);
  h = conv3d(m, p + ".conv1.conv3d", h, true);
  h = l2norm(h, values(m.at(p + ".norm2.weight")), true);
  h = conv3d(m, p + ".conv2.conv3d", h, true);
  // The residual sum needs equal channel counts. Where the block changes them, the skip
  // convolution maps the raw input x, not the normalized one, to the new count.
  const Act r = skip ? conv3d(m, p + ".skip_conv.conv3d", x, false) : x;
  for (size_t i = 0; i < h.v.size(); ++i) h.v[i] += r.v[i];
  return h;
}

inline Act midAttention(const TensorMap& m, const Act& x) {
  const std::string a = "decoder.mid_block.attentions.0";
  const Act n = l2norm(x, values(m.at(a + ".norm.weight")), false);
  // The 1x1 convolution yields 3 * C channels: queries first, keys from C and values from 2 * C.
  // They feed a single attention head.
  const Act qkv = conv2d(m, a + ".to_qkv", n, 0);
  const int64_t C = x.C, P = x.H * x.W;
  Act o{Vec(x.v.size(), 0.0), C, x.T, x.H, x.W};
  // Attention runs over the H * W positions of one frame at a time. Position i stands for row i /
  // W and column i % W, so frames do not see each other.
  for (int64_t t = 0; t < x.T; ++t)
    for (int64_t i = 0; i < P; ++i) {
      Vec s(P);
      double mx = -INFINITY;
      for (int64_t j = 0; j < P; ++j) {
        double dot = 0.0;
        for (int64_t c = 0; c < C; ++c)
          dot += qkv.at(c, t, i / x.W, i % x.W) * qkv.at(C + c, t, j / x.W, j % x.W);
        s[j] = dot / std::sqrt(static_cast<double>(C));
        mx = std::max(mx, s[j]);
      }
      double total = 0.0;
      for (double& e : s) total += (e = std::exp(e - mx));
      for (int64_t j = 0; j < P; ++j)
        for (int64_t c = 0; c < C; ++c)
          o.at(c, t, i / x.W, i % x.W) += s[j] / total * qkv.at(2 * C + c, t, j / x.W, j % x.W);
    }
  Act y = conv2d(m, a + ".proj", o, 0);
  for (size_t i = 0; i < y.v.size(); ++i) y.v[i] += x.v[i];
  return y;
}

// Nearest-neighbor enlargement: each pixel fills a 2x2 square, and the frame count stays the same.
inline Act upsample2x(const Act& x) {
  Act y{Vec(x.C * x.T * 4 * x.H * x.W), x.C, x.T, 2 * x.H, 2 * x.W};
  for (int64_t c = 0; c < x.C; ++c)
    for (int64_t t = 0; t < x.T; ++t)
      for (int64_t yy = 0; yy < y.H; ++yy)
        for (int64_t xx = 0; xx < y.W; ++xx) y.at(c, t, yy, xx) = x.at(c, t, yy / 2, xx / 2);
  return y;
}

// latents [16, h, w] -> image [3, 1, 8h, 8w].
inline Act decode(const TensorMap& m, const Vec& lat, int64_t h, int64_t w) {
  static const double mean[16] = {-0.7571, -0.7089, -0.9113, 0.1075, -0.1745, 0.9653,
                                  -0.1517, 1.5508,  0.4134,  -0.0715, 0.5517, -0.3632,
                                  -0.1922, -0.9497, 0.2503,  -0.2921};
  static const double stdev[16] = {2.8184, 1.4541, 2.3275, 2.6558, 1.2196, 1.7708,
                                   2.6052, 2.0743, 3.2687, 2.1526, 2.8652, 1.5579,
                                   1.6382, 1.1253, 2.8251, 1.9160};
  Act x{Vec(lat.size()), 16, 1, h, w};
  // Undoes the per-channel normalization of the latents, which must happen before the first
  // convolution mixes the channels.
  for (int64_t c = 0; c < 16; ++c)
    for (int64_t i = 0; i < h * w; ++i) x.v[c * h * w + i] = lat[c * h * w + i] * stdev[c] + mean[c];
  x = conv3d(m, "post_quant_conv.conv3d", x, false);
  x = conv3d(m, "decoder.conv_in.conv3d", x, true);
  x = resnet(m, "decoder.mid_block.resnets.0", x, false);
  x = midAttention(m, x);
  x = resnet(m, "decoder.mid_block.resnets.1", x, false);
  for (int i = 0; i < 4; ++i) {
    const std::string p = "decoder.up_block" + std::to_string(i);
    // Only the first resnet of block 1 uses a skip convolution, so the channel count may change
    // there and must stay constant in the other resnets.
    for (int j = 0; j < 3; ++j)
      x = resnet(m, p + ".resnets." + std::to_string(j), x, i == 1 && j == 0);
    // The first three blocks each double the height and width, which gives the factor of 8. The
    // last block keeps the size.
    if (i < 3) x = conv2d(m, p + ".upsamplers.0.resample_conv", upsample2x(x), 1);
  }
  x = l2norm(x, values(m.at("decoder.norm_out.weight")), true);
  return conv3d(m, "decoder.conv_out.conv3d", x, true);
}

}  // namespace ref

// ---------------------------------------------------------------- fixtures

namespace fixture {

// Seeded values in [-scale, scale].
inline std::vector<float> randomValues(size_t n, uint64_t seed, float scale) {
  std::vector<float> v(n);
  // Runs the seed through one generator step first, so neighboring seeds do not start from
  // neighboring states. Unsigned arithmetic wraps modulo 2^64, which gives the same sequence on
  // every platform.
  uint64_t s = seed * 6364136223846793005ull + 1442695040888963407ull;
  for (float& e : v) {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    // The top 24 bits fit a float exactly, so the fraction runs from 0 to just under 1 and is then
    // mapped to -1 up to just under 1.
    e = scale * (static_cast<float>(s >> 40) / static_cast<float>(1ull << 24) * 2.0f - 1.0f);
  }
  return v;
}

inline nd::array randomArray(const nd::Shape& shape, uint64_t seed, float scale,
                             nd::Dtype t = nd::float32) {
  return nd::array(randomValues(nd::shape_size(shape), seed, scale), shape, t);
}

// A weight store whose maps the test fills itself (the constructor needs a
// text-encoder shard on disk).
struct Weights {
  // Declared before the weights so that it is destroyed after them.
  vorn_test::TempDir dir;
  std::unique_ptr<vorn2::ModelWeights> weights;
  Weights() {
    std::filesystem::create_directories(dir / "text_encoder");
    nd::save_safetensors((dir / "text_encoder" / "a.safetensors").string(),
                         {{"unused", nd::zeros({1})}});
    weights = std::make_unique<vorn2::ModelWeights>(dir.path(), false, false);
  }
  vorn2::ModelWeights& operator*() { return *weights; }
  vorn2::TensorMap& transformer() { return weights->transformer; }
  vorn2::TensorMap& vae() { return weights->vae; }
};

// Adds a linear layer [out, in] (+ bias), 8-bit packed when `quantized`.
inline void addLinear(vorn2::TensorMap& m, const std::string& p, int64_t out, int64_t in,
                      uint64_t seed, nd::Dtype t, bool quantized, bool bias = true) {
  // Shrinking the weights with the square root of the input width keeps outputs of wide and narrow
  // layers at a similar size.
  const float scale = 1.0f / std::sqrt(static_cast<float>(in));
  const nd::array w = randomArray({out, in}, seed, scale, t);
  if (quantized) {
    // Groups of 64 columns at 8 bits are the layout linearWeight unpacks, so in must be a multiple
    // of 64 here too.
    const std::vector<nd::array> q = nd::quantize(w, 64, 8, "affine");
    m[p + ".weight"] = q[0];
    m[p + ".scales"] = q[1];
    m[p + ".biases"] = q[2];
  } else {
    m[p + ".weight"] = w;
  }
  // The bias takes the next seed, so callers adding several layers must space their seeds by at
  // least 2. The helpers below use steps of 10.
  if (bias) m[p + ".bias"] = randomArray({out}, seed + 1, 0.1f, t);
}

inline void addAttention(vorn2::TensorMap& m, const std::string& p, int64_t D, int heads,
                         int kvHeads, uint64_t seed, nd::Dtype t, bool quantized) {
  // The same head split as in gatedAttention. Keys and values get kvHeads * hd outputs, and the
  // two norm scales hold one value per head channel and stay unpacked.
  const int64_t hd = D / heads;
  addLinear(m, p + ".wq", heads * hd, D, seed + 10, t, quantized);
  addLinear(m, p + ".wk", kvHeads * hd, D, seed + 20, t, quantized);
  addLinear(m, p + ".wv", kvHeads * hd, D, seed + 30, t, quantized);
  addLinear(m, p + ".gate", heads * hd, D, seed + 40, t, quantized);
  addLinear(m, p + ".wo", D, heads * hd, seed + 50, t, quantized);
  m[p + ".qknorm.qnorm.scale"] = randomArray({hd}, seed + 60, 0.3f, t);
  m[p + ".qknorm.knorm.scale"] = randomArray({hd}, seed + 70, 0.3f, t);
}

inline void addMlp(vorn2::TensorMap& m, const std::string& p, int64_t D, int64_t inner,
                   uint64_t seed, nd::Dtype t, bool quantized) {
  addLinear(m, p + ".gate", inner, D, seed + 10, t, quantized);
  addLinear(m, p + ".up", inner, D, seed + 20, t, quantized);
  addLinear(m, p + ".down", D, inner, seed + 30, t, quantized);
}

// One engine per working dtype over the tiny synthetic checkpoint
// (bfloat16 with 8-bit layers, float32 with plain layers).
inline vorn2::Engine& tinyEngine(nd::Dtype t) {
  // Kept until the process ends and shared by all callers, so a change made to an engine's weights
  // is visible to later tests. Any type other than float32 selects slot 0.
  static std::unique_ptr<vorn2::Engine> engines[2];
  const int i = t == nd::float32 ? 1 : 0;
  if (!engines[i]) {
    vorn_test::SyntheticCheckpointOptions o = vorn_test::tinyCheckpointOptions();
    if (t == nd::float32) {
      o.dtype = nd::float32;
      o.quantize = vorn_test::quantizeNone;
    }
    engines[i] = std::make_unique<vorn2::Engine>(vorn_test::cachedSyntheticCheckpoint(o).string());
    // Both maps are ensured here, so callers can go straight to the networks or the weights.
    engines[i]->weights.ensureTransformer();
    engines[i]->weights.ensureVae();
  }
  return *engines[i];
}

}  // namespace fixture
