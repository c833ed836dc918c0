#include "synthetic_checkpoint.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "image_adapter.h"
#include "paths.h"
#include "tensor/parallel.h"

namespace vorn_test {

bool quantizeAll(const std::string&) { return true; }
bool quantizeNone(const std::string&) { return false; }
bool quantizeTextEncoder(const std::string& prefix) { return prefix.rfind("layers.", 0) == 0; }
bool quantizeTransformer(const std::string& prefix) { return !quantizeTextEncoder(prefix); }

namespace {

// Bumped whenever the layout or the values change, so that cached folders
// of an older writer are never reused.
constexpr const char* kWriterFormat = "synthetic-checkpoint-4";

const char* const kPartNames[] = {"transformer", "text_encoder", "vae"};

// How a tensor's values are drawn: value = offset + scale * normal.
struct Fill {
  float scale = 1.0f;
  float offset = 0.0f;
};

// One tensor as written. A quantized linear layer's ".weight" is written
// from `source` (the plain [out, in] matrix of the same name) together with
// its ".scales" and ".biases"; `quantIndex` says which of the three.
struct Entry {
  int part = 0;
  std::string name;
  nd::Shape shape;
  nd::Dtype dtype = nd::float32;
  Fill fill;
  bool quantized = false;
  int quantIndex = 0;
  std::string layer;    // linear-layer prefix of a quantized tensor
  nd::Shape source;     // [out, in] of a quantized tensor
};

uint64_t bytesOf(const Entry& e) { return nd::shape_size(e.shape) * nd::size_of(e.dtype); }

class LayoutBuilder {
 public:
  LayoutBuilder(const SyntheticCheckpointOptions& o) : o_(o) {}

  void tensor(int part, const std::string& name, nd::Shape shape, Fill fill) {
    Entry e;
    e.part = part;
    e.name = name;
    e.shape = std::move(shape);
    e.dtype = o_.dtype;
    e.fill = fill;
    entries.push_back(std::move(e));
  }

  // A linear layer [out, in] with an optional bias.
  void linear(int part, const std::string& prefix, int64_t out, int64_t in, bool bias) {
    const Fill weightFill{1.0f / std::sqrt(static_cast<float>(in)), 0.0f};
    if (in % 64 == 0 && o_.quantize && o_.quantize(prefix)) {
      quantizedLayers.push_back(prefix);
      const char* suffix[] = {".weight", ".scales", ".biases"};
      for (int q = 0; q < 3; ++q) {
        Entry e;
        e.part = part;
        e.name = prefix + suffix[q];
        e.shape = q == 0 ? nd::Shape{out, in / 4} : nd::Shape{out, in / 64};
        e.dtype = q == 0 ? nd::uint32 : o_.dtype;
        e.fill = weightFill;
        e.quantized = true;
        e.quantIndex = q;
        e.layer = prefix;
        e.source = {out, in};
        entries.push_back(std::move(e));
      }
    } else {
      tensor(part, prefix + ".weight", {out, in}, weightFill);
    }
    if (bias) tensor(part, prefix + ".bias", {out}, {0.02f, 0.0f});
  }

  std::vector<Entry> entries;
  std::vector<std::string> quantizedLayers;

