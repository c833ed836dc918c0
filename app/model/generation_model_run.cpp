// The generation run: checks and snapshot on the main thread, the engine call
// and the watermark on a worker, progress and completion back on the main
// thread, where the generation token drops anything stale.
#include "app/model/generation_model.h"

#include "app/records/app_error.h"
#include "app/stores/checkpoint.h"
#include "app/stores/generated_image_store.h"
#include "app/model/generation_progress.h"
#include "app/platform/log_categories.h"
#include "app/platform/notification_service.h"
#include "app/platform/physical_memory.h"
#include "app/records/records.h"
#include "app/platform/system_activity.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QtConcurrent/QtConcurrentRun>

namespace {

const QString kEngineDomain = QStringLiteral("com.tolvane.vorn2.inference");
const QString kLoRAPathKey = QStringLiteral("LoRAPath");
constexpr long kCancelledCode = 2;
constexpr long kIncompatibleLoRACode = 3;
constexpr long long kSeed = 0;
constexpr long long kSteps = 8;
// An error that did not come from the engine (watermark, rename).
EngineError appFailure(const QString& description) {
  EngineError error;
  error.code = 1;
  error.localizedDescription = description;
  return error;
}

void removeIgnoringErrors(const QString& path) {
  if (path.isEmpty()) return;
  QFile file(path);
  if (!file.remove() && file.exists()) qCDebug(lcModel) << "A partial image stays behind:" << path << file.errorString();
}

}  // namespace

struct GenerationModel::RunSnapshot {
  GenerationEngine* bridge = nullptr;
  QString prompt;
  QString modelPath;
  QString outputPath;   // the final name
  QString partialPath;  // where the engine writes
  long long width = 0;
  long long height = 0;
  bool fastMode = false;
  QList<LoRAItem> loras;
  QStringList loraPaths;
  QList<double> loraStrengths;
  QUuid generationID;
  bool watermark = true;
  QImage previousImage;
  std::optional<QUrl> previousURL;
  std::optional<double> previousSeconds;
  std::optional<quint64> previousPeak;
  double startTime = 0;
  std::function<double()> uptime;
  ActivityStarter beginActivity;
  WatermarkApplier applyWatermark;
};

struct GenerationModel::RunResult {
  QUuid generationID;
  std::optional<QString> path;  // the final name, once the engine wrote the image
  std::optional<EngineError> error;
  QString partialPath;
  double elapsedSeconds = 0;
  QString prompt;
  long long width = 0;
  long long height = 0;
  bool fastMode = false;
  QList<LoRAItem> loras;
  quint64 peakMemoryBytes = 0;
  QImage image;  // the finished file, read whole and decoded
  QImage previousImage;
  std::optional<QUrl> previousURL;
  std::optional<double> previousSeconds;
  std::optional<quint64> previousPeak;
};

GenerationEngine& GenerationModel::bridge() {
  if (!_bridge) _bridge = _deps.engineFactory();
  return *_bridge;
}

void GenerationModel::generate() {
  const QString trimmed = _prompt.trimmed();
  if (trimmed.isEmpty()) return;
  if (_isGenerating) return;
  // The entries being copied in still point outside the store.
  if (isAddingLoRAs()) return;
  if (!hasEnoughMemory()) {
    setErrorMessage(memoryRequirementMessage());
    return;
  }
  if (!isCompleteCheckpoint(_modelPath)) {
    setModelDownloadError(std::nullopt);
    setShowModelSetup(true);
    return;
  }

  // Recent prompts: the prompt moves to the front, at most fifty remain.
  const QString canonical = trimmed.normalized(QString::NormalizationForm_C);
  QList<RecentPrompt> recent = _recentPrompts;
  recent.removeIf([&](const RecentPrompt& p) { return p.text.normalized(QString::NormalizationForm_C) == canonical; });
  setRecentPrompts(recent);
  RecentPrompt entry;
  entry.text = trimmed;
  entry.usedAt = _deps.currentDate();
  recent.prepend(entry);
  setRecentPrompts(recent);
  if (recent.size() > kMaximumRecentPrompts) setRecentPrompts(recent.mid(0, kMaximumRecentPrompts));

  RunSnapshot snapshot;
  snapshot.previousImage = _image;
  snapshot.previousURL = _currentImageURL;
  snapshot.previousSeconds = _generationSeconds;
  snapshot.previousPeak = _peakMemoryBytes;

  setIsGenerating(true);
  setIsCancelling(false);
  _activeGenerationID = QUuid::createUuid();
  _generationCancellationRequested = false;
  setErrorMessage(std::nullopt);
  setIncompatibleLoRAPath(std::nullopt);
  setIncompatibleLoRAReason(std::nullopt);
  _generationProgress->reset(QStringLiteral("Starting"), 0.0);
  _generationProgress->setEtaSeconds(std::nullopt);

  GenerationEngine& engine = bridge();
  engine.resetCancellation();
  snapshot.bridge = &engine;
  snapshot.prompt = trimmed;
  snapshot.modelPath = _modelPath;
  const QSize pixels = pixelDimensions(_selectedImageSize, _selectedAspectRatio);
  snapshot.width = pixels.width();
  snapshot.height = pixels.height();
  snapshot.fastMode = _fastMode;

  const QList<LoRAItem> clamped = withClampedStrengths(_loras);
  setLoras(clamped);
  snapshot.loras = clamped;
  snapshot.watermark = _watermarkEnabled;
  for (const LoRAItem& item : clamped) {
    snapshot.loraPaths.append(item.path);
    snapshot.loraStrengths.append(item.strength);
  }
  snapshot.uptime = _deps.systemUptime;
  snapshot.startTime = snapshot.uptime();
  const QString name = uuidText(QUuid::createUuid());
  const QDir root(_generatedImages->rootPath());
  snapshot.outputPath = root.filePath(imageFileName(name));
  snapshot.partialPath = root.filePath(partialImagePrefix() + name + partialImageSuffix());
  snapshot.generationID = *_activeGenerationID;
  snapshot.beginActivity = _deps.beginActivity;
  snapshot.applyWatermark = _deps.applyWatermark;

  _runningPartialPath = snapshot.partialPath;
  _worker = QtConcurrent::run([this, snapshot] { performGeneration(snapshot); });
}

