/*
 * Compares the denoiser's forward pass with a reference network and checks its building blocks:
 * the patch order, the timestep embedding and the rotary tables. makeInputs derives latents, time,
 * text and a matching rotary table from one set of dimensions, and the forward tests hand them to
 * an engine that the fixture returns by reference. The building-block tests recompute the expected
 * numbers in double precision from closed formulas. The bad-input test changes the engine's
 * weights in place and puts each tensor back before the next case.
 */
#include "model/denoiser.h"

#include <gtest/gtest.h>

#include <cmath>

#include "cache_clears.h"
#include "pipeline/engine.h"
#include "reference_networks.h"

namespace {

using fixture::randomArray;

// One consistent set of arguments for denoiserForward, kept with the sizes it was built from so
// that a test can pass the same sizes to the reference network.
struct Inputs {
  nd::array latents, t, text, rope;
  int64_t H, W, Lt;
};

// H and W are latent sizes and must be even, because a patch covers 2 x 2 latent elements and the
// table is built for H/2 by W/2 patches. The constant seeds give the same latents and text on each
// run.
Inputs makeInputs(const vorn2::ModelDimensions& dims, int64_t H, int64_t W, int64_t Lt,
                  float t) {
  Inputs in;
  in.H = H;
  in.W = W;
  in.Lt = Lt;
  in.latents = randomArray({1, 16, H, W}, 101, 1.5f);
  in.t = nd::array({t}, {1});
  in.text = randomArray({1, Lt, dims.modelWidth}, 102, 1.0f);
  in.rope = vorn2::denoiserRopeTable(Lt, H / 2, W / 2, dims);
  return in;
}

// Takes the dtype of the engine's weights as its parameter. The plain TEST cases that use the same
// suite name do not get this fixture; the instantiated ones are registered under the Dtypes
// prefix, so the two groups do not collide.
class DenoiserForwardTest : public ::testing::TestWithParam<nd::Dtype> {};

TEST_P(DenoiserForwardTest, MatchesReference) {
  vorn2::Engine& engine = fixture::tinyEngine(GetParam());
  const vorn2::ModelDimensions& dims = engine.dims;
  // Height and width differ, so a swap of the two axes would show. A 4 x 6 latent gives 2 x 3 = 6
  // patches, which with 3 text tokens makes a sequence of 9.
  const Inputs in = makeInputs(dims, 4, 6, 3, 0.7f);
  const nd::array y = vorn2::denoiserForward(engine, in.latents, in.t, in.text, in.rope);
  ASSERT_EQ(y.shape(), (nd::Shape{1, 16, 4, 6}));
  // Float32 latents and text keep the whole forward in float32.
  EXPECT_EQ(y.dtype(), nd::float32);
  // The reference reads the same stored weights but builds its own rotary table, so an error in
  // denoiserRopeTable is caught here too. It takes the time as the double 0.7, which differs from
  // 0.7f by only about 1e-8.
  const ref::Vec expect = ref::denoiser(
      engine.weights.transformer, dims, ref::values(in.latents), 16, in.H, in.W, 0.7,
      ref::values(in.text), in.Lt, ref::denoiserRope(dims, in.Lt, in.H / 2, in.W / 2));
  EXPECT_LT(ref::relError(ref::values(y), expect), 1e-4);
}

// The last argument turns the dtype's name into the test's suffix, so a failure shows which weight
// type it belongs to.
INSTANTIATE_TEST_SUITE_P(Dtypes, DenoiserForwardTest,
                         ::testing::Values(nd::float32, nd::bfloat16),
                         [](const auto& info) { return std::string(nd::dtype_name(info.param)); });

// Every n blocks the cache of freed temporaries is released (none at 28),
// so less stays cached; the result is the same.
TEST(DenoiserForwardTest, EvaluationIntervalReleasesTheCacheEveryNBlocks) {
  vorn2::Engine& engine = fixture::tinyEngine(nd::bfloat16);
  const Inputs in = makeInputs(engine.dims, 2, 4, 2, 0.3f);
  size_t cachedAfterAll = 0, cachedAfterEach = 0;
  nd::array base;
  // 28 has to come first, because its result is the base that the later passes are compared with.
  for (int n : {28, 27, 4, 2, 1}) {
    SCOPED_TRACE(n);
    vorn_test::CacheClearRecorder recorder;
    const nd::array y = vorn2::denoiserForward(engine.weights, engine.dims, n, in.latents, in.t,
                                               in.text, in.rope);
    const auto clears = recorder.clears();
    // A clear follows each full group of n blocks: 27 gives 1, 4 gives 7, 2 gives 14 and 1 gives
    // 28. The division would also give 1 for n = 28, but there no clear is expected, hence the
    // special case.
    EXPECT_EQ(clears.size(), n == 28 ? 0u : static_cast<size_t>(28 / n));
    for (const auto& c : clears) {
      EXPECT_GT(c.cachedBefore, 0u);  // the blocks' temporaries
      EXPECT_EQ(c.cachedAfter, 0u);
    }
    if (n == 28) {
      base = y;
      cachedAfterAll = nd::get_cache_memory();
    } else {
      // The interval may change only when memory is given back, so the outputs must be equal bit
      // for bit, with no tolerance.
      EXPECT_TRUE(nd::array_equal(base, y));
    }
    if (n == 1) cachedAfterEach = nd::get_cache_memory();
  }
  EXPECT_LT(cachedAfterEach, cachedAfterAll);
}

TEST(PatchifyTest, InverseAndTokenLayout) {
  const int64_t H = 6, W = 8;
  const nd::array lat = randomArray({1, 16, H, W}, 7, 1.0f);
  const nd::array tokens = vorn2::patchify(lat);
  // A token has 64 features because it gathers 16 channels times the 2 x 2 elements of its patch.
  ASSERT_EQ(tokens.shape(), (nd::Shape{1, (H / 2) * (W / 2), 64}));
  EXPECT_TRUE(nd::array_equal(vorn2::unpatchify(tokens, H, W), lat));
  // Element (channel 5, row 3, column 6) -> token 1 * (W/2) + 3, feature 22.
  const std::vector<float> l = lat.to_float_vector(), t = tokens.to_float_vector();
  // Row 3 and column 6 lie in patch row 1 and patch column 3, so the token is 1 * 4 + 3 = 7.
  // Within the patch the element is at row 1, column 0, so the feature is 5 * 4 + 1 * 2 + 0 = 22:
  // the channel varies slowest and the column fastest.
  EXPECT_EQ(t[(1 * (W / 2) + 3) * 64 + 22], l[(5 * H + 3) * W + 6]);
}

TEST(TimestepEmbeddingTest, ZeroAndOne) {
  const std::vector<float> e0 = vorn2::timestepEmbedding(nd::array({0.0f}, {1})).to_float_vector();
  ASSERT_EQ(e0.size(), 256u);
  // The first half holds cosines and the second half sines. At time zero the angles are all zero,
  // so the values are exactly 1 and 0 and need no tolerance.
  for (int i = 0; i < 128; ++i) EXPECT_EQ(e0[i], 1.0f) << i;
  for (int i = 128; i < 256; ++i) EXPECT_EQ(e0[i], 0.0f) << i;

  const nd::array e1 = vorn2::timestepEmbedding(nd::array({0.25f}, {1}));
  EXPECT_EQ(e1.shape(), (nd::Shape{1, 1, 256}));
  const std::vector<float> v = e1.to_float_vector();
  for (int i = 0; i < 128; i += 9) {
    // The time is scaled by 1000 before the frequencies apply, so 0.25 becomes 250. Neighbouring
    // float32 numbers near 250 are about 1.5e-5 apart, which is why the bounds below are wider
    // than for small angles.
    const double a = 250.0 * std::pow(10000.0, -i / 128.0);
    EXPECT_NEAR(v[i], std::cos(a), 2e-4) << i;
    EXPECT_NEAR(v[128 + i], std::sin(a), 2e-4) << i;
  }
}

TEST(RopeTableTest, ValuesAndShape) {
  for (nd::Dtype t : {nd::int32, nd::float32}) {
    const nd::array pos = nd::astype(nd::array({0, 1, 5, 63, 200, 7}, {2, 3}), t);
    for (uint32_t d : {32u, 48u, 6u}) {
      SCOPED_TRACE(d);
      const nd::array table = vorn2::ropeTable(pos, d);
      ASSERT_EQ(table.shape(), (nd::Shape{2, 3, d / 2, 2, 2}));
      EXPECT_EQ(table.dtype(), nd::float32);
      const std::vector<float> v = table.to_float_vector();
      const std::vector<float> p = pos.to_float_vector();
      for (size_t s = 0; s < 6; ++s)
        for (uint32_t j = 0; j < d / 2; ++j) {
          // The frequency falls from 1 as j grows. For d = 6 the three pairs turn at 1, 0.1 and
          // 0.01 times the position.
          const double th = p[s] * std::pow(1000.0, -2.0 * j / d);
          // A pair is stored as a 2 x 2 rotation matrix in row order, cos, -sin, sin, cos, so it
          // takes four floats. The index runs over positions first and then over the d/2 pairs.
          const float* m = &v[(s * (d / 2) + j) * 4];
          // Rounding of the angle grows with the angle, so the bound does too: for position 200
          // and j = 0 it is 2e-4, while below an angle of 1 it stays at 1e-6.
          const double tol = 1e-6 * std::max(1.0, th);
          EXPECT_NEAR(m[0], std::cos(th), tol);
          EXPECT_NEAR(m[1], -std::sin(th), tol);
          EXPECT_NEAR(m[2], std::sin(th), tol);
          EXPECT_NEAR(m[3], std::cos(th), tol);
          if (p[s] == 0.0f) {
            EXPECT_EQ(m[0], 1.0f);
            EXPECT_EQ(m[3], 1.0f);
            // This entry is the negated sine and may come out as -0.0, so only its magnitude is
            // checked.
            EXPECT_EQ(std::abs(m[1]), 0.0f);
          }
        }
    }
  }
  // For d = 32 the frequencies run from 1 down to 1000^(-30/32).
  const std::vector<float> v = vorn2::ropeTable(nd::array({1}, {1, 1}), 32).to_float_vector();
  // atan2 of the sine and cosine entries gives the angle back, and at position 1 the angle is the
  // frequency itself. Pair 0 is checked here and pair 15, the last one, on the next line.
  EXPECT_NEAR(std::atan2(v[2], v[0]), 1.0, 1e-6);
  EXPECT_NEAR(std::atan2(v[15 * 4 + 2], v[15 * 4]), std::pow(1000.0, -30.0 / 32), 1e-7);
}

TEST(RopeTableTest, DenoiserLayoutOfThePositionAxes) {
  // Production axes 32/48/48 at a 1024 x 1024 image: 64 x 64 patches.
  const vorn2::ModelDimensions dims;
  const int64_t Lt = 2, side = 64;
  const nd::array table = vorn2::denoiserRopeTable(Lt, side, side, dims);
  ASSERT_EQ(table.shape(), (nd::Shape{1, 1, Lt + side * side, 64, 2, 2}));
  const std::vector<float> v = table.to_float_vector();
  // Reads a rotation angle back from the table. atan2 returns it wrapped to the range from -pi to
  // pi, so expected below wraps its value with std::remainder: 63 radians become about 0.168.
  auto angle = [&](int64_t token, int pair) {
    const float* m = &v[(token * 64 + pair) * 4];
    return std::atan2(static_cast<double>(m[2]), static_cast<double>(m[0]));
  };
  auto expected = [](double pos, int j, int d) {
    return std::remainder(pos * std::pow(1000.0, -2.0 * j / d), 2 * M_PI);
  };
  // The text tokens come before the patches in the sequence and sit at position zero on each axis,
  // so none of their 64 pairs rotates.
  for (int pair = 0; pair < 64; ++pair)
    for (int64_t token : {int64_t{0}, Lt - 1}) EXPECT_EQ(angle(token, pair), 0.0);
  // Patch row 17, column 63: ids (0, 17, 63).
  const int64_t token = Lt + 17 * side + 63;
  // The axes 32, 48 and 48 give 16, 24 and 24 pairs: 0 to 15 for the first id, 16 to 39 for the
  // row and 40 to 63 for the column. The first id is 0 for this patch, so those pairs do not turn.
  for (int j = 0; j < 16; ++j) EXPECT_EQ(angle(token, j), 0.0) << j;
  for (int j = 0; j < 24; ++j) {
    EXPECT_NEAR(angle(token, 16 + j), expected(17, j, 48), 1e-5) << j;
    EXPECT_NEAR(angle(token, 40 + j), expected(63, j, 48), 1e-5) << j;
  }
}

TEST(DenoiserForwardTest, BadInputFailsClearly) {
  vorn2::Engine& engine = fixture::tinyEngine(nd::float32);
  const vorn2::ModelDimensions& dims = engine.dims;
  const Inputs in = makeInputs(dims, 4, 4, 2, 0.5f);
  // Expects std::invalid_argument with the needle in its text. An exception of another type is not
  // caught here and ends the test as a failure.
  auto fails = [&](const nd::array& lat, const nd::array& t, const nd::array& text,
                   const nd::array& rope, const std::string& needle) {
    try {
      vorn2::denoiserForward(engine, lat, t, text, rope);
      ADD_FAILURE() << "no error for " << needle;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(needle), std::string::npos) << e.what();
    }
  };
  fails(randomArray({1, 16, 3, 4}, 1, 1.0f), in.t, in.text, in.rope, "even");
  fails(in.latents, nd::array({0.1f, 0.2f}, {2}), in.text, in.rope, "one element");
  fails(in.latents, in.t, randomArray({1, 2, dims.modelWidth + 1}, 2, 1.0f), in.rope,
        "text context");
  // The 4 x 4 latent has 4 patches and the text has 2 tokens, so the sequence is 6 long, while
  // this table was built for 3 + 4 = 7.
  fails(in.latents, in.t, in.text, vorn2::denoiserRopeTable(3, 2, 2, dims), "rotary table");
  // A latent of rank three is reported as std::out_of_range, so the lambda above, which catches
  // only std::invalid_argument, cannot be used for it.
  EXPECT_THROW(vorn2::denoiserForward(engine, nd::zeros({16, 4, 4}), in.t, in.text, in.rope),
               std::out_of_range);