 private:
  const SyntheticCheckpointOptions& o_;
};

constexpr int kTransformer = 0, kTextEncoder = 1, kVae = 2;
constexpr Fill kNormWeight{0.05f, 1.0f};   // multiplies the normalised value
constexpr Fill kZeroScale{0.05f, 0.0f};    // offset from one
constexpr Fill kModulation{0.05f, 0.0f};
constexpr Fill kConvBias{0.02f, 0.0f};

void checkOptions(const SyntheticCheckpointOptions& o) {
  const auto& d = o.dims;
  auto require = [](bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error("synthetic checkpoint: " + what);
  };
  require(o.dtype == nd::bfloat16 || o.dtype == nd::float32, "dtype must be bfloat16 or float32");
  require(d.textHidden > 0 && d.fusionHeads > 0 && d.textHidden % d.fusionHeads == 0,
          "textHidden must be a multiple of fusionHeads");
  require(d.denoiserHeads > 0 && d.modelWidth % d.denoiserHeads == 0,
          "modelWidth must be a multiple of denoiserHeads");
  require(d.denoiserKvHeads > 0 && d.denoiserHeads % d.denoiserKvHeads == 0,
          "denoiserHeads must be a multiple of denoiserKvHeads");
  require(d.ropeAxes[0] + d.ropeAxes[1] + d.ropeAxes[2] == d.denoiserHeadDim(),
          "the rotary axes must add up to the denoiser head width");
  require(d.textHeadDim % 2 == 0, "textHeadDim must be even");
  require(o.embeddingRows > 0, "embeddingRows must be positive");
  require(o.shardBytes > 0, "shardBytes must be positive");
}

std::vector<Entry> buildLayout(const SyntheticCheckpointOptions& o,
                               std::vector<std::string>* quantized) {
  checkOptions(o);
  const auto& d = o.dims;
  LayoutBuilder b(o);

  if (o.parts & kTextEncoderPart) {
    const int64_t h = d.textHidden, hd = d.textHeadDim;
    b.tensor(kTextEncoder, "embed_tokens.weight", {o.embeddingRows, h}, {1.0f, 0.0f});
    for (int i = 0; i < d.textLayers; ++i) {
      const std::string p = "layers." + std::to_string(i);
      const std::string a = p + ".self_attn", m = p + ".mlp";
      b.tensor(kTextEncoder, p + ".input_layernorm.weight", {h}, kNormWeight);
      b.linear(kTextEncoder, a + ".q_proj", d.textHeads * hd, h, false);
      b.linear(kTextEncoder, a + ".k_proj", d.textKvHeads * hd, h, false);
      b.linear(kTextEncoder, a + ".v_proj", d.textKvHeads * hd, h, false);
      b.tensor(kTextEncoder, a + ".q_norm.weight", {hd}, kNormWeight);
      b.tensor(kTextEncoder, a + ".k_norm.weight", {hd}, kNormWeight);
      b.linear(kTextEncoder, a + ".o_proj", h, d.textHeads * hd, false);
      b.tensor(kTextEncoder, p + ".post_attention_layernorm.weight", {h}, kNormWeight);
      b.linear(kTextEncoder, m + ".gate_proj", o.textMlpWidth, h, false);
      b.linear(kTextEncoder, m + ".up_proj", o.textMlpWidth, h, false);
      b.linear(kTextEncoder, m + ".down_proj", h, o.textMlpWidth, false);
    }
  }

  if (o.parts & kTransformerPart) {
    const int64_t h = d.textHidden, fh = d.textHidden / d.fusionHeads;
    const int64_t dm = d.modelWidth, hd = d.denoiserHeadDim();
    const int64_t patch = 4 * static_cast<int64_t>(d.latentChannels);
    auto attention = [&](const std::string& p, int64_t width, int64_t kvWidth, int64_t headDim) {
      b.linear(kTransformer, p + ".wq", width, width, false);
      b.linear(kTransformer, p + ".wk", kvWidth, width, false);
      b.linear(kTransformer, p + ".wv", kvWidth, width, false);
      b.linear(kTransformer, p + ".gate", width, width, false);
      b.tensor(kTransformer, p + ".qknorm.qnorm.scale", {headDim}, kZeroScale);
      b.tensor(kTransformer, p + ".qknorm.knorm.scale", {headDim}, kZeroScale);
      b.linear(kTransformer, p + ".wo", width, width, false);
    };
    auto mlp = [&](const std::string& p, int64_t width, int64_t inner) {
      b.linear(kTransformer, p + ".gate", inner, width, false);
      b.linear(kTransformer, p + ".up", inner, width, false);
      b.linear(kTransformer, p + ".down", width, inner, false);
    };
    for (const char* stage : {"layerwise_blocks", "refiner_blocks"}) {
      for (int n = 0; n < 2; ++n) {
        const std::string q = std::string("txtfusion.") + stage + "." + std::to_string(n);
        b.tensor(kTransformer, q + ".prenorm.scale", {h}, kZeroScale);
        attention(q + ".attn", h, h, fh);
        b.tensor(kTransformer, q + ".postnorm.scale", {h}, kZeroScale);
        mlp(q + ".mlp", h, o.fusionMlpWidth);
      }
    }
    b.linear(kTransformer, "txtfusion.projector", 1, static_cast<int64_t>(d.textTaps.size()), true);
    b.tensor(kTransformer, "txtmlp.norm.scale", {h}, kZeroScale);
    b.linear(kTransformer, "txtmlp.linear_in", o.textMlpInnerWidth, h, true);
    b.linear(kTransformer, "txtmlp.linear_out", dm, o.textMlpInnerWidth, true);

    b.linear(kTransformer, "first", dm, patch, true);
    b.linear(kTransformer, "tmlp.linear_in", o.timeMlpWidth, 256, true);
    b.linear(kTransformer, "tmlp.linear_out", dm, o.timeMlpWidth, true);
    b.linear(kTransformer, "tproj.linear", 6 * dm, dm, true);
    for (int i = 0; i < d.denoiserBlocks; ++i) {
      const std::string p = "blocks." + std::to_string(i);
      b.tensor(kTransformer, p + ".mod.lin", {6 * dm}, kModulation);
      b.tensor(kTransformer, p + ".prenorm.scale", {dm}, kZeroScale);
      attention(p + ".attn", dm, d.denoiserKvHeads * hd, hd);
      b.tensor(kTransformer, p + ".postnorm.scale", {dm}, kZeroScale);
      mlp(p + ".mlp", dm, o.denoiserMlpWidth);
    }
    b.tensor(kTransformer, "last.modulation.lin", {2, dm}, kModulation);
    b.tensor(kTransformer, "last.norm.scale", {dm}, kZeroScale);
    b.linear(kTransformer, "last.linear", patch, dm, true);
  }

  if (o.parts & kVaePart) {
    const int64_t c = d.latentChannels, mid = o.vaeMidWidth;
    // A channels-last convolution weight [out, k..., in] and its bias.
    auto conv = [&](const std::string& p, int64_t out, nd::Shape kernel, int64_t in) {
      nd::Shape shape{out};
      int64_t spatial = 1;
      for (size_t k = 0; k < kernel.size(); ++k) {
        shape.push_back(kernel[k]);
        // A causal 3-D kernel sees a single frame through its last tap, so
        // only the spatial taps count towards the fan-in.
        if (kernel.size() == 2 || k > 0) spatial *= kernel[k];
      }
      shape.push_back(in);
      b.tensor(kVae, p + ".weight", shape, {1.0f / std::sqrt(static_cast<float>(spatial * in)), 0.0f});
      b.tensor(kVae, p + ".bias", {out}, kConvBias);
    };
    auto resnet = [&](const std::string& p, int64_t in, int64_t out, bool skip) {
      b.tensor(kVae, p + ".norm1.weight", {in}, kNormWeight);
      conv(p + ".conv1.conv3d", out, {3, 3, 3}, in);
      b.tensor(kVae, p + ".norm2.weight", {out}, kNormWeight);
      conv(p + ".conv2.conv3d", out, {3, 3, 3}, out);
      if (skip) conv(p + ".skip_conv.conv3d", out, {1, 1, 1}, in);
    };
    conv("post_quant_conv.conv3d", c, {1, 1, 1}, c);
    conv("decoder.conv_in.conv3d", mid, {3, 3, 3}, c);
    resnet("decoder.mid_block.resnets.0", mid, mid, false);
    const std::string a = "decoder.mid_block.attentions.0";
    b.tensor(kVae, a + ".norm.weight", {mid}, kNormWeight);
    conv(a + ".to_qkv", 3 * mid, {1, 1}, mid);
    conv(a + ".proj", mid, {1, 1}, mid);
    resnet("decoder.mid_block.resnets.1", mid, mid, false);
    // Input and output width of every up block, and the upsampler widths.
    const int64_t in[4] = {mid, o.vaeUp0OutWidth, o.vaeUpWidths[1], o.vaeUpWidths[2]};
    const int64_t out[4] = {mid, o.vaeUpWidths[0], o.vaeUpWidths[1], o.vaeUpWidths[2]};
    for (int i = 0; i < 4; ++i) {
      const std::string p = "decoder.up_block" + std::to_string(i);
      for (int j = 0; j < 3; ++j) {
        resnet(p + ".resnets." + std::to_string(j), j == 0 ? in[i] : out[i], out[i], i == 1 && j == 0);
      }
      if (i < 3) conv(p + ".upsamplers.0.resample_conv", in[i + 1], {3, 3}, out[i]);
    }
    b.tensor(kVae, "decoder.norm_out.weight", {out[3]}, kNormWeight);
    conv("decoder.conv_out.conv3d", 3, {3, 3, 3}, out[3]);
  }

  if (quantized) *quantized = std::move(b.quantizedLayers);
  return std::move(b.entries);
}

// ---------------------------------------------------------------- values

uint64_t mix64(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

uint64_t hashString(const std::string& s, uint64_t h = 0xCBF29CE484222325ull) {
  for (unsigned char c : s) h = (h ^ c) * 0x100000001B3ull;
  return h;
}

// Elements per task of the value loops below (each element depends on its
// index only, so the split does not change the values).
constexpr int64_t kValueGrain = int64_t{1} << 18;

// Approximately standard normal values, counter-based (element i depends on
// the key and i only): the centred sum of four uniform bytes (Irwin-Hall).
void normals(uint64_t key, uint64_t first, size_t count, float* out) {
  constexpr float kNorm = 1.0f / 147.80f;  // sqrt(4 * (256^2 - 1) / 12)
  nd::parallel_ranges(static_cast<int64_t>(count), kValueGrain, [&](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) {
      const uint64_t index = first + static_cast<uint64_t>(i);
      const uint64_t word = mix64(key + (index >> 1) * 0x9E3779B97F4A7C15ull);
      const uint32_t half = static_cast<uint32_t>(word >> ((index & 1) * 32));
      const int sum = static_cast<int>(half & 0xFF) + static_cast<int>((half >> 8) & 0xFF) +
                      static_cast<int>((half >> 16) & 0xFF) + static_cast<int>(half >> 24);
      out[i] = static_cast<float>(sum - 510) * kNorm;
    }
  });
}

uint64_t tensorKey(uint64_t seed, int part, const std::string& name) {
  return mix64(hashString(std::string(kPartNames[part]) + "/" + name, mix64(seed + 1)));
}

void toDtype(const float* values, size_t count, nd::Dtype dtype, std::vector<char>& out) {
  out.resize(count * nd::size_of(dtype));
  if (dtype == nd::float32) {
    std::memcpy(out.data(), values, out.size());
    return;
  }
  auto* dst = reinterpret_cast<uint16_t*>(out.data());
  nd::parallel_ranges(static_cast<int64_t>(count), kValueGrain, [&](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) dst[i] = nd::float_to_bfloat(values[i]);
  });
}

// ---------------------------------------------------------------- files

const char* fileDtypeName(nd::Dtype t) {
  switch (t) {
    case nd::Dtype::float32: return "F32";
    case nd::Dtype::bfloat16: return "BF16";
    case nd::Dtype::float16: return "F16";
    case nd::Dtype::uint32: return "U32";
    default: throw std::runtime_error("synthetic checkpoint: unexpected dtype");
  }
}

class OutputFile {
 public:
  explicit OutputFile(const std::filesystem::path& path) : path_(path) {
    file_ = std::fopen(path.c_str(), "wb");
    if (!file_) throw std::runtime_error("cannot write " + path.string());
    std::setvbuf(file_, nullptr, _IOFBF, 1 << 20);
  }
  ~OutputFile() {
    if (file_) std::fclose(file_);
  }
  void write(const void* data, size_t bytes) {
    if (bytes && std::fwrite(data, 1, bytes, file_) != bytes) {
      throw std::runtime_error("cannot write " + path_.string());
    }
  }
  void close() {
    FILE* f = file_;
    file_ = nullptr;
    if (std::fclose(f) != 0) throw std::runtime_error("cannot write " + path_.string());
  }

