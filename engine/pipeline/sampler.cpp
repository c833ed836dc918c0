#include "pipeline/sampler.h"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <optional>
#include <stdexcept>

#include "pipeline/finite_values.h"
#include "pipeline/progress_ticker.h"
#include "pipeline/signpost.h"

namespace vorn2 {

std::vector<float> sigmaSchedule(int32_t steps) {
  const float n = static_cast<float>(steps);
  std::vector<float> s(static_cast<size_t>(steps) + 1);
  for (int32_t i = 0; i <= steps; ++i) {
    const float t = 1.0f - static_cast<float>(i) / n;
    s[i] = (t * 1.15f) / std::fma(t, 0.15f, 1.0f);
  }
  return s;
}

float noiseScaler(float u) { return u * (std::exp(std::pow(u, 0.3f)) + 10.0f); }

ErSdeScalars erSdeScalars(float s, float sNext) {
  ErSdeScalars c{};
  const float scaledNext = noiseScaler(sNext);
  c.r = scaledNext / noiseScaler(s);
  c.h = sNext - s;
  c.delta = c.h / -200.0f;
  float a = 0.0f, b = 0.0f;
  for (int k = 0; k < 200; ++k) {
    const float u = std::fma(static_cast<float>(k), c.delta, sNext);
    const float scaled = noiseScaler(u);
    a += 1.0f / scaled;
    b += (u - s) / scaled;
  }
  c.sumA = a;
  c.sumB = b;
  c.c1 = std::fma(c.delta * a, scaledNext, c.h);
  c.c2 = std::fma(c.delta * b, scaledNext, (c.h * c.h) * 0.5f);
  float radicand = std::fma(sNext, sNext, -(c.r * ((s * s) * c.r)));
  if (radicand < 0.0f) radicand = 0.0f;
  c.noiseStd = std::sqrt(radicand);
  return c;
}

nd::array initialNoiseKey(int32_t seed) {
  return nd::random::key(static_cast<uint64_t>(static_cast<int64_t>(seed)));
}

nd::array samplerNoiseKey(int32_t seed) {
  return nd::random::key(static_cast<uint64_t>(static_cast<int64_t>(seed)) ^ 0x5deu);
}

bool predictionReuse(const GenerateOptions& o) {
  return !o.exact && o.steps == 8 && o.scheduler == "er_sde" && o.guidance == 1.0f;
}

bool isReuseStep(bool reuse, int32_t i) { return reuse && (i == 3 || i == 5); }

int32_t expectedEvaluations(int32_t steps, bool reuse) {
  return reuse ? steps - 2 : steps;
}

int32_t reusedBy(int32_t i, bool reuse) {
  if (!reuse) return 0;
  return (i > 2 ? 1 : 0) + (i > 4 ? 1 : 0);
}

std::string timingLine(int32_t i, int32_t n, double seconds, double average,
                       bool reused, bool preparation, bool terminal) {
  char current[64], avg[64];
  std::snprintf(current, sizeof current, "%.2f", seconds);
  std::snprintf(avg, sizeof avg, "%.2f", average);
  std::string line;
  if (terminal) line += "\r\x1b[2K";
  line += '[';
  line += std::to_string(static_cast<int64_t>(i) + 1);
  line += '/';
  line += std::to_string(n);
  line += "]  current ";
  line += current;
  line += " s/it";
  if (reused) line += " (reused)";
  if (preparation) line += " (model preparation)";
  line += "  avg ";
  line += avg;
  line += " s/it";
  if (!terminal || i + 1 == n) line += "\n";
  return line;
}

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

nd::array scalar(float v) { return nd::array(v); }

}  // namespace

