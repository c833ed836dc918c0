/*
 * Checks that readModelDimensions derives the model's widths from tensor shapes alone. layoutMaps
 * turns a synthetic checkpoint layout into two maps, one for the text encoder and one for the
 * transformer, and the tests compare what the reader returns with the dimensions that produced the
 * layout. The failure tests put in one tensor of a wrong shape and require a std::invalid_argument
 * whose text holds that tensor's name. The values in the tensors play no part, since the maps hold
 * only zeros.
 */
#include "model/checkpoint_dimensions.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "synthetic_checkpoint.h"

namespace {

using vorn2::ModelDimensions;
using vorn2::TensorMap;
using vorn_test::SyntheticCheckpointOptions;

struct Maps {
  TensorMap textEncoder, transformer;
};

// The checkpoint's layout as zero-stride views of the stored shapes and types.
Maps layoutMaps(SyntheticCheckpointOptions o) {
  // These two settings override whatever the caller chose, so the vocabulary stays at 16 rows and
  // both parts are laid out for every case.
  o.embeddingRows = 16;
  o.parts = vorn_test::kTransformerPart | vorn_test::kTextEncoderPart;
  Maps maps;
  for (const auto& t : vorn_test::syntheticCheckpointLayout(o).tensors) {
    TensorMap& m = t.part == "text_encoder" ? maps.textEncoder : maps.transformer;
    // The source array has the same rank but size 1 on each axis, so one element backs the whole
    // tensor. That keeps even the production layout cheap to build.
    m.emplace(t.name, nd::broadcast_to(nd::zeros(nd::Shape(t.shape.size(), 1), t.dtype), t.shape));
  }
  return maps;
}

// Uses EXPECT for each field, so one run reports all the widths that differ. A field that is not
// listed here goes unchecked.
void expectWidths(const ModelDimensions& got, const ModelDimensions& want) {
  EXPECT_EQ(got.textHidden, want.textHidden);
  EXPECT_EQ(got.textHeadDim, want.textHeadDim);
  EXPECT_EQ(got.modelWidth, want.modelWidth);
  EXPECT_EQ(got.ropeAxes, want.ropeAxes);
  EXPECT_EQ(got.textLayers, want.textLayers);
  EXPECT_EQ(got.denoiserHeads, want.denoiserHeads);
  EXPECT_EQ(got.textTaps, want.textTaps);
}

TEST(CheckpointDimensions, RotaryAxesSplitAQuarterAndTwoHalvesOfTheRest) {
  EXPECT_EQ(vorn2::rotaryAxes(128), (std::array<int, 3>{32, 48, 48}));
  // A quarter of 8 is 2, which leaves 6. Its halves would be 3, an odd size that cannot form
  // rotation pairs, so the split is 2 and 4 and the sum stays 8.
  EXPECT_EQ(vorn2::rotaryAxes(8), (std::array<int, 3>{2, 2, 4}));
  EXPECT_EQ(vorn2::rotaryAxes(16), ModelDimensions::reduced(16).ropeAxes);
  EXPECT_EQ(vorn2::rotaryAxes(32), ModelDimensions::reduced(32).ropeAxes);
}

TEST(CheckpointDimensions, WidthsComeFromTheTensorShapes) {
  SyntheticCheckpointOptions production;  // the production layout
  SyntheticCheckpointOptions reduced;
  reduced.dims = ModelDimensions::reduced(32);
  reduced.denoiserMlpWidth = 4096;
  const struct {
    const char* name;
    SyntheticCheckpointOptions options;
  } cases[] = {
      {"production", production},
      {"tiny", vorn_test::tinyCheckpointOptions()},
      {"reduced", reduced},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Maps maps = layoutMaps(c.options);
    // The dimensions that generated the layout are also the expected result, so this is a round
    // trip through the tensor shapes.
    expectWidths(vorn2::readModelDimensions(maps.textEncoder, maps.transformer), c.options.dims);
  }
}

TEST(CheckpointDimensions, AbsentTensorsKeepTheProductionWidths) {
  const Maps tiny = layoutMaps(vorn_test::tinyCheckpointOptions());
  // The text encoder alone gives its widths; D stays the production one.
  const ModelDimensions d = vorn2::readModelDimensions(tiny.textEncoder, {});
  EXPECT_EQ(d.textHidden, vorn_test::tinyDimensions().textHidden);
  EXPECT_EQ(d.modelWidth, ModelDimensions{}.modelWidth);
  // With both maps empty no width can be read, so the result must equal a default-constructed
  // ModelDimensions.
  expectWidths(vorn2::readModelDimensions({}, {}), ModelDimensions{});
}

// One tensor of the tiny layout replaced by one of another shape: the
// failure names it.
TEST(CheckpointDimensions, ADisagreeingTensorFailsNamingIt) {
  const struct {
    bool textEncoder;
    const char* name;
    nd::Shape shape;
    nd::Dtype dtype;
  } cases[] = {
      {true, "layers.3.post_attention_layernorm.weight", {81}, nd::bfloat16},
      {true, "layers.7.self_attn.k_norm.weight", {10}, nd::bfloat16},
      {true, "layers.20.self_attn.q_proj.weight", {255, 80}, nd::bfloat16},
      {true, "layers.34.mlp.up_proj.weight", {65, 80}, nd::bfloat16},
      // The text encoder's width decides; the fusion layers must agree.
      {false, "txtmlp.norm.scale", {96}, nd::bfloat16},
      {false, "txtfusion.refiner_blocks.1.attn.qknorm.knorm.scale", {8}, nd::bfloat16},
      {false, "blocks.27.postnorm.scale", {392}, nd::bfloat16},
      {false, "blocks.11.attn.qknorm.qnorm.scale", {16}, nd::bfloat16},
      {false, "blocks.5.attn.wk.weight", {97, 96}, nd::uint32},
      {false, "blocks.2.mod.lin", {6 * 384 + 6}, nd::bfloat16},
      {false, "last.linear.weight", {60, 96}, nd::uint32},
      {false, "txtmlp.linear_out.weight", {392, 16}, nd::uint32},
      // A width that does not split into the fixed head count.
      {false, "blocks.0.prenorm.scale", {48 * 7}, nd::bfloat16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Maps maps = layoutMaps(vorn_test::tinyCheckpointOptions());
    TensorMap& m = c.textEncoder ? maps.textEncoder : maps.transformer;
    // Guards the table itself: a misspelled name would add a new tensor instead of replacing one,
    // and the case would test nothing.
    ASSERT_EQ(m.count(c.name), 1u);
    // The rest of the tiny layout stays consistent, so this tensor is the only possible cause of
    // the error. In the uint32 cases a column is a word of four packed 8-bit values, so 96 columns
    // stand for 384 inputs.
    m.insert_or_assign(c.name, nd::zeros(c.shape, c.dtype));
    try {
      vorn2::readModelDimensions(maps.textEncoder, maps.transformer);
      // Reached only if the reader returned normally. ADD_FAILURE records the failure without
      // leaving the loop, so the remaining cases still run.
      ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.name), std::string::npos) << e.what();
    }
  }
}

TEST(CheckpointDimensions, WidthsThatDoNotSplitIntoTheHeadsFail) {
  const struct {
    bool textEncoder;
    const char* name;
    nd::Shape shape;
  } cases[] = {
      {true, "embed_tokens.weight", {16, 90}},              // 20 fusion heads
      {true, "layers.0.self_attn.q_norm.weight", {7}},      // rotate-half pairs
      {false, "blocks.0.prenorm.scale", {48 * 6}},          // odd head width
      {false, "blocks.0.prenorm.scale", {100}},             // 48 heads
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The map holds a single tensor, so there is nothing for it to disagree with; the error has to
    // come from the width itself. For example, 90 split over 20 heads gives 4.5.
    TensorMap m{{c.name, nd::zeros(c.shape, nd::bfloat16)}};
    try {
      if (c.textEncoder) vorn2::readModelDimensions(m, {});
      else vorn2::readModelDimensions({}, m);
      ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.name), std::string::npos) << e.what();
    }
  }
}

}  // namespace
