// Denoiser and VAE decoder at production widths with random weights.
//
// Denoiser: two 8-bit blocks of production width (plus the embedding and
// output layers), built in memory, are timed at 512 x 512 and 1024 x 1024
// and extrapolated to one 28-block evaluation; its FLOP rate is compared
// with the 8-bit quantized_matmul at M, K, N = 4096, 6144, 6144 timed around
// it. VAE: the whole decoder (bfloat16 weights, stepwise evaluation) at both
// sizes with its peak scratch memory, compared with a conv2d of the
// decoder's largest kind timed next to it, and with the time nd::conv2d
// alone takes for the decoder's convolutions.
//
//   bench_denoiser_vae [--threads N] [--text-tokens L] [--mlp-width F]
//                      [--skip-denoiser] [--skip-vae] [--reps R]
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "model/blocks.h"
#include "model/denoiser.h"
#include "model/dimensions.h"
#include "model/linear.h"
#include "model/vae.h"
#include "model/weight_store.h"
#include "paths.h"
#include "random_layers.h"
#include "synthetic_checkpoint.h"
#include "tensor/tensor.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Best of `reps` runs of f, in seconds.
double best(int reps, const std::function<void()>& f) {
  // reps must be at least 1; otherwise f never runs and this start value is returned as the time.
  double t = 1e30;
  for (int r = 0; r < reps; ++r) {
    const auto a = Clock::now();
    f();
    t = std::min(t, seconds(a, Clock::now()));
  }
  return t;
}

// Uniform values in [-scale, scale) from a seeded hash, written in parallel.
nd::array randomFloats(const nd::Shape& shape, uint64_t seed, float scale,
                       nd::Dtype t = nd::float32) {
  nd::array a = nd::array::empty(shape, nd::float32);
  float* p = a.data<float>();
  const int64_t n = static_cast<int64_t>(a.size());
#pragma omp parallel for schedule(static)
  // Each value depends only on its index and the seed, so threads share nothing and the data is
  // the same for any thread count.
  for (int64_t i = 0; i < n; ++i) {
    // Unsigned arithmetic wraps modulo 2^64 by definition, which the mixing relies on. Index + 1
    // keeps the first element from dropping its index term.
    uint64_t z = (static_cast<uint64_t>(i) + 1) * 0x9E3779B97F4A7C15ull + seed * 0xD1B54A32D192ED03ull;
    z = (z ^ (z >> 31)) * 0xBF58476D1CE4E5B9ull;
    z ^= z >> 29;
    // The top 24 bits fit a float exactly. They are mapped from 0..16777215 to [0, 2) and shifted
    // to [-1, 1): 8388608 gives 1.0 and then 0.
    p[i] = scale * (static_cast<float>(z >> 40) * (2.0f / 16777216.0f) - 1.0f);
  }
  // Values are made in fp32 and converted at the end, so other types briefly need both arrays.
  return t == nd::float32 ? a : nd::astype(a, t);
}



double gib(size_t bytes) { return static_cast<double>(bytes) / (1u << 30); }

// ---------------------------------------------------------------- denoiser

struct DenoiserRun {
  // Times are in seconds. block is the mean over the timed blocks, while total and flops stand for
  // a full evaluation with all blocks.
  double pre, block, post, total, flops;
  // Bytes above what was live at the start, over the pieces actually run; unlike total it is not
  // extrapolated.
  size_t peak;
};