 private:
  std::filesystem::path path_;
  FILE* file_ = nullptr;
};

// Writes one tensor's bytes: plain tensors in chunks, quantized layers
// through nd::quantize of the plain matrix (in the working dtype).
class TensorWriter {
 public:
  explicit TensorWriter(const SyntheticCheckpointOptions& o) : o_(o) {}

  void write(const Entry& e, OutputFile& out) {
    if (e.quantized) {
      const std::vector<nd::array>& q = quantized(e);
      const nd::array a = nd::contiguous(q[e.quantIndex]);
      if (a.shape() != e.shape || a.dtype() != e.dtype) {
        throw std::runtime_error("synthetic checkpoint: nd::quantize returned " +
                                 nd::shape_to_string(a.shape()) + " " + nd::dtype_name(a.dtype()) +
                                 " for " + e.name);
      }
      out.write(a.raw(), a.nbytes());
      return;
    }
    const uint64_t key = tensorKey(o_.seed, e.part, e.name);
    const size_t total = nd::shape_size(e.shape);
    constexpr size_t kChunk = size_t{1} << 22;
    std::vector<float> values;
    std::vector<char> bytes;
    for (size_t at = 0; at < total; at += kChunk) {
      const size_t count = std::min(kChunk, total - at);
      values.resize(count);
      normals(key, at, count, values.data());
      for (float& v : values) v = e.fill.offset + e.fill.scale * v;
      toDtype(values.data(), count, e.dtype, bytes);
      out.write(bytes.data(), bytes.size());
    }
  }

