/*
 * Checks linearLayer, which finds a layer's tensors by their name prefix, multiplies the input by
 * a plain or an 8-bit quantized weight, adds an optional bias and then adds the LoRA terms that
 * the weight store holds for the prefix. Most expected values come from plain loops over float
 * vectors, so they do not depend on the library's matrix product. For quantized weights the packed
 * words are first decoded by hand. The fixture gives each test a new weight store, so LoRA groups
 * set in one test do not reach another.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <typeinfo>
#include <vector>

#include "model/linear.h"
#include "model/weight_store.h"
#include "paths.h"
#include "tensor/tensor.h"

namespace {

using vorn2::LoRADelta;
using vorn2::ModelWeights;
using vorn2::TensorMap;

// The seed makes a run repeatable, but std::normal_distribution may give other numbers with
// another standard library. The tests therefore compute their expected values from these vectors
// and do not store them.
std::vector<float> randomValues(size_t n, uint32_t seed, float scale = 1.0f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist(0.0f, scale);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

// A weight store over a scratch folder (its text-encoder part holds one
// unused tensor); the tests fill its LoRA state themselves.
class LinearLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "text_encoder");
    nd::save_safetensors((dir_ / "text_encoder" / "model.safetensors").string(),
                         {{"unused", nd::zeros({1})}});
    // The text-encoder file has to be written before this line. The folder has no transformer or
    // VAE file, so with both flags false the store must be built without them.
    weights_ = std::make_unique<ModelWeights>(dir_.path(), false, false);
  }
  vorn_test::TempDir dir_;
  std::unique_ptr<ModelWeights> weights_;
};

// y[r, o] = sum_i x[r, i] * w[o, i] (+ bias[o]) with plain loops.
std::vector<float> plainProduct(const std::vector<float>& x, const std::vector<float>& w,
                                int64_t rows, int64_t in, int64_t out,
                                const std::vector<float>* bias = nullptr) {
  // The sum is kept in double and rounded once for each result, so the reference is more exact
  // than the float32 product it is compared with. Weights are read row by row, one row of in
  // values for each output.
  std::vector<float> y(static_cast<size_t>(rows * out));
  for (int64_t r = 0; r < rows; ++r) {
    for (int64_t o = 0; o < out; ++o) {
      double s = 0.0;
      for (int64_t i = 0; i < in; ++i) s += double(x[r * in + i]) * w[o * in + i];
      y[r * out + o] = static_cast<float>(s) + (bias ? (*bias)[o] : 0.0f);
    }
  }
  return y;
}

void expectNear(const std::vector<float>& got, const std::vector<float>& want, float tol) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t k = 0; k < got.size(); ++k) {
    // The allowed error is absolute near zero and relative for large values: with tol 1e-5 a
    // wanted value of 9 may be off by 1e-4. The assertion ends only this helper at the first bad
    // element, not the calling test.
    ASSERT_NEAR(got[k], want[k], tol * (1.0f + std::fabs(want[k]))) << "element " << k;
  }
}

TEST_F(LinearLayer, PlainPathKeepsLeadingAxesAndAddsTheBias) {
  const int64_t in = 24, out = 10;
  const auto x = randomValues(2 * 3 * in, 1);
  const auto w = randomValues(out * in, 2, 0.2f);
  const auto b = randomValues(out, 3);
  const nd::array xa(x, {2, 3, in});
  struct Case {
    const char* name;
    bool bias;
    bool strayBiases;  // quantization offsets without scales are ignored
  } cases[] = {{"no bias", false, false}, {"bias", true, false}, {"stray biases", true, true}};
  for (const Case& c : cases) {
    TensorMap map{{"l.weight", nd::array(w, {out, in})}};
    if (c.bias) map.emplace("l.bias", nd::array(b, {out}));
    // The names differ by two letters: l.bias is added to the output, while l.biases are the
    // offsets of a quantized weight and mean nothing without l.scales.
    if (c.strayBiases) map.emplace("l.biases", nd::ones({out, 1}));
    const nd::array y = vorn2::linearLayer(*weights_, xa, "l", map);
    EXPECT_EQ(y.shape(), (nd::Shape{2, 3, out})) << c.name;
    EXPECT_EQ(y.dtype(), nd::float32);
    // The loops know only rows, so the leading axes 2 and 3 are passed as 6 rows. The row-major
    // order makes the two layouts agree.
    expectNear(y.to_float_vector(), plainProduct(x, w, 6, in, out, c.bias ? &b : nullptr), 1e-5f);
  }
}

// The packed layout decoded here by hand: four bytes per word, the first
// element in the lowest byte, w = scale * q + offset per group of 64.
std::vector<float> unpack(const nd::array& packed, const nd::array& scales,
                          const nd::array& biases, int64_t out, int64_t in) {
  // The loops below index raw words by row and column, which is right only for a dense row-major
  // array, so one is made first.
  const nd::array words = nd::contiguous(packed);
  const uint32_t* p = words.data<uint32_t>();
  const auto s = scales.to_float_vector();
  const auto b = biases.to_float_vector();
  std::vector<float> w(static_cast<size_t>(out * in));
  for (int64_t o = 0; o < out; ++o) {
    for (int64_t i = 0; i < in; ++i) {
      // For column 70 of a row the word is 70 / 4 = 17 and the byte 70 % 4 = 2, so the value is
      // shifted down by 16 bits. Its group is 70 / 64 = 1. The number of columns must be a
      // multiple of 64 for these divisions to address the rows correctly.
      const uint32_t q = (p[o * (in / 4) + i / 4] >> (8 * (i % 4))) & 0xFF;
      const int64_t g = o * (in / 64) + i / 64;
      w[o * in + i] = s[g] * static_cast<float>(q) + b[g];
    }
  }
  return w;
}

TEST_F(LinearLayer, QuantizedPathMatchesTheReferenceProduct) {
  const auto path = vorn_test::referenceVectorsPath();
  // The reference file is required: if it is absent the test fails and is not skipped.
  ASSERT_TRUE(std::filesystem::exists(path)) << path;
  auto [ref, meta] = nd::load_safetensors(path.string());
  const TensorMap map{{"q.weight", ref.at("q8_wq")},
                      {"q.scales", ref.at("q8_scales")},
                      {"q.biases", ref.at("q8_biases")}};
  const nd::array x = ref.at("q_x");  // [3, 128] against [256, 128]
  const nd::array y = vorn2::linearLayer(*weights_, x, "q", map);
  EXPECT_EQ(y.shape(), (nd::Shape{3, 256}));
  // Compares with a stored product first and with the hand-decoded weight afterwards, so a mistake
  // in either reference would show up as a disagreement.
  expectNear(y.to_float_vector(), ref.at("q8_qmm_x_f32").to_float_vector(), 1e-4f);
  // The same against the hand-decoded weight.
  const auto w = unpack(ref.at("q8_wq"), ref.at("q8_scales"), ref.at("q8_biases"), 256, 128);
  expectNear(y.to_float_vector(), plainProduct(x.to_float_vector(), w, 3, 128, 256), 1e-4f);
}

TEST_F(LinearLayer, QuantizedPathWithBiasInBfloat16) {
  const int64_t in = 128, out = 16;
  const nd::array wf(randomValues(out * in, 4, 0.1f), {out, in});
  // Groups of 64 with 8 bits each. The result holds the packed weight, the scales and the offsets
  // in this order.
  const auto q = nd::quantize(nd::astype(wf, nd::bfloat16), 64, 8);
  const auto b = randomValues(out, 5);
  const TensorMap map{{"q.weight", q[0]},
                      {"q.scales", q[1]},
                      {"q.biases", q[2]},
                      {"q.bias", nd::astype(nd::array(b, {out}), nd::bfloat16)}};
  const nd::array x = nd::astype(nd::array(randomValues(2 * 5 * in, 6), {2, 5, in}), nd::bfloat16);
  const nd::array y = vorn2::linearLayer(*weights_, x, "q", map);
  EXPECT_EQ(y.shape(), (nd::Shape{2, 5, out}));
  EXPECT_EQ(y.dtype(), nd::bfloat16);
  // The bias goes through bfloat16 here as well, so that its rounding is part of the expected
  // value and not counted as an error of the layer.
  const nd::array bb = nd::astype(nd::array(b, {out}), nd::bfloat16);
  const auto want = plainProduct(x.to_float_vector(), unpack(q[0], q[1], q[2], out, in), 10, in,
                                 out, nullptr);
  const auto bias = bb.to_float_vector();
  std::vector<float> withBias(want.size());
  // The output is flattened with the 16 outputs as the fastest axis, so k % out is the output
  // whose bias applies.
  for (size_t k = 0; k < want.size(); ++k) withBias[k] = want[k] + bias[k % out];
  // bfloat16 has 8 significant bits, and its steps just above 1 are about 0.008, so a bound as
  // tight as in the float32 tests could not hold.
  expectNear(y.to_float_vector(), withBias, 2e-2f);
}

TEST_F(LinearLayer, ScalesWithoutBiasesFailLikeTheQuantizedProduct) {
  const nd::array wf(randomValues(8 * 64, 7), {8, 64});
  const auto q = nd::quantize(wf, 64, 8);
  const TensorMap map{{"q.weight", q[0]}, {"q.scales", q[1]}};
  const nd::array x(randomValues(64, 8), {1, 64});
  // The expected error is taken from the library's own call, so the test does not depend on its
  // wording. The type name is compared too, which shows that the layer passes the exception on
  // unchanged.
  std::string expected;
  try {
    nd::quantized_matmul(x, q[0], q[1], std::nullopt, true, 64, 8, "affine");
    FAIL() << "the quantized product accepted missing biases";
  } catch (const std::exception& e) {
    expected = std::string(typeid(e).name()) + ": " + e.what();
  }
  try {
    vorn2::linearLayer(*weights_, x, "q", map);
    FAIL() << "a layer without biases was evaluated";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(typeid(e).name()) + ": " + e.what(), expected);
  }
}

TEST_F(LinearLayer, MissingWeightIsReportedFirst) {
  // The scales have no offsets, which would be an error of its own in the quantized product. The
  // message must still name the missing weight.
  const TensorMap map{{"l.scales", nd::ones({4, 1})}, {"l.bias", nd::zeros({4})}};
  try {
    vorn2::linearLayer(*weights_, nd::ones({1, 64}), "l", map);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "missing checkpoint tensor: l.weight");
  }
}

TEST_F(LinearLayer, LoRAGroupsAddInOrderAfterTheBias) {
  const int64_t in = 12, out = 6, rows = 4;
  const auto x = randomValues(rows * in, 10);
  const auto w = randomValues(out * in, 11, 0.3f);
  const auto b = randomValues(out, 12);
  const TensorMap map{{"l.weight", nd::array(w, {out, in})}, {"l.bias", nd::array(b, {out})}};
  const int64_t r1 = 2, r2 = 3;
  const auto d1 = randomValues(r1 * in, 13), u1 = randomValues(out * r1, 14);
  const auto d2 = randomValues(r2 * in, 15), u2 = randomValues(out * r2, 16);
  // Two groups of rank 2 and 3. The first matrix maps the 12 inputs down to the rank, the second
  // maps the rank up to the 6 outputs.
  weights_->loraDeltas["l"] = {
      LoRADelta{nd::array(d1, {r1, in}), nd::array(u1, {out, r1}), {}},
      LoRADelta{nd::array(d2, {r2, in}), nd::array(u2, {out, r2}), {}}};
  weights_->loraDeltas["empty"] = {};

  std::vector<float> want = plainProduct(x, w, rows, in, out, &b);
  // Builds the expected sum in the same order, with the two small products applied one after the
  // other: for rank 2 the 4 x 12 input becomes 4 x 2 and then 4 x 6. No further scale is applied
  // to the term.
  for (auto [d, u, r] : {std::tuple{&d1, &u1, r1}, std::tuple{&d2, &u2, r2}}) {
    const auto t = plainProduct(x, *d, rows, in, r);
    const auto term = plainProduct(t, *u, rows, r, out);
    for (size_t k = 0; k < want.size(); ++k) want[k] += term[k];
  }
  const nd::array xa(x, {rows, in});
  expectNear(vorn2::linearLayer(*weights_, xa, "l", map).to_float_vector(), want, 1e-5f);

  // Keys other than the prefix, and empty groups, add nothing.
  TensorMap other{{"m.weight", nd::array(w, {out, in})}, {"empty.weight", nd::array(w, {out, in})}};
  const auto plain = plainProduct(x, w, rows, in, out);
  // The groups stored for l are still in the weight store here, so a lookup that ignored the
  // prefix would change this result.
  expectNear(vorn2::linearLayer(*weights_, xa, "m", other).to_float_vector(), plain, 1e-5f);
  expectNear(vorn2::linearLayer(*weights_, xa, "empty", other).to_float_vector(), plain, 1e-5f);
}

TEST_F(LinearLayer, LoRATermsPromoteTheLayerType) {
  const int64_t in = 8, out = 4;
  const TensorMap map{{"l.weight", nd::astype(nd::array(randomValues(out * in, 20), {out, in}),
                                              nd::bfloat16)}};
  const nd::array x = nd::astype(nd::array(randomValues(in, 21), {1, in}), nd::bfloat16);
  // Taken before a group is stored, to show that the layer by itself keeps the bfloat16 type.
  EXPECT_EQ(vorn2::linearLayer(*weights_, x, "l", map).dtype(), nd::bfloat16);
  // The LoRA matrices are left in float32 while input and weight are bfloat16. Adding their
  // product promotes the sum, so the caller gets float32 back and the term is not rounded down.
  weights_->loraDeltas["l"] = {LoRADelta{nd::array(randomValues(2 * in, 22), {2, in}),
                                         nd::array(randomValues(out * 2, 23), {out, 2}), {}}};
  EXPECT_EQ(vorn2::linearLayer(*weights_, x, "l", map).dtype(), nd::float32);
}

}  // namespace