// Fills m with the tensors that timeDenoiser and denoiserBlock look up by name, so the key strings
// must match those lookups. Linear layers are given as output width, then input width. Each call
// takes a new seed, so no two tensors are built from the same one.
void buildDenoiser(vorn2::TensorMap& m, const vorn2::ModelDimensions& d, int64_t F,
                   int blocks) {
  // Keys and values are only as wide as the key/value heads together, so wk and wv map D to kv
  // while the other attention layers map D to D.
  const int64_t D = d.modelWidth, kv = d.denoiserKvHeads * d.denoiserHeadDim();
  uint64_t seed = 1;
  // 64 is the width of one image token: a 2 x 2 patch of 16 latent channels.
  vorn_test::addRandomQuantizedLinear(m, "first", D, 64, seed++);
  vorn_test::addRandomQuantizedLinear(m, "tmlp.linear_in", D, 256, seed++);
  vorn_test::addRandomQuantizedLinear(m, "tmlp.linear_out", D, D, seed++);
  // Six vectors of width D, the same count as each block's mod.lin holds.
  vorn_test::addRandomQuantizedLinear(m, "tproj.linear", 6 * D, D, seed++);
  for (int i = 0; i < blocks; ++i) {
    const std::string p = "blocks." + std::to_string(i);
    m[p + ".mod.lin"] = randomFloats({6 * D}, seed++, 0.05f, nd::bfloat16);
    m[p + ".prenorm.scale"] = randomFloats({D}, seed++, 0.05f, nd::bfloat16);
    m[p + ".postnorm.scale"] = randomFloats({D}, seed++, 0.05f, nd::bfloat16);
    vorn_test::addRandomQuantizedLinear(m, p + ".attn.wq", D, D, seed++);
    vorn_test::addRandomQuantizedLinear(m, p + ".attn.wk", kv, D, seed++);
    vorn_test::addRandomQuantizedLinear(m, p + ".attn.wv", kv, D, seed++);
    vorn_test::addRandomQuantizedLinear(m, p + ".attn.gate", D, D, seed++);
    vorn_test::addRandomQuantizedLinear(m, p + ".attn.wo", D, D, seed++);
    m[p + ".attn.qknorm.qnorm.scale"] = randomFloats({d.denoiserHeadDim()}, seed++, 0.05f, nd::bfloat16);
    m[p + ".attn.qknorm.knorm.scale"] = randomFloats({d.denoiserHeadDim()}, seed++, 0.05f, nd::bfloat16);
    vorn_test::addRandomQuantizedLinear(m, p + ".mlp.gate", F, D, seed++);
    vorn_test::addRandomQuantizedLinear(m, p + ".mlp.up", F, D, seed++);
    vorn_test::addRandomQuantizedLinear(m, p + ".mlp.down", D, F, seed++);
  }
  // Two rows of width D; timeDenoiser adds the time embedding and splits them into a scale and a
  // shift.
  m["last.modulation.lin"] = randomFloats({2, D}, seed++, 0.05f, nd::bfloat16);
  m["last.norm.scale"] = randomFloats({D}, seed++, 0.05f, nd::bfloat16);
  vorn_test::addRandomQuantizedLinear(m, "last.linear", 64, D, seed++);
}