 private:
  // The three quantized arrays of a layer, computed once for its three
  // tensors (which the shard order may separate).
  const std::vector<nd::array>& quantized(const Entry& e) {
    auto it = cache_.find(e.layer);
    if (it != cache_.end()) {
      if (++it->second.used == 3) {
        done_ = std::move(it->second.arrays);
        cache_.erase(it);
        return done_;
      }
      return it->second.arrays;
    }
    const size_t total = nd::shape_size(e.source);
    std::vector<float> values(total);
    // The plain matrix of the same name and seed.
    normals(tensorKey(o_.seed, e.part, e.layer + ".weight"), 0, total, values.data());
    for (float& v : values) v = e.fill.offset + e.fill.scale * v;
    const nd::array w(values, e.source, o_.dtype);
    Cached c{nd::quantize(w, 64, 8, "affine"), 1};
    if (c.arrays.size() != 3) throw std::runtime_error("synthetic checkpoint: nd::quantize result");
    return cache_.emplace(e.layer, std::move(c)).first->second.arrays;
  }

  struct Cached {
    std::vector<nd::array> arrays;
    int used = 0;
  };
  const SyntheticCheckpointOptions& o_;
  std::map<std::string, Cached> cache_;
  std::vector<nd::array> done_;
};

std::string jsonString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

std::string shardName(size_t index, size_t count) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "model-%05zu-of-%05zu.safetensors", index + 1, count);
  return buf;
}

