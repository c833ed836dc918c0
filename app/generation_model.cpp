// GenerationModel: construction, published fields and their persistence.
#include "app/generation_model.h"

namespace {

const QString kDefaultPrompt = QStringLiteral(
    "A tiny glass greenhouse floating above a misty pine forest at sunrise, cinematic light");

template <typename T>
bool assign(T& field, const T& value) {
  if (field == value) return false;
  field = value;
  return true;
}

bool sameImage(const QImage& a, const QImage& b) { return a.cacheKey() == b.cacheKey() || (a.isNull() && b.isNull()); }

}  // namespace

struct GenerationModel::RunSnapshot {};
struct GenerationModel::RunResult {};

GenerationModel::GenerationModel(GenerationModelDependencies dependencies, QObject* parent)
    : QObject(parent), _deps(std::move(dependencies)), _prompt(kDefaultPrompt) {
  _settings = _deps.settings;
}

GenerationModel::~GenerationModel() = default;

QString GenerationModel::defaultPrompt() { return kDefaultPrompt; }

QString GenerationModel::defaultModelDirectory() { return {}; }

void GenerationModel::setPrompt(const QString& prompt) {
  if (_settings) _settings->setValue(QStringLiteral("generation.prompt"), prompt);
  if (assign(_prompt, prompt)) Q_EMIT promptChanged();
}

void GenerationModel::setModelPath(const QString& path) {
  if (_settings) _settings->setValue(QStringLiteral("generation.modelPath"), path);
  if (assign(_modelPath, path)) Q_EMIT modelPathChanged();
}

void GenerationModel::setImage(const QImage& image) {
  if (sameImage(_image, image)) return;
  _image = image;
  Q_EMIT imageChanged();
}

void GenerationModel::setCurrentImageURL(const std::optional<QUrl>& url) {
  if (assign(_currentImageURL, url)) Q_EMIT currentImageURLChanged();
}

void GenerationModel::setGenerationSeconds(std::optional<double> seconds) {
  if (assign(_generationSeconds, seconds)) Q_EMIT generationSecondsChanged();
}

void GenerationModel::setPeakMemoryBytes(std::optional<quint64> bytes) {
  if (assign(_peakMemoryBytes, bytes)) Q_EMIT peakMemoryBytesChanged();
}

void GenerationModel::setSelectedImageSize(ImageSize size) {
  if (_settings) _settings->setValue(QStringLiteral("generation.imageSize"), rawValue(size));
  if (assign(_selectedImageSize, size)) Q_EMIT selectedImageSizeChanged();
}

void GenerationModel::setSelectedAspectRatio(ImageAspectRatio ratio) {
  if (_settings) _settings->setValue(QStringLiteral("generation.aspectRatio"), rawValue(ratio));
  if (assign(_selectedAspectRatio, ratio)) Q_EMIT selectedAspectRatioChanged();
}

void GenerationModel::setFastMode(bool fastMode) {
  if (_settings) _settings->setValue(QStringLiteral("generation.fastMode"), fastMode);
  if (assign(_fastMode, fastMode)) Q_EMIT fastModeChanged();
}

void GenerationModel::setNotificationsEnabledField(bool enabled) {
  if (_settings) _settings->setValue(QStringLiteral("generation.notificationsEnabled"), enabled);
  if (assign(_notificationsEnabled, enabled)) Q_EMIT notificationsEnabledChanged();
}

void GenerationModel::setWatermarkEnabled(bool enabled) {
  if (_settings) _settings->setValue(QStringLiteral("generation.watermarkEnabled"), enabled);
  if (assign(_watermarkEnabled, enabled)) Q_EMIT watermarkEnabledChanged();
}

void GenerationModel::setLoras(const QList<LoRAItem>& loras) {
  _loras = loras;
  Q_EMIT lorasChanged();
}

void GenerationModel::setRecentPrompts(const QList<RecentPrompt>& prompts) {
  if (assign(_recentPrompts, prompts)) Q_EMIT recentPromptsChanged();
}

void GenerationModel::setIsGenerating(bool value) {
  if (assign(_isGenerating, value)) Q_EMIT isGeneratingChanged();
}

void GenerationModel::setIsCancelling(bool value) {
  if (assign(_isCancelling, value)) Q_EMIT isCancellingChanged();
}

void GenerationModel::setErrorMessage(const std::optional<QString>& message) {
  if (assign(_errorMessage, message)) Q_EMIT errorMessageChanged();
}

void GenerationModel::setIncompatibleLoRAPath(const std::optional<QString>& path) {
  if (assign(_incompatibleLoRAPath, path)) Q_EMIT incompatibleLoRAPathChanged();
}

void GenerationModel::setIncompatibleLoRAReason(const std::optional<QString>& reason) {
  if (assign(_incompatibleLoRAReason, reason)) Q_EMIT incompatibleLoRAReasonChanged();
}

void GenerationModel::setShowModelSetup(bool show) {
  if (assign(_showModelSetup, show)) Q_EMIT showModelSetupChanged();
}

void GenerationModel::setIsDownloadingModel(bool value) {
  if (assign(_isDownloadingModel, value)) Q_EMIT isDownloadingModelChanged();
}

void GenerationModel::setModelDownloadProgress(double value) {
  if (assign(_modelDownloadProgress, value)) Q_EMIT modelDownloadProgressChanged();
}

void GenerationModel::setModelDownloadSpeedMBps(double value) {
  if (assign(_modelDownloadSpeedMBps, value)) Q_EMIT modelDownloadSpeedMBpsChanged();
}

void GenerationModel::setModelDownloadETASeconds(std::optional<double> value) {
  if (assign(_modelDownloadETASeconds, value)) Q_EMIT modelDownloadETASecondsChanged();
}

void GenerationModel::setModelDownloadStatus(const QString& value) {
  if (assign(_modelDownloadStatus, value)) Q_EMIT modelDownloadStatusChanged();
}

void GenerationModel::setModelDownloadError(const std::optional<QString>& value) {
  if (assign(_modelDownloadError, value)) Q_EMIT modelDownloadErrorChanged();
}

// Operations: filled in by the run, reuse, setup, notification and LoRA files.
void GenerationModel::generate() {}
void GenerationModel::cancelGeneration() {}
void GenerationModel::restoreSettings(const GenerationMetadata&) {}
void GenerationModel::exportCurrentImage() {}
void GenerationModel::exportImage(const QUrl&) {}
void GenerationModel::openImagesFolder() {}
void GenerationModel::deleteImage(const QUrl&) {}
void GenerationModel::clearGallery() {}
void GenerationModel::acceptTermsAndDownloadModel() {}
void GenerationModel::cancelModelDownload() {}
void GenerationModel::chooseModelFolder() {}
void GenerationModel::useDefaultModel() {}
void GenerationModel::setNotificationsEnabled(bool enabled) { setNotificationsEnabledField(enabled); }
void GenerationModel::addLoRAs() {}
void GenerationModel::applyPreset(const LoRAPreset&) {}
void GenerationModel::savePreset(const QString&, const std::optional<LoRAPreset>&) {}
void GenerationModel::deletePreset(const LoRAPreset&) {}
void GenerationModel::shutDown() {}
