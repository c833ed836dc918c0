#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "pipeline/engine.h"
#include "model/text_encoder.h"
#include "paths.h"
#include "synthetic_checkpoint.h"
#include "tensor/tensor.h"
#include "tensor/test_hooks.h"

namespace {

using vorn2::Engine;
using Vec = std::vector<float>;

// ------------------------------------------------------------ reference
// The text encoder written out with plain loops over float vectors. Values
// are rounded to the working dtype wherever the engine's operation yields
// the working dtype, so that both dtypes can be compared closely.

class Reference {
 public:
  Reference(const vorn2::TensorMap& tensors, const vorn2::ModelDimensions& dims, nd::Dtype dtype)
      : t_(tensors), d_(dims), bf16_(dtype == nd::bfloat16) {}

  float round(float v) const { return bf16_ ? nd::bfloat_to_float(nd::float_to_bfloat(v)) : v; }

  // Features [n - start, taps * hidden] of the templated ids.
  Vec features(const std::vector<int32_t>& ids, int64_t start) {
    const int64_t n = static_cast<int64_t>(ids.size()), hid = d_.textHidden;
    const nd::array& table = t_.at("embed_tokens.weight");
    Vec h(static_cast<size_t>(n * hid));
    for (int64_t r = 0; r < n; ++r) {
      const Vec row = nd::take(table, ids[r], 0).to_float_vector();
      std::copy(row.begin(), row.end(), h.begin() + r * hid);
    }
    std::vector<Vec> taps;
    for (int i = 0; i < d_.textLayers; ++i) {
      h = layer(h, n, i);
      if (std::count(d_.textTaps.begin(), d_.textTaps.end(), i + 1)) taps.push_back(h);
    }
    const int64_t width = hid * static_cast<int64_t>(taps.size());
    Vec out(static_cast<size_t>((n - start) * width));
    for (int64_t r = start; r < n; ++r) {
      for (size_t j = 0; j < taps.size(); ++j) {
        for (int64_t c = 0; c < hid; ++c) out[(r - start) * width + j * hid + c] = taps[j][r * hid + c];
      }
    }
    return out;
  }

 private:
  Vec get(const std::string& name) const { return t_.at(name).to_float_vector(); }

  // x [rows, in] times the stored [out, in] weight, plain or 8-bit packed.
  Vec linear(const Vec& x, int64_t rows, const std::string& prefix) const {
    const nd::array& wa = t_.at(prefix + ".weight");
    const int64_t out = wa.shape(0);
    Vec w;
    int64_t in;
    if (t_.count(prefix + ".scales")) {
      in = wa.shape(1) * 4;
      const nd::array words = nd::contiguous(wa);
      const uint32_t* p = words.data<uint32_t>();
      const Vec s = get(prefix + ".scales"), b = get(prefix + ".biases");
      w.resize(static_cast<size_t>(out * in));
      for (int64_t o = 0; o < out; ++o) {
        for (int64_t i = 0; i < in; ++i) {
          const uint32_t q = (p[o * (in / 4) + i / 4] >> (8 * (i % 4))) & 0xFF;
          const int64_t g = o * (in / 64) + i / 64;
          w[o * in + i] = s[g] * static_cast<float>(q) + b[g];
        }
      }
    } else {
      in = wa.shape(1);
      w = wa.to_float_vector();
    }
    Vec y(static_cast<size_t>(rows * out));
    for (int64_t r = 0; r < rows; ++r) {
      for (int64_t o = 0; o < out; ++o) {
        double acc = 0.0;
        for (int64_t i = 0; i < in; ++i) acc += double(x[r * in + i]) * w[o * in + i];
        y[r * out + o] = round(static_cast<float>(acc));
      }
    }
    return y;
  }

  // RMS norm over consecutive runs of `width` values.
  Vec norm(const Vec& x, int64_t width, const std::string& weight) const {
    const Vec w = get(weight);
    Vec y(x.size());
    for (size_t r = 0; r < x.size() / width; ++r) {
      double ss = 0.0;
      for (int64_t c = 0; c < width; ++c) ss += double(x[r * width + c]) * x[r * width + c];
      const float inv = 1.0f / std::sqrt(static_cast<float>(ss / width) + 1e-6f);
      for (int64_t c = 0; c < width; ++c) y[r * width + c] = round(w[c] * (x[r * width + c] * inv));
    }
    return y;
  }

