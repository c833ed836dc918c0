#include "pipeline/generation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <optional>
#include <thread>

#include "cache_clears.h"
#include "model/denoiser.h"
#include "pipeline/engine.h"
#include "pipeline/signpost.h"
#include "synthetic_checkpoint.h"
#include "tensor/test_hooks.h"

namespace vorn2 {
namespace {

constexpr uint64_t GiB = uint64_t{1} << 30;

// ---------------------------------------------------------------- pipeline pieces

TEST(ValidateRequest, RejectsBadSizesAndStepCountsWithClearErrors) {
  struct Case {
    int32_t height, width, steps;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {1024, 1024, 8, nullptr},
      {16, 16384, 1, nullptr},
      {1000, 1024, 8, "height and width must be divisible by 16"},
      {1024, 1000, 8, "height and width must be divisible by 16"},
      {1000, 1024, 0, "height and width must be divisible by 16"},  // sizes first
      {-1000, 1024, 8, "height and width must be divisible by 16"},
      {INT32_MAX, 1024, 8, "height and width must be divisible by 16"},
      {0, 1024, 8, "height and width must be positive"},
      {1024, -16, 8, "height and width must be positive"},
      {INT32_MIN, 1024, 8, "height and width must be positive"},
      {16400, 1024, 8, "height and width must be at most 16384"},
      {1024, 2147483632, 8, "height and width must be at most 16384"},
      {1024, 1024, 0, "steps must be positive"},
      {1024, 1024, -8, "steps must be positive"},
      {1024, 1024, 10001, "steps must be at most 10000"},
      {1024, 1024, INT32_MAX, "steps must be at most 10000"},
  };
  for (const Case& c : cases) {
    GenerateOptions o;
    o.height = c.height;
    o.width = c.width;
    o.steps = c.steps;
    SCOPED_TRACE(std::to_string(c.height) + "x" + std::to_string(c.width) + " steps " +
                 std::to_string(c.steps));
    if (c.error == nullptr) {
      EXPECT_NO_THROW(validateRequest(o));
      continue;
    }
    try {
      validateRequest(o);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

TEST(ConfigLine, NamesSizeModeTierAndBudget) {
  GenerateOptions o;
  o.width = 768;
  o.height = 1024;
  EXPECT_EQ(configLine(o, "16 GB", 11 * GiB),
            "[config] 768x1024 prediction reuse, 16 GB memory tier, budget 11.0 GiB\n");
  o.exact = true;
  EXPECT_EQ(configLine(o, "96+ GB", 180 * GiB + GiB / 4),
            "[config] 768x1024 exact evaluations, 96+ GB memory tier, budget 180.2 GiB\n");
  // The mode follows `exact` alone, even when reuse is off for other reasons.
  o.exact = false;
  o.scheduler = "euler";
  EXPECT_NE(configLine(o, "32 GB", 26 * GiB).find(" prediction reuse, "), std::string::npos);
}

TEST(PreparedSizes, KeyAndPreparationMessage) {
  EXPECT_EQ(preparedSizeKey(1024, 768), uint64_t{1024} | (uint64_t{768} << 32));
  EXPECT_NE(preparedSizeKey(1024, 768), preparedSizeKey(768, 1024));
  EXPECT_STREQ(preparationMessage(true, true), "Preparing latent noise");
  EXPECT_STREQ(preparationMessage(false, true), "Preparing inference");
  EXPECT_STREQ(preparationMessage(false, false), "Loading model and preparing inference");
}

TEST(PositionIds, TextAtTheOriginThenImageTokensRowByRow) {
  // 1024 x 768: a 64 x 48 patch grid after 5 text tokens.
  const nd::array ids = positionIds(5, 64, 48);
  ASSERT_EQ(ids.shape(), (nd::Shape{1, 5 + 3072, 3}));
  EXPECT_EQ(ids.dtype(), nd::float32);
  const std::vector<float> v = ids.to_float_vector();
  auto at = [&](int64_t token) {
    return std::vector<float>(v.begin() + token * 3, v.begin() + token * 3 + 3);
  };
  for (int64_t t = 0; t < 5; ++t) EXPECT_EQ(at(t), (std::vector<float>{0, 0, 0}));
  EXPECT_EQ(at(5 + 0), (std::vector<float>{0, 0, 0}));
  EXPECT_EQ(at(5 + 47), (std::vector<float>{0, 0, 47}));
  EXPECT_EQ(at(5 + 48), (std::vector<float>{0, 1, 0}));
  EXPECT_EQ(at(5 + 3071), (std::vector<float>{0, 63, 47}));
}

TEST(RotaryTable, ThreeAxisTablesJoinedWithAHeadAxis) {
  for (const ModelDimensions& dims : {ModelDimensions{}, ModelDimensions::reduced(16)}) {
    const nd::array table = rotaryTable(positionIds(3, 2, 4), dims);
    const int64_t pairs = (dims.ropeAxes[0] + dims.ropeAxes[1] + dims.ropeAxes[2]) / 2;
    ASSERT_EQ(table.shape(), (nd::Shape{1, 1, 3 + 8, pairs, 2, 2}));
    // The denoiser's own assembly of the same sequence agrees.
    EXPECT_TRUE(nd::array_equal(table, denoiserRopeTable(3, 2, 4, dims)));
    // Text tokens are not rotated: identity matrices.
    const std::vector<float> v = table.to_float_vector();
    for (int64_t j = 0; j < pairs; ++j) {
      EXPECT_EQ(v[j * 4 + 0], 1.0f);
      EXPECT_EQ(v[j * 4 + 1], -0.0f);
      EXPECT_EQ(v[j * 4 + 3], 1.0f);
    }
  }
}

// ---------------------------------------------------------------- whole generations

struct Report {
  double fraction;
  std::string message;
  double seconds;
  bool callerThread;
};

// An engine on the tiny synthetic checkpoint with the memory plan of a
// machine of `memoryGiB`.
std::unique_ptr<Engine> tinyEngine(uint64_t memoryGiB) {
  nd::gpu::set_device_info_override(nd::DeviceInfo{
      {"memory_size", size_t(memoryGiB * GiB)},
      {"max_recommended_working_set_size", size_t(memoryGiB * GiB * 3 / 4)}});
  auto engine = std::make_unique<Engine>(vorn_test::tinyCheckpointFolder().string());
  nd::gpu::set_device_info_override(std::nullopt);
  return engine;
}

GenerateOptions tinyRequest(int32_t size = 64, int32_t steps = 8) {
  GenerateOptions o;
  o.prompt = "a lighthouse at dusk";
  o.height = size;
  o.width = size;
  o.steps = steps;
  return o;
}

struct Outcome {
  nd::array image;
  std::vector<Report> reports;
  std::string err;  // standard error
  bool cancelled = false;
  std::string error;
};

Outcome generate(Engine& engine, const GenerateOptions& o, bool withProgress = true,
                 int cancelAtPoll = -1,
                 std::function<void(const Report&)> onReport = {}) {
  Outcome out;
  const std::thread::id caller = std::this_thread::get_id();
  ProgressCallback progress;
  if (withProgress) {
    progress = [&, busy = std::make_shared<std::atomic<bool>>(false)](
                   double f, const std::string& m, double s) {
      // Reports never come from two threads at once.
      EXPECT_FALSE(busy->exchange(true)) << m;
      out.reports.push_back({f, m, s, std::this_thread::get_id() == caller});
      if (onReport) onReport(out.reports.back());
      busy->store(false);
    };
  }
  int polls = 0;
  CancelCallback cancel;
  if (cancelAtPoll >= 0) cancel = [&] { return polls++ == cancelAtPoll; };
  testing::internal::CaptureStderr();
  try {
    out.image = engine.generate(o, progress, cancel);
  } catch (const GenerationCancelled& e) {
    out.cancelled = true;
    EXPECT_STREQ(e.what(), "Generation cancelled");
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  out.err = testing::internal::GetCapturedStderr();
  return out;
}

std::vector<Report> fixedReports(const std::vector<Report>& reports) {
  std::vector<Report> fixed;
  for (const Report& r : reports) {
    if (r.callerThread && r.message.rfind("Denoising", 0) != 0) fixed.push_back(r);
  }
  return fixed;
}

TEST(Generate, TinyCheckpointGivesAFiniteImageIdenticalAcrossRunsAndThreads) {
  auto engine = tinyEngine(16);
  const GenerateOptions o = tinyRequest();
  const int threads = nd::num_threads();
  nd::set_num_threads(1);
  const Outcome one = generate(*engine, o, false);
  nd::set_num_threads(16);
  const Outcome sixteen = generate(*engine, o, false);
  nd::set_num_threads(threads);
  ASSERT_TRUE(one.image.valid()) << one.error;
  EXPECT_EQ(one.image.shape(), (nd::Shape{1, 3, 1, 64, 64}));
  EXPECT_EQ(nd::min(nd::isfinite(one.image)).item<bool>(), true);
  EXPECT_TRUE(nd::array_equal(one.image, sixteen.image));

  // A non-square size keeps its orientation.
  GenerateOptions wide = tinyRequest(64, 2);
  wide.width = 96;
  const Outcome w = generate(*engine, wide, false);
  ASSERT_TRUE(w.image.valid()) << w.error;
  EXPECT_EQ(w.image.shape(), (nd::Shape{1, 3, 1, 64, 96}));

  // The compiled-step tier gives the same image as the blockwise tier.
  auto large = tinyEngine(64);
  ASSERT_EQ(large->memoryPlan.blocksPerEvaluation, 28);
  EXPECT_TRUE(nd::array_equal(generate(*large, o, false).image, one.image));
}

// The blockwise tiers release the cache after every n blocks of each
// evaluation, the compiled-step tier never inside the denoiser; the VAE
// decode releases it after each stage on the tiers that decode stepwise.
TEST(Generate, CacheReleasesFollowTheMemoryTier) {
  const struct {
    uint64_t memoryGiB;
    size_t perEvaluation;  // 28 / blocksPerEvaluation
    size_t decoding;       // 22 stages and the release of the VAE
  } cases[] = {{16, 28, 23}, {24, 14, 23}, {32, 7, 23}, {64, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.memoryGiB);
    auto engine = tinyEngine(c.memoryGiB);
    // 0 before the sampler, 1 sampling, 2 decoding, 3 after.
    std::atomic<int> phase{0};
    std::atomic<size_t> counts[4] = {};
    std::vector<size_t> released;
    vorn_test::CacheClearRecorder recorder([&] { ++counts[phase.load()]; });
    const Outcome out = generate(*engine, tinyRequest(32, 8), true, -1, [&](const Report& r) {
      if (!r.callerThread) return;
      if (r.fraction == 0.12) phase = 1;
      else if (r.message == "Decoding image") phase = 2;
      else if (r.message == "Finishing image") phase = 3;
    });
    ASSERT_TRUE(out.image.valid()) << out.error;
    // Eight steps with prediction reuse evaluate six times; one more
    // release follows the sampler.
    EXPECT_EQ(counts[1].load(), 6 * c.perEvaluation + 1);
    EXPECT_EQ(counts[2].load(), c.decoding);
    EXPECT_EQ(counts[3].load(), 0u);
    for (const auto& clear : recorder.clears()) EXPECT_EQ(clear.cachedAfter, 0u);
  }
}

TEST(Generate, ReportsConfigAndTimingLines) {
  auto engine = tinyEngine(16);
  const Outcome first = generate(*engine, tinyRequest());
  ASSERT_TRUE(first.image.valid()) << first.error;
  const std::vector<Report> fixed = fixedReports(first.reports);
  const std::vector<std::pair<double, std::string>> expected = {
      {0.04, "Encoding prompt"},
      {0.12, "Loading model and preparing inference"},
      {0.88, "Decoding image"},
      {0.97, "Finishing image"}};
  ASSERT_EQ(fixed.size(), expected.size());
  for (size_t k = 0; k < fixed.size(); ++k) {
    EXPECT_EQ(fixed[k].fraction, expected[k].first);
    EXPECT_EQ(fixed[k].message, expected[k].second);
    EXPECT_EQ(fixed[k].seconds, k < 2 ? -1.0 : 0.0);
  }
  // Denoising reports in between, decoding ticks after 0.88, never backwards.
  double previous = 0;
  int denoising = 0;
  for (const Report& r : first.reports) {
    EXPECT_GE(r.fraction, previous) << r.message;
    previous = r.fraction;
    if (r.callerThread && r.message.rfind("Denoising", 0) == 0) ++denoising;
    if (!r.callerThread && r.message == "Decoding image") {
      EXPECT_GT(r.fraction, 0.88);
      EXPECT_LT(r.fraction, 0.9646);
    }
  }
  EXPECT_EQ(denoising, 6 + 8);  // six starts, eight ends
  EXPECT_EQ(first.reports.back().message, "Finishing image");

  const std::string config =
      "[config] 64x64 prediction reuse, 16 GB memory tier, budget 11.0 GiB\n";
  EXPECT_EQ(first.err.substr(0, config.size()), config);
  EXPECT_NE(first.err.find("[1/8]  current "), std::string::npos);
  EXPECT_NE(first.err.find(" (model preparation)"), std::string::npos);
  EXPECT_NE(first.err.find("[8/8]  current "), std::string::npos);

  // Same size again; then a new size on a prepared engine.
  const Outcome second = generate(*engine, tinyRequest(64, 1));
  EXPECT_EQ(fixedReports(second.reports)[1].message, "Preparing latent noise");
  EXPECT_EQ(second.err.find(" (model preparation)"), std::string::npos);
  const Outcome third = generate(*engine, tinyRequest(32, 1));
  EXPECT_EQ(fixedReports(third.reports)[1].message, "Preparing inference");
  EXPECT_EQ(engine->preparedSizes.size(), 2u);
  EXPECT_TRUE(engine->preparedSizes.count(preparedSizeKey(32, 32)));
}

TEST(Generate, PhaseSignpostsOfOneRun) {
  auto engine = tinyEngine(16);
  SignpostRecorder recorder;
  ASSERT_TRUE(generate(*engine, tinyRequest(), false).image.valid());
  std::vector<std::string> trace;
  for (const SignpostEvent& e : recorder.events()) {
    trace.push_back((e.kind == SignpostEvent::Kind::begin ? "+" : "-") + e.message);
  }
  std::vector<std::string> expected = {"+Vorn total", "+Prompt encoding", "-Prompt encoding"};
  for (int k = 0; k < 6; ++k) {
    expected.push_back("+Denoiser evaluation");
    expected.push_back("-Denoiser evaluation");
  }
  for (const char* e : {"+VAE decode", "-VAE decode", "-Vorn total"}) expected.push_back(e);
  EXPECT_EQ(trace, expected);
}

TEST(Generate, BadRequestFailsBeforeAnyWorkInsideTheTotalSignpost) {
  auto engine = tinyEngine(16);
  SignpostRecorder recorder;
  GenerateOptions o = tinyRequest();
  o.height = 1000;
  int polls = 0;
  bool reported = false;
  testing::internal::CaptureStderr();
  try {
    engine->generate(o, [&](double, const std::string&, double) { reported = true; },
                     [&] { return ++polls < 0; });
    ADD_FAILURE() << "accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "height and width must be divisible by 16");
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(polls, 0);
  EXPECT_FALSE(reported);
  EXPECT_TRUE(engine->promptCache.entries.empty());
  const auto events = recorder.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message, "Vorn total");
  EXPECT_EQ(events[1].kind, SignpostEvent::Kind::end);
}

TEST(Generate, CancelAtEachPhase) {
  // Two steps. Polls: 0 before encoding; 1 to 36 inside the text encoder
  // (after tokenization and after each of its 35 layers); e = 37 after
  // encoding, e + 1 .. e + 4 the sampler's (start and end of each step),
  // e + 5 after the loop, e + 6 after decoding.
  constexpr int e = 37;
  struct Case {
    int poll;
    bool sizePrepared;
    const char* lastReport;
    bool textEncoderLoaded, transformerLoaded, vaeLoaded;
  };
  const Case cases[] = {
      {0, false, nullptr, true, false, false},
      {1, false, "Encoding prompt", true, false, false},
      {20, false, "Encoding prompt", true, false, false},
      {e, false, "Encoding prompt", true, false, false},
      {e + 1, false, "Loading model and preparing inference", false, true, false},
      {e + 2, true, "Denoising 1 of 2", false, true, false},
      {e + 5, true, "Denoising 2 of 2", false, true, false},
      {e + 6, true, "Decoding image", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.poll);
    auto engine = tinyEngine(16);
    const double decodeEstimate = engine->lastDecodeSeconds;
    const Outcome out = generate(*engine, tinyRequest(64, 2), true, c.poll);
    EXPECT_TRUE(out.cancelled) << out.error;
    const std::vector<Report> fixed = fixedReports(out.reports);
    std::string last;
    for (const Report& r : out.reports) {
      if (r.callerThread) last = r.message;
    }
    EXPECT_EQ(last, c.lastReport ? c.lastReport : "");
    EXPECT_EQ(engine->preparedSizes.count(preparedSizeKey(64, 64)) == 1, c.sizePrepared);
    EXPECT_EQ(engine->modelPrepared, c.sizePrepared);
    EXPECT_EQ(!engine->weights.textEncoder.empty(), c.textEncoderLoaded);
    EXPECT_EQ(!engine->weights.transformer.empty(), c.transformerLoaded);
    EXPECT_EQ(!engine->weights.vae.empty(), c.vaeLoaded);
    // Only a completed decode replaces the estimate, and only a completed
    // encoding fills the prompt cache.
    EXPECT_EQ(engine->lastDecodeSeconds != decodeEstimate, c.poll == e + 6);
    EXPECT_EQ(engine->promptCache.entries.size(), c.poll >= e ? 1u : 0u);
  }
}

TEST(Generate, ReleasesEachPartAfterItsPhaseOnSmallTiers) {
  for (uint64_t memory : {16, 64}) {
    SCOPED_TRACE(memory);
    auto engine = tinyEngine(memory);
    const bool release = memory < 48;
    ASSERT_EQ(engine->memoryPlan.releaseTextEncoder, release);
    // What is loaded when each fixed report is made.
    std::vector<std::string> states;
    Engine& e = *engine;
    const Outcome out = generate(e, tinyRequest(64, 2), true, -1, [&](const Report& r) {
      if (!r.callerThread || r.message.rfind("Denoising", 0) == 0) return;
      std::string s;
      s += e.weights.textEncoder.empty() ? '-' : 'T';
      s += e.weights.transformer.empty() ? '-' : 'D';
      s += e.weights.vae.empty() ? '-' : 'V';
      states.push_back(s);
    });
    ASSERT_TRUE(out.image.valid()) << out.error;
    const std::vector<std::string> expected =
        release ? std::vector<std::string>{"T--", "-D-", "---", "---"}
                : std::vector<std::string>{"TDV", "TDV", "TDV", "TDV"};
    EXPECT_EQ(states, expected);
    EXPECT_EQ(e.weights.vae.empty(), release);
    EXPECT_EQ(e.weights.transformer.empty(), release);
    EXPECT_EQ(e.weights.textEncoder.empty(), release);
    if (release) {
      EXPECT_TRUE(e.weights.loraDeltas.empty());
      EXPECT_TRUE(e.weights.appliedLoRAPaths.empty());
    }
    // A second run reloads what was released and gives the same image; the
    // prompt comes from the cache.
    const Outcome again = generate(e, tinyRequest(64, 2), false);
    EXPECT_TRUE(nd::array_equal(again.image, out.image));
  }
}

TEST(Generate, GuidanceEncodesTheNegativePrompt) {
  auto engine = tinyEngine(64);
  GenerateOptions o = tinyRequest(64, 1);
  o.negativePrompt = "blurry";
  const Outcome plain = generate(*engine, o, false);
  ASSERT_TRUE(plain.image.valid()) << plain.error;
  EXPECT_EQ(engine->promptCache.entries.count("blurry"), 0u);  // guidance 1.0
  EXPECT_EQ(engine->promptCache.entries.size(), 1u);

  // Guided, with an empty negative prompt of another token count (its own
  // rotary table): encoded as " ".
  o = tinyRequest(64, 2);
  o.guidance = 2.0f;
  const Outcome guided = generate(*engine, o, false);
  ASSERT_TRUE(guided.image.valid()) << guided.error;
  EXPECT_EQ(engine->promptCache.entries.count(" "), 1u);
  EXPECT_NE(engine->promptCache.entries.at(" ").shape(1),
            engine->promptCache.entries.at(o.prompt).shape(1));
  EXPECT_EQ(nd::min(nd::isfinite(guided.image)).item<bool>(), true);
}

TEST(EvaluateDenoiser, CallsTheCompiledStepWithItsFourInputs) {
  auto engine = tinyEngine(16);
  const nd::array x = nd::zeros({1, 16, 4, 4});
  const nd::array t(std::vector<float>{0.5f}, nd::Shape{1});
  const nd::array text = nd::zeros({1, 3, engine->dims.modelWidth});
  const nd::array rope = rotaryTable(positionIds(3, 2, 2), engine->dims);
  std::vector<nd::array> seen;
  const Engine::CompiledStep step = [&](const std::vector<nd::array>& in) {
    seen = in;
    return std::vector<nd::array>{nd::full({1, 16, 4, 4}, 7.0f), nd::zeros({1})};
  };
  const nd::array viaStep = engine->evaluateDenoiser(step, x, t, text, rope);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[2].shape(), text.shape());
  EXPECT_EQ(seen[3].shape(), rope.shape());
  EXPECT_TRUE(nd::array_equal(viaStep, nd::full({1, 16, 4, 4}, 7.0f)));

  engine->weights.ensureTransformer();
  const nd::array direct = engine->evaluateDenoiser({}, x, t, text, rope);
  EXPECT_TRUE(nd::array_equal(direct, denoiserForward(*engine, x, t, text, rope)));
  EXPECT_EQ(direct.shape(), x.shape());
}

}  // namespace
}  // namespace vorn2