void writeShard(const std::filesystem::path& path, std::vector<const Entry*> shard,
                TensorWriter& writer) {
  // Four-byte elements first, so that every tensor's data is aligned to its
  // element size; then by name.
  std::stable_sort(shard.begin(), shard.end(), [](const Entry* a, const Entry* b) {
    const size_t sa = nd::size_of(a->dtype), sb = nd::size_of(b->dtype);
    return sa != sb ? sa > sb : a->name < b->name;
  });
  std::string header = "{";
  uint64_t offset = 0;
  for (const Entry* e : shard) {
    if (header.size() > 1) header += ",";
    header += jsonString(e->name) + ":{\"dtype\":\"" + fileDtypeName(e->dtype) + "\",\"shape\":[";
    for (size_t k = 0; k < e->shape.size(); ++k) {
      if (k) header += ',';
      header += std::to_string(e->shape[k]);
    }
    const uint64_t end = offset + bytesOf(*e);
    header += "],\"data_offsets\":[" + std::to_string(offset) + "," + std::to_string(end) + "]}";
    offset = end;
  }
  header += "}";
  while ((header.size() + 8) % 8 != 0) header += ' ';
  const std::string tmp = path.string() + ".partial";
  {
    OutputFile out(tmp);
    unsigned char length[8];
    for (int k = 0; k < 8; ++k) length[k] = static_cast<unsigned char>(header.size() >> (8 * k));
    out.write(length, 8);
    out.write(header.data(), header.size());
    for (const Entry* e : shard) writer.write(*e, out);
    out.close();
  }
  std::filesystem::rename(tmp, path);
}

void writeText(const std::filesystem::path& path, const std::string& text) {
  OutputFile out(path);
  out.write(text.data(), text.size());
  out.close();
}

std::filesystem::path tokenizerSource(const SyntheticCheckpointOptions& o) {
  return o.tokenizerJson.empty() ? tokenizerJsonPath() : o.tokenizerJson;
}

