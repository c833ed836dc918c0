// LoRA preparation and the cost of LoRA terms, at production widths.
//
// Preparation: K bfloat16 LoRA files of rank R over all 264 target layers
// (four key spellings, with and without alpha) are written to a temporary
// folder once; prepareLoRAs is timed for a full rebuild, a rescale of every
// file, a rescale of one file and an unchanged list. The transformer map
// holds only the targets' weights as zero-stride 8-bit views: matching reads
// nothing but their shapes.
// Block: one 8-bit denoiser block over S = image + text tokens, without
// LoRA terms, with one group of rank R on its eight layers and with one
// group of rank K x R. By default only the plain block and the LoRA terms
// alone (the two thin products and the sum per layer, on inputs of the
// block's widths) are timed; --full-blocks also times the block with each
// group.
//
// The files go to the system temp folder ($TMPDIR, e.g. /dev/shm).
//
//   bench_lora [--threads N (default min(4, cores))] [--files K] [--rank R]
//              [--image-tokens N] [--text-tokens L] [--mlp-width F]
//              [--reps N] [--full-blocks] [--skip-prepare] [--skip-block]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/denoiser.h"
#include "model/dimensions.h"
#include "model/weight_store.h"
#include "paths.h"
#include "random_layers.h"
#include "pipeline/lora_prepare.h"
#include "pipeline/lora_targets.h"
#include "pipeline/lora_validation.h"
#include "synthetic_checkpoint.h"
#include "tensor/tensor.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

double timeIt(const std::function<void()>& f) {
  const auto a = Clock::now();
  f();
  return seconds(a, Clock::now());
}

double best(int reps, const std::function<void()>& f) {
  double t = 1e30;
  for (int r = 0; r < reps; ++r) t = std::min(t, timeIt(f));
  return t;
}

double gib(double bytes) { return bytes / (1u << 30); }

// Uniform values in [-scale, scale) from a seeded hash.
nd::array randomFloats(const nd::Shape& shape, uint64_t seed, float scale, nd::Dtype t = nd::float32) {
  nd::array a = nd::array::empty(shape, nd::float32);
  float* p = a.data<float>();
  const int64_t n = static_cast<int64_t>(a.size());
#pragma omp parallel for schedule(static) num_threads(nd::num_threads())
  for (int64_t i = 0; i < n; ++i) {
    uint64_t z = (static_cast<uint64_t>(i) + 1) * 0x9E3779B97F4A7C15ull + seed * 0xD1B54A32D192ED03ull;
    z = (z ^ (z >> 31)) * 0xBF58476D1CE4E5B9ull;
    z ^= z >> 29;
    p[i] = scale * (static_cast<float>(z >> 40) * (2.0f / 16777216.0f) - 1.0f);
  }
  return t == nd::float32 ? a : nd::astype(a, t);
}


struct Args {
  int threads = 0, files = 10, rank = 32, reps = 1;
  int64_t imageTokens = 4096, textTokens = 128, mlpWidth = vorn_test::SyntheticCheckpointOptions{}.denoiserMlpWidth;
  bool prepare = true, block = true, fullBlocks = false;
};

// ---------------------------------------------------------------- preparation

struct TargetShape {
  std::string name, alias;
  int64_t out, in;
};

// Every target's [out, in] from the production layout; the map gets
// zero-stride views of the stored shapes and types.
std::vector<TargetShape> targetShapes(const Args& args, vorn2::TensorMap& map) {
  vorn_test::SyntheticCheckpointOptions o;
  o.parts = vorn_test::kTransformerPart;
  o.quantize = vorn_test::quantizeTransformer;
  o.denoiserMlpWidth = args.mlpWidth;
  std::map<std::string, vorn_test::SyntheticTensor> byName;
  for (const auto& t : vorn_test::syntheticCheckpointLayout(o).tensors) byName.emplace(t.name, t);
  std::vector<TargetShape> shapes;
  for (const vorn2::LoRATarget& t : vorn2::buildLoRATargets()) {
    int64_t out = 0, in = 0;
    for (const char* suffix : {".weight", ".scales", ".biases"}) {
      auto it = byName.find(t.name + suffix);
      if (it == byName.end()) continue;
      const auto& s = it->second;
      map.emplace(s.name, nd::broadcast_to(nd::zeros(nd::Shape(s.shape.size(), 1), s.dtype), s.shape));
      if (std::string(suffix) == ".weight") out = s.shape[0], in = s.shape[1];
      if (std::string(suffix) == ".scales") in = s.shape.back() * 64;
    }
    if (out == 0) {
      std::fprintf(stderr, "layout lacks %s\n", t.name.c_str());
      std::exit(1);
    }
    shapes.push_back({t.name, t.aliases.front(), out, in});
  }
  return shapes;
}

