// Prompt tokenization and the text encoder at production widths.
//
// Tokenizer: the chat-templated encoding of a 2,000-character prompt of
// words, and of a 2,000-character run without spaces (one BPE piece).
// Text encoder: encodePrompt over a templated sequence of --tokens ids
// (default 64) with random 8-bit weights (a production-width text encoder
// written once by the synthetic writer into the build's checkpoint cache,
// about 4 GB), against the 8-bit quantized_matmul of the same layer shapes
// at the same M, timed in the same run: seconds, FLOP/s, the ratio of the
// two rates and the packed-weight bytes streamed per second.
// --poll-gaps: the time between consecutive cancel polls over the first
// decoder layer for each of the comma-separated --tokens counts (default
// 8192,16384,30000), with a production-width checkpoint holding that one
// layer, 8-bit as the text encoder is stored (the encoding stops at the
// absent second layer): the layer's time, the longest gap and its index, the
// whole sequence in one call per step against the engine's blocks, best of
// --reps. --row-block N: blocks of at most N tokens for the per-token steps;
// --attention-scores N: at most N query rows x keys x heads per attention
// call (defaults: the engine's).
//
//   bench_text_encoder [--threads N] [--tokens M] [--reps R] [--skip-encoder]
//                      [--poll-gaps [--row-block N] [--attention-scores N]]
//                      [width options of make_synthetic_checkpoint]
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "pipeline/engine.h"
#include "model/text_encoder.h"
#include "model/tokenizer.h"
#include "paths.h"
#include "synthetic_checkpoint.h"
#include "tensor/tensor.h"
#include "tensor/test_hooks.h"