  Vec layer(const Vec& h, int64_t n, int i) const {
    const std::string p = "layers." + std::to_string(i), a = p + ".self_attn", m = p + ".mlp";
    const int64_t hid = d_.textHidden, hd = d_.textHeadDim, nh = d_.textHeads, nkv = d_.textKvHeads;
    const Vec xn = norm(h, hid, p + ".input_layernorm.weight");
    Vec q = norm(linear(xn, n, a + ".q_proj"), hd, a + ".q_norm.weight");  // [n, nh, hd]
    Vec k = norm(linear(xn, n, a + ".k_proj"), hd, a + ".k_norm.weight");  // [n, nkv, hd]
    const Vec v = linear(xn, n, a + ".v_proj");

    // Rotary embedding over the whole head width, rotate-half layout.
    auto rotate = [&](Vec& x, int64_t heads) {
      for (int64_t s = 0; s < n; ++s) {
        for (int64_t hh = 0; hh < heads; ++hh) {
          float* e = &x[(s * heads + hh) * hd];
          Vec rotated(static_cast<size_t>(hd));
          for (int64_t c = 0; c < hd; ++c) {
            const int64_t j = c % (hd / 2);
            const float invFreq =
                1.0f / std::pow(d_.textRopeBase, static_cast<float>(2 * j) / static_cast<float>(hd));
            const float angle = static_cast<float>(s) * invFreq;
            const float cs = round(std::cos(angle)), sn = round(std::sin(angle));
            const float partner = c < hd / 2 ? -e[c + hd / 2] : e[c - hd / 2];
            rotated[c] = round(round(e[c] * cs) + round(partner * sn));
          }
          std::copy(rotated.begin(), rotated.end(), e);
        }
      }
    };
    rotate(q, nh);
    rotate(k, nkv);

    // Causal attention; query head j reads key/value head j / (nh / nkv).
    const float scale = static_cast<float>(1.0 / std::sqrt(double(hd)));
    Vec o(static_cast<size_t>(n * nh * hd));
    for (int64_t hh = 0; hh < nh; ++hh) {
      const int64_t kh = hh / (nh / nkv);
      for (int64_t s = 0; s < n; ++s) {
        std::vector<double> score(static_cast<size_t>(s + 1));
        double mx = -1e300;
        for (int64_t t = 0; t <= s; ++t) {
          double dot = 0.0;
          for (int64_t c = 0; c < hd; ++c) dot += double(q[(s * nh + hh) * hd + c]) * k[(t * nkv + kh) * hd + c];
          score[t] = dot * scale;
          mx = std::max(mx, score[t]);
        }
        double total = 0.0;
        for (double& x : score) total += (x = std::exp(x - mx));
        for (int64_t c = 0; c < hd; ++c) {
          double acc = 0.0;
          for (int64_t t = 0; t <= s; ++t) acc += score[t] * v[(t * nkv + kh) * hd + c];
          o[(s * nh + hh) * hd + c] = round(static_cast<float>(acc / total));
        }
      }
    }
    const Vec attn = linear(o, n, a + ".o_proj");
    Vec h2(h.size());
    for (size_t c = 0; c < h.size(); ++c) h2[c] = round(h[c] + attn[c]);

    const Vec xm = norm(h2, hid, p + ".post_attention_layernorm.weight");
    const Vec g = linear(xm, n, m + ".gate_proj");
    const Vec u = linear(xm, n, m + ".up_proj");
    Vec act(g.size());
    for (size_t c = 0; c < g.size(); ++c) {
      const float sig = round(1.0f / (1.0f + std::exp(-g[c])));
      act[c] = round(round(g[c] * sig) * u[c]);
    }
    const Vec down = linear(act, n, m + ".down_proj");
    for (size_t c = 0; c < h2.size(); ++c) h2[c] = round(h2[c] + down[c]);
    return h2;
  }

  const vorn2::TensorMap& t_;
  const vorn2::ModelDimensions& d_;
  bool bf16_;
};

// ------------------------------------------------------------ fixtures

// One engine per working dtype over a tiny synthetic checkpoint, on a
// 32 GB-class device (only the text encoder is loaded at construction).
Engine& tinyEngine(nd::Dtype dtype) {
  static std::map<nd::Dtype, std::unique_ptr<Engine>> engines;
  auto& e = engines[dtype];
  if (!e) {
    nd::gpu::set_device_info_override(nd::DeviceInfo{
        {"memory_size", size_t{32} << 30}, {"max_recommended_working_set_size", size_t{24} << 30}});
    auto options = vorn_test::tinyCheckpointOptions();
    options.dtype = dtype;
    e = std::make_unique<Engine>(vorn_test::cachedSyntheticCheckpoint(options).string());
  }
  static const vorn2::TextEncoderBlocks blocks = e->textBlocks;  // the engine's own
  e->promptCache = {};
  e->memoryPlan.promptCacheCapacity = 3;
  e->textBlocks = blocks;
  e->weights.ensureTextEncoder();
  return *e;
}

class TextEncoder : public ::testing::TestWithParam<nd::Dtype> {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(vorn_test::tokenizerJsonPath())) {
      GTEST_SKIP() << "tokenizer file missing: run scripts/fetch-test-data.sh";
    }
  }
};

