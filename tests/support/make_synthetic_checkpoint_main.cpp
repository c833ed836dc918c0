// Writes a synthetic checkpoint folder and, beside its parts, the neutral
// image adapter of its widths in <folder>/resources (run the bridge with
// that folder as its resource directory).
//   make_synthetic_checkpoint <folder> [--tiny] [--float32] [--quantize all|none|text|transformer]
//                             [--seed N] [--parts transformer,text_encoder,vae] [--tokenizer FILE]
//                             [width options]
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "synthetic_checkpoint.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: make_synthetic_checkpoint <folder> [--tiny] [--float32]\n"
               "       [--quantize all|none|text|transformer] [--seed N]\n"
               "       [--parts transformer,text_encoder,vae] [--tokenizer FILE]\n"
               "       %s\n"
               "Without --tiny or --head-dim the widths are the production ones (tens of GB).\n"
               "Width options apply on top of --tiny.\n",
               vorn_test::kWidthOptionsUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vorn_test;
  if (argc < 2) return usage();
  std::string folder;
  bool tiny = false, float32 = false;
  std::string quantize = "all", parts, tokenizer;
  uint64_t seed = 0;
  std::vector<std::pair<std::string, std::string>> widths;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", arg.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--tiny") tiny = true;
    else if (arg == "--float32") float32 = true;
    else if (arg == "--quantize") quantize = value();
    else if (arg == "--seed") seed = std::strtoull(value().c_str(), nullptr, 10);
    else if (arg == "--parts") parts = value();
    else if (arg == "--tokenizer") tokenizer = value();
    else if (arg.rfind("--", 0) == 0 && (arg == "--head-dim" || arg.find("width") != std::string::npos)) {
      widths.emplace_back(arg, value());
    } else if (!arg.empty() && arg[0] == '-') return usage();
    else if (folder.empty()) folder = arg;
    else return usage();
  }
  if (folder.empty()) return usage();

  SyntheticCheckpointOptions o = tiny ? tinyCheckpointOptions() : SyntheticCheckpointOptions{};
  try {
    // The head width first, so that explicit inner widths apply to it.
    for (const auto& [flag, v] : widths) {
      if (flag == "--head-dim") applyWidthOption(o, flag, v);
    }
    for (const auto& [flag, v] : widths) {
      if (flag != "--head-dim" && !applyWidthOption(o, flag, v)) return usage();
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_synthetic_checkpoint: %s\n", e.what());
    return 2;
  }
  if (float32) o.dtype = nd::float32;
  o.seed = seed;
  if (!tokenizer.empty()) o.tokenizerJson = tokenizer;
  if (quantize == "all") o.quantize = quantizeAll;
  else if (quantize == "none") o.quantize = quantizeNone;
  else if (quantize == "text") o.quantize = quantizeTextEncoder;
  else if (quantize == "transformer") o.quantize = quantizeTransformer;
  else return usage();
  if (!parts.empty()) {
    o.parts = 0;
    if (parts.find("transformer") != std::string::npos) o.parts |= kTransformerPart;
    if (parts.find("text_encoder") != std::string::npos) o.parts |= kTextEncoderPart;
    if (parts.find("vae") != std::string::npos) o.parts |= kVaePart;
    if (o.parts == 0) return usage();
  }
  try {
    const auto info = writeSyntheticCheckpoint(o, folder);
    std::printf("%s: %zu tensors, %zu quantized layers, %.1f MB of tensor data\n", folder.c_str(),
                info.tensors.size(), info.quantizedLayers.size(), info.tensorBytes / 1e6);
    if (o.parts & kTransformerPart) {
      std::printf("image adapter: %s\n", (syntheticResourceFolder(folder) / kImageAdapterFileName).c_str());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_synthetic_checkpoint: %s\n", e.what());
    return 1;
  }
  return 0;
}
