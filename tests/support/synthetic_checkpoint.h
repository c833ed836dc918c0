// Synthetic checkpoint folders for tests and benchmarks: the layout and
// tensor names of the real checkpoint, seeded random weights, any widths.
//
//   <folder>/tokenizer/tokenizer.json                 (a copy of a real file)
//   <folder>/model-0000i-of-0000n.safetensors         transformer
//   <folder>/model.safetensors.index.json
//   <folder>/text_encoder/model-....safetensors + model.safetensors.index.json
//   <folder>/vae/model-....safetensors + model.safetensors.index.json
//   <folder>/resources/pictorel_image_adapter.safetensors
//                                   a neutral image adapter of the checkpoint's
//                                   widths (with the transformer part), for
//                                   VornEngineBridge::Options::resourceDirectory
//
// Weights are scaled so that activations stay finite and O(1) through every
// layer: linear and convolution weights normal / sqrt(fan-in), RMS-norm
// weights near 1, zero-centred norm scales and modulation tensors small.
// Linear layers have a ".bias" only for "first", "tmlp.*", "tproj.linear",
// "txtmlp.*", "txtfusion.projector" and "last.linear"; every convolution has
// one. Within a shard, tensors of 4-byte elements come first, so that every
// tensor is aligned to its element size.
// Every tensor's values depend only on the seed and its name, so a quantized
// and a plain checkpoint of the same seed hold the same underlying weights.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "model/dimensions.h"
#include "tensor/tensor.h"

namespace vorn_test {

// Selects the linear layers (by prefix, e.g. "blocks.3.attn.wq" or
// "layers.0.mlp.down_proj") stored 8-bit affine quantized, group size 64.
// A selected layer is quantized only when its input width is a multiple of
// 64; the others stay plain.
using QuantizeSelection = std::function<bool(const std::string& prefix)>;
bool quantizeAll(const std::string& prefix);
bool quantizeNone(const std::string& prefix);
bool quantizeTextEncoder(const std::string& prefix);  // "layers." prefixes
bool quantizeTransformer(const std::string& prefix);  // everything else

// Model parts, for SyntheticCheckpointOptions::parts.
inline constexpr unsigned kTransformerPart = 1;  // shards at the top
inline constexpr unsigned kTextEncoderPart = 2;  // text_encoder/
inline constexpr unsigned kVaePart = 4;          // vae/
inline constexpr unsigned kAllParts = 7;

struct SyntheticCheckpointOptions {
  // Widths and counts; the defaults are production widths (several GB).
  vorn2::ModelDimensions dims;
  // Working dtype of every stored float tensor: bfloat16 or float32.
  nd::Dtype dtype = nd::bfloat16;
  QuantizeSelection quantize = quantizeAll;
  uint64_t seed = 0;

  // Rows of "embed_tokens.weight": every id of the tokenizer file must be
  // below it (the real file's ids run to 151668).
  int64_t embeddingRows = 151669;
  // Inner widths the networks take from the checkpoint (the defaults are
  // the ones every tool and benchmark starts from).
  int64_t textMlpWidth = 9728;       // text encoder gated MLP
  int64_t fusionMlpWidth = 6912;     // text fusion blocks' MLP
  int64_t textMlpInnerWidth = 6144;  // "txtmlp.linear_in" output
  int64_t timeMlpWidth = 6144;       // "tmlp.linear_in" output
  int64_t denoiserMlpWidth = 16384;  // denoiser blocks' MLP
  // VAE decoder: the width of the mid block and up block 0, the output of
  // up block 0's upsampler, and the widths of up blocks 1, 2 and 3 (the
  // upsamplers of blocks 1 and 2 lead into blocks 2 and 3).
  int64_t vaeMidWidth = 384;
  int64_t vaeUp0OutWidth = 192;
  std::array<int64_t, 3> vaeUpWidths = {384, 192, 96};