// Everything that decides a checkpoint's bytes, as text.
std::string describe(const SyntheticCheckpointOptions& o) {
  std::ostringstream s;
  const auto& d = o.dims;
  s << kWriterFormat << ' ' << d.textHidden << ' ' << d.textLayers << ' ' << d.textHeads << ' '
    << d.textKvHeads << ' ' << d.textHeadDim << ' ' << d.textTaps.size() << ' ' << d.fusionHeads
    << ' ' << d.modelWidth << ' ' << d.denoiserHeads << ' ' << d.denoiserKvHeads << ' '
    << d.denoiserBlocks << ' ' << d.ropeAxes[0] << ' ' << d.ropeAxes[1] << ' ' << d.ropeAxes[2]
    << ' ' << d.latentChannels << ' ' << nd::dtype_name(o.dtype) << ' ' << o.seed << ' '
    << o.embeddingRows << ' ' << o.textMlpWidth << ' ' << o.fusionMlpWidth << ' '
    << o.textMlpInnerWidth << ' ' << o.timeMlpWidth << ' ' << o.denoiserMlpWidth << ' '
    << o.vaeMidWidth << ' ' << o.vaeUp0OutWidth << ' ' << o.vaeUpWidths[0] << ' '
    << o.vaeUpWidths[1] << ' ' << o.vaeUpWidths[2] << ' ' << o.shardBytes << ' ' << o.parts;
  const auto tok = tokenizerSource(o);
  std::error_code ec;
  s << ' ' << tok.string() << ' ' << std::filesystem::file_size(tok, ec);
  std::vector<std::string> quantized;
  buildLayout(o, &quantized);
  for (const auto& q : quantized) s << ' ' << q;
  return s.str();
}

// Temporary folders of writers that died long ago (a production-width
// checkpoint takes minutes, not hours, to write).
void removeStaleTemporaries(const std::filesystem::path& base) {
  std::error_code ec;
  const auto now = std::filesystem::file_time_type::clock::now();
  for (const auto& entry : std::filesystem::directory_iterator(base, ec)) {
    if (entry.path().filename().string().rfind("tmp-", 0) != 0) continue;
    const auto written = std::filesystem::last_write_time(entry.path(), ec);
    if (!ec && now - written > std::chrono::hours(12)) {
      std::filesystem::remove_all(entry.path(), ec);
    }
  }
}

}  // namespace

SyntheticCheckpointInfo syntheticCheckpointLayout(const SyntheticCheckpointOptions& options) {
  SyntheticCheckpointInfo info;
  for (const Entry& e : buildLayout(options, &info.quantizedLayers)) {
    info.tensors.push_back({kPartNames[e.part], e.name, e.shape, e.dtype});
    info.tensorBytes += bytesOf(e);
  }
  return info;
}

SyntheticCheckpointInfo writeSyntheticCheckpoint(const SyntheticCheckpointOptions& options,
                                                 const std::filesystem::path& folder) {
  std::vector<std::string> quantized;
  const std::vector<Entry> entries = buildLayout(options, &quantized);

  const auto tokenizer = tokenizerSource(options);
  if (!std::filesystem::is_regular_file(tokenizer)) {
    throw std::runtime_error("tokenizer file not found: " + tokenizer.string() +
                             " (run scripts/fetch-test-data.sh)");
  }
  std::filesystem::create_directories(folder / "tokenizer");
  std::filesystem::copy_file(tokenizer, folder / "tokenizer" / "tokenizer.json",
                             std::filesystem::copy_options::overwrite_existing);

  TensorWriter writer(options);
  const unsigned partBits[] = {kTransformerPart, kTextEncoderPart, kVaePart};
  for (int part = 0; part < 3; ++part) {
    if (!(options.parts & partBits[part])) continue;
    const std::filesystem::path dir =
        part == kTransformer ? folder : folder / kPartNames[part];
    std::filesystem::create_directories(dir);

    // Tensors in layout order, a new shard once one holds shardBytes.
    std::vector<std::vector<const Entry*>> shards(1);
    uint64_t inShard = 0, total = 0;
    for (const Entry& e : entries) {
      if (e.part != part) continue;
      if (inShard >= options.shardBytes) {
        shards.emplace_back();
        inShard = 0;
      }
      shards.back().push_back(&e);
      inShard += bytesOf(e);
      total += bytesOf(e);
    }
    std::map<std::string, std::string> weightMap;
    for (size_t s = 0; s < shards.size(); ++s) {
      const std::string name = shardName(s, shards.size());
      writeShard(dir / name, shards[s], writer);
      for (const Entry* e : shards[s]) weightMap[e->name] = name;
    }
    std::string index = "{\n  \"metadata\": {\"total_size\": " + std::to_string(total) +
                        "},\n  \"weight_map\": {";
    bool first = true;
    for (const auto& [name, shard] : weightMap) {
      index += (first ? "\n    " : ",\n    ") + jsonString(name) + ": " + jsonString(shard);
      first = false;
    }
    index += "\n  }\n}\n";
    writeText(dir / "model.safetensors.index.json", index);
  }
  if (options.parts & kTransformerPart) {
    std::filesystem::create_directories(syntheticResourceFolder(folder));
    vorn2::writeNeutralImageAdapter(syntheticResourceFolder(folder) / kImageAdapterFileName,
                                    options.dims);
  }

  SyntheticCheckpointInfo info;
  info.quantizedLayers = std::move(quantized);
  for (const Entry& e : entries) {
    info.tensors.push_back({kPartNames[e.part], e.name, e.shape, e.dtype});
    info.tensorBytes += bytesOf(e);
  }
  return info;
}