  vorn2::TensorMap& m = engine.weights.transformer;
  // A default-constructed array is not valid and marks a tensor to be removed. The others keep the
  // name and change the shape, or for blocks.0.prenorm.scale the element type.
  const std::vector<std::pair<std::string, nd::array>> broken = {
      {"blocks.27.mlp.down.weight", nd::array()},
      {"blocks.5.mod.lin", nd::zeros({5 * dims.modelWidth})},
      {"blocks.0.prenorm.scale", nd::zeros({dims.modelWidth}, nd::int32)},
      {"last.modulation.lin", nd::zeros({3, dims.modelWidth})},
      {"first.weight", nd::zeros({dims.modelWidth, 60})},
      {"tproj.linear.weight", nd::zeros({dims.modelWidth, dims.modelWidth})},
      {"last.linear.weight", nd::zeros({60, dims.modelWidth})},
  };
  for (const auto& [name, replacement] : broken) {
    SCOPED_TRACE(name);
    // The engine is held by reference, so the original tensor is kept here and stored again at the
    // end of the pass. Without that the next case would still see this broken tensor.
    const nd::array saved = m.at(name);
    if (replacement.valid())
      m[name] = replacement;
    else
      m.erase(name);
    try {
      vorn2::denoiserForward(engine, in.latents, in.t, in.text, in.rope);
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
    }
    // Runs after a caught error as well as after a missing one. The subscript inserts the entry
    // again if it had been erased.
    m[name] = saved;
  }
}

}  // namespace