// Worker thread: touches no field of the model; results travel back queued.
void GenerationModel::performGeneration(const RunSnapshot& run) {
  const std::unique_ptr<SystemActivity> activity = run.beginActivity(QStringLiteral("Generating an image"));

  RunResult result;
  result.generationID = run.generationID;
  result.partialPath = run.partialPath;
  result.prompt = run.prompt;
  result.width = run.width;
  result.height = run.height;
  result.fastMode = run.fastMode;
  result.loras = run.loras;
  result.previousImage = run.previousImage;
  result.previousURL = run.previousURL;
  result.previousSeconds = run.previousSeconds;
  result.previousPeak = run.previousPeak;

  // Only regular files reach the engine's loaders (a FIFO would block here
  // with no way to cancel).
  for (const QString& path : run.loraPaths) {
    if (!QFileInfo(path).isFile()) {
      EngineError error;
      error.domain = kEngineDomain;
      error.code = kIncompatibleLoRACode;
      error.localizedDescription = QStringLiteral("The LoRA file is missing or is not a regular file: ") + path;
      error.userInfo[kLoRAPathKey] = path;
      result.error = error;
      break;
    }
  }

  if (!result.error) {
    const QUuid id = run.generationID;
    const GenerationEngine::Progress progress = [this, id](double fraction, const QString& message, double seconds) {
      QMetaObject::invokeMethod(
          this, [this, id, fraction, message, seconds] { applyProgress(id, fraction, message, seconds); },
          Qt::QueuedConnection);
    };
    EngineError error;
    const std::optional<QString> written =
        run.bridge->generate(run.prompt, run.modelPath, run.partialPath, kSeed, kSteps, run.width, run.height,
                             run.fastMode, run.loraPaths, run.loraStrengths, progress, &error);
    result.elapsedSeconds = run.uptime() - run.startTime;
    if (written) {
      // The image keeps its hidden name until the completion has written
      // its sidecar.
      result.path = run.outputPath;
      result.partialPath = *written;
      if (run.watermark) {
        try {
          run.applyWatermark(*written, result.elapsedSeconds);
        } catch (const AppError& e) {
          result.error = appFailure(e.localizedDescription());
        } catch (const std::exception& e) {
          result.error = appFailure(QString::fromUtf8(e.what()));
        }
      }
      if (result.error) removeIgnoringErrors(*written);
    } else {
      result.error = error;
    }
  }
  result.peakMemoryBytes = run.bridge->lastGenerationPeakMemoryBytes();
  // Decoded here rather than on the main thread, which only shows it.
  if (result.path && !result.error) {
    QFile file(result.partialPath);
    if (file.open(QIODevice::ReadOnly)) {
      const QByteArray bytes = file.readAll();
      if (file.error() == QFileDevice::NoError) result.image = QImage::fromData(bytes);
    }
  }

  QMetaObject::invokeMethod(
      this, [this, result] { finishGeneration(result); }, Qt::QueuedConnection);
}