namespace {

using Clock = std::chrono::steady_clock;

double best(int reps, const std::function<void()>& f) {
  double t = 1e30;
  for (int r = 0; r < reps; ++r) {
    const auto a = Clock::now();
    f();
    t = std::min(t, std::chrono::duration<double>(Clock::now() - a).count());
  }
  return t;
}

const char* kWords[] = {"a",       "quiet",  "harbour", "at",      "dawn,",   "with",
                        "fishing", "boats",  "painted", "in",      "faded",   "blue",
                        "and",     "orange", "tones;",  "gulls",   "circle",  "over",
                        "wet",     "stones", "while",   "mist",    "drifts",  "across",
                        "the",     "water.", "Soft",    "light",   "reflects", "from"};

std::string wordsOfLength(size_t chars) {
  std::string s;
  for (size_t k = 0; s.size() < chars; ++k) {
    if (!s.empty()) s += ' ';
    s += kWords[k % (sizeof kWords / sizeof *kWords)];
  }
  s.resize(chars);
  return s;
}

void benchTokenizer(const vorn2::Tokenizer& tok, int reps) {
  const std::string words = wordsOfLength(2000);
  std::string run;
  for (size_t k = 0; run.size() < 2000; ++k) run += "abcdefghij"[(k * 7 + k / 3) % 10];
  const std::string repeated(2000, 'a');
  const struct {
    const char* name;
    const std::string* text;
  } cases[] = {{"2000 chars of words", &words},
               {"2000 chars without spaces", &run},
               {"2000 x 'a'", &repeated}};
  for (const auto& c : cases) {
    size_t ids = 0;
    const double t = best(reps * 5, [&] { ids = tok.encodeChatPrompt(*c.text).size(); });
    std::printf("tokenize %-28s %8.3f ms  (%zu ids)\n", c.name, t * 1e3, ids);
  }
}

// A prompt whose templated ids number exactly `m` (at least the template's):
// the most words that fit, found by bisection, then " a" until it is full.
std::string promptOfTokens(const vorn2::Tokenizer& tok, size_t m) {
  auto words = [](size_t count) {
    std::string s;
    for (size_t k = 0; k < count; ++k) s += std::string(k ? " " : "") + kWords[k % 30];
    return s;
  };
  size_t lo = 0, hi = m + 1;  // words(lo) fits, words(hi) does not
  while (hi - lo > 1) {
    const size_t mid = (lo + hi) / 2;
    (tok.encodeChatPrompt(words(mid)).size() <= m ? lo : hi) = mid;
  }
  std::string prompt = words(lo);
  while (tok.encodeChatPrompt(prompt).size() < m) prompt += " a";
  return prompt;
}

struct Shape {
  const char* name;
  int64_t out, in;
};

// Writes (or reuses) a text-encoder-only checkpoint of the options' widths,
// 8-bit as in production, with `layers` layers (0: all), and sets a 32 GB
// device so that the engine keeps it loaded.
std::filesystem::path textEncoderCheckpoint(vorn_test::SyntheticCheckpointOptions options, int layers) {
  options.parts = vorn_test::kTextEncoderPart;
  options.quantize = vorn_test::quantizeTextEncoder;
  options.dtype = nd::bfloat16;
  if (layers > 0) options.dims.textLayers = layers;
  std::printf("writing or reusing a %sproduction-width text encoder ...\n", layers == 1 ? "one-layer " : "");
  std::fflush(stdout);
  const auto folder = vorn_test::cachedSyntheticCheckpoint(options);
  nd::gpu::set_device_info_override(nd::DeviceInfo{
      {"memory_size", size_t{32} << 30}, {"max_recommended_working_set_size", size_t{24} << 30}});
  return folder;
}

void benchEncoder(vorn_test::SyntheticCheckpointOptions options, int threads, int64_t tokens, int reps) {
  vorn2::Engine engine(textEncoderCheckpoint(options, 0).string());
  const vorn2::ModelDimensions& d = engine.dims;
  const std::string prompt = promptOfTokens(engine.tokenizer, static_cast<size_t>(tokens));
  const int64_t m = static_cast<int64_t>(engine.tokenizer.encodeChatPrompt(prompt).size());

  const int64_t qw = d.textHeads * d.textHeadDim, kvw = d.textKvHeads * d.textHeadDim;
  const int64_t mlp = engine.weights.textEncoder.at("layers.0.mlp.gate_proj.scales").shape(0);
  const Shape shapes[] = {{"self_attn.q_proj", qw, d.textHidden},
                          {"self_attn.k_proj", kvw, d.textHidden},
                          {"self_attn.v_proj", kvw, d.textHidden},
                          {"self_attn.o_proj", d.textHidden, qw},
                          {"mlp.gate_proj", mlp, d.textHidden},
                          {"mlp.up_proj", mlp, d.textHidden},
                          {"mlp.down_proj", d.textHidden, mlp}};

  // The seven products of a layer as quantized_matmul alone, on the weights
  // of successive layers, so that they stream from memory as in the pass.
  const auto& t = engine.weights.textEncoder;
  auto input = [&](int64_t width, uint64_t seed) {
    return nd::astype(nd::random::normal({1, m, width}, nd::float32, nd::random::key(seed)),
                      nd::bfloat16);
  };
  const nd::array xh = input(d.textHidden, 1), xq = input(qw, 2), xm = input(mlp, 3);
  double layerFlops = 0.0, layerBytes = 0.0;
  for (const Shape& s : shapes) {
    const std::string base = std::string("layers.0.") + s.name;
    layerFlops += 2.0 * m * s.out * s.in;
    layerBytes += double(t.at(base + ".weight").nbytes() + t.at(base + ".scales").nbytes() +
                         t.at(base + ".biases").nbytes());
  }
  std::vector<double> shapeSeconds(std::size(shapes), 1e30);
  int nextLayer = 0;
  auto layerProducts = [&] {
    const std::string p = "layers." + std::to_string(nextLayer) + ".";
    nextLayer = (nextLayer + 1) % d.textLayers;
    for (size_t k = 0; k < std::size(shapes); ++k) {
      const Shape& s = shapes[k];
      const nd::array& in = s.in == d.textHidden ? xh : (s.in == qw ? xq : xm);
      const auto a = Clock::now();
      nd::quantized_matmul(in, t.at(p + s.name + ".weight"), t.at(p + s.name + ".scales"),
                           t.at(p + s.name + ".biases"));
      shapeSeconds[k] = std::min(
          shapeSeconds[k], std::chrono::duration<double>(Clock::now() - a).count());
    }
  };

  vorn2::encodePrompt(engine, prompt);  // page the whole text encoder in
  // Alternate the two measurements so that both see the same machine load.
  double layerQmm = 1e30, sec = 1e30;
  for (int r = 0; r < reps; ++r) {
    for (int k = 0; k < 5; ++k) layerQmm = std::min(layerQmm, best(1, layerProducts));
    sec = std::min(sec, best(1, [&] {
                     engine.promptCache = {};
                     vorn2::encodePrompt(engine, prompt);
                   }));
  }
  for (size_t k = 0; k < std::size(shapes); ++k) {
    const Shape& s = shapes[k];
    const double flops = 2.0 * m * s.out * s.in;
    std::printf("qmm %-16s M=%lld %5lld x %5lld  %8.3f ms  %7.1f GFLOP/s\n", s.name,
                static_cast<long long>(m), static_cast<long long>(s.out),
                static_cast<long long>(s.in), shapeSeconds[k] * 1e3,
                flops / shapeSeconds[k] * 1e-9);
  }
  const double qmmRate = layerFlops / layerQmm;
  const double flops = layerFlops * d.textLayers;
  const double rate = flops / sec;
  std::printf("\nencodePrompt: %lld templated tokens, %d threads\n", static_cast<long long>(m),
              threads);
  std::printf("  %.3f s, %.1f GFLOP/s over the linear layers (%.1f GFLOP)\n", sec, rate * 1e-9,
              flops * 1e-9);
  std::printf("  8-bit quantized_matmul, one layer's products: %.1f ms, %.1f GFLOP/s; ratio %.2f\n",
              layerQmm * 1e3, qmmRate * 1e-9, rate / qmmRate);
  std::printf("  packed weights streamed: %.2f GB in all, %.1f GB/s\n",
              layerBytes * d.textLayers * 1e-9, layerBytes * d.textLayers / sec * 1e-9);
  std::printf("  products alone would take %.3f s; the rest of the pass %.3f s\n",
              layerQmm * d.textLayers, sec - layerQmm * d.textLayers);
}

// Times between the polls of one encoding cut short after the first layer:
// gaps[i] runs from poll i to poll i + 1 (poll 0 follows tokenization, the
// last one the layer).
std::vector<double> firstLayerPollGaps(vorn2::Engine& engine, const std::string& prompt) {
  std::vector<Clock::time_point> polls;
  polls.reserve(4096);
  engine.promptCache = {};
  try {
    vorn2::encodePrompt(engine, prompt, [&] { polls.push_back(Clock::now()); });
  } catch (const std::exception& e) {
    if (std::string(e.what()).find("layers.1.") == std::string::npos) throw;
  }
  std::vector<double> gaps;
  for (size_t i = 1; i < polls.size(); ++i)
    gaps.push_back(std::chrono::duration<double>(polls[i] - polls[i - 1]).count());
  return gaps;
}

struct PollGaps {
  double layer = 1e30;  // seconds from the first poll to the last
  std::vector<double> gaps;
};

void printPollGaps(const char* name, const PollGaps& g) {
  const auto longest = std::max_element(g.gaps.begin(), g.gaps.end());
  std::printf("  %-9s layer %7.3f s, %3zu gaps, longest %6.3f s (gap %lld)\n    gaps ms:", name,
              g.layer, g.gaps.size(), longest == g.gaps.end() ? 0.0 : *longest,
              static_cast<long long>(longest - g.gaps.begin()));
  for (double t : g.gaps) std::printf(" %.0f", t * 1e3);
  std::printf("\n");
}

// The layer with the whole sequence in one call per step ("one call") and
// in the engine's blocks ("blocked"), alternately, so that both see the same
// machine load; the run with the shortest layer time of each is shown.
int benchPollGaps(vorn_test::SyntheticCheckpointOptions options, const std::string& tokenList,
                  int64_t rowBlock, int64_t scores, int threads, int reps) {
  vorn2::Engine engine(textEncoderCheckpoint(options, 1).string());
  vorn2::TextEncoderBlocks blocked = engine.textBlocks;
  if (rowBlock > 0) blocked.rows = rowBlock;
  if (scores > 0) blocked.attentionScores = scores;
  vorn2::TextEncoderBlocks oneCall;
  oneCall.rows = int64_t{1} << 40;
  oneCall.attentionScores = int64_t{1} << 60;
  std::printf("blocked: rows of %lld tokens, attention calls of %lld scores; %d threads\n",
              static_cast<long long>(blocked.rows), static_cast<long long>(blocked.attentionScores),
              threads);

  size_t from = 0;
  while (from < tokenList.size()) {
    const size_t comma = std::min(tokenList.find(',', from), tokenList.size());
    const int64_t tokens = std::atoll(tokenList.substr(from, comma - from).c_str());
    from = comma + 1;
    const std::string prompt = promptOfTokens(engine.tokenizer, static_cast<size_t>(tokens));
    firstLayerPollGaps(engine, prompt);  // pages the layer in
    PollGaps best[2];
    for (int r = 0; r < reps; ++r) {
      for (int c = 0; c < 2; ++c) {
        engine.textBlocks = c == 0 ? oneCall : blocked;
        PollGaps g;
        g.gaps = firstLayerPollGaps(engine, prompt);
        g.layer = 0.0;
        for (double t : g.gaps) g.layer += t;
        if (g.layer < best[c].layer) best[c] = g;
      }
    }
    std::printf("%lld tokens:\n", static_cast<long long>(tokens));
    printPollGaps("one call", best[0]);
    printPollGaps("blocked", best[1]);
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int threads = omp_get_max_threads();
  int64_t tokens = 64;
  int reps = 3;
  bool skipEncoder = false;
  bool pollGaps = false;
  int64_t rowBlock = 0, scores = 0;
  std::string tokenList = "8192,16384,30000";
  vorn_test::SyntheticCheckpointOptions widths;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--threads" && i + 1 < argc) {
      threads = std::atoi(argv[++i]);
    } else if (a == "--tokens" && i + 1 < argc) {
      tokenList = argv[++i];
      tokens = std::atoll(tokenList.c_str());
    } else if (a == "--poll-gaps") {
      pollGaps = true;
    } else if (a == "--row-block" && i + 1 < argc) {
      rowBlock = std::atoll(argv[++i]);
    } else if (a == "--attention-scores" && i + 1 < argc) {
      scores = std::atoll(argv[++i]);
    } else if (a == "--reps" && i + 1 < argc) {
      reps = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--skip-encoder") {
      skipEncoder = true;
    } else if (i + 1 < argc && (a.find("width") != std::string::npos || a == "--head-dim")) {
      try {
        if (!vorn_test::applyWidthOption(widths, a, argv[++i])) throw std::invalid_argument("unknown option " + a);
      } catch (const std::invalid_argument& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 2;
      }
    } else {
      std::fprintf(stderr, "usage: %s [--threads N] [--tokens M] [--reps R] [--skip-encoder]\n"
                   "       [--poll-gaps [--row-block N] [--attention-scores N]]\n       %s\n",
                   argv[0], vorn_test::kWidthOptionsUsage);
      return 2;
    }
  }
  nd::set_num_threads(threads);
  if (pollGaps) return benchPollGaps(widths, tokenList, rowBlock, scores, threads, reps);

  const vorn2::Tokenizer tok(vorn_test::tokenizerJsonPath().string());
  benchTokenizer(tok, reps);
  if (!skipEncoder) benchEncoder(widths, threads, tokens, reps);
  return 0;
}