TEST_P(TextEncoder, FeaturesMatchThePlainComputation) {
  const nd::Dtype dtype = GetParam();
  Engine& engine = tinyEngine(dtype);
  const std::string prompt = "a red cat, sitting on a mat";
  const std::vector<int32_t> ids = engine.tokenizer.encodeChatPrompt(prompt);
  const int64_t start = vorn2::userTextStart(ids);
  const int64_t n = static_cast<int64_t>(ids.size());
  const int64_t width = engine.dims.textFeatureWidth();

  const nd::array features = vorn2::encodePrompt(engine, prompt);
  EXPECT_EQ(features.shape(), (nd::Shape{1, n - start, width}));
  EXPECT_EQ(features.dtype(), dtype);

  Reference ref(engine.weights.textEncoder, engine.dims, dtype);
  const Vec want = ref.features(ids, start);
  const Vec got = features.to_float_vector();
  ASSERT_EQ(got.size(), want.size());
  // Mean error of each tapped state relative to its mean magnitude. In
  // bfloat16 single rounding flips spread and grow with depth, so only the
  // first tap is held tight there; float32 stays tight throughout.
  const bool bf16 = dtype == nd::bfloat16;
  const int64_t hid = engine.dims.textHidden, taps = width / hid;
  for (int64_t j = 0; j < taps; ++j) {
    double err = 0.0, mag = 0.0, worst = 0.0;
    for (size_t k = static_cast<size_t>(j * hid); k < got.size(); k += static_cast<size_t>(width)) {
      for (int64_t c = 0; c < hid; ++c) {
        const double e = std::fabs(got[k + c] - want[k + c]);
        err += e;
        worst = std::max(worst, e);
        mag += std::fabs(want[k + c]);
      }
    }
    const double tol = bf16 ? (j == 0 ? 1e-3 : 3e-2) : 1e-5;
    EXPECT_LT(err / mag, tol) << "tap " << j;
    EXPECT_LT(worst * (n - start) * hid / mag, bf16 ? 0.25 : 1e-4) << "tap " << j;
  }
}

INSTANTIATE_TEST_SUITE_P(WorkingDtypes, TextEncoder, ::testing::Values(nd::float32, nd::bfloat16),
                         [](const auto& info) { return std::string(nd::dtype_name(info.param)); });

// ------------------------------------------------------------ cache

class PromptCache : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(vorn_test::tokenizerJsonPath())) {
      GTEST_SKIP() << "tokenizer file missing: run scripts/fetch-test-data.sh";
    }
  }
  static std::vector<std::string> keys(const Engine& e) {
    return {e.promptCache.order.begin(), e.promptCache.order.end()};
  }
};

TEST_F(PromptCache, HitHandsOutTheSameBufferWithoutTheWeights) {
  Engine& engine = tinyEngine(nd::bfloat16);
  const nd::array first = vorn2::encodePrompt(engine, "a lighthouse");
  engine.weights.textEncoder.clear();  // as after prompt encoding on small tiers
  const nd::array again = vorn2::encodePrompt(engine, "a lighthouse");
  EXPECT_EQ(again.buffer(), first.buffer());
  EXPECT_TRUE(engine.weights.textEncoder.empty());
  EXPECT_EQ(keys(engine), std::vector<std::string>{"a lighthouse"});
  // A miss loads the weights again.
  vorn2::encodePrompt(engine, "a harbour");
  EXPECT_FALSE(engine.weights.textEncoder.empty());
}

TEST_F(PromptCache, EvictsOldestFirstAndHitsDoNotRefresh) {
  Engine& engine = tinyEngine(nd::bfloat16);
  struct Case {
    uint64_t capacity;
    std::vector<std::string> prompts;
    std::vector<std::string> left;
  } cases[] = {
      {3, {"A", "B", "C", "A", "D"}, {"B", "C", "D"}},
      {1, {"A", "B", "B", "C"}, {"C"}},
      {0, {"A", "B"}, {"B"}},  // always keeps the newest entry
  };
  for (const Case& c : cases) {
    engine.promptCache = {};
    engine.memoryPlan.promptCacheCapacity = c.capacity;
    for (const auto& p : c.prompts) vorn2::encodePrompt(engine, p);
    EXPECT_EQ(keys(engine), c.left);
    EXPECT_EQ(engine.promptCache.entries.size(), c.left.size());
    for (const auto& k : c.left) EXPECT_EQ(engine.promptCache.entries.count(k), 1u) << k;
  }
}

