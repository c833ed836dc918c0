#include "model/vae.h"

#include <gtest/gtest.h>

#include <cmath>

#include "cache_clears.h"
#include "pipeline/engine.h"
#include "model/vae_layers.h"
#include "reference_networks.h"

namespace {

using fixture::randomArray;

ref::Act act(const nd::array& x) {
  return {ref::values(x), x.shape(1), x.shape(2), x.shape(3), x.shape(4)};
}

void addConv(vorn2::TensorMap& m, const std::string& p, nd::Shape weightShape, uint64_t seed) {
  size_t fanIn = 1;
  for (size_t i = 1; i < weightShape.size(); ++i) fanIn *= weightShape[i];
  const int64_t out = weightShape[0];
  m[p + ".weight"] = randomArray(weightShape, seed, 1.0f / std::sqrt(static_cast<float>(fanIn)));
  m[p + ".bias"] = randomArray({out}, seed + 1, 0.2f);
}

struct ConvCase {
  const char* name;
  nd::Shape input;   // [N, C, T, H, W]
  nd::Shape weight;  // [Co, kT, kH, kW, Ci]
  bool causal;
};

class Conv3dLayerTest : public ::testing::TestWithParam<ConvCase> {};

TEST_P(Conv3dLayerTest, MatchesReference) {
  const ConvCase c = GetParam();
  fixture::Weights w;
  addConv(w.vae(), "c", c.weight, 3);
  const nd::array x = randomArray(c.input, 4, 1.0f);
  const nd::array y = vorn2::conv3dLayer(x, "c", *w, c.causal);
  const ref::Act expect = ref::conv3d(w.vae(), "c", act(x), c.causal);
  ASSERT_EQ(y.shape(), (nd::Shape{1, expect.C, expect.T, expect.H, expect.W}));
  EXPECT_LT(ref::relError(ref::values(y), expect.v), 1e-6);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Conv3dLayerTest,
    ::testing::Values(
        // One frame, causal 3x3x3: T, H and W are kept.
        ConvCase{"single_frame", {1, 5, 1, 6, 7}, {4, 3, 3, 3, 5}, true},
        ConvCase{"three_frames", {1, 3, 3, 5, 4}, {6, 3, 3, 3, 3}, true},
        ConvCase{"pointwise", {1, 4, 2, 3, 5}, {7, 1, 1, 1, 4}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Conv3dLayerTest, SingleFrameEqualsConvolutionOfTheZeroPaddedInput) {
  fixture::Weights w;
  addConv(w.vae(), "c", {8, 3, 3, 3, 6}, 5);
  const nd::array x = randomArray({1, 6, 1, 9, 8}, 6, 1.0f);
  const nd::array y = vorn2::conv3dLayer(x, "c", *w, true);
  const nd::array padded = nd::pad(x, {{0, 0}, {0, 0}, {2, 0}, {1, 1}, {1, 1}});
  const nd::array full =
      nd::conv3d(nd::transpose(padded, {0, 2, 3, 4, 1}), w.vae().at("c.weight")) +
      w.vae().at("c.bias");
  EXPECT_EQ(y.shape(), (nd::Shape{1, 8, 1, 9, 8}));
  EXPECT_TRUE(nd::allclose(y, nd::transpose(full, {0, 4, 1, 2, 3}), 1e-5, 1e-6));
}

TEST(Conv2dLayerTest, KeepsSizeAndMatchesReference) {
  for (auto [k, pad] : {std::pair{3, 1}, std::pair{1, 0}}) {
    SCOPED_TRACE(k);
    fixture::Weights w;
    addConv(w.vae(), "c", {5, k, k, 4}, 7);
    const nd::array x = randomArray({1, 6, 7, 4}, 8, 1.0f);  // channels-last
    const nd::array y = vorn2::conv2dLayer(x, "c", *w, pad);
    ASSERT_EQ(y.shape(), (nd::Shape{1, 6, 7, 5}));
    const ref::Act in = act(nd::expand_dims(nd::transpose(x, {0, 3, 1, 2}), 2));
    const ref::Act expect = ref::conv2d(w.vae(), "c", in, pad);
    const nd::array yf = nd::transpose(y, {0, 3, 1, 2});
    EXPECT_LT(ref::relError(ref::values(yf), expect.v), 1e-6);
  }
}

TEST(ChannelL2NormTest, ZeroVectorsAndUnitGamma) {
  const int64_t C = 6;
  std::vector<float> v = fixture::randomValues(C * 4, 9, 2.0f);
  for (int64_t c = 0; c < C; ++c) v[c * 4 + 1] = 0.0f;  // position 1 all zero
  const nd::array x(v, {1, C, 1, 2, 2});
  const std::vector<float> y = vorn2::channelL2Norm(x, nd::ones({C})).to_float_vector();
  for (int64_t p = 0; p < 4; ++p) {
    double ss = 0.0;
    for (int64_t c = 0; c < C; ++c) {
      ASSERT_TRUE(std::isfinite(y[c * 4 + p]));
      ss += double(y[c * 4 + p]) * y[c * 4 + p];
    }
    EXPECT_NEAR(std::sqrt(ss), p == 1 ? 0.0 : std::sqrt(double(C)), 1e-5) << p;
  }
  const nd::array gamma = randomArray({C}, 10, 1.0f);
  const ref::Act expect = ref::l2norm(act(x), ref::values(gamma), false);
  EXPECT_LT(ref::relError(ref::values(vorn2::channelL2Norm(x, gamma)), expect.v), 1e-6);
  // Half-precision activations: the float32 constants promote the result.
  const nd::array xb = nd::astype(x, nd::bfloat16);
  const nd::array yb = vorn2::channelL2Norm(xb, gamma);
  EXPECT_EQ(yb.dtype(), nd::float32);
  const ref::Act expectB = ref::l2norm(act(xb), ref::values(gamma), false);
  EXPECT_LT(ref::relError(ref::values(yb), expectB.v), 2e-2);
}

void addResnet(vorn2::TensorMap& m, const std::string& p, int64_t in, int64_t out, bool skip,
               uint64_t seed) {
  m[p + ".norm1.weight"] = randomArray({in}, seed, 1.0f);
  addConv(m, p + ".conv1.conv3d", {out, 3, 3, 3, in}, seed + 1);
  m[p + ".norm2.weight"] = randomArray({out}, seed + 2, 1.0f);
  addConv(m, p + ".conv2.conv3d", {out, 3, 3, 3, out}, seed + 3);
  if (skip) addConv(m, p + ".skip_conv.conv3d", {out, 1, 1, 1, in}, seed + 4);
}

TEST(VaeResnetBlockTest, MatchesReferenceWithAndWithoutSkip) {
  for (bool skip : {false, true}) {
    SCOPED_TRACE(skip);
    fixture::Weights w;
    const int64_t out = skip ? 6 : 4;
    addResnet(w.vae(), "r", 4, out, skip, 11);
    const nd::array x = randomArray({1, 4, 1, 5, 6}, 12, 1.0f);
    const nd::array y = vorn2::vaeResnetBlock(x, "r", *w, skip);
    ASSERT_EQ(y.shape(), (nd::Shape{1, out, 1, 5, 6}));
    const ref::Act expect = ref::resnet(w.vae(), "r", act(x), skip);
    EXPECT_LT(ref::relError(ref::values(y), expect.v), 1e-6);
  }
  fixture::Weights w;
  addResnet(w.vae(), "r", 4, 6, false, 13);
  try {
    vorn2::vaeResnetBlock(randomArray({1, 4, 1, 3, 3}, 14, 1.0f), "r", *w, true);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "missing checkpoint tensor: r.skip_conv.conv3d.weight");
  }
}

TEST(VaeMidAttentionTest, MatchesReferenceOverManyPixels) {
  fixture::Weights w;
  auto& m = w.vae();
  const std::string a = "decoder.mid_block.attentions.0";
  const int64_t C = 8;
  m[a + ".norm.weight"] = randomArray({C}, 15, 1.0f);
  addConv(m, a + ".to_qkv", {3 * C, 1, 1, C}, 16);
  addConv(m, a + ".proj", {C, 1, 1, C}, 17);
  const nd::array x = randomArray({1, C, 1, 12, 10}, 18, 1.0f);
  const nd::array y = vorn2::vaeMidAttention(x, *w);
  ASSERT_EQ(y.shape(), x.shape());
  EXPECT_LT(ref::relError(ref::values(y), ref::midAttention(m, act(x)).v), 1e-6);
}

class DecodeLatentsTest : public ::testing::TestWithParam<nd::Dtype> {};

TEST_P(DecodeLatentsTest, MatchesReference) {
  vorn2::Engine& engine = fixture::tinyEngine(GetParam());
  const nd::array lat = randomArray({1, 16, 2, 3}, 19, 1.5f);
  const nd::array img = vorn2::decodeLatents(engine, lat);
  ASSERT_EQ(img.shape(), (nd::Shape{1, 3, 1, 16, 24}));
  EXPECT_EQ(img.dtype(), nd::float32);
  const ref::Act expect = ref::decode(engine.weights.vae, ref::values(lat), 2, 3);
  EXPECT_LT(ref::relError(ref::values(img), expect.v), 1e-5);
}

INSTANTIATE_TEST_SUITE_P(Dtypes, DecodeLatentsTest, ::testing::Values(nd::float32, nd::bfloat16),
                         [](const auto& info) { return std::string(nd::dtype_name(info.param)); });

TEST(DecodeLatentsTest, StepwiseEqualsOneGoAndOutputIsRaw) {
  vorn2::Engine& engine = fixture::tinyEngine(nd::bfloat16);
  const nd::array lat = randomArray({1, 16, 2, 2}, 20, 1.5f);
  nd::array a, b;
  size_t cachedStepwise = 0, cachedOneGo = 0;
  {
    // Stepwise: the cache is released after each of the 22 stages (three
    // in the mid block, the resnets, upsamplers and ends of the up blocks).
    vorn_test::CacheClearRecorder recorder;
    a = vorn2::decodeLatents(engine.weights, lat, true);
    const auto clears = recorder.clears();
    EXPECT_EQ(clears.size(), 22u);
    size_t released = 0;
    for (const auto& c : clears) {
      EXPECT_EQ(c.cachedAfter, 0u);
      released += c.cachedBefore;
    }
    EXPECT_GT(released, 0u);
    cachedStepwise = nd::get_cache_memory();
  }
  {
    vorn_test::CacheClearRecorder recorder;
    b = vorn2::decodeLatents(engine.weights, lat, false);
    EXPECT_TRUE(recorder.clears().empty());
    cachedOneGo = nd::get_cache_memory();
  }
  // What the decode leaves cached: only the last stage's temporaries.
  EXPECT_LT(cachedStepwise, cachedOneGo);
  ASSERT_EQ(a.shape(), (nd::Shape{1, 3, 1, 16, 16}));
  EXPECT_TRUE(nd::array_equal(a, b));

  // The output convolution's values are returned as they are: no clipping.
  vorn2::TensorMap& m = engine.weights.vae;
  const nd::array bias = m.at("decoder.conv_out.conv3d.bias");
  m["decoder.conv_out.conv3d.bias"] = bias + nd::array(5.0f);
  const nd::array shifted = vorn2::decodeLatents(engine.weights, lat, true);
  m["decoder.conv_out.conv3d.bias"] = bias;
  EXPECT_TRUE(nd::allclose(shifted, a + nd::array(5.0f), 1e-5, 1e-4));
  EXPECT_GT(nd::min(shifted).item<float>(), 1.0f);
}

TEST(DecodeLatentsTest, ImageSizeLatents) {
  // 1024 x 1024: the mid attention runs over 128 * 128 pixels.
  vorn2::Engine& engine = fixture::tinyEngine(nd::bfloat16);
  const nd::array img =
      vorn2::decodeLatents(engine.weights, randomArray({1, 16, 128, 128}, 21, 1.5f), true);
  ASSERT_EQ(img.shape(), (nd::Shape{1, 3, 1, 1024, 1024}));
  EXPECT_EQ(nd::sum(nd::astype(nd::isfinite(img), nd::float32)).item<float>(), 3.0f * (1 << 20));
}

TEST(DecodeLatentsTest, BadInputFailsClearly) {
  vorn2::Engine& engine = fixture::tinyEngine(nd::float32);
  EXPECT_THROW(vorn2::decodeLatents(engine, nd::zeros({16, 2, 2})), std::out_of_range);
  EXPECT_THROW(vorn2::decodeLatents(engine, nd::zeros({1, 15, 2, 2})), std::invalid_argument);

  // Each case replaces (or, with an empty handle, removes) tensors; the error
  // must name the first one.
  vorn2::TensorMap& m = engine.weights.vae;
  using Edit = std::pair<std::string, nd::array>;
  const std::vector<std::vector<Edit>> broken = {
      {{"decoder.up_block2.resnets.1.conv2.conv3d.bias", nd::array()}},
      {{"decoder.conv_in.conv3d.weight", nd::zeros({16, 3, 3, 3, 15})}},
      {{"decoder.mid_block.attentions.0.norm.weight", nd::zeros({3})}},
      {{"decoder.up_block1.resnets.0.skip_conv.conv3d.bias", nd::zeros({2})}},
      {{"decoder.mid_block.attentions.0.to_qkv.weight", nd::zeros({20, 1, 1, 16})},
       {"decoder.mid_block.attentions.0.to_qkv.bias", nd::zeros({20})}},
      {{"decoder.norm_out.weight", nd::ones({8}, nd::int32)}},
      {{"post_quant_conv.conv3d.weight", nd::zeros({16, 1, 1, 16})}},
  };
  const nd::array lat = randomArray({1, 16, 2, 2}, 22, 1.0f);
  for (const std::vector<Edit>& edits : broken) {
    SCOPED_TRACE(edits[0].first);
    std::vector<Edit> saved;
    for (const auto& [name, replacement] : edits) {
      saved.emplace_back(name, m.at(name));
      if (replacement.valid())
        m[name] = replacement;
      else
        m.erase(name);
    }
    try {
      vorn2::decodeLatents(engine, lat);
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(edits[0].first), std::string::npos) << e.what();
    }
    for (const auto& [name, original] : saved) m[name] = original;
  }
}

}  // namespace
