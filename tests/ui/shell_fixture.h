// A view-model on temporary folders with a scripted engine, for the tests of
// the main window, the Create workspace and the Settings window.
#pragma once

#include <QDir>
#include <QFile>
#include <QImage>
#include <QMutex>
#include <QPointer>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QWaitCondition>

#include <atomic>
#include <memory>

#include "app/stores/generated_image_store.h"
#include "app/model/generation_engine.h"
#include "app/model/generation_model.h"
#include "app/stores/lora_file_store.h"
#include "app/stores/lora_preset_store.h"
#include "app/platform/notification_service.h"
#include "qt_test_support.h"
#include "ui/common/animation_switch.h"

namespace shell_test {

// An engine whose runs wait until the test lets them go, then write a small
// PNG (or fail as cancelled when a cancel came first).
struct ScriptedEngineState {
  // Starts without permits, so a run blocks until finishRun, a cancel or the fixture's destructor
  // adds one.
  QSemaphore release;
  std::atomic<bool> cancelled{false};
  // Raised before the run blocks, so a test that sees 1 knows the worker is inside generate.
  std::atomic<int> runs{0};
  QSize lastSize;
};

// Shares its state with the fixture, which can therefore steer an engine that the model creates
// and owns.
class ScriptedEngine : public GenerationEngine {
 public:
  explicit ScriptedEngine(std::shared_ptr<ScriptedEngineState> state) : _state(std::move(state)) {}
  std::optional<QString> generate(const QString&, const QString&, const QString& outputPath, long long, long long,
                                  long long width, long long height, bool, const QStringList&, const QList<double>&,
                                  const Progress& progress, EngineError* error) override {
    ++_state->runs;
    _state->lastSize = QSize(int(width), int(height));
    if (progress) progress(0.04, QStringLiteral("Encoding prompt"), -1);
    _state->release.acquire();
    // cancelGeneration sets the flag before it adds the permit, so a run woken by a cancel finds
    // it set and writes no picture.
    if (_state->cancelled) {
      if (error) *error = EngineError{QStringLiteral("com.tolvane.vorn2.inference"), 2, QStringLiteral("Generation cancelled"), {}};
      return std::nullopt;
    }
    QImage image(int(width), int(height), QImage::Format_RGB32);
    image.fill(QColor(40, 90, 160));
    image.save(outputPath, "PNG");
    return outputPath;
  }
  void cancelGeneration() override {
    _state->cancelled = true;
    _state->release.release();
  }
  void resetCancellation() override { _state->cancelled = false; }
  quint64 lastGenerationPeakMemoryBytes() const override { return 0; }

 private:
  std::shared_ptr<ScriptedEngineState> _state;
};

// A checkpoint download the test drives by hand.
class ManualDownload : public ModelDownload {
 public:
  // Writes nothing and emits nothing: the download counts as running until the test or a cancel
  // says otherwise.
  void start(const QString& destination) override { this->destination = destination; }
  void cancel() override {
    // Set before the signal, because directly connected slots run inside this call.
    cancelRequested = true;
    Q_EMIT cancelled();
  }
  QString destination;
  bool cancelRequested = false;
};

class SilentNotifier : public GenerationNotifier {
 public:
  void postGenerationComplete() override {}
  // Grants at once, inside the call, so the caller is not left waiting for an answer.
  void requestAuthorization(AuthorizationAnswer answer) override { answer(true, std::nullopt); }
  void removePostedNotifications() override { ++removals; }
  int removals = 0;
};

// Writes a file of the checkpoint layout that the completeness test accepts.
inline void writeCompleteCheckpoint(const QString& folder) {
  // QFile::open does not create missing folders, so they come first.
  QDir().mkpath(folder + "/tokenizer");
  QDir().mkpath(folder + "/text_encoder");
  QDir().mkpath(folder + "/vae");
  const auto write = [](const QString& path, const QByteArray& bytes) {
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(bytes);
  };
  write(folder + "/tokenizer/tokenizer.json", "{}");
  // The empty part is the checkpoint folder itself. Each of the three gets an index and the one
  // shard it names, so the file name in both must agree.
  for (const QString& part : {QString(), QStringLiteral("text_encoder/"), QStringLiteral("vae/")}) {
    write(folder + "/" + part + "model.safetensors.index.json",
          R"({"weight_map": {"w": "model-00001.safetensors"}})");
    write(folder + "/" + part + "model-00001.safetensors", "x");
  }
}

// Members are destroyed in reverse order, so the stores, the settings and the notifier outlive the
// model that is given pointers to them. Keep the model declared after them.
struct ModelFixture {
  QTemporaryDir root;
  testing_qt::TemporarySettings settings;
  std::shared_ptr<ScriptedEngineState> engine = std::make_shared<ScriptedEngineState>();
  std::unique_ptr<GeneratedImageStore> images;
  std::unique_ptr<LoRAFileStore> loraFiles;
  std::unique_ptr<LoRAPresetStore> presets;
  SilentNotifier notifier;
  std::unique_ptr<GenerationModel> model;
  QPointer<ManualDownload> download;  // the last one started