nd::array runSampler(const GenerateOptions& options, nd::array x,
                     const ProgressCallback& progress, const CancelCallback& cancel,
                     const SamplerHooks& hooks) {
  const int32_t n = options.steps;
  const std::vector<float> sigmas = sigmaSchedule(n);
  nd::array noiseKey = samplerNoiseKey(options.seed);
  const bool reuse = predictionReuse(options);
  const int32_t expected = expectedEvaluations(n, reuse);
  const bool newSize = !hooks.sizePrepared;

  std::optional<nd::array> previousPrediction, previousDenoised, previousD1;
  double lastEval = 0.0;
  double totalSeconds = 0.0;
  const bool terminal = isatty(2) != 0;

  for (int32_t i = 0; i < n; ++i) {
    pollCancel(cancel);
    const Clock::time_point start = Clock::now();
    const float s = sigmas[i];
    const float sNext = sigmas[i + 1];
    const nd::array timestep(std::vector<float>{s}, nd::Shape{1});

    const bool reused = isReuseStep(reuse, i) && previousPrediction.has_value();
    std::optional<PhaseSignpost> signpost;
    std::optional<ProgressTicker> ticker;
    nd::array prediction;
    if (reused) {
      prediction = *previousPrediction;
    } else {
      signpost.emplace("Denoiser evaluation");
      if (progress) {
        const int32_t remaining =
            remainingEvaluations(i, expected, reusedBy(i, reuse));
        DenoisingTicker params = denoisingTickerFor(progress, i, n, lastEval, remaining);
        progress(params.startFraction, params.message,
                 params.secondsPerEvaluation * (remaining + 1));
        ticker.emplace(std::move(params));
      }
      nd::array v = hooks.denoise(x, timestep, false);
      if (hooks.hasNegative) {
        nd::array vNegative = hooks.denoise(x, timestep, true);
        prediction = vNegative + scalar(options.guidance) * (v - vNegative);
      } else {
        prediction = v;
      }
    }
    previousPrediction = prediction;

    const nd::array denoised = x - scalar(s) * prediction;
    if (options.scheduler == "euler") {
      x = x + scalar(sNext - s) * prediction;
    } else if (options.scheduler == "er_sde") {
      if (sNext == 0.0f) {
        x = denoised;
      } else {
        const ErSdeScalars c = erSdeScalars(s, sNext);
        x = scalar(c.r) * x + scalar(1.0f - c.r) * denoised;
        if (i >= 1 && previousDenoised) {
          const nd::array d1 = (denoised - *previousDenoised) / scalar(s - sigmas[i - 1]);
          x = x + scalar(c.c1) * d1;
          if (i >= 2 && previousD1) {
            const nd::array d2 = (d1 - *previousD1) / scalar((s - sigmas[i - 2]) * 0.5f);
            x = x + scalar(c.c2) * d2;
          }
          previousD1 = d1;
        }
        auto [nextKey, drawKey] = nd::random::split(noiseKey);
        noiseKey = nextKey;
        const nd::array noise = nd::random::normal(x.shape(), x.dtype(), drawKey);
        x = x + scalar(c.noiseStd) * noise;
      }
      previousDenoised = denoised;
    } else {
      throw std::runtime_error("scheduler must be er_sde or euler");
    }
    nd::eval(x);

    if (i == 0 && newSize && hooks.markSizePrepared) hooks.markSizePrepared();
    signpost.reset();
    if (ticker) ticker->stop();
    ticker.reset();
    pollCancel(cancel);
    // A broken step spoils every later one: stop at the first.
    requireFinite(x);

    const double seconds = secondsSince(start);
    totalSeconds += seconds;
    if (!reused) lastEval = seconds;
    if (progress) {
      const int32_t remaining = remainingEvaluations(i, expected, reusedBy(i, reuse));
      progress(denoisingFraction(i + 1, n), denoisingMessage(i, n), lastEval * remaining);
    }
    std::cerr << timingLine(i, n, seconds, totalSeconds / (i + 1), reused,
                            i == 0 && newSize, terminal);
    std::cerr.flush();
  }
  return x;
}

}  // namespace vorn2
