#include "model/text_fusion.h"

#include <gtest/gtest.h>

#include "pipeline/engine.h"
#include "reference_networks.h"

namespace {

using fixture::randomArray;

class FuseTextFeaturesTest : public ::testing::TestWithParam<nd::Dtype> {};

TEST_P(FuseTextFeaturesTest, MatchesReference) {
  const nd::Dtype t = GetParam();
  vorn2::Engine& engine = fixture::tinyEngine(t);
  const vorn2::ModelDimensions& dims = engine.dims;
  const int64_t D = dims.modelWidth;
  for (int64_t L : {1, 4}) {
    SCOPED_TRACE(L);
    const nd::array features = randomArray({1, L, dims.textFeatureWidth()}, 3 + L, 2.0f, t);
    const nd::array ctx = vorn2::fuseTextFeatures(engine, features);
    ASSERT_EQ(ctx.shape(), (nd::Shape{1, L, D}));
    // The output MLP's GELU has float32 constants, so the context is float32.
    EXPECT_EQ(ctx.dtype(), nd::float32);
    const ref::Vec expect =
        ref::fuseText(engine.weights.transformer, dims, ref::values(features), L);
    EXPECT_LT(ref::relError(ref::values(ctx), expect), t == nd::float32 ? 5e-6 : 3e-2);
  }
}

INSTANTIATE_TEST_SUITE_P(Dtypes, FuseTextFeaturesTest,
                         ::testing::Values(nd::float32, nd::bfloat16),
                         [](const auto& info) { return std::string(nd::dtype_name(info.param)); });

// Rows of x [1, n, w] in the order `perm`.
nd::array permuteRows(const nd::array& x, const std::vector<int32_t>& perm) {
  return nd::take(x, nd::array(perm, {static_cast<int64_t>(perm.size())}), 1);
}

TEST(FuseTextFeaturesTest, TokensCarryNoPositions) {
  vorn2::Engine& engine = fixture::tinyEngine(nd::float32);
  const nd::array features = randomArray({1, 5, engine.dims.textFeatureWidth()}, 9, 2.0f);
  const std::vector<int32_t> perm = {3, 0, 4, 1, 2};
  const nd::array a = permuteRows(vorn2::fuseTextFeatures(engine, features), perm);
  const nd::array b = vorn2::fuseTextFeatures(engine, permuteRows(features, perm));
  EXPECT_TRUE(nd::allclose(a, b, 1e-5, 1e-5));
}

TEST(FusionBlockTest, LayerStatesCarryNoPositions) {
  // A layerwise block sees the 12 states of a token as an unordered set.
  vorn2::Engine& engine = fixture::tinyEngine(nd::float32);
  const int64_t W = engine.dims.textHidden;
  const std::string p = "txtfusion.layerwise_blocks.0";
  const nd::array x = randomArray({1, 12, W}, 10, 2.0f);
  const std::vector<int32_t> perm = {11, 3, 7, 0, 5, 9, 1, 10, 2, 8, 4, 6};
  const int heads = engine.dims.fusionHeads;
  const nd::array y = vorn2::fusionBlock(x, p, engine.weights, heads);
  const nd::array b = vorn2::fusionBlock(permuteRows(x, perm), p, engine.weights, heads);
  EXPECT_TRUE(nd::allclose(permuteRows(y, perm), b, 1e-5, 1e-5));
  const ref::Vec expect =
      ref::fusionBlock(engine.weights.transformer, p, ref::values(x), 1, 12, W, heads);
  EXPECT_LT(ref::relError(ref::values(y), expect), 1e-5);
}

TEST(FuseTextFeaturesTest, BadInputFailsClearly) {
  vorn2::Engine& engine = fixture::tinyEngine(nd::float32);
  const int64_t F = engine.dims.textFeatureWidth();
  EXPECT_THROW(vorn2::fuseTextFeatures(engine, nd::zeros({F})), std::out_of_range);
  try {
    vorn2::fuseTextFeatures(engine, nd::zeros({1, 2, F - 1}));
    ADD_FAILURE() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find(std::to_string(F)), std::string::npos) << e.what();
  }

  // One broken tensor at a time, restored afterwards.
  vorn2::TensorMap& m = engine.weights.transformer;
  const std::vector<std::pair<std::string, nd::array>> broken = {
      {"txtmlp.norm.scale", nd::array()},
      {"txtfusion.refiner_blocks.1.postnorm.scale", nd::zeros({7})},
      {"txtfusion.projector.weight", nd::zeros({1, 11})},
      {"txtmlp.linear_out.weight", nd::zeros({4, 4}, nd::int32)},
  };
  for (const auto& [name, replacement] : broken) {
    SCOPED_TRACE(name);
    const nd::array saved = m.at(name);
    if (replacement.valid())
      m[name] = replacement;
    else
      m.erase(name);
    try {
      vorn2::fuseTextFeatures(engine, randomArray({1, 2, F}, 1, 1.0f));
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
    }
    m[name] = saved;
  }
}

}  // namespace