void GenerationModel::applyProgress(const QUuid& generationID, double fraction, const QString& message,
                                    double secondsRemaining) {
  if (_activeGenerationID != generationID || _generationCancellationRequested) return;
  _generationProgress->update(message, fraction, secondsRemaining);
}

void GenerationModel::finishGeneration(const RunResult& result) {
  if (_activeGenerationID != result.generationID) return;
  _activeGenerationID.reset();
  _generationCancellationRequested = false;
  setIsGenerating(false);
  setIsCancelling(false);

  std::optional<EngineError> error = result.error;
  const QImage& decoded = result.image;
  if (result.path && !error && !decoded.isNull()) {
    GenerationMetadata metadata;
    metadata.prompt = result.prompt;
    metadata.pixelWidth = result.width;
    metadata.pixelHeight = result.height;
    metadata.fastMode = result.fastMode;
    metadata.loras = result.loras;
    metadata.generationSeconds = result.elapsedSeconds;
    if (result.peakMemoryBytes != 0) metadata.peakMemoryBytes = result.peakMemoryBytes;
    const QUrl url = QUrl::fromLocalFile(*result.path);
    try {
      const GeneratedImageStore::AddedImage added = _generatedImages->addImage(metadata, result.partialPath, url);
      if (added.sidecarError) {
        setErrorMessage(QStringLiteral("The image was generated, but its metadata could not be saved. ") +
                        *added.sidecarError);
      }
      setImage(decoded);
      setCurrentImageURL(url);
      setGenerationSeconds(result.elapsedSeconds);
      setPeakMemoryBytes(metadata.peakMemoryBytes);
      _generationProgress->reset(QStringLiteral("Ready"), 1.0);
      if (_notificationsEnabled) _notifier->postGenerationComplete();
      return;
    } catch (const AppError& e) {
      error = appFailure(e.localizedDescription());
    }
  }

  setImage(result.previousImage);
  setCurrentImageURL(result.previousURL);
  setGenerationSeconds(result.previousSeconds);
  setPeakMemoryBytes(result.previousPeak);
  // The engine wrote under the staged name only; the final name is never
  // taken on this path (a file there is not the run's).
  removeIgnoringErrors(result.partialPath);

  const bool cancelled = error && error->domain == kEngineDomain && error->code == kCancelledCode;
  std::optional<QString> loraPath;
  if (error) {
    const auto found = error->userInfo.find(kLoRAPathKey);
    if (found != error->userInfo.end()) loraPath = found->second;
  }
  _generationProgress->setStatus(cancelled  ? QStringLiteral("Cancelled")
                                 : loraPath ? QStringLiteral("Incompatible LoRA")
                                            : QStringLiteral("Generation failed"));
  _generationProgress->setEtaSeconds(std::nullopt);
  if (loraPath) {
    setIncompatibleLoRAPath(loraPath);
    setIncompatibleLoRAReason(error->localizedDescription);
    return;
  }
  if (cancelled) return;
  setErrorMessage(error ? error->localizedDescription : QStringLiteral("The generated image could not be opened."));
}

void GenerationModel::cancelGeneration() {
  if (!_isGenerating || _generationCancellationRequested) return;
  _generationCancellationRequested = true;
  setIsCancelling(true);
  _generationProgress->setStatus(QStringLiteral("Cancelling…"));
  _generationProgress->setEtaSeconds(std::nullopt);
  bridge().cancelGeneration();
}

void GenerationModel::shutDown() {
  // Entries still being copied keep their source paths in the settings and
  // are copied again at the next start.
  stopLoRAImports();
  _settings->sync();
  // Nothing runs, or the run's completion has been delivered.
  if (!_activeGenerationID) return;
  cancelGeneration();
  if (QCoreApplication::instance()) {
    // Events keep flowing meanwhile, so closed windows leave the screen at
    // once; the wait ends when the run's completion has been delivered (the
    // engine may finish despite the cancel, and that result is kept).
    QEventLoop loop;
    const QMetaObject::Connection ended = connect(this, &GenerationModel::isGeneratingChanged, &loop, [this, &loop] {
      if (!_activeGenerationID) loop.quit();
    });
    if (_activeGenerationID) loop.exec(QEventLoop::ExcludeUserInputEvents);
    disconnect(ended);
  } else {
    _worker.waitForFinished();
  }
  _settings->sync();
}

GenerationModel::~GenerationModel() {
  stopLoRAImports();
  if (_loraImportPool) _loraImportPool->waitForDone();
  if (!_activeGenerationID) return;
  // The run's completion will not be delivered: its staged file goes.
  if (_bridge) _bridge->cancelGeneration();
  _worker.waitForFinished();
  removeIgnoringErrors(_runningPartialPath);
}
