// The engine's only entry for the application layer: one call turns a
// prompt, a checkpoint folder, a size, Fast Mode and a LoRA list into a PNG on
// disk. No exception leaves the bridge; failures come back as InferenceError
// values of the inference domain.
//
// The widths of the networks come from the checkpoint folder's tensor
// shapes, so the same bridge runs the production checkpoint and a small
// synthetic one. The built-in image adapter must match those widths: the
// one in the program's resources is production-width. To run a synthetic
// checkpoint (tests, local trials), write it with its matching adapter and
// point the bridge at the adapter's folder:
//
//   make_synthetic_checkpoint /tmp/ckpt --tiny
//       (writes /tmp/ckpt and /tmp/ckpt/resources/pictorel_image_adapter.safetensors)
//   VornEngineBridge bridge(VornEngineBridge::Options{"/tmp/ckpt/resources"});
//   bridge.generatePrompt(prompt, "/tmp/ckpt", output, ...);
//
// In production the bridge is built with no argument.
//
// Callbacks: `progress` is called on the calling thread and on the engine's
// progress ticker threads, never on two threads at once (each ticker starts
// after the report before it returned and is joined before the next report
// of the calling thread); `generated` is called on the calling thread.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bridge/inference_error.h"
#include "tensor.h"
#include "tensor/runtime_compat.h"

namespace vorn2 {
class Engine;
}

class VornEngineBridge {
 public:
  using ProgressBlock = std::function<void(double fraction, const std::string& message, double secondsRemaining)>;
  using GeneratedBlock = std::function<void(const std::string& path)>;

  // Settings for tests and trials; the application's production build uses
  // the defaults.
  struct Options {
    // Folder holding "pictorel_image_adapter.safetensors"; empty: the
    // built-in resources found next to the program (see builtInAdapterPath).
    std::filesystem::path resourceDirectory;
  };

  VornEngineBridge();
  explicit VornEngineBridge(Options options);
  ~VornEngineBridge();
  VornEngineBridge(const VornEngineBridge&) = delete;
  VornEngineBridge& operator=(const VornEngineBridge&) = delete;

  // Runs one generation synchronously. Returns outputPath on success; on
  // failure returns nullopt and, when `error` is not null, stores the error.
  std::optional<std::string> generatePrompt(const std::string& prompt, const std::string& modelPath,
                                            const std::string& outputPath, long long seed, long long steps,
                                            long long width, long long height, bool fastMode,
                                            const std::vector<std::string>& loraPaths,
                                            const std::vector<double>& loraStrengths, const ProgressBlock& progress,
                                            const GeneratedBlock& generated, InferenceError* error) noexcept;

  void cancelGeneration() noexcept;
  void resetCancellation() noexcept;
  unsigned long long lastGenerationPeakMemoryBytes() const noexcept;

  // The network size for a requested size: unchanged, or in Fast Mode 0.9 of
  // it rounded to a multiple of 16 (at least 16). Throws std::invalid_argument
  // for a size that is not a positive multiple of 16 or above kMaxImageSide.
  static int32_t inferenceDimension(long long size, bool fastMode);
  // True for the name of the temporary file that is written beside the
  // output path until the PNG is complete (a killed run leaves it behind).
  static bool isTemporaryOutputName(const std::string& fileName);
  // Bytes of installed memory as the engine plans with it (the online memory
  // blocks, lowered to a cgroup limit); 0 when the device does not say.
  static unsigned long long installedMemoryBytes();

  // Where the built-in image adapter is looked up: the resource directory
  // when set, else $VORN_RESOURCE_DIR, else "resources" beside or one level
  // above the running program, else "../share/pictorel" above it.
  std::optional<std::filesystem::path> builtInAdapterPath() const;

 private:
  std::string runLocked(const std::string& prompt, const std::string& modelPath, const std::string& outputPath,
                        long long seed, long long steps, long long width, long long height, bool fastMode,
                        const std::vector<std::string>& loraPaths, const std::vector<double>& loraStrengths,
                        const ProgressBlock& progress, const GeneratedBlock& generated);

  Options _options;
  std::unique_ptr<vorn2::Engine> _engine;
  std::filesystem::path _loadedModelPath;
  std::shared_ptr<std::atomic<bool>> _cancelRequested;
  std::mutex _engineMutex;
  std::optional<nd::Stream> _cpuStream;
  std::optional<nd::Stream> _gpuStream;
  std::atomic<unsigned long long> _lastGenerationPeakMemoryBytes{0};
};