  // Tokenizer file copied to tokenizer/tokenizer.json (default: the real
  // file fetched by scripts/fetch-test-data.sh).
  std::filesystem::path tokenizerJson;
  // A shard is closed once it holds at least this many bytes of tensor data
  // (a tensor never spans two shards).
  uint64_t shardBytes = uint64_t{4} << 30;
  // The parts written (with their index files); the tokenizer always is.
  unsigned parts = kAllParts;
};

// One tensor of the layout, in writing order.
struct SyntheticTensor {
  std::string part;  // "transformer", "text_encoder" or "vae"
  std::string name;
  nd::Shape shape;
  nd::Dtype dtype;
};

struct SyntheticCheckpointInfo {
  std::vector<SyntheticTensor> tensors;      // every stored tensor
  std::vector<std::string> quantizedLayers;  // linear-layer prefixes
  uint64_t tensorBytes = 0;                  // tensor data, all shards
};

// The tensors a checkpoint with these options holds, without writing it.
SyntheticCheckpointInfo syntheticCheckpointLayout(const SyntheticCheckpointOptions& options);

// Writes the whole folder (created if needed; existing files of the same
// names are replaced). Throws std::runtime_error on a bad option or an I/O
// failure.
SyntheticCheckpointInfo writeSyntheticCheckpoint(const SyntheticCheckpointOptions& options,
                                                 const std::filesystem::path& folder);

inline constexpr const char* kImageAdapterFileName = "pictorel_image_adapter.safetensors";
// The folder of the checkpoint's neutral image adapter: <checkpoint>/resources.
std::filesystem::path syntheticResourceFolder(const std::filesystem::path& checkpoint);

// Width options shared by the checkpoint tool and the benchmarks:
// --head-dim N (every per-head width N, production counts; a multiple of 16),
// --text-mlp-width, --fusion-mlp-width, --text-inner-width,
// --time-inner-width and --mlp-width (the denoiser blocks' MLP). Returns
// false for another flag; throws std::invalid_argument for a bad value.
bool applyWidthOption(SyntheticCheckpointOptions& options, const std::string& flag,
                      const std::string& value);
inline constexpr const char* kWidthOptionsUsage =
    "[--head-dim N] [--mlp-width N] [--text-mlp-width N] [--fusion-mlp-width N]\n"
    "       [--text-inner-width N] [--time-inner-width N]";

// Dimensions of the tiny checkpoint: the production counts of layers, heads,
// blocks, taps and stages with tiny widths: text encoder 80 wide (fusion
// heads 4 wide) with 8-wide heads, denoiser heads 8 wide (D = 384, rotary
// axes 2/2/4). Build the engine for tinyCheckpointFolder() with these.
vorn2::ModelDimensions tinyDimensions();
// Options of the tiny checkpoint: tinyDimensions(), bfloat16, every linear
// layer whose input width allows it quantized, inner MLP widths 64, VAE
// widths 16/8/16/8/8, 16 MB shards: 48 MB of tensors (24 MB of them the
// 151669-row embedding table that the real tokenizer's ids need) besides the
// 11 MB tokenizer file. The text encoder's 80-wide inputs cannot be grouped
// by 64, so its q/k/v and gate/up projections stay plain; o_proj, down_proj
// and every denoiser projection are quantized.
SyntheticCheckpointOptions tinyCheckpointOptions();

// A checkpoint for `options`, written once per build folder and shared by
// every test process (written to a temporary folder, then renamed into
// place). The folder name is derived from every option and the writer's
// format, so different options never share a folder. The quantized
// tensors come from nd::quantize of the build that first wrote the folder;
// remove <build>/synthetic-checkpoints after changing the quantizer.
std::filesystem::path cachedSyntheticCheckpoint(const SyntheticCheckpointOptions& options);
// cachedSyntheticCheckpoint(tinyCheckpointOptions()).
std::filesystem::path tinyCheckpointFolder();

}  // namespace vorn_test