std::string flattened(std::string s) {
  std::replace(s.begin(), s.end(), '.', '_');
  return s;
}

// Random A [rank, in] and B [out, rank] per target, shared by all files
// (their values do not matter to the preparation's cost).
using Pairs = std::vector<std::pair<nd::array, nd::array>>;

Pairs randomPairs(int rank, const std::vector<TargetShape>& shapes) {
  Pairs pairs;
  uint64_t seed = 1000;
  for (const TargetShape& t : shapes) {
    pairs.emplace_back(randomFloats({rank, t.in}, seed, 1.0f / std::sqrt(static_cast<float>(t.in)), nd::bfloat16),
                       randomFloats({t.out, rank}, seed + 1, 0.01f, nd::bfloat16));
    seed += 2;
  }
  return pairs;
}

// File k uses key spelling k % 4; even files store alpha = rank.
uint64_t writeLoRAFile(const std::filesystem::path& path, int k, int rank, const std::vector<TargetShape>& shapes,
                       const Pairs& pairs) {
  nd::SafetensorsTensors tensors;
  uint64_t bytes = 0;
  for (size_t i = 0; i < shapes.size(); ++i) {
    const TargetShape& t = shapes[i];
    std::string a, b, alpha;
    switch (k % 4) {
      case 0:
        a = t.name + ".lora_A.weight", b = t.name + ".lora_B.weight", alpha = t.name + ".alpha";
        break;
      case 1:
        a = "transformer." + t.alias + ".lora_down.weight", b = "transformer." + t.alias + ".lora_up.weight";
        alpha = "transformer." + t.alias + ".alpha";
        break;
      case 2:
        a = "lora_unet_" + flattened(t.name) + ".lora_down.weight";
        b = "lora_unet_" + flattened(t.name) + ".lora_up.weight";
        alpha = "lora_unet_" + flattened(t.name) + ".alpha";
        break;
      default:
        a = "base_model.model." + t.alias + ".lora_A.default.weight";
        b = "base_model.model." + t.alias + ".lora_B.default.weight";
        alpha = "base_model.model." + t.alias + ".alpha";
    }
    tensors.emplace(a, pairs[i].first);
    tensors.emplace(b, pairs[i].second);
    if (k % 2 == 0) tensors.emplace(alpha, nd::array(static_cast<float>(rank)));
    bytes += 2ull * rank * (t.in + t.out);
  }
  nd::save_safetensors(path.string(), tensors);
  return bytes;
}