// The forward's pieces in its order; blocks 0 and 1 stand for all 28.
DenoiserRun timeDenoiser(const vorn2::ModelWeights& w, const vorn2::ModelDimensions& d,
                         int64_t F, int64_t side, int64_t Lt, int timedBlocks, int reps) {
  // The latent is 1/8 of the image side and a token covers 2 x 2 latent pixels. Side 512 gives H =
  // 64 and Li = 1024, side 1024 gives H = 128 and Li = 4096; with 64 text tokens S is 1088 or
  // 4160.
  const int64_t H = side / 8, W = side / 8, Li = (H / 2) * (W / 2), S = Lt + Li;
  const int64_t D = d.modelWidth;
  const nd::array latents = randomFloats({1, 16, H, W}, 11, 1.7f);
  // The text is already D wide, so no text encoding enters the timing.
  const nd::array text = randomFloats({1, Lt, D}, 12, 1.7f);
  const nd::array rope = vorn2::denoiserRopeTable(Lt, H / 2, W / 2, d);
  const nd::array t({0.6f}, {1});
  const vorn2::TensorMap& m = w.transformer;

  // Latents, text and the rope table are made before this point, so they count in base and not in
  // the peak, and building them is not timed.
  nd::clear_cache();
  const size_t base = nd::get_active_memory();
  nd::reset_peak_memory();
  DenoiserRun r{};
  auto a = Clock::now();
  nd::array img = vorn2::linearLayer(w, vorn2::patchify(latents), "first", m);
  const nd::array temb = vorn2::linearLayer(
      w, vorn2::geluTanh(vorn2::linearLayer(w, vorn2::timestepEmbedding(t), "tmlp.linear_in", m)),
      "tmlp.linear_out", m);
  // Computed once and passed to each block, which is why it belongs to the one-off part of the
  // total.
  const nd::array tproj = vorn2::linearLayer(w, vorn2::geluTanh(temb), "tproj.linear", m);
  // Text tokens come first; the slice after the last layer relies on this to drop them.
  nd::array x = nd::concatenate({text, img}, 1);
  // Releases this handle to the image tokens, which are now part of x, so that they do not add to
  // the peak during the blocks.
  img = nd::array();
  r.pre = seconds(a, Clock::now());

  // Settled every two blocks, as on the "24 GB" memory tier; each block is
  // run `reps` times on the same input and the best time kept.
  for (int i = 0; i < timedBlocks; ++i) {
    nd::array next;
    const double tb = best(reps, [&] {
      // Drops the previous repetition's result first; otherwise two outputs would be live at once
      // and raise the peak.
      next = nd::array();
      next = vorn2::denoiserBlock(x, i, tproj, rope, w, d);
      // Runs after odd-numbered blocks only, inside the timed function, so the cost of emptying
      // the cache is spread over the mean block time.
      if ((i + 1) % 2 == 0) nd::clear_cache();
    });
    // x changes only after all repetitions, so each of them read the same input and the next block
    // continues from this output.
    x = next;
    std::printf("    block %d: %.3f s\n", i, tb);
    // Accumulates the mean: with two blocks of 0.4 s and 0.6 s, block ends at 0.5 s.
    r.block += tb / timedBlocks;
  }

  a = Clock::now();
  // The learned rows get a leading axis, the time embedding is broadcast onto them, and splitting
  // axis 1 gives mod[0], used as scale, and mod[1], used as shift.
  const std::vector<nd::array> mod =
      nd::split(nd::expand_dims(m.at("last.modulation.lin"), 0) + temb, 2, 1);
  const nd::array h =
      (nd::array(1.0f) + mod[0]) * vorn2::scaleNorm(x, m.at("last.norm.scale")) + mod[1];
  nd::array y = vorn2::linearLayer(w, h, "last.linear", m);
  // Keeps tokens Lt to S, the image part, and folds their 64 channels back into an H x W latent.
  y = vorn2::unpatchify(nd::slice(y, {0, Lt, 0}, {1, S, 64}), H, W);
  r.post = seconds(a, Clock::now());
  r.peak = nd::get_peak_memory() - base;

  // The one-off parts count once and the mean block time is multiplied by the model's full block
  // count.
  r.total = r.pre + d.denoiserBlocks * r.block + r.post;
  const double kvW = static_cast<double>(d.denoiserKvHeads * d.denoiserHeadDim());
  // First term: wq, gate and wo are D x D, wk and wv are D x kvW. Second term: the three D x F
  // layers of the MLP. Last term: the two attention products over all heads, whose widths add up
  // to D. Norms, activations and softmax are left out.
  const double blockFlops = 2.0 * S * (D * (2.0 * D + 2.0 * kvW) + D * D) +
                            2.0 * S * 3.0 * D * F + 4.0 * S * S * D;
  // The input layer sees only the Li image tokens and the output layer all S tokens, while the
  // three time layers handle a single row each.
  r.flops = d.denoiserBlocks * blockFlops + 2.0 * Li * 64 * D + 2.0 * 256 * D +
            2.0 * D * D + 2.0 * D * 6 * D + 2.0 * S * D * 64;
  return r;
}

// ---------------------------------------------------------------- VAE

struct VaeWidths {
  // up0Out is the width that block 0's upsampler produces, and so the input width of block 1.
  int64_t mid = 384, up0Out = 192;
  int64_t up[3] = {384, 192, 96};  // blocks 1, 2, 3
};

void addConv(vorn2::TensorMap& m, const std::string& p, nd::Shape shape, uint64_t seed) {
  int64_t fan = shape.back();
  // Fan-in without the temporal axis: a 5-D shape {out, k, k, k, in} starts at index 2, a 4-D
  // shape {out, k, k, in} at 1. {192, 3, 3, 3, 384} gives 384 * 3 * 3 = 3456.
  for (size_t i = (shape.size() == 5 ? 2 : 1); i + 1 < shape.size(); ++i) fan *= shape[i];
  const int64_t out = shape[0];
  // Uniform values in [-s, s) have variance s * s / 3, so s = sqrt(3 / fan) makes it 1 / fan and
  // keeps activations at about the same size from layer to layer. A fan of 3456 gives s = 0.029.
  m[p + ".weight"] = randomFloats(shape, seed, std::sqrt(3.0f / fan), nd::bfloat16);
  m[p + ".bias"] = randomFloats({out}, seed + 1, 0.05f, nd::bfloat16);
}

