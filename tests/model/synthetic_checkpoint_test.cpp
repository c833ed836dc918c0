// The synthetic checkpoint writer that the network, pipeline and bridge
// tests build on: layout, file contents, determinism, the shared cache, and
// activations that stay finite and O(1) through the real networks.
#include <cmath>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

#include "model/denoiser.h"
#include "pipeline/engine.h"
#include "model/text_encoder.h"
#include "model/text_fusion.h"
#include "model/vae.h"
#include "model/weight_store.h"
#include "paths.h"
#include "synthetic_checkpoint.h"
#include "tensor/test_hooks.h"

namespace {

using namespace vorn_test;
namespace fs = std::filesystem;

// A small tokenizer file whose ids are all below 8, for checkpoints with a
// short embedding table.
fs::path smallTokenizer(const TempDir& dir) {
  const fs::path path = dir / "tokenizer.json";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the path is handed out.
  std::ofstream(path) << R"({"added_tokens":[{"id":7,"content":"<s>"}],)"
                      << R"("model":{"vocab":{"a":0,"b":1},"merges":[["a","b"]]}})";
  return path;
}

// Eight embedding rows are just enough for the largest id, 7. The options refer to a file in dir,
// so dir must outlive any write that uses them.
SyntheticCheckpointOptions smallOptions(const TempDir& dir) {
  SyntheticCheckpointOptions o = tinyCheckpointOptions();
  o.tokenizerJson = smallTokenizer(dir);
  o.embeddingRows = 8;
  return o;
}

// Sums in double so that large arrays do not lose small terms. The array must not be empty, as 0 /
// 0 would give NaN.
double rms(const nd::array& a) {
  double sum = 0;
  const auto v = a.to_float_vector();
  for (float x : v) sum += double(x) * x;
  return std::sqrt(sum / double(v.size()));
}

bool allFinite(const nd::array& a) {
  for (float x : a.to_float_vector()) {
    if (!std::isfinite(x)) return false;
  }
  return true;
}

// Binary mode keeps the bytes as they are, so equal strings mean identical files. A file that
// cannot be opened reads as an empty string.
std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Checks names and shapes from the computed layout alone, without writing a checkpoint.
TEST(SyntheticCheckpoint, LayoutHoldsEveryTensorTheNetworksRead) {
  const SyntheticCheckpointInfo info = syntheticCheckpointLayout(tinyCheckpointOptions());
  std::map<std::string, std::map<std::string, nd::Shape>> parts;
  for (const auto& t : info.tensors) {
    // emplace reports false when the name already exists in that part, which is how duplicates are
    // caught.
    EXPECT_TRUE(parts[t.part].emplace(t.name, t.shape).second) << "duplicate " << t.name;
  }
  const auto d = tinyDimensions();
  // The decoder's reads add up to this: 14 resnets of 6 tensors and one skip convolution of 2 make
  // 86, the middle attention has 5, three upsamplers have 6, and the three outer convolutions plus
  // the output norm have 7.
  EXPECT_EQ(parts["vae"].size(), 104u);
  // Packed weights are listed with their columns divided by 4, since one word holds four codes.
  // Scales have one column per 64 inputs, so 4 columns stand for 256 inputs.
  const struct {
    const char* part;
    std::string name;
    nd::Shape shape;
  } expected[] = {
      {"text_encoder", "embed_tokens.weight", {151669, d.textHidden}},
      {"text_encoder", "layers.34.self_attn.q_norm.weight", {d.textHeadDim}},
      {"text_encoder", "layers.34.self_attn.o_proj.scales", {d.textHidden, 4}},  // quantized
      {"text_encoder", "layers.0.self_attn.q_proj.weight", {256, d.textHidden}},  // 80 wide: plain
      {"transformer", "txtfusion.refiner_blocks.1.attn.qknorm.knorm.scale", {4}},
      {"transformer", "txtfusion.projector.weight", {1, 12}},
      {"transformer", "txtmlp.linear_out.weight", {d.modelWidth, 64 / 4}},
      {"transformer", "blocks.27.attn.wk.weight", {12 * 8, d.modelWidth / 4}},
      {"transformer", "blocks.27.mod.lin", {6 * d.modelWidth}},
      {"transformer", "last.modulation.lin", {2, d.modelWidth}},
      {"transformer", "last.linear.bias", {64}},
      {"vae", "decoder.up_block1.resnets.0.skip_conv.conv3d.weight", {16, 1, 1, 1, 8}},
      {"vae", "decoder.up_block2.upsamplers.0.resample_conv.weight", {8, 3, 3, 8}},
      {"vae", "decoder.conv_out.conv3d.weight", {3, 3, 3, 3, 8}},
  };
  for (const auto& e : expected) {
    // Must be an assertion that stops the test, because operator[] on the next line would insert
    // an empty shape for a missing name.
    ASSERT_EQ(parts[e.part].count(e.name), 1u) << e.name;
    EXPECT_EQ(parts[e.part][e.name], e.shape) << e.name;
  }
  // These names must be absent: block 0 keeps its channel count, the last block does not upsample,
  // and the text encoder layers stop before 35.
  EXPECT_EQ(parts["vae"].count("decoder.up_block0.resnets.0.skip_conv.conv3d.weight"), 0u);
  EXPECT_EQ(parts["vae"].count("decoder.up_block3.upsamplers.0.resample_conv.weight"), 0u);
  EXPECT_EQ(parts["text_encoder"].count("layers.35.input_layernorm.weight"), 0u);
  EXPECT_LT(info.tensorBytes, uint64_t{50} << 20);
}

TEST(SyntheticCheckpoint, WrittenFolderMatchesItsLayoutAndIndexes) {
  TempDir dir;
  SyntheticCheckpointOptions o = smallOptions(dir);
  // Shards of 1 MiB force the larger parts to be split, which the shard count at the end of the
  // loop depends on.
  o.shardBytes = 1 << 20;
  const fs::path root = dir / "ckpt";
  const SyntheticCheckpointInfo info = writeSyntheticCheckpoint(o, root);
  EXPECT_EQ(readText(root / "tokenizer" / "tokenizer.json"), readText(o.tokenizerJson));

  // The transformer shards lie in the root itself, beside the folders of the other parts. The size
  // check below therefore also shows that loading the root does not pick up tensors from its
  // subfolders.
  const std::map<std::string, fs::path> folders = {
      {"transformer", root}, {"text_encoder", root / "text_encoder"}, {"vae", root / "vae"}};
  for (const auto& [part, folder] : folders) {
    SCOPED_TRACE(part);
    const vorn2::TensorMap map = vorn2::loadSafetensorsFolder(folder);
    size_t count = 0;
    for (const auto& t : info.tensors) {
      if (t.part != part) continue;
      ++count;
      const nd::array& a = vorn2::checkpointTensor(map, t.name);
      EXPECT_EQ(a.shape(), t.shape) << t.name;
      EXPECT_EQ(a.dtype(), t.dtype) << t.name;
      // Every tensor is aligned to its element size inside the mapping.
      EXPECT_EQ(reinterpret_cast<uintptr_t>(a.raw()) % a.itemsize(), 0u) << t.name;
    }
    // Together with the lookups above this proves equality: nothing is missing and the folder
    // holds no extra tensors.
    EXPECT_EQ(map.size(), count);
    // The index maps every tensor to an existing shard.
    const std::string index = readText(folder / "model.safetensors.index.json");
    // Many tensors name the same shard, so a set reduces the entries to distinct files. Each name
    // runs from "model-" to its closing quote.
    std::set<std::string> shards;
    for (size_t at = index.find("model-"); at != std::string::npos;
         at = index.find("model-", at + 1)) {
      shards.insert(index.substr(at, index.find('"', at) - at));
    }
    size_t mapped = 0;
    // The closing quote in the pattern ties each match to the end of a file name, so the number of
    // matches is the number of mapped tensors.
    for (size_t at = index.find(".safetensors\""); at != std::string::npos;
         at = index.find(".safetensors\"", at + 1)) {
      ++mapped;
    }
    EXPECT_EQ(mapped, count);
    // file_size throws if the file does not exist, so this also catches an index entry that points
    // to a missing shard.
    for (const auto& s : shards) EXPECT_GT(fs::file_size(folder / s), 0u) << s;
    if (part != "vae") {
      EXPECT_GT(shards.size(), 1u);
    }
  }
}

TEST(SyntheticCheckpoint, ValuesDependOnSeedAndNameOnly) {
  TempDir dir;
  // Each variant changes one aspect of this base: nothing for the repeat, packing and shard size,
  // or the seed. Any difference can then be traced to its cause.
  SyntheticCheckpointOptions plain = smallOptions(dir);
  plain.parts = kTransformerPart;
  plain.quantize = quantizeNone;
  SyntheticCheckpointOptions quantized = plain;
  quantized.quantize = quantizeAll;
  quantized.shardBytes = 1 << 16;  // other shards, same values
  SyntheticCheckpointOptions other = plain;
  other.seed = 1;
  writeSyntheticCheckpoint(plain, dir / "plain");
  writeSyntheticCheckpoint(plain, dir / "again");
  writeSyntheticCheckpoint(quantized, dir / "quantized");
  writeSyntheticCheckpoint(other, dir / "other");
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(dir / "plain")) {
    if (!entry.is_regular_file()) continue;
    ++files;
    EXPECT_EQ(readText(entry.path()), readText(dir / "again" / entry.path().filename()));
  }
  // Guards against a loop that compared nothing or too little.
  EXPECT_GT(files, 2u);