void benchPrepare(const Args& args) {
  vorn_test::TempDir dir;
  auto weights = vorn_test::emptyWeightStore(dir / "root");
  const std::vector<TargetShape> shapes = targetShapes(args, weights->transformer);
  std::vector<std::filesystem::path> paths;
  uint64_t bytes = 0;
  // Writing is set-up, not measured: one thread, which on a loaded machine
  // is faster than a team.
  const int threads = nd::num_threads();
  nd::set_num_threads(1);
  const double tw = timeIt([&] {
    const Pairs pairs = randomPairs(args.rank, shapes);
    for (int k = 0; k < args.files; ++k) {
      paths.push_back(dir / ("lora" + std::to_string(k) + ".safetensors"));
      bytes += writeLoRAFile(paths.back(), k, args.rank, shapes, pairs);
    }
  });
  nd::set_num_threads(threads);
  std::printf("preparation: %d bf16 files of rank %d over %zu targets, %.2f GiB of matrices (written in %.1f s)\n",
              args.files, args.rank, shapes.size(), gib(bytes), tw);

  std::vector<float> ones(paths.size(), 1.0f);
  nd::clear_cache();
  const size_t base = nd::get_active_memory();
  nd::reset_peak_memory();
  const double rebuild = timeIt([&] { vorn2::prepareLoRAs(*weights, paths, ones); });
  const size_t held = nd::get_active_memory() - base, peak = nd::get_peak_memory() - base;
  size_t groups = 0;
  for (const auto& [key, list] : weights->loraDeltas) groups += list.size();
  std::printf("  full rebuild       %8.3f s   (%zu layers, %zu groups; %.2f GiB held, %.2f GiB peak,"
              " excluding the mapped files)\n",
              rebuild, weights->loraDeltas.size(), groups, gib(held), gib(peak));

  std::vector<float> all(paths.size(), 0.8f), one = ones;
  one.back() = 0.5f;
  const double rescaleAll = timeIt([&] { vorn2::prepareLoRAs(*weights, paths, all); });
  std::printf("  rescale, all files %8.3f s\n", rescaleAll);
  const double rescaleOne = timeIt([&] { vorn2::prepareLoRAs(*weights, paths, one); });
  std::printf("  rescale, one file  %8.3f s\n", rescaleOne);
  const double unchanged = timeIt([&] { vorn2::prepareLoRAs(*weights, paths, one); });
  std::printf("  unchanged list     %8.1f us\n", unchanged * 1e6);

  // The rebuild's share that checks and matches the files.
  weights->loraDeltas.clear();
  nd::clear_cache();
  const auto targets = vorn2::buildLoRATargets();
  const double matching = timeIt([&] {
    vorn2::LoRAEntryMap entries;
    for (size_t i = 0; i < paths.size(); ++i) {
      vorn2::checkLoRAFile(paths[i]);
      vorn2::collectLoRAEntries(*weights, paths[i], i, 1.0f, targets, entries);
    }
  });
  std::printf("  of a rebuild: checks and matching alone %.3f s\n", matching);
}

// ---------------------------------------------------------------- one block


struct BlockLayer {
  std::string name;
  int64_t out, in;
};

// One group of rank r on each of the block's eight layers (bfloat16, as the
// files above).
void setLoRA(vorn2::ModelWeights& w, const std::vector<BlockLayer>& layers, int64_t r) {
  w.loraDeltas.clear();
  if (r == 0) return;
  uint64_t seed = 500;
  for (const BlockLayer& l : layers) {
    vorn2::LoRADelta d;
    d.down = randomFloats({r, l.in}, seed++, 1.0f / std::sqrt(static_cast<float>(l.in)), nd::bfloat16);
    d.up = randomFloats({l.out, r}, seed++, 0.01f, nd::bfloat16);
    d.slices.push_back(vorn2::LoRASlice{0, 0, r, 1.0f, d.up, 1.0f});
    w.loraDeltas[l.name].push_back(std::move(d));
  }
}

