// What the view-model needs of the engine: the bridge's operations behind one
// small interface, so tests can drive a scripted engine. The production
// implementation forwards to VornEngineBridge.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

// An error of the engine's domain ("com.tolvane.vorn2.inference").
struct EngineError {
  QString domain;
  long code = 0;
  QString localizedDescription;
  std::map<QString, QString> userInfo;  // "LoRAPath" for an incompatible LoRA
};

class GenerationEngine {
 public:
  // Called on the calling thread or on the engine's ticker threads.
  using Progress = std::function<void(double fraction, const QString& message, double secondsRemaining)>;

  virtual ~GenerationEngine() = default;

  // Runs one generation synchronously on the calling thread (a worker).
  // Returns the output path after the PNG is written, or nothing and `error`.
  virtual std::optional<QString> generate(const QString& prompt, const QString& modelPath, const QString& outputPath,
                                          long long seed, long long steps, long long width, long long height,
                                          bool fastMode, const QStringList& loraPaths,
                                          const QList<double>& loraStrengths, const Progress& progress,
                                          EngineError* error) = 0;
  virtual void cancelGeneration() = 0;     // any thread
  virtual void resetCancellation() = 0;    // any thread
  virtual quint64 lastGenerationPeakMemoryBytes() const = 0;  // 0: no figure
};

using GenerationEngineFactory = std::function<std::unique_ptr<GenerationEngine>()>;

// The real engine: a VornEngineBridge with its default options, or with the
// built-in resources taken from `resourceDirectory` when it is not empty.
std::unique_ptr<GenerationEngine> makeBridgeEngine(const QString& resourceDirectory = {});
