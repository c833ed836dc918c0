// Fakes and a fixture for the view-model tests: a scripted engine, a
// scripted notifier and download, stores on temporary folders and a
// complete (empty-weight) checkpoint layout.
#pragma once

#include "app/stores/generated_image_store.h"
#include "app/model/generation_engine.h"
#include "app/model/generation_model.h"
#include "app/stores/lora_file_store.h"
#include "app/stores/lora_preset_store.h"
#include "app/download/model_download.h"
#include "app/platform/notification_service.h"
#include "app/platform/system_activity.h"
#include "qt_test_support.h"

#include <QTemporaryDir>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace testing_qt {

// Writes the files a checkpoint completeness test asks for (no real weights).
void writeCompleteCheckpointLayout(const QString& folder);

struct EngineCall {
  QString prompt, modelPath, outputPath;
  long long seed = -1, steps = -1, width = 0, height = 0;
  bool fastMode = false;
  QStringList loraPaths;
  QList<double> loraStrengths;
};

struct EngineReport {
  double fraction;
  QString message;
  double seconds;
};

// Plays a script: reports, then (unless an error is scripted) a PNG of the
// requested size at the output path. With `holdAfterReports` the call waits
// after its reports until release() or a cancel (or release() alone with
// `ignoresCancel`, which also finishes as a success: the cancel came after
// the engine's last check).
class FakeEngine : public GenerationEngine {
 public:
  struct Script {
    QList<EngineReport> reports;
    std::optional<EngineError> error;
    quint64 peakMemoryBytes = 0;
    bool holdAfterReports = false;
    bool writeImage = true;
    QByteArray fileBytes;  // written instead of a PNG when not empty
    bool ignoresCancel = false;
    bool writeImageWhenCancelled = false;  // a cancelled call leaves its file
    std::chrono::milliseconds delayAfterCancel{0};
    std::atomic<int> returns{0};  // calls that have returned
  };

  explicit FakeEngine(std::shared_ptr<Script> script) : _script(std::move(script)) {}

  std::optional<QString> generate(const QString& prompt, const QString& modelPath, const QString& outputPath,
                                  long long seed, long long steps, long long width, long long height, bool fastMode,
                                  const QStringList& loraPaths, const QList<double>& loraStrengths,
                                  const Progress& progress, EngineError* error) override;
  void cancelGeneration() override;
  void resetCancellation() override { _cancelled = false; }
  quint64 lastGenerationPeakMemoryBytes() const override { return _peak; }

  void release();
  bool waitUntilHeld(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  std::vector<EngineCall> calls() const;
  int cancelCalls() const { return _cancelCalls; }

 private:
  std::shared_ptr<Script> _script;
  mutable std::mutex _mutex;
  std::condition_variable _changed;
  std::vector<EngineCall> _calls;
  std::atomic<bool> _cancelled{false};
  std::atomic<int> _cancelCalls{0};
  bool _released = false;
  bool _held = false;
  std::atomic<quint64> _peak{0};
};

// Answers permission requests when the test says so.
class FakeNotifier : public GenerationNotifier {
 public:
  void postGenerationComplete() override { ++posts; }
  void requestAuthorization(AuthorizationAnswer answer) override { pending.append(std::move(answer)); }

  int posts = 0;
  QList<AuthorizationAnswer> pending;
};

// A download driven by the test: it records start/cancel and emits on request.
class ScriptedDownload : public ModelDownload {
  Q_OBJECT
 public:
  void start(const QString& destination) override {
    startedWith = destination;
    ++starts;
  }
  void cancel() override { ++cancels; }

  void report(double fraction, const QString& status, double speed, double eta) {
    Q_EMIT progress(fraction, status, speed, eta);
  }
  void succeed() { Q_EMIT succeeded(); }
  void endCancelled() { Q_EMIT cancelled(); }
  void fail(const QString& description) { Q_EMIT failed(description); }

  QString startedWith;
  int starts = 0;
  int cancels = 0;
};

// Temporary folders, stores and fakes; model() builds the view-model.
class ModelFixture {
 public:
  ModelFixture();
  ~ModelFixture();

  QString root() const { return _root.path(); }
  QString imagesFolder() const { return _root.filePath(QStringLiteral("Generations")); }
  QString loraFolder() const { return _root.filePath(QStringLiteral("LoRAs")); }
  QString defaultCheckpoint() const { return _root.filePath(QStringLiteral("Vorn 2 Brisk Q8")); }
  QString outsideFolder() const { return _root.filePath(QStringLiteral("outside")); }

  QSettings& settings() { return _settings.settings(); }
  QString settingsPath() const { return _settings.path(); }
  GeneratedImageStore& images() { return *_images; }
  LoRAFileStore& loraFiles() { return *_loraFiles; }
  LoRAPresetStore& presets() { return *_presets; }

  // Consent given and a complete checkpoint at the default folder.
  void prepareReadyCheckpoint();

  GenerationModelDependencies dependencies();
  GenerationModel& model();  // built on first call
  void resetModel();

  // The engine the model creates, once it has created one.
  FakeEngine* engine() const { return _engine; }
  std::shared_ptr<FakeEngine::Script> script = std::make_shared<FakeEngine::Script>();
  FakeNotifier notifier;
  quint64 physicalMemory = quint64{16} << 30;
  double uptime = 100;
  double uptimeStep = 2.5;  // each reading advances by this
  std::function<void(const QString&, double)> watermark;  // default: none
  std::optional<QString> chosenFolder;
  std::optional<QStringList> chosenLoRAs;
  std::optional<QString> chosenSavePath;
  int folderChooserCalls = 0;
  int loraChooserCalls = 0;
  int saveChooserCalls = 0;
  QList<QUrl> opened;
  QList<ScriptedDownload*> downloads;  // owned by the model

  // Waits for the running generation to end.
  bool waitForIdle();
  // Waits until no listed LoRA entry is being copied in.
  bool waitForLoRAs();

 private:
  QTemporaryDir _root;
  TemporarySettings _settings;
  std::unique_ptr<GeneratedImageStore> _images;
  std::unique_ptr<LoRAFileStore> _loraFiles;
  std::unique_ptr<LoRAPresetStore> _presets;
  std::unique_ptr<GenerationModel> _model;
  FakeEngine* _engine = nullptr;
};

}  // namespace testing_qt
