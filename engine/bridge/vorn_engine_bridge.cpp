#include "bridge/vorn_engine_bridge.h"

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <stdexcept>
#include <system_error>
#include <variant>

#include "bridge/peak_memory_sampler.h"
#include "pipeline/engine.h"
#include "pipeline/generation.h"
#include "pipeline/lora_error.h"
#include "pipeline/png_writer.h"
#include "pipeline/signpost.h"

namespace {

constexpr const char* kAdapterFileName = "pictorel_image_adapter.safetensors";

// The variable is read by the runtime at start-up; set it once, before any
// bridge thread exists, instead of racing setenv against getenv per call.
void setFastSynchOnce() {
  static std::once_flag once;
  std::call_once(once, [] { ::setenv("MLX_METAL_FAST_SYNCH", "1", 0); });
}

std::filesystem::path programDirectory() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : exe.parent_path();
}

void store(InferenceError* out, InferenceError value) {
  if (out) *out = std::move(value);
}

}  // namespace

VornEngineBridge::VornEngineBridge() : VornEngineBridge(Options{}) {}

VornEngineBridge::VornEngineBridge(Options options) : _options(std::move(options)) {
  setFastSynchOnce();
  _cancelRequested = std::make_shared<std::atomic<bool>>(false);
  _lastGenerationPeakMemoryBytes.store(0);
  _cpuStream = nd::new_stream(nd::Device{nd::Device::Type::cpu, 0});
  _gpuStream = nd::new_stream(nd::Device{nd::Device::Type::gpu, 0});
  nd::set_default_stream(*_cpuStream);
  nd::set_default_stream(*_gpuStream);
  nd::set_default_device(nd::Device{nd::Device::Type::gpu, 0});
}

VornEngineBridge::~VornEngineBridge() = default;

void VornEngineBridge::cancelGeneration() noexcept { _cancelRequested->store(true); }
void VornEngineBridge::resetCancellation() noexcept { _cancelRequested->store(false); }
unsigned long long VornEngineBridge::lastGenerationPeakMemoryBytes() const noexcept {
  return _lastGenerationPeakMemoryBytes.load(std::memory_order_acquire);
}

bool VornEngineBridge::isTemporaryOutputName(const std::string& fileName) { return vorn2::isStagedPNGName(fileName); }

unsigned long long VornEngineBridge::installedMemoryBytes() {
  const nd::DeviceInfo& info = nd::gpu::device_info();
  const auto found = info.find("memory_size");
  if (found == info.end()) return 0;
  const size_t* value = std::get_if<size_t>(&found->second);
  return value ? static_cast<unsigned long long>(*value) : 0;
}

int32_t VornEngineBridge::inferenceDimension(long long size, bool fastMode) {
  if (size < 1 || size % 16 != 0) {
    throw std::invalid_argument("Vorn 2 image dimensions must be positive and divisible by 16");
  }
  // The limit holds for the PNG's size, which Fast Mode keeps as requested.
  if (size > vorn2::kMaxImageSide) {
    throw std::invalid_argument("Vorn 2 image dimensions must be at most " + std::to_string(vorn2::kMaxImageSide));
  }
  int32_t result = static_cast<int32_t>(size);
  if (fastMode) {
    double x = static_cast<double>(size) * 0.9;
    x = x * 0.0625;
    const int32_t units = static_cast<int32_t>(std::round(x));
    result = units * 16;
    if (result <= 16) result = 16;
  }
  if (result < 1 || result % 16 != 0) throw std::logic_error("Vorn 2 inference dimensions are not divisible by 16");
  return result;
}