TEST_F(PromptCache, NormalFormsAreDifferentKeysWithEqualFeatures) {
  Engine& engine = tinyEngine(nd::bfloat16);
  const nd::array composed = vorn2::encodePrompt(engine, "caf\xC3\xA9");
  const nd::array decomposed = vorn2::encodePrompt(engine, "cafe\xCC\x81");
  EXPECT_EQ(engine.promptCache.entries.size(), 2u);
  EXPECT_NE(composed.buffer(), decomposed.buffer());
  EXPECT_TRUE(nd::array_equal(composed, decomposed));
}

TEST_F(PromptCache, EmptyPromptKeepsOnlyTheClosingTokens) {
  Engine& engine = tinyEngine(nd::bfloat16);
  const nd::array f = vorn2::encodePrompt(engine, "");
  // "<|im_end|>", "\n", "<|im_start|>", "assistant", "\n"
  EXPECT_EQ(f.shape(), (nd::Shape{1, 5, engine.dims.textFeatureWidth()}));
}

// Failures leave the cache as it was.
TEST_F(PromptCache, FailuresLeaveTheCacheUntouched) {
  Engine& engine = tinyEngine(nd::bfloat16);
  engine.memoryPlan.promptCacheCapacity = 1;
  vorn2::encodePrompt(engine, "kept");

  auto expectFailure = [&](const std::string& prompt, const std::string& message) {
    try {
      vorn2::encodePrompt(engine, prompt);
      ADD_FAILURE() << "no error for " << prompt;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
    EXPECT_EQ(keys(engine), std::vector<std::string>{"kept"});
  };

  // A token id beyond the embedding table is refused before the gather.
  const int64_t rows = engine.weights.textEncoder.at("embed_tokens.weight").shape(0);
  engine.tokenizer.addedTokens["<|beyond|>"] = static_cast<int32_t>(rows);
  expectFailure("<|beyond|>", "token id " + std::to_string(rows) +
                                  " is outside the text encoder's embedding table of " +
                                  std::to_string(rows) + " rows");
  engine.tokenizer.addedTokens.erase("<|beyond|>");

  expectFailure("\xC3\x28", "prompt is not valid UTF-8");

  auto& tensors = engine.weights.textEncoder;
  const std::string last = "layers." + std::to_string(engine.dims.textLayers - 1) +
                           ".mlp.down_proj.weight";
  const nd::array saved = tensors.at(last);
  tensors.erase(last);
  expectFailure("a fox", "missing checkpoint tensor: " + last);
  tensors.emplace(last, saved);
}

// A long prompt is attended in blocks of query rows with polls between them
// and between the steps of each layer: the features are the same as in one
// pass, and a poll that throws stops the encoding inside a layer.
TEST_F(PromptCache, LongPromptsArePolledWithinLayersAndGiveTheSameFeatures) {
  Engine& engine = tinyEngine(nd::bfloat16);
  std::string prompt;
  for (int i = 0; i < 560; ++i) prompt += i % 2 ? " fox" : " red";
  const nd::array once = vorn2::encodePrompt(engine, prompt);
  ASSERT_GT(once.shape(1), 512);
  engine.promptCache = {};
  int polls = 0;
  const nd::array blocked = vorn2::encodePrompt(engine, prompt, [&] { ++polls; });
  EXPECT_TRUE(nd::array_equal(once, blocked));
  // After tokenization, after each layer, and inside each layer.
  EXPECT_GT(polls, 1 + 2 * engine.dims.textLayers);

  struct Stop {};
  engine.promptCache = {};
  int left = 5;  // stops in the first layer
  EXPECT_THROW(vorn2::encodePrompt(engine, prompt, [&] {
                 if (--left == 0) throw Stop{};
               }),
               Stop);
  EXPECT_TRUE(engine.promptCache.entries.empty());
  EXPECT_TRUE(engine.promptCache.order.empty());
}

// A prompt longer than the row block runs the per-token steps of every layer
// in blocks of rows with a poll between blocks, and a prompt over 512 tokens
// attends its late query rows in groups of heads when one call would score
// more than the limit: the features are those of one call, also where a block
// of fixed size would leave a remainder of a few rows (the 8-bit o_proj and
// down_proj take another kernel for few rows) and with a LoRA group on a
// projection, and a poll that throws between blocks ends the encoding there.
TEST_F(PromptCache, LongPromptsRunInBlocksWithTheSameFeatures) {
  Engine& engine = tinyEngine(nd::float32);  // every rounding difference shows
  const vorn2::TextEncoderBlocks defaults = engine.textBlocks;
  struct Case {
    int words;
    int parts;     // full blocks a fixed tiling would give
    int64_t tail;  // at least the rows it would leave over (under `parts` more)
    bool lora;
    int64_t attentionScores;  // 0: the engine's
  };
  const Case cases[] = {{180, 3, 5, false, 0},
                        {180, 2, 0, false, 0},
                        {180, 1, 1, true, 0},
                        {600, 2, 3, false, 0},
                        {600, 1, 0, false, 100 * 600 * 32}};
  for (const Case& c : cases) {
    std::string prompt;
    for (int i = 0; i < c.words; ++i) prompt += i % 3 ? " fox" : " red";
    const int64_t n = static_cast<int64_t>(engine.tokenizer.encodeChatPrompt(prompt).size());
    const int64_t block = (n - c.tail) / c.parts;
    SCOPED_TRACE("tokens " + std::to_string(n) + ", row block " + std::to_string(block));
    engine.weights.loraDeltas.clear();
    if (c.lora) {
      const int64_t rank = 4, hid = engine.dims.textHidden;
      engine.weights.loraDeltas["layers.0.mlp.up_proj"].push_back(
          {nd::random::normal({rank, hid}, nd::float32, nd::random::key(7)) * nd::array(0.1f),
           nd::random::normal({64, rank}, nd::float32, nd::random::key(8)) * nd::array(0.1f),
           {}});
    }

    engine.promptCache = {};
    engine.textBlocks = defaults;
    const nd::array once = vorn2::encodePrompt(engine, prompt);
    engine.promptCache = {};
    engine.textBlocks.rows = block;
    if (c.attentionScores > 0) engine.textBlocks.attentionScores = c.attentionScores;
    int polls = 0;
    const nd::array blocked = vorn2::encodePrompt(engine, prompt, [&] { ++polls; });
    EXPECT_TRUE(nd::array_equal(once, blocked));
    // After tokenization, after each layer and between the blocks before and
    // after its attention.
    const int blocks = static_cast<int>((n + block - 1) / block);
    EXPECT_GE(polls, 1 + engine.dims.textLayers * (1 + 2 * (blocks - 1)));

    // Polls of the first layer: 0 after tokenization, then 1 .. blocks - 1
    // between the blocks before the attention (more in a prompt over 512
    // tokens). A poll that throws ends the encoding at once.
    struct Stop {};
    for (int at : {1, blocks - 1}) {
      engine.promptCache = {};
      int seen = 0;
      EXPECT_THROW(vorn2::encodePrompt(engine, prompt, [&] {
                     if (seen++ == at) throw Stop{};
                   }),
                   Stop);
      EXPECT_EQ(seen, at + 1);
      EXPECT_TRUE(engine.promptCache.entries.empty());
    }
  }
  engine.weights.loraDeltas.clear();
  engine.textBlocks = defaults;
}

// ------------------------------------------------------------ helpers

TEST(TextEncoderHelpers, RmsNormRotateHalfRepeatKv) {
  // rms of (3, 4) is sqrt(12.5).
  const nd::array x({3.0f, 4.0f}, {1, 2}, nd::bfloat16);
  const nd::array n = vorn2::rmsNorm(x, nd::array({1.0f, 2.0f}, {2}));
  EXPECT_EQ(n.dtype(), nd::bfloat16);
  const float r = 1.0f / std::sqrt(12.5f + 1e-6f);
  const Vec got = n.to_float_vector();
  EXPECT_FLOAT_EQ(got[0], nd::bfloat_to_float(nd::float_to_bfloat(3.0f * r)));
  EXPECT_FLOAT_EQ(got[1], nd::bfloat_to_float(nd::float_to_bfloat(2.0f * (4.0f * r))));

  const nd::array h({1, 2, 3, 4, 5, 6}, {1, 6});
  EXPECT_EQ(vorn2::rotateHalf(h).to_float_vector(), (Vec{-4, -5, -6, 1, 2, 3}));

  // [1, 2, 1, 2] -> [1, 8, 1, 2]: each head four times in place.
  const nd::array kv({1, 2, 3, 4}, {1, 2, 1, 2});
  const nd::array rep = vorn2::repeatKv(kv);
  EXPECT_EQ(rep.shape(), (nd::Shape{1, 8, 1, 2}));
  EXPECT_EQ(rep.to_float_vector(), (Vec{1, 2, 1, 2, 1, 2, 1, 2, 3, 4, 3, 4, 3, 4, 3, 4}));
}

}  // namespace