// One convolution of the decoder as the 2-D product it amounts to.
struct ConvShape {
  int64_t h, w, in, out, k;
  // Compares all five fields, which is how convolutionSeconds finds repeated shapes.
  bool operator==(const ConvShape&) const = default;
};

struct VaePlan {
  double flops = 0.0;             // single-frame 3x3x3 convolutions count 9 taps
  std::vector<ConvShape> convs;   // every convolution, in order
};

// Adds the decoder's weights to m and, in the same pass, records the work of each convolution. h
// and w are the latent size; H and W follow the resolution as the blocks enlarge it, so the calls
// below must stay in decoder order.
VaePlan buildVae(vorn2::TensorMap& m, const VaeWidths& v, int64_t h, int64_t w) {
  VaePlan plan;
  uint64_t seed = 100;
  int64_t H = h, W = w;
  auto conv = [&](const std::string& p, int64_t out, int64_t k, int64_t in, bool threeD) {
    nd::Shape shape = threeD ? nd::Shape{out, k, k, k, in} : nd::Shape{out, k, k, in};
    // Steps by two because addConv uses the seed for the weight and seed + 1 for the bias.
    addConv(m, p, shape, seed += 2);
    // Starting with 2.0 keeps the product in double. post_quant_conv on a 64 x 64 latent counts 2
    // * 4096 * 16 * 16 = 2097152 operations.
    plan.flops += 2.0 * H * W * k * k * in * out;
    plan.convs.push_back({H, W, in, out, k});
  };
  // The first convolution changes the width from in to out, so norm1 has in entries and norm2 has
  // out. A 1x1 skip convolution is required where the two differ, since the input could not be
  // added to the result otherwise.
  auto resnet = [&](const std::string& p, int64_t in, int64_t out, bool skip) {
    m[p + ".norm1.weight"] = nd::ones({in}, nd::bfloat16);
    conv(p + ".conv1.conv3d", out, 3, in, true);
    m[p + ".norm2.weight"] = nd::ones({out}, nd::bfloat16);
    conv(p + ".conv2.conv3d", out, 3, out, true);
    if (skip) conv(p + ".skip_conv.conv3d", out, 1, in, true);
  };
  conv("post_quant_conv.conv3d", 16, 1, 16, true);
  conv("decoder.conv_in.conv3d", v.mid, 3, 16, true);
  resnet("decoder.mid_block.resnets.0", v.mid, v.mid, false);
  const std::string a = "decoder.mid_block.attentions.0";
  m[a + ".norm.weight"] = nd::ones({v.mid}, nd::bfloat16);
  conv(a + ".to_qkv", 3 * v.mid, 1, v.mid, false);
  conv(a + ".proj", v.mid, 1, v.mid, false);
  // Single-head attention over all H * W positions, two products. A 64 x 64 latent with width 384
  // costs about 25.8 GFLOP, and doubling the side makes it 16 times as much.
  plan.flops += 4.0 * (H * W) * (H * W) * v.mid;
  resnet("decoder.mid_block.resnets.1", v.mid, v.mid, false);
  // With the default widths the blocks go 384->384, 192->384, 192->192 and 96->96. Only block 1
  // changes width, hence the skip convolution in its first resnet alone; other widths would need
  // that condition revisited.
  const int64_t in[4] = {v.mid, v.up0Out, v.up[1], v.up[2]};
  const int64_t out[4] = {v.mid, v.up[0], v.up[1], v.up[2]};
  for (int i = 0; i < 4; ++i) {
    const std::string p = "decoder.up_block" + std::to_string(i);
    for (int j = 0; j < 3; ++j)
      resnet(p + ".resnets." + std::to_string(j), j == 0 ? in[i] : out[i], out[i],
             i == 1 && j == 0);
    if (i < 3) {
      // The size doubles before the convolution is recorded, because it runs on the enlarged
      // image. A 64 x 64 latent reaches 128, 256 and 512; the last block has no upsampler.
      H *= 2;
      W *= 2;
      // Maps this block's output width to the next one's input: 384->192, 384->192 and 192->96.
      conv(p + ".upsamplers.0.resample_conv", in[i + 1], 3, out[i], false);
    }
  }
  m["decoder.norm_out.weight"] = nd::ones({out[3]}, nd::bfloat16);
  conv("decoder.conv_out.conv3d", 3, 3, out[3], true);
  return plan;
}