std::optional<std::filesystem::path> VornEngineBridge::builtInAdapterPath() const {
  std::vector<std::filesystem::path> candidates;
  if (!_options.resourceDirectory.empty()) {
    candidates.push_back(_options.resourceDirectory);
  } else {
    if (const char* dir = std::getenv("VORN_RESOURCE_DIR"); dir && *dir) candidates.emplace_back(dir);
    const auto exe = programDirectory();
    if (!exe.empty()) {
      candidates.push_back(exe / "resources");
      candidates.push_back(exe.parent_path() / "resources");
      candidates.push_back(exe.parent_path() / "share" / "pictorel");
    }
  }
  for (const auto& dir : candidates) {
    std::error_code ec;
    const auto file = dir / kAdapterFileName;
    if (std::filesystem::is_regular_file(file, ec)) return file;
  }
  return std::nullopt;
}

std::optional<std::string> VornEngineBridge::generatePrompt(
    const std::string& prompt, const std::string& modelPath, const std::string& outputPath, long long seed,
    long long steps, long long width, long long height, bool fastMode, const std::vector<std::string>& loraPaths,
    const std::vector<double>& loraStrengths, const ProgressBlock& progress, const GeneratedBlock& generated,
    InferenceError* error) noexcept {
  try {
    _lastGenerationPeakMemoryBytes.store(0, std::memory_order_release);
    PeakMemorySampler sampler(&_lastGenerationPeakMemoryBytes);
    std::optional<std::string> result;
    {
      std::lock_guard<std::mutex> lock(_engineMutex);
      try {
        result = runLocked(prompt, modelPath, outputPath, seed, steps, width, height, fastMode, loraPaths,
                           loraStrengths, progress, generated);
      } catch (const vorn2::GenerationCancelled&) {
        store(error, InferenceError::make(InferenceErrorCode::cancelled, "Generation cancelled"));
      } catch (const vorn2::LoRACompatibilityError& e) {
        releaseWeightsIgnoringErrors(_engine.get());
        clearCacheIgnoringErrors();
        InferenceError value = InferenceError::make(InferenceErrorCode::incompatibleLoRA, e.what());
        value.userInfo[kLoRAPathKey] = e.path;
        store(error, std::move(value));
      } catch (const std::exception& e) {
        if (isOutOfMemoryError(e)) {
          synchronizeIgnoringErrors();
          _engine.reset();
          _loadedModelPath.clear();
          clearCacheIgnoringErrors();
        } else {
          synchronizeIgnoringErrors();
          releaseWeightsIgnoringErrors(_engine.get());
          clearCacheIgnoringErrors();
        }
        store(error, makeInferenceError(e));
      } catch (...) {
        synchronizeIgnoringErrors();
        releaseWeightsIgnoringErrors(_engine.get());
        clearCacheIgnoringErrors();
        store(error, InferenceError::make(InferenceErrorCode::failed, kUnknownErrorText));
      }
    }
    return result;
  } catch (const std::exception& e) {
    // The sampler's thread could not start, or storing the error failed.
    try {
      store(error, makeInferenceError(e));
    } catch (...) {
    }
  } catch (...) {
    try {
      store(error, InferenceError::make(InferenceErrorCode::failed, kUnknownErrorText));
    } catch (...) {
    }
  }
  return std::nullopt;
}