void benchBlock(const Args& args) {
  const vorn2::ModelDimensions d;
  const int64_t D = d.modelWidth, F = args.mlpWidth, kv = d.denoiserKvHeads * d.denoiserHeadDim();
  const int64_t side = static_cast<int64_t>(std::lround(std::sqrt(static_cast<double>(args.imageTokens))));
  const int64_t S = args.textTokens + side * side;
  vorn_test::TempDir dir;
  auto w = vorn_test::emptyWeightStore(dir / "root");
  vorn2::TensorMap& m = w->transformer;
  const std::string p = "blocks.0";
  const std::vector<BlockLayer> layers = {
      {p + ".attn.wq", D, D},   {p + ".attn.wk", kv, D}, {p + ".attn.wv", kv, D}, {p + ".attn.gate", D, D},
      {p + ".attn.wo", D, D},   {p + ".mlp.gate", F, D}, {p + ".mlp.up", F, D},   {p + ".mlp.down", D, F},
  };
  uint64_t seed = 1;
  for (const BlockLayer& l : layers) vorn_test::addRandomQuantizedLinear(m, l.name, l.out, l.in, seed++);
  m[p + ".mod.lin"] = randomFloats({6 * D}, seed++, 0.05f, nd::bfloat16);
  m[p + ".prenorm.scale"] = randomFloats({D}, seed++, 0.05f, nd::bfloat16);
  m[p + ".postnorm.scale"] = randomFloats({D}, seed++, 0.05f, nd::bfloat16);
  m[p + ".attn.qknorm.qnorm.scale"] = randomFloats({d.denoiserHeadDim()}, seed++, 0.05f, nd::bfloat16);
  m[p + ".attn.qknorm.knorm.scale"] = randomFloats({d.denoiserHeadDim()}, seed++, 0.05f, nd::bfloat16);

  const nd::array x = randomFloats({1, S, D}, 11, 1.7f);
  const nd::array tproj = randomFloats({1, 1, 6 * D}, 12, 0.05f);
  const nd::array rope = vorn2::denoiserRopeTable(args.textTokens, side, side, d);
  std::printf("block: D %lld, MLP %lld, S %lld tokens (%lld image + %lld text), 8-bit weights, float32 activations\n",
              static_cast<long long>(D), static_cast<long long>(F), static_cast<long long>(S),
              static_cast<long long>(side * side), static_cast<long long>(args.textTokens));

  // The LoRA terms alone: y + (x . down^T) . up^T per layer.
  const nd::array hD = randomFloats({1, S, D}, 13, 1.0f), hF = randomFloats({1, S, F}, 14, 1.0f);
  std::map<int64_t, nd::array> outputs;
  for (const BlockLayer& l : layers) {
    if (!outputs.count(l.out)) outputs.emplace(l.out, randomFloats({1, S, l.out}, 15 + l.out, 1.0f));
  }
  auto loraTerms = [&] {
    for (const BlockLayer& l : layers) {
      for (const vorn2::LoRADelta& g : w->loraDeltas.at(l.name)) {
        const nd::array& in = l.in == D ? hD : hF;
        const nd::array t = nd::matmul(in, nd::transpose(g.down));
        nd::array y = outputs.at(l.out) + nd::matmul(t, nd::transpose(g.up));
        nd::eval(y);
      }
    }
  };

  double plain = 0.0;
  for (int64_t r : {int64_t{0}, int64_t{args.rank}, int64_t{args.rank} * args.files}) {
    setLoRA(*w, layers, r);
    nd::clear_cache();
    auto block = [&] {
      nd::array y = vorn2::denoiserBlock(x, 0, tproj, rope, *w, d);
      nd::eval(y);
    };
    if (r == 0) {
      plain = best(args.reps, block);
      std::printf("  no LoRA    block %7.3f s\n", plain);
      continue;
    }
    const double tl = best(std::max(args.reps, 2), loraTerms);
    const double flops = 2.0 * S * r * (8.0 * D + 2.0 * kv + 3.0 * (D + F));
    std::printf("  rank %4lld  LoRA terms alone %.3f s = %.1f %% of the plain block (%.0f GFLOP/s)",
                static_cast<long long>(r), tl, 100.0 * tl / plain, flops / tl * 1e-9);
    if (args.fullBlocks) {
      nd::clear_cache();
      const double tb = best(args.reps, block);
      std::printf("; block %.3f s (%+.1f %%)", tb, 100.0 * (tb - plain) / plain);
    }
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&] { return i + 1 < argc ? argv[++i] : "0"; };
    if (a == "--threads") args.threads = std::atoi(next());
    else if (a == "--files") args.files = std::atoi(next());
    else if (a == "--rank") args.rank = std::atoi(next());
    else if (a == "--reps") args.reps = std::max(1, std::atoi(next()));
    else if (a == "--image-tokens") args.imageTokens = std::atoll(next());
    else if (a == "--text-tokens") args.textTokens = std::atoll(next());
    else if (a == "--mlp-width") args.mlpWidth = std::atoll(next());
    else if (a == "--skip-prepare") args.prepare = false;
    else if (a == "--skip-block") args.block = false;
    else if (a == "--full-blocks") args.fullBlocks = true;
    else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  // The preparation's many small operations suffer badly from descheduled
  // threads on a shared machine: four unless asked.
  nd::set_num_threads(args.threads > 0 ? args.threads : std::min(4, nd::num_threads()));
  std::printf("threads %d\n", nd::num_threads());
  if (args.prepare) benchPrepare(args);
  if (args.block) benchBlock(args);
  return 0;
}