  const auto p = vorn2::loadSafetensorsFolder(dir / "plain");
  const auto q = vorn2::loadSafetensorsFolder(dir / "quantized");
  const auto s = vorn2::loadSafetensorsFolder(dir / "other");
  const std::string layer = "blocks.5.attn.wq";
  const nd::array& w = p.at(layer + ".weight");
  // Unpacked, the second dimension is the input width, so the weights should have a root mean
  // square of 1 / sqrt(in), with 5 percent allowed for sampling.
  EXPECT_NEAR(rms(w), 1.0 / std::sqrt(double(w.shape(1))), 0.05 / std::sqrt(double(w.shape(1))));
  EXPECT_FALSE(nd::array_equal(w, s.at(layer + ".weight")));
  // This tensor is stored plain in both folders, so it must match exactly even though quantization
  // and shard limits differ.
  EXPECT_TRUE(nd::array_equal(p.at("blocks.5.prenorm.scale"), q.at("blocks.5.prenorm.scale")));
  // The quantized layer is the plain weight to 8 bits.
  ASSERT_EQ(q.count(layer + ".scales"), 1u);
  const nd::array back = nd::dequantize(q.at(layer + ".weight"), q.at(layer + ".scales"),
                                        q.at(layer + ".biases"));
  // Both sides are converted to float32 before subtracting, so the small difference is not rounded
  // in the narrower type. Rounding to 8 bits may cost at most 2 percent of the weight's size.
  EXPECT_LT(rms(nd::astype(back, nd::float32) - nd::astype(w, nd::float32)), 0.02 * rms(w));
}