  explicit ModelFixture(bool completeCheckpoint = true, bool consent = true) {
    AnimationSwitch::setAnimationsEnabled(false);  // tests that look at motion turn it on
    const QString data = root.filePath("data");
    QDir().mkpath(data + "/LoRAs");
    images = std::make_unique<GeneratedImageStore>(data + "/Generations", QString());
    loraFiles = std::make_unique<LoRAFileStore>(data + "/LoRAs");
    presets = std::make_unique<LoRAPresetStore>(data + "/LoRAs/presets.json");
    const QString checkpoint = data + "/Vorn 2 Brisk Q8";
    if (completeCheckpoint) writeCompleteCheckpoint(checkpoint);
    // Left unset when consent is false, as before the terms have been accepted.
    if (consent) settings.settings().setValue("model.vorn2LicenseAccepted.v1", true);
    GenerationModelDependencies deps;
    deps.settings = &settings.settings();
    deps.generatedImages = images.get();
    deps.loraFiles = loraFiles.get();
    deps.loraPresets = presets.get();
    deps.notifier = &notifier;
    // The factory keeps its own reference to the state, so an engine can still use it however long
    // it lives.
    auto state = engine;
    deps.engineFactory = [state] { return std::make_unique<ScriptedEngine>(state); };
    deps.physicalMemory = [] { return quint64(32) << 30; };
    deps.applyWatermark = [](const QString&, double) {};
    deps.openURL = [](const QUrl&) {};
    // The three choosers answer as if the user had cancelled, so no file dialog can block a test.
    deps.chooseFolder = [](const QString&, const QString&, const QString&) { return std::optional<QString>(); };
    deps.chooseLoRAFiles = [](const QString&, const QString&) { return std::optional<QStringList>(); };
    deps.chooseSaveLocation = [](const SavePanelRequest&) { return std::optional<QString>(); };
    // Set even when no checkpoint was written there, so that a test can download into a folder
    // that is still empty.
    deps.defaultModelDirectory = checkpoint;
    deps.downloadFactory = [this] {
      auto job = std::make_unique<ManualDownload>();
      // Ownership goes to the caller; the QPointer turns null when the job is deleted, so a test
      // cannot reach a dead one.
      download = job.get();
      return job;
    };
    model = std::make_unique<GenerationModel>(deps);
  }
  ~ModelFixture() {
    // Let a run that is still waiting finish before the model goes.
    engine->cancelled = true;
    // The flag is set first, so woken runs end as cancelled and write no picture. Permits beyond
    // the number of waiting runs simply stay unused.
    engine->release.release(100);
    model.reset();
  }

  // Lets the waiting run write its picture (or end cancelled).
  void finishRun() { engine->release.release(); }
};

}  // namespace shell_test
