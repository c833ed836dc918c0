// The production engine: GenerationEngine over VornEngineBridge.
#include "app/model/generation_engine.h"

#include "bridge/vorn_engine_bridge.h"

#include <QFile>

#include <string>
#include <vector>

namespace {

// File names in the file system's own encoding.
std::string localPath(const QString& path) { return QFile::encodeName(path).toStdString(); }

// Translates between Qt types and the bridge's standard types; it keeps no state besides the
// bridge, so cancellation and the peak memory figure are the bridge's own.
class BridgeEngine final : public GenerationEngine {
 public:
  explicit BridgeEngine(VornEngineBridge::Options options) : _bridge(std::move(options)) {}

  std::optional<QString> generate(const QString& prompt, const QString& modelPath, const QString& outputPath,
                                  long long seed, long long steps, long long width, long long height, bool fastMode,
                                  const QStringList& loraPaths, const QList<double>& loraStrengths,
                                  const Progress& progress, EngineError* error) override {
    // Paths and strengths travel as two parallel lists: strengths[i] belongs to paths[i], so
    // neither may be filtered or reordered alone.
    std::vector<std::string> paths;
    paths.reserve(loraPaths.size());
    for (const QString& path : loraPaths) paths.push_back(localPath(path));
    const std::vector<double> strengths(loraStrengths.begin(), loraStrengths.end());
    VornEngineBridge::ProgressBlock block;
    // Without a progress function the block stays empty, and the bridge is handed an empty
    // std::function instead of a wrapper that would throw when it called through.
    if (progress) {
      // Holds the caller's function by reference, which is valid only until generate() returns;
      // the block must not be kept or called after that.
      block = [&progress](double fraction, const std::string& message, double secondsRemaining) {
        progress(fraction, QString::fromStdString(message), secondsRemaining);
      };
    }
    InferenceError failure;
    const std::optional<std::string> written =
        _bridge.generatePrompt(prompt.toStdString(), localPath(modelPath), localPath(outputPath), seed, steps,
                               width, height, fastMode, paths, strengths, block, [](const std::string&) {}, &failure);
    // Decoding reverses the encoding of localPath(), so the returned path is again in Qt's form.
    if (written) return QFile::decodeName(QByteArray::fromStdString(*written));
    // The caller may pass a null `error`; the failure then shows only as the empty result.
    if (error) {
      error->domain = QString::fromStdString(failure.domain);
      error->code = failure.code;
      error->localizedDescription = QString::fromStdString(failure.localizedDescription());
      // Clears entries of an earlier failure, so that a reused EngineError cannot report an old
      // "LoRAPath" with a new error.
      error->userInfo.clear();
      for (const auto& [key, value] : failure.userInfo) {
        error->userInfo[QString::fromStdString(key)] = QString::fromStdString(value);
      }
    }
    return std::nullopt;
  }

  void cancelGeneration() override { _bridge.cancelGeneration(); }
  void resetCancellation() override { _bridge.resetCancellation(); }
  quint64 lastGenerationPeakMemoryBytes() const override { return _bridge.lastGenerationPeakMemoryBytes(); }

 private:
  VornEngineBridge _bridge;
};

}  // namespace

std::unique_ptr<GenerationEngine> makeBridgeEngine(const QString& resourceDirectory) {
  VornEngineBridge::Options options;
  // An empty directory leaves the option at its default, so that the bridge's own choice of
  // resources applies.
  if (!resourceDirectory.isEmpty()) options.resourceDirectory = resourceDirectory.toStdString();
  return std::make_unique<BridgeEngine>(std::move(options));
}