TEST(SyntheticCheckpoint, BadOptionsAreRefused) {
  TempDir dir;
  SyntheticCheckpointOptions o = smallOptions(dir);
  o.dtype = nd::float16;
  EXPECT_THROW(syntheticCheckpointLayout(o), std::runtime_error);
  // The options are rebuilt before each case so that exactly one of them is bad. The missing
  // tokenizer is tested through the writer, while the first two are refused by the layout alone.
  o = smallOptions(dir);
  o.dims.ropeAxes = {2, 2, 2};
  EXPECT_THROW(syntheticCheckpointLayout(o), std::runtime_error);
  o = smallOptions(dir);
  o.tokenizerJson = dir / "missing.json";
  EXPECT_THROW(writeSyntheticCheckpoint(o, dir / "ckpt"), std::runtime_error);
}

TEST(SyntheticCheckpoint, CacheIsSharedBetweenConcurrentWriters) {
  TempDir dir;
  SyntheticCheckpointOptions o = smallOptions(dir);
  o.parts = kVaePart;
  // The process id gives a key of its own to this run, so the two threads are likely to meet an
  // empty cache and race to fill it.
  o.seed = static_cast<uint64_t>(::getpid());  // a folder of this run alone
  fs::path a, b;
  std::thread first([&] { a = cachedSyntheticCheckpoint(o); });
  std::thread second([&] { b = cachedSyntheticCheckpoint(o); });
  // The paths may be read only after both joins, since each thread writes its own variable without
  // a lock.
  first.join();
  second.join();
  EXPECT_EQ(a, b);
  EXPECT_TRUE(fs::exists(a / "vae" / "model-00001-of-00001.safetensors"));
  // No temporary folder of this key is left behind.
  const std::string key = a.filename().string().substr(std::string("ckpt-").size());
  for (const auto& entry : fs::directory_iterator(a.parent_path())) {
    // rfind with start 0 returns 0 only if the name begins with the prefix, so this rejects
    // leftovers of this key and ignores those of other runs.
    EXPECT_NE(entry.path().filename().string().rfind("tmp-" + key, 0), 0u);
  }
  o.seed += 1;
  EXPECT_NE(cachedSyntheticCheckpoint(o), a);
  // Asking the cache again returns the folder of the second seed, so it can be removed along with
  // the first.
  fs::remove_all(cachedSyntheticCheckpoint(o));
  fs::remove_all(a);
}