// Seconds that nd::conv2d alone takes for the decoder's convolutions (each
// distinct shape timed once, bfloat16 weights as the decoder holds them).
double convolutionSeconds(const std::vector<ConvShape>& convs, int reps) {
  std::vector<ConvShape> seen;
  double total = 0.0;
  for (const ConvShape& c : convs) {
    if (std::find(seen.begin(), seen.end(), c) != seen.end()) continue;
    seen.push_back(c);
    // Counts over the whole list, so one timing stands for all uses of a shape. With a 64 x 64
    // latent, the 3x3 384->384 shape occurs ten times: four in the middle resnets and six in up
    // block 0.
    const int64_t count = std::count(convs.begin(), convs.end(), c);
    const nd::array x = randomFloats({1, c.h, c.w, c.in}, 31, 1.0f);
    const nd::array wt = randomFloats({c.out, c.k, c.k, c.in}, 32, 0.05f, nd::bfloat16);
    // Half the kernel, rounded down, keeps the size: 1 for k 3 and 0 for k 1.
    const int pad = static_cast<int>(c.k / 2);
    total += count * best(reps, [&] { nd::array y = nd::conv2d(x, wt, {1, 1}, {pad, pad}); });
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  int threads = 0, reps = 2;
  // The default MLP width comes from the synthetic checkpoint's options; --mlp-width replaces it.
  int64_t Lt = 64, F = vorn_test::SyntheticCheckpointOptions{}.denoiserMlpWidth;
  bool runDenoiser = true, runVae = true;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // An option that needs a value but comes last matches none of these tests and ends in the
    // error branch.
    if (a == "--threads" && i + 1 < argc) threads = std::atoi(argv[++i]);
    else if (a == "--text-tokens" && i + 1 < argc) Lt = std::atoll(argv[++i]);
    else if (a == "--mlp-width" && i + 1 < argc) F = std::atoll(argv[++i]);
    else if (a == "--reps" && i + 1 < argc) reps = std::atoi(argv[++i]);
    else if (a == "--skip-denoiser") runDenoiser = false;
    else if (a == "--skip-vae") runVae = false;
    else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  if (threads > 0) nd::set_num_threads(threads);
  std::printf("threads %d\n", nd::num_threads());

  // Declared before the store, so it is destroyed after it and the directory outlasts the weights
  // object.
  vorn_test::TempDir dir;
  auto weights = vorn_test::emptyWeightStore(dir.path());
  const vorn2::ModelDimensions dims;

  if (runDenoiser) {
    // Reference product: 8-bit quantized_matmul 4096 x 6144 x 6144, timed
    // next to each configuration (the machine is shared).
    vorn2::TensorMap q;
    vorn_test::addRandomQuantizedLinear(q, "w", 6144, 6144, 7);
    const nd::array qx = randomFloats({4096, 6144}, 8, 1.7f);
    auto qmmRate = [&] {
      const double t = best(reps, [&] {
        nd::array y = nd::quantized_matmul(qx, q.at("w.weight"), q.at("w.scales"),
                                           q.at("w.biases"), true, 64, 8, "affine");
      });
      return 2.0 * 4096 * 6144 * 6144 / t;
    };

    const int timed = 2;
    // The weights do not depend on the image size, so one build serves both sides. The count
    // passed here must cover all the blocks timeDenoiser runs.
    buildDenoiser(weights->transformer, dims, F, timed);
    std::printf("denoiser: D %lld, MLP %lld, %d heads / %d kv heads, %lld text tokens, "
                "%d of %d blocks timed\n",
                static_cast<long long>(dims.modelWidth), static_cast<long long>(F),
                dims.denoiserHeads, dims.denoiserKvHeads, static_cast<long long>(Lt), timed,
                dims.denoiserBlocks);
    for (int64_t side : {512, 1024}) {
      const int64_t Li = (side / 16) * (side / 16);
      const double before = qmmRate();
      const DenoiserRun r = timeDenoiser(*weights, dims, F, side, Lt, timed, reps);
      // The mean of the rates before and after the run evens out a load that drifts meanwhile.
      const double ref = 0.5 * (before + qmmRate());
      // The same product at the sequence's own row count, for comparison.
      const int64_t S = Li + Lt;
      const nd::array sx = randomFloats({S, 6144}, 9, 1.7f);
      const double ts = best(reps, [&] {
        nd::array y = nd::quantized_matmul(sx, q.at("w.weight"), q.at("w.scales"),
                                           q.at("w.biases"), true, 64, 8, "affine");
      });
      std::printf("  quantized_matmul 4096x6144x6144 around it: %.0f GFLOP/s "
                  "(at %lldx6144x6144: %.0f GFLOP/s)\n",
                  ref / 1e9, static_cast<long long>(S), 2.0 * S * 6144 * 6144 / ts / 1e9);
      std::printf("  %lldx%lld (%lld image + %lld text tokens): %.2f s per evaluation "
                  "(pre %.3f, block %.3f, post %.3f), %.0f GFLOP/s = %.2fx quantized_matmul, "
                  "peak scratch %.2f GiB\n",
                  static_cast<long long>(side), static_cast<long long>(side),
                  static_cast<long long>(Li), static_cast<long long>(Lt), r.total, r.pre,
                  r.block, r.post, r.flops / r.total / 1e9, r.flops / r.total / ref,
                  gib(r.peak));
    }
    // The weights go first and the cache second, so that the buffers just released are dropped too
    // before the VAE part.
    weights->transformer.clear();
    nd::clear_cache();
  }

  if (runVae) {
    const VaeWidths v;
    std::printf("VAE widths: mid %lld, up blocks %lld/%lld/%lld/%lld (up block 0's upsampler "
                "to %lld), bfloat16 weights\n",
                static_cast<long long>(v.mid), static_cast<long long>(v.mid),
                static_cast<long long>(v.up[0]), static_cast<long long>(v.up[1]),
                static_cast<long long>(v.up[2]), static_cast<long long>(v.up0Out));
    // Reference convolution: the decoder's largest kind, 3x3 at 512 x 512
    // with 192 channels, weights as the decoder holds them; timed next to
    // each decode.
    const nd::array cx = randomFloats({1, 512, 512, 192}, 21, 1.0f);
    const nd::array cw = randomFloats({192, 3, 3, 192}, 22, 0.05f, nd::bfloat16);
    auto convRate = [&] {
      const double t = best(reps, [&] { nd::array y = nd::conv2d(cx, cw, {1, 1}, {1, 1}); });
      // About 174 GFLOP per call: 512 * 512 positions, 9 taps, 192 inputs and 192 outputs, two
      // operations each.
      return 2.0 * 512 * 512 * 9 * 192 * 192 / t;
    };
    for (int64_t side : {512, 1024}) {
      weights->vae.clear();
      // Rebuilt for each side because the plan depends on the latent size; the seeds restart, so
      // the weights come out the same.
      const VaePlan plan = buildVae(weights->vae, v, side / 8, side / 8);
      const nd::array lat = randomFloats({1, 16, side / 8, side / 8}, 23, 1.7f);
      const double rate = convRate();
      std::printf("  conv2d 512x512x192->192 3x3 next to it: %.0f GFLOP/s\n", rate / 1e9);
      nd::clear_cache();
      // Weights and latents are already live here and so belong to base; the peak covers only what
      // the decode adds, its result included.
      const size_t base = nd::get_active_memory();
      nd::reset_peak_memory();
      const auto a = Clock::now();
      // Decoded once, not best of reps, so this figure includes any first-run cost.
      nd::array img = vorn2::decodeLatents(*weights, lat, true);
      const double t = seconds(a, Clock::now());
      // Must be read before convolutionSeconds, whose own arrays could raise the peak.
      const size_t peak = nd::get_peak_memory() - base;
      img = nd::array();
      nd::clear_cache();
      const double tc = convolutionSeconds(plan.convs, reps);
      // tc / t is the share the bare convolutions would explain: 3 s of convolutions in a 4 s
      // decode prints 0.75, and the rest is norms, attention and other steps.
      std::printf("  VAE %lldx%lld: %.2f s, %.0f GFLOP/s = %.2fx conv2d; its convolutions "
                  "alone take %.2f s (decode at %.2fx of that); peak scratch %.2f GiB\n",
                  static_cast<long long>(side), static_cast<long long>(side), t,
                  plan.flops / t / 1e9, plan.flops / t / rate, tc, tc / t, gib(peak));
    }
  }
  return 0;
}