std::filesystem::path syntheticResourceFolder(const std::filesystem::path& checkpoint) {
  return checkpoint / "resources";
}

bool applyWidthOption(SyntheticCheckpointOptions& o, const std::string& flag,
                      const std::string& value) {
  std::size_t used = 0;
  long long n = 0;
  try {
    n = std::stoll(value, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  int64_t* target = nullptr;
  if (flag == "--text-mlp-width") target = &o.textMlpWidth;
  else if (flag == "--fusion-mlp-width") target = &o.fusionMlpWidth;
  else if (flag == "--text-inner-width") target = &o.textMlpInnerWidth;
  else if (flag == "--time-inner-width") target = &o.timeMlpWidth;
  else if (flag == "--mlp-width") target = &o.denoiserMlpWidth;
  else if (flag != "--head-dim") return false;
  if (used != value.size() || n <= 0 || n > (int64_t{1} << 20)) {
    throw std::invalid_argument(flag + " needs a positive width, not \"" + value + "\"");
  }
  if (target) {
    *target = n;
  } else {
    if (n % 16 != 0) throw std::invalid_argument("--head-dim must be a multiple of 16");
    o.dims = vorn2::ModelDimensions::reduced(n);
  }
  return true;
}

vorn2::ModelDimensions tinyDimensions() {
  vorn2::ModelDimensions d;
  d.textHeadDim = 8;
  d.textHidden = d.fusionHeads * 4;
  d.modelWidth = d.denoiserHeads * 8;
  d.ropeAxes = {2, 2, 4};
  return d;
}

SyntheticCheckpointOptions tinyCheckpointOptions() {
  SyntheticCheckpointOptions o;
  o.dims = tinyDimensions();
  o.textMlpWidth = 64;
  o.fusionMlpWidth = 64;
  o.textMlpInnerWidth = 64;
  o.timeMlpWidth = 64;
  o.denoiserMlpWidth = 64;
  o.vaeMidWidth = 16;
  o.vaeUp0OutWidth = 8;
  o.vaeUpWidths = {16, 8, 8};
  o.shardBytes = uint64_t{16} << 20;
  return o;
}

std::filesystem::path cachedSyntheticCheckpoint(const SyntheticCheckpointOptions& options) {
  char key[32];
  std::snprintf(key, sizeof key, "%016llx",
                static_cast<unsigned long long>(hashString(describe(options))));
  const auto base = binaryDir() / "synthetic-checkpoints";
  const auto folder = base / (std::string("ckpt-") + key);
  if (std::filesystem::is_directory(folder)) return folder;

  std::filesystem::create_directories(base);
  removeStaleTemporaries(base);
  std::random_device rd;
  const auto tmp = base / (std::string("tmp-") + key + "-" + std::to_string(::getpid()) + "-" +
                           std::to_string(rd()));
  try {
    writeSyntheticCheckpoint(options, tmp);
  } catch (...) {
    std::error_code ec;
    std::filesystem::remove_all(tmp, ec);
    throw;
  }
  // The first writer's rename wins; a later one finds the folder in place.
  std::error_code ec;
  std::filesystem::rename(tmp, folder, ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove_all(tmp, ignored);
    if (!std::filesystem::is_directory(folder)) {
      throw std::runtime_error("cannot place synthetic checkpoint at " + folder.string() + ": " +
                               ec.message());
    }
  }
  return folder;
}

std::filesystem::path tinyCheckpointFolder() {
  static const std::filesystem::path folder = cachedSyntheticCheckpoint(tinyCheckpointOptions());
  return folder;
}

}  // namespace vorn_test