std::string VornEngineBridge::runLocked(const std::string& prompt, const std::string& modelPath,
                                        const std::string& outputPath, long long seed, long long steps,
                                        long long width, long long height, bool fastMode,
                                        const std::vector<std::string>& loraPaths,
                                        const std::vector<double>& loraStrengths, const ProgressBlock& progressBlock,
                                        const GeneratedBlock& generatedBlock) {
  if (_cpuStream) nd::set_default_stream(*_cpuStream);
  if (_gpuStream) nd::set_default_stream(*_gpuStream);
  nd::set_default_device(nd::Device{nd::Device::Type::gpu, 0});

  const ProgressBlock progress = progressBlock;
  const GeneratedBlock generated = generatedBlock;
  const auto flag = _cancelRequested;
  const auto cancelled = [&flag] { return flag->load(std::memory_order_acquire); };
  // Either block may be empty: nothing is reported, nothing is called.
  const auto report = [&](double fraction, const std::string& message, double seconds) {
    if (progress && !cancelled()) progress(fraction, message, seconds);
  };

  const std::filesystem::path folder = modelPath;
  if (!std::filesystem::exists(folder / "tokenizer/tokenizer.json")) {
    throw std::runtime_error("The selected folder is not a Vorn 2 checkpoint.");
  }

  if (!_engine || !(folder == _loadedModelPath)) {
    report(0.01, "Loading model", -1);
    _engine.reset();
    nd::clear_cache();
    vorn2::PhaseSignpost signpost("Model loading");
    _engine = std::make_unique<vorn2::Engine>(folder.string());
    _loadedModelPath = folder;
  }

  if (cancelled()) throw vorn2::GenerationCancelled();

  if (loraPaths.size() != loraStrengths.size() || loraPaths.size() >= 11) {
    throw std::runtime_error("LoRA configuration is invalid");
  }
  const auto adapter = builtInAdapterPath();
  if (!adapter) throw std::runtime_error("A required built-in image adapter is missing from the app bundle.");
  std::vector<std::filesystem::path> paths{*adapter};
  std::vector<float> strengths{1.0f};
  for (size_t i = 0; i < loraPaths.size(); ++i) {
    paths.emplace_back(loraPaths[i]);
    strengths.push_back(static_cast<float>(loraStrengths[i]));
  }

  report(0.02, "Loading image adapters", -1);
  _engine->loraPaths = std::move(paths);
  _engine->loraStrengths = std::move(strengths);

  if (cancelled()) throw vorn2::GenerationCancelled();

  // Truncating the count to 32 bits would run another number of steps.
  if (steps < 1) throw std::invalid_argument("steps must be positive");
  if (steps > vorn2::kMaxSteps) {
    throw std::invalid_argument("steps must be at most " + std::to_string(vorn2::kMaxSteps));
  }
  vorn2::GenerateOptions options;
  options.prompt = prompt;
  options.seed = static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long long>(seed)));
  options.steps = static_cast<int32_t>(steps);
  options.width = inferenceDimension(width, fastMode);
  options.height = inferenceDimension(height, fastMode);

  // Without a progress block the pipeline gets none, and starts no ticker.
  vorn2::ProgressCallback onProgress;
  if (progress) {
    onProgress = [progress, flag](double fraction, const std::string& message, double seconds) {
      if (!flag->load(std::memory_order_acquire)) progress(fraction, message, seconds);
    };
  }
  const vorn2::CancelCallback onCancel = [flag] { return flag->load(std::memory_order_acquire); };

  nd::array image;
  try {
    image = _engine->generate(options, onProgress, onCancel);
  } catch (const vorn2::LoRACompatibilityError& e) {
    // The built-in adapter fits every sound checkpoint of these widths: when
    // it does not fit, the checkpoint is at fault, not a LoRA file.
    if (std::filesystem::path(e.path) == *adapter) throw std::runtime_error(e.what());
    throw;
  }

  if (cancelled()) throw vorn2::GenerationCancelled();

  {
    vorn2::PhaseSignpost signpost("Image conversion and write");
    nd::clear_cache();
    if (fastMode) {
      report(0.98, "Resizing and sharpening", 0);
      vorn2::writePNG(image, outputPath, static_cast<int32_t>(width), static_cast<int32_t>(height));
    } else {
      vorn2::writeNativePNG(image, outputPath);
    }
    image = nd::array();
  }

  // One read of the flag decides the outcome: a cancel that came while the
  // PNG was written fails the call (and takes the file back), otherwise the
  // call succeeds and `generated` runs. Reading it once more for `generated`
  // alone would let a cancel in between return a success that never called it.
  if (cancelled()) {
    std::error_code ignored;
    std::filesystem::remove(outputPath, ignored);
    throw vorn2::GenerationCancelled();
  }
  if (generated) generated(outputPath);
  nd::clear_cache();
  report(1.0, "Ready", 0);
  return outputPath;
}