// The whole chain on the shared tiny checkpoint, with the production code
// paths: every stage's output is finite and of order one.
TEST(SyntheticCheckpoint, TinyCheckpointKeepsActivationsOfOrderOne) {
  if (!fs::exists(tokenizerJsonPath())) GTEST_SKIP() << "run scripts/fetch-test-data.sh";
  // The engine is built under a reported memory of 64 GiB, so its setup does not depend on the
  // machine. The override is lifted right after construction.
  nd::gpu::set_device_info_override(nd::DeviceInfo{{"memory_size", size_t{64} << 30}});
  vorn2::Engine engine(tinyCheckpointFolder().string());
  nd::gpu::set_device_info_override(std::nullopt);
  const auto& d = engine.dims;

  const nd::array features = vorn2::encodePrompt(engine, "a red fox in the snow");
  ASSERT_EQ(features.shape(2), d.textFeatureWidth());
  const nd::array text = vorn2::fuseTextFeatures(engine, features);
  ASSERT_EQ(text.shape(2), d.modelWidth);

  const nd::array latents = nd::random::normal({1, 16, 8, 8}, nd::float32, nd::random::key(3));
  // The 8x8 latents form 4x4 patches of 2x2, and the table needs the real text length because text
  // tokens come first. Decoding later enlarges each side by 8, to 64.
  const nd::array rope = vorn2::denoiserRopeTable(text.shape(1), 4, 4, d);
  const nd::array prediction =
      vorn2::denoiserForward(engine, latents, nd::array({0.5f}, {1}), text, rope);
  const nd::array image = vorn2::decodeLatents(engine, prediction);
  ASSERT_EQ(image.shape(), (nd::Shape{1, 3, 1, 64, 64}));

  const struct {
    const char* stage;
    // Holds references, so the arrays above must stay alive while the table is used.
    const nd::array& value;
  } stages[] = {{"features", features}, {"text context", text},
                {"prediction", prediction}, {"image", image}};
  for (const auto& s : stages) {
    EXPECT_TRUE(allFinite(s.value)) << s.stage;
    // The lower bound catches a stage that has collapsed towards zero and the upper one a stage
    // that grows out of range. Both pass as finite.
    EXPECT_GT(rms(s.value), 0.05) << s.stage;
    EXPECT_LT(rms(s.value), 20.0) << s.stage;
  }
}

}  // namespace
