#include "pipeline/sampler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "pipeline/signpost.h"

namespace vorn2 {
namespace {

using namespace std::chrono_literals;

// ---------------------------------------------------------------- reference arithmetic

double scalerRef(double u) { return u * (std::exp(std::pow(u, 0.3)) + 10.0); }

std::vector<double> scheduleRef(int n) {
  std::vector<double> s;
  for (int i = 0; i <= n; ++i) {
    const double t = 1.0 - double(i) / n;
    s.push_back(1.15 * t / (1.0 + 0.15 * t));
  }
  return s;
}

struct CoefficientsRef {
  double r, c1, c2, noiseStd;
};

// The 200-point left sums of 1/S and (u - s)/S over [sNext, s], in double.
CoefficientsRef coefficientsRef(double s, double sNext) {
  const double h = sNext - s, delta = (s - sNext) / 200.0;
  double a = 0, b = 0;
  for (int k = 0; k < 200; ++k) {
    const double u = sNext + k * delta;
    a += 1.0 / scalerRef(u);
    b += (u - s) / scalerRef(u);
  }
  const double r = scalerRef(sNext) / scalerRef(s);
  return {r, delta * a * scalerRef(sNext) + h, delta * b * scalerRef(sNext) + h * h / 2,
          std::sqrt(std::max(0.0, sNext * sNext - r * r * s * s))};
}

TEST(SigmaSchedule, EightStepsMatchTheShiftedLinearSchedule) {
  const std::vector<float> s = sigmaSchedule(8);
  const double published[] = {1,         0.8895028, 0.7752809, 0.6571429, 0.5348837,
                              0.4082840, 0.2771084, 0.1411043, 0};
  ASSERT_EQ(s.size(), 9u);
  const std::vector<double> ref = scheduleRef(8);
  for (int i = 0; i <= 8; ++i) {
    EXPECT_NEAR(s[i], published[i], 6e-8) << i;
    EXPECT_NEAR(s[i], ref[i], 1e-7) << i;
  }
  EXPECT_EQ(s[0], 1.0f);
  EXPECT_EQ(s[8], 0.0f);
}

TEST(SigmaSchedule, Float32WithOneFusedDenominator) {
  int fusionMatters = 0;  // cases where an unfused denominator rounds differently
  for (int n : {1, 7, 8, 9, 50, 100}) {
    const std::vector<float> s = sigmaSchedule(n);
    ASSERT_EQ(s.size(), size_t(n) + 1);
    for (int i = 0; i <= n; ++i) {
      const float t = 1.0f - float(i) / float(n);
      const float fused = (t * 1.15f) / std::fma(t, 0.15f, 1.0f);
      const volatile float product = t * 0.15f;
      const float unfused = (t * 1.15f) / (product + 1.0f);
      EXPECT_EQ(std::memcmp(&s[i], &fused, sizeof(float)), 0) << n << " " << i;
      if (unfused != fused) ++fusionMatters;
      if (i > 0) {
        EXPECT_LT(s[i], s[i - 1]);
      }
    }
  }
  EXPECT_GT(fusionMatters, 0);
}

TEST(ErSdeScalars, EachStepOfEightAgainstDoublePrecision) {
  const std::vector<float> s = sigmaSchedule(8);
  for (int i = 0; i < 7; ++i) {  // the last step has sNext = 0 and no scalars
    const ErSdeScalars c = erSdeScalars(s[i], s[i + 1]);
    const CoefficientsRef ref = coefficientsRef(s[i], s[i + 1]);
    EXPECT_NEAR(c.r, ref.r, 2e-7) << i;
    EXPECT_NEAR(c.h, double(s[i + 1]) - s[i], 1e-7) << i;
    EXPECT_NEAR(c.c1, ref.c1, 2e-6) << i;
    EXPECT_NEAR(c.c2, ref.c2, 2e-6) << i;
    EXPECT_NEAR(c.noiseStd, ref.noiseStd, 2e-6) << i;
    // Shapes of the terms: a blend weight below 1, a negative first-order
    // correction, some noise.
    EXPECT_GT(c.r, 0.0f);
    EXPECT_LT(c.r, 1.0f);
    EXPECT_LT(c.c1, 0.0f);
    EXPECT_GT(c.noiseStd, 0.0f);
  }
  EXPECT_NEAR(noiseScaler(1.0f), std::exp(1.0) + 10.0, 1e-5);
  EXPECT_EQ(noiseScaler(0.0f), 0.0f);
}

TEST(NoiseKeys, SeedWidenedWithSignAndXoredForTheSampler) {
  struct Case {
    int32_t seed;
    std::vector<int64_t> initial, sampler;  // {high word, low word}
  };
  const Case cases[] = {
      {0, {0, 0}, {0, 0x5de}},
      {-1, {0xffffffff, 0xffffffff}, {0xffffffff, 0xfffffa21}},
      {0x5de, {0, 0x5de}, {0, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(initialNoiseKey(c.seed).to_int_vector(), c.initial) << c.seed;
    EXPECT_EQ(samplerNoiseKey(c.seed).to_int_vector(), c.sampler) << c.seed;
  }
  EXPECT_TRUE(nd::array_equal(samplerNoiseKey(0), nd::random::key(0x5de)));
  EXPECT_TRUE(nd::array_equal(samplerNoiseKey(-1), nd::random::key(~uint64_t{0} ^ 0x5de)));
}

TEST(TimingLine, FormatOnAndOffATerminal) {
  struct Case {
    int32_t i, n;
    double seconds, average;
    bool reused, preparation, terminal;
    std::string line;
  };
  const Case cases[] = {
      {3, 8, 0.041, 1.949, true, false, true,
       "\r\x1b[2K[4/8]  current 0.04 s/it (reused)  avg 1.95 s/it"},
      {0, 8, 12.5, 12.5, false, true, false,
       "[1/8]  current 12.50 s/it (model preparation)  avg 12.50 s/it\n"},
      {7, 8, 2.0, 2.25, false, false, true,
       "\r\x1b[2K[8/8]  current 2.00 s/it  avg 2.25 s/it\n"},
      {5, 8, 0.004, 1.0, true, false, false,
       "[6/8]  current 0.00 s/it (reused)  avg 1.00 s/it\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(timingLine(c.i, c.n, c.seconds, c.average, c.reused, c.preparation, c.terminal),
              c.line);
  }
}

// ---------------------------------------------------------------- the step loop

const nd::Shape kShape{1, 16, 4, 6};

nd::array initialLatents() { return nd::random::normal(kShape, nd::float32, nd::random::key(7)); }

// Predictions of the stand-in denoiser: positive 0.5·x + t, negative 0.25·x - t.
double fakePrediction(double x, double t, bool negative) {
  return negative ? 0.25 * x - t : 0.5 * x + t;
}

struct Report {
  double fraction;
  std::string message;
  double seconds;
  bool callerThread;
};

struct SamplerRun {
  std::vector<float> timesteps;  // one per denoiser call
  std::vector<bool> negative;
  std::vector<Report> reports;
  int marked = 0;
  nd::array result;
  std::string error;
  bool cancelled = false;
  bool overlap = false;
};

struct LoopSetup {
  GenerateOptions options;
  bool withProgress = true;
  bool sizePrepared = false;
  int cancelAtPoll = -1;        // 0-based poll index that returns true
  int cancelDuringCall = -1;    // denoiser call that raises the cancel flag
  std::chrono::milliseconds callDelay{0};
};

SamplerRun run(const LoopSetup& setup, const nd::array& x0 = initialLatents()) {
  SamplerRun r;
  std::mutex mutex;
  std::atomic<bool> inCallback{false};
  std::atomic<bool> cancelFlag{false};
  const std::thread::id caller = std::this_thread::get_id();
  int polls = 0;
  ProgressCallback progress;
  if (setup.withProgress) {
    progress = [&](double f, const std::string& m, double s) {
      if (inCallback.exchange(true)) r.overlap = true;
      {
        std::lock_guard<std::mutex> lock(mutex);
        r.reports.push_back({f, m, s, std::this_thread::get_id() == caller});
      }
      std::this_thread::sleep_for(2ms);  // widen any overlap
      inCallback = false;
    };
  }
  CancelCallback cancel = [&] { return polls++ == setup.cancelAtPoll || cancelFlag.load(); };
  SamplerHooks hooks;
  hooks.denoise = [&](const nd::array& x, const nd::array& t, bool negative) {
    EXPECT_EQ(t.shape(), (nd::Shape{1}));
    EXPECT_EQ(t.dtype(), nd::float32);
    const int call = int(r.timesteps.size());
    r.timesteps.push_back(t.item<float>());
    r.negative.push_back(negative);
    if (call == setup.cancelDuringCall) cancelFlag = true;
    if (setup.callDelay.count() > 0) std::this_thread::sleep_for(setup.callDelay);
    return negative ? nd::array(0.25f) * x - t : nd::array(0.5f) * x + t;
  };
  hooks.hasNegative = setup.options.guidance != 1.0f;
  hooks.sizePrepared = setup.sizePrepared;
  hooks.markSizePrepared = [&] { ++r.marked; };
  try {
    r.result = runSampler(setup.options, x0, progress, cancel, hooks);
  } catch (const GenerationCancelled&) {
    r.cancelled = true;
  } catch (const std::exception& e) {
    r.error = e.what();
  }
  return r;
}

// The whole loop in double precision, with the noise drawn from the key chain
// of the seed.
std::vector<double> referenceRun(const GenerateOptions& o, const nd::array& x0) {
  const int n = o.steps;
  const std::vector<double> s = scheduleRef(n);
  const bool reuse = !o.exact && n == 8 && o.scheduler == "er_sde" && o.guidance == 1.0f;
  const bool guided = o.guidance != 1.0f;
  const std::vector<float> start = x0.to_float_vector();
  std::vector<double> x(start.begin(), start.end());
  const size_t count = x.size();
  std::vector<double> prediction(count), previousD, previousD1;
  nd::array key = nd::random::key(uint64_t(int64_t(o.seed)) ^ 0x5de);
  for (int i = 0; i < n; ++i) {
    const bool reused = reuse && (i == 3 || i == 5);
    if (!reused) {
      for (size_t k = 0; k < count; ++k) {
        const double v = fakePrediction(x[k], s[i], false);
        const double vn = fakePrediction(x[k], s[i], true);
        prediction[k] = guided ? vn + o.guidance * (v - vn) : v;
      }
    }
    std::vector<double> d(count);
    for (size_t k = 0; k < count; ++k) d[k] = x[k] - s[i] * prediction[k];
    if (o.scheduler == "euler") {
      for (size_t k = 0; k < count; ++k) x[k] += (s[i + 1] - s[i]) * prediction[k];
      continue;
    }
    if (i + 1 == n) {
      x = d;
      continue;
    }
    const CoefficientsRef c = coefficientsRef(s[i], s[i + 1]);
    for (size_t k = 0; k < count; ++k) x[k] = c.r * x[k] + (1 - c.r) * d[k];
    if (i >= 1) {
      std::vector<double> d1(count);
      for (size_t k = 0; k < count; ++k) {
        d1[k] = (d[k] - previousD[k]) / (s[i] - s[i - 1]);
        x[k] += c.c1 * d1[k];
      }
      if (i >= 2) {
        for (size_t k = 0; k < count; ++k) {
          x[k] += c.c2 * (d1[k] - previousD1[k]) / ((s[i] - s[i - 2]) / 2);
        }
      }
      previousD1 = d1;
    }
    auto [next, draw] = nd::random::split(key);
    key = next;
    const std::vector<float> e = nd::random::normal(x0.shape(), nd::float32, draw).to_float_vector();
    for (size_t k = 0; k < count; ++k) x[k] += c.noiseStd * e[k];
    previousD = d;
  }
  return x;
}

void expectNearReference(const SamplerRun& r, const GenerateOptions& o) {
  ASSERT_TRUE(r.result.valid()) << r.error;
  EXPECT_EQ(r.result.shape(), kShape);
  EXPECT_EQ(r.result.dtype(), nd::float32);
  const std::vector<float> got = r.result.to_float_vector();
  const std::vector<double> want = referenceRun(o, initialLatents());
  ASSERT_EQ(got.size(), want.size());
  double worst = 0;
  for (size_t k = 0; k < got.size(); ++k) worst = std::max(worst, std::abs(got[k] - want[k]));
  EXPECT_LT(worst, 2e-4);
}

GenerateOptions options(int32_t steps = 8, std::string scheduler = "er_sde",
                        float guidance = 1.0f, bool exact = false, int32_t seed = 0) {
  GenerateOptions o;
  o.steps = steps;
  o.scheduler = std::move(scheduler);
  o.guidance = guidance;
  o.exact = exact;
  o.seed = seed;
  return o;
}

TEST(Sampler, WhichStepsEvaluateAndTheFinalLatents) {
  struct Case {
    const char* name;
    GenerateOptions o;
    std::vector<int> evaluated;  // step indices that call the denoiser
  };
  const Case cases[] = {
      {"reuse", options(), {0, 1, 2, 4, 6, 7}},
      {"exact", options(8, "er_sde", 1.0f, true), {0, 1, 2, 3, 4, 5, 6, 7}},
      {"seven steps", options(7), {0, 1, 2, 3, 4, 5, 6}},
      {"nine steps", options(9), {0, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"euler", options(8, "euler"), {0, 1, 2, 3, 4, 5, 6, 7}},
      {"guided", options(8, "er_sde", 2.0f), {0, 1, 2, 3, 4, 5, 6, 7}},
      {"seed -1", options(8, "er_sde", 1.0f, false, -1), {0, 1, 2, 4, 6, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SamplerRun r = run({c.o});
    const std::vector<float> s = sigmaSchedule(c.o.steps);
    std::vector<float> expected;
    std::vector<bool> negative;
    for (int i : c.evaluated) {
      expected.push_back(s[i]);
      negative.push_back(false);
      if (c.o.guidance != 1.0f) {
        expected.push_back(s[i]);
        negative.push_back(true);
      }
    }
    EXPECT_EQ(r.timesteps, expected);
    EXPECT_EQ(r.negative, negative);
    expectNearReference(r, c.o);
    EXPECT_EQ(r.marked, 1);
    EXPECT_FALSE(r.overlap);
  }
}

TEST(Sampler, LastStepReturnsTheDenoisedEstimateExactly) {
  // The last step (sNext = 0) returns D = x - s·prediction, bit for bit.
  SamplerHooks hooks;
  std::vector<nd::array> inputs;
  hooks.denoise = [&](const nd::array& x, const nd::array&, bool) {
    inputs.push_back(x);
    return nd::array(0.25f) * x;
  };
  const nd::array result = runSampler(options(), initialLatents(), {}, {}, hooks);
  ASSERT_EQ(inputs.size(), 6u);
  const float s7 = sigmaSchedule(8)[7];
  const std::vector<float> x7 = inputs.back().to_float_vector();
  const std::vector<float> got = result.to_float_vector();
  for (size_t k = 0; k < got.size(); ++k) {
    const float prediction = 0.25f * x7[k];
    const float product = s7 * prediction;
    EXPECT_EQ(got[k], x7[k] - product) << k;
  }
}

TEST(Sampler, SameSeedSameLatentsOtherSeedOtherNoise) {
  const SamplerRun a = run({options()});
  const SamplerRun b = run({options()});
  const SamplerRun other = run({options(8, "er_sde", 1.0f, false, 1)});
  EXPECT_TRUE(nd::array_equal(a.result, b.result));
  EXPECT_FALSE(nd::array_equal(a.result, other.result));
  // Euler draws no noise: the seed does not matter for the same start.
  const SamplerRun e0 = run({options(8, "euler")});
  const SamplerRun e1 = run({options(8, "euler", 1.0f, false, 12345)});
  EXPECT_TRUE(nd::array_equal(e0.result, e1.result));
  // Bit-identical at any thread count, on latents of a 768 x 768 image:
  // large enough that the noise and the step arithmetic run in parallel.
  const nd::array large = nd::random::normal({1, 16, 96, 96}, nd::float32, nd::random::key(7));
  const int threads = nd::num_threads();
  nd::set_num_threads(1);
  const SamplerRun oneSmall = run({options()});
  const SamplerRun one = run({options()}, large);
  nd::set_num_threads(16);
  const SamplerRun sixteen = run({options()}, large);
  nd::set_num_threads(threads);
  EXPECT_TRUE(nd::array_equal(oneSmall.result, a.result));
  EXPECT_TRUE(nd::array_equal(one.result, sixteen.result));
  EXPECT_FALSE(nd::array_equal(one.result, run({options(8, "er_sde", 1.0f, false, 1)}, large).result));
}

TEST(Sampler, SchedulerNameIsCheckedAfterTheFirstPrediction) {
  for (const char* name : {"ER_SDE", "Euler", "", "er_sde "}) {
    SignpostRecorder recorder;
    const SamplerRun r = run({options(8, name)});
    EXPECT_EQ(r.error, "scheduler must be er_sde or euler") << name;
    EXPECT_EQ(r.timesteps.size(), 1u);
    EXPECT_EQ(r.marked, 0);
    const auto events = recorder.events();
    ASSERT_EQ(events.size(), 2u);  // the step's signpost was closed
    EXPECT_EQ(events[1].kind, SignpostEvent::Kind::end);
  }
}

TEST(Sampler, DenoiserErrorsPropagateAfterTheTickerIsJoined) {
  SignpostRecorder recorder;
  std::atomic<int> tickerReports{0};
  std::atomic<bool> returned{false};
  const std::thread::id caller = std::this_thread::get_id();
  ProgressCallback progress = [&](double, const std::string&, double) {
    if (std::this_thread::get_id() != caller) {
      ++tickerReports;
      EXPECT_FALSE(returned.load());  // no ticker outlives the loop
    }
  };
  SamplerHooks hooks;
  hooks.denoise = [&](const nd::array& x, const nd::array&, bool) -> nd::array {
    std::this_thread::sleep_for(250ms);
    throw std::runtime_error("missing checkpoint tensor: first");
  };
  try {
    runSampler(options(), initialLatents(), progress, {}, hooks);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "missing checkpoint tensor: first");
  }
  returned = true;
  std::this_thread::sleep_for(150ms);
  EXPECT_GE(tickerReports.load(), 1);
  const auto events = recorder.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].kind, SignpostEvent::Kind::end);
}

TEST(Sampler, ReportsInOrderWithTheirFractionsMessagesAndEstimates) {
  const SamplerRun r = run({options()});
  struct Expected {
    double fraction;
    int step;
  };
  // Start (evaluated steps only) and end of every step.
  const std::vector<std::pair<bool, int>> sequence = {
      {true, 0}, {false, 0}, {true, 1}, {false, 1}, {true, 2}, {false, 2}, {false, 3},
      {true, 4}, {false, 4}, {false, 5}, {true, 6}, {false, 6}, {true, 7}, {false, 7}};
  ASSERT_EQ(r.reports.size(), sequence.size());
  const int reusedBy[] = {0, 0, 0, 1, 1, 2, 2, 2};
  double lastEval = 0;
  for (size_t k = 0; k < sequence.size(); ++k) {
    const auto [isStart, i] = sequence[k];
    const Report& rep = r.reports[k];
    SCOPED_TRACE(k);
    EXPECT_TRUE(rep.callerThread);
    EXPECT_EQ(rep.message, "Denoising " + std::to_string(i + 1) + " of 8");
    const double fraction = 0.12 + 0.72 * (isStart ? i : i + 1) / 8.0;
    EXPECT_NEAR(rep.fraction, fraction, 1e-15);
    const int remaining = std::max(0, 6 + reusedBy[i] - i - 1);
    if (isStart) {
      const double perEvaluation = lastEval > 0 ? lastEval : 3.0;
      EXPECT_DOUBLE_EQ(rep.seconds, perEvaluation * (remaining + 1));
    } else if (remaining > 0) {
      // The end report carries the last evaluated step's duration.
      const double measured = rep.seconds / remaining;
      if (i == 3 || i == 5) {
        EXPECT_DOUBLE_EQ(measured, lastEval);
      }
      lastEval = measured;
      EXPECT_GT(lastEval, 0.0);
    } else {
      EXPECT_EQ(rep.seconds, 0.0);
    }
  }
  EXPECT_DOUBLE_EQ(r.reports[0].seconds, 18.0);
}

TEST(Sampler, EmptyProgressMakesNoReportAndTheSameLatents) {
  LoopSetup quiet{options()};
  quiet.withProgress = false;
  const SamplerRun a = run(quiet);
  const SamplerRun b = run({options()});
  EXPECT_TRUE(a.reports.empty());
  EXPECT_TRUE(nd::array_equal(a.result, b.result));
}

TEST(Sampler, CancelAtEachPoll) {
  // Polls: 2 per step (start, end).
  struct Case {
    int poll;
    size_t calls;
    int marked;
    size_t reports;
  };
  const Case cases[] = {
      {0, 0, 0, 0},  // start of step 0: nothing evaluated
      {1, 1, 1, 1},  // end of step 0: size prepared, no end report
      {2, 1, 1, 2},  // start of step 1
      {7, 3, 1, 6},  // end of reused step 3
      {15, 6, 1, 13},
  };
  for (const Case& c : cases) {
    LoopSetup setup{options()};
    setup.cancelAtPoll = c.poll;
    const SamplerRun r = run(setup);
    SCOPED_TRACE(c.poll);
    EXPECT_TRUE(r.cancelled);
    EXPECT_EQ(r.timesteps.size(), c.calls);
    EXPECT_EQ(r.marked, c.marked);
    EXPECT_EQ(r.reports.size(), c.reports);
  }
}

TEST(Sampler, CancelDuringAnEvaluationEndsAfterThatStepsUpdate) {
  LoopSetup setup{options()};
  setup.cancelDuringCall = 2;  // step 2
  setup.callDelay = 150ms;     // long enough for the ticker to report
  const SamplerRun r = run(setup);
  EXPECT_TRUE(r.cancelled);
  EXPECT_EQ(r.timesteps.size(), 3u);
  EXPECT_FALSE(r.overlap);
  ASSERT_FALSE(r.reports.empty());
  // The last report is a ticker report or the start of step 2, never its end.
  for (const Report& rep : r.reports) {
    EXPECT_LT(rep.fraction, 0.12 + 0.72 * 3 / 8.0 - 1e-9);
  }
}

TEST(Sampler, TickerReportsBetweenTheStepReportsFromItsOwnThread) {
  LoopSetup setup{options(2, "euler")};
  setup.callDelay = 260ms;
  const SamplerRun r = run(setup);
  ASSERT_TRUE(r.result.valid()) << r.error;
  EXPECT_FALSE(r.overlap);
  // step 0: start, ticks, end; step 1: start, ticks, end.
  ASSERT_GE(r.reports.size(), 6u);
  EXPECT_TRUE(r.reports.front().callerThread);
  EXPECT_TRUE(r.reports.back().callerThread);
  size_t ticks = 0;
  double previous = 0;
  for (const Report& rep : r.reports) {
    EXPECT_GE(rep.fraction, previous);
    previous = rep.fraction;
    if (!rep.callerThread) {
      ++ticks;
      EXPECT_GT(rep.fraction, 0.12);
    }
  }
  EXPECT_GE(ticks, 2u);
  EXPECT_EQ(r.reports.size(), ticks + 4);
}

int threadCount() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "Threads:") {
      int n = 0;
      status >> n;
      return n;
    }
  }
  return -1;
}

TEST(Sampler, TickerThreadRunsOnlyWithAProgressCallback) {
  auto threadsDuringEvaluation = [](bool withProgress) {
    std::vector<int> counts;
    SamplerHooks hooks;
    hooks.denoise = [&](const nd::array& x, const nd::array&, bool) {
      counts.push_back(threadCount());
      return x;
    };
    ProgressCallback progress;
    if (withProgress) progress = [](double, const std::string&, double) {};
    runSampler(options(2, "euler"), initialLatents(), progress, {}, hooks);
    return counts;
  };
  threadsDuringEvaluation(false);  // let any worker pool start
  const std::vector<int> quiet = threadsDuringEvaluation(false);
  const std::vector<int> reporting = threadsDuringEvaluation(true);
  ASSERT_EQ(quiet.size(), 2u);
  ASSERT_EQ(reporting.size(), 2u);
  for (size_t k = 0; k < 2; ++k) EXPECT_EQ(reporting[k], quiet[k] + 1);
}

TEST(Sampler, OneDenoiserSignpostPerEvaluatedStep) {
  SignpostRecorder recorder;
  const SamplerRun r = run({options()});
  const auto events = recorder.events();
  ASSERT_EQ(events.size(), 12u);
  for (size_t k = 0; k < events.size(); k += 2) {
    EXPECT_EQ(events[k].message, "Denoiser evaluation");
    EXPECT_EQ(events[k].kind, SignpostEvent::Kind::begin);
    EXPECT_EQ(events[k + 1].kind, SignpostEvent::Kind::end);
    EXPECT_EQ(events[k + 1].id, events[k].id);
  }
}

TEST(Sampler, OneTimingLinePerStepOnStandardError) {
  for (bool sizePrepared : {false, true}) {
    LoopSetup setup{options()};
    setup.sizePrepared = sizePrepared;
    testing::internal::CaptureStderr();
    const SamplerRun r = run(setup);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.marked, sizePrepared ? 0 : 1);
    std::istringstream lines(err);
    std::string line;
    int i = 0;
    const std::regex format(R"(\[(\d)/8\]  current \d+\.\d\d s/it( \(reused\))?( \(model preparation\))?  avg \d+\.\d\d s/it)");
    while (std::getline(lines, line)) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, format)) << line;
      EXPECT_EQ(m[1].str(), std::to_string(i + 1));
      EXPECT_EQ(m[2].matched, i == 3 || i == 5) << line;
      EXPECT_EQ(m[3].matched, i == 0 && !sizePrepared) << line;
      ++i;
    }
    EXPECT_EQ(i, 8);
    EXPECT_EQ(err.back(), '\n');
    EXPECT_EQ(err.find('\x1b'), std::string::npos);
  }
}

}  // namespace
}  // namespace vorn2
