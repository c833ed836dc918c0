#include "generation_model_fixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>

#include <thread>

namespace testing_qt {

void writeCompleteCheckpointLayout(const QString& folder) {
  const QDir dir(folder);
  writeFile(dir.filePath("tokenizer/tokenizer.json"), "{}");
  for (const QString& part : {QString(), QStringLiteral("text_encoder/"), QStringLiteral("vae/")}) {
    writeFile(dir.filePath(part + "model.safetensors.index.json"),
              R"({"weight_map": {"a.weight": "model-00001-of-00001.safetensors"}})");
    writeFile(dir.filePath(part + "model-00001-of-00001.safetensors"), "weights");
  }
}

std::optional<QString> FakeEngine::generate(const QString& prompt, const QString& modelPath, const QString& outputPath,
                                            long long seed, long long steps, long long width, long long height,
                                            bool fastMode, const QStringList& loraPaths,
                                            const QList<double>& loraStrengths, const Progress& progress,
                                            EngineError* error) {
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _calls.push_back({prompt, modelPath, outputPath, seed, steps, width, height, fastMode, loraPaths, loraStrengths});
    _released = false;
  }
  _peak = 0;
  struct Returned {
    std::atomic<int>& count;
    ~Returned() { ++count; }
  } returned{_script->returns};
  const auto writeOutput = [&] {
    if (!_script->fileBytes.isEmpty()) {
      writeFile(outputPath, _script->fileBytes);
    } else if (_script->writeImage) {
      QImage image(int(width), int(height), QImage::Format_RGB888);
      image.fill(QColor(40, 90, 160));
      image.save(outputPath, "PNG");
    }
  };
  const auto cancelled = [&] { return _cancelled && !_script->ignoresCancel; };
  const auto cancelledError = [&] {
    std::this_thread::sleep_for(_script->delayAfterCancel);
    if (_script->writeImageWhenCancelled) writeOutput();
    _peak = _script->peakMemoryBytes;
    if (error) *error = EngineError{"com.tolvane.vorn2.inference", 2, "Generation cancelled", {}};
    return std::nullopt;
  };
  for (const EngineReport& r : _script->reports) {
    if (cancelled()) return cancelledError();
    if (progress) progress(r.fraction, r.message, r.seconds);
  }
  if (_script->holdAfterReports) {
    std::unique_lock<std::mutex> lock(_mutex);
    _held = true;
    _changed.notify_all();
    _changed.wait(lock, [&] { return _released || cancelled(); });
    _held = false;
  }
  if (cancelled()) return cancelledError();
  _peak = _script->peakMemoryBytes;
  if (_script->error) {
    if (error) *error = *_script->error;
    return std::nullopt;
  }
  writeOutput();
  return outputPath;
}

void FakeEngine::cancelGeneration() {
  ++_cancelCalls;
  std::lock_guard<std::mutex> lock(_mutex);
  _cancelled = true;
  _changed.notify_all();
}

void FakeEngine::release() {
  std::lock_guard<std::mutex> lock(_mutex);
  _released = true;
  _changed.notify_all();
}

bool FakeEngine::waitUntilHeld(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(_mutex);
  return _changed.wait_for(lock, timeout, [&] { return _held; });
}

std::vector<EngineCall> FakeEngine::calls() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _calls;
}

ModelFixture::ModelFixture() {
  QDir().mkpath(imagesFolder());
  QDir().mkpath(loraFolder());
  QDir().mkpath(outsideFolder());
  _images = std::make_unique<GeneratedImageStore>(imagesFolder(), QString());
  _loraFiles = std::make_unique<LoRAFileStore>(loraFolder());
  _presets = std::make_unique<LoRAPresetStore>(QDir(loraFolder()).filePath("presets.json"));
}

ModelFixture::~ModelFixture() { _model.reset(); }

void ModelFixture::prepareReadyCheckpoint() {
  writeCompleteCheckpointLayout(defaultCheckpoint());
  settings().setValue("model.vorn2LicenseAccepted.v1", true);
  settings().setValue("generation.modelPath", defaultCheckpoint());
}

GenerationModelDependencies ModelFixture::dependencies() {
  GenerationModelDependencies d;
  d.settings = &settings();
  d.generatedImages = _images.get();
  d.loraFiles = _loraFiles.get();
  d.loraPresets = _presets.get();
  d.notifier = &notifier;
  d.engineFactory = [this] {
    auto engine = std::make_unique<FakeEngine>(script);
    _engine = engine.get();
    return engine;
  };
  d.downloadFactory = [this] {
    auto download = std::make_unique<ScriptedDownload>();
    downloads.append(download.get());
    return download;
  };
  d.physicalMemory = [this] { return physicalMemory; };
  d.systemUptime = [this] {
    const double now = uptime;
    uptime += uptimeStep;
    return now;
  };
  d.currentDate = [] { return QDateTime(QDate(2026, 3, 1), QTime(12, 0), Qt::UTC); };
  d.beginActivity = [](const QString&) { return std::unique_ptr<SystemActivity>(); };
  d.applyWatermark = [this](const QString& path, double seconds) {
    if (watermark) watermark(path, seconds);
  };
  d.chooseFolder = [this](const QString&, const QString&, const QString&) {
    ++folderChooserCalls;
    return chosenFolder;
  };
  d.chooseLoRAFiles = [this](const QString&, const QString&) {
    ++loraChooserCalls;
    return chosenLoRAs;
  };
  d.chooseSaveLocation = [this](const SavePanelRequest&) {
    ++saveChooserCalls;
    return chosenSavePath;
  };
  d.openURL = [this](const QUrl& url) { opened.append(url); };
  d.defaultModelDirectory = defaultCheckpoint();
  return d;
}

GenerationModel& ModelFixture::model() {
  if (!_model) _model = std::make_unique<GenerationModel>(dependencies());
  return *_model;
}

void ModelFixture::resetModel() {
  _model.reset();
  _engine = nullptr;
}

bool ModelFixture::waitForIdle() {
  return waitUntil([this] { return !_model || !_model->isGenerating(); }, std::chrono::seconds(20));
}

bool ModelFixture::waitForLoRAs() {
  return waitUntil([this] { return !_model || !_model->isAddingLoRAs(); }, std::chrono::seconds(20));
}

}  // namespace testing_qt
