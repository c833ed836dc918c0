// GenerationModel: start-up from the saved settings, the published fields and
// their persistence (every set of a saved field writes its key).
#include "app/model/generation_model.h"

#include "app/records/app_error.h"
#include "app/platform/app_paths.h"
#include "app/model/app_services.h"
#include "app/stores/checkpoint.h"
#include "app/platform/file_safety.h"
#include "app/platform/log_categories.h"
#include "app/stores/generated_image_store.h"
#include "app/model/generation_progress.h"
#include "app/stores/lora_file_store.h"
#include "app/download/model_downloader.h"
#include "app/platform/physical_memory.h"
#include "app/records/records_json.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <cstring>

namespace {

const QString kDefaultPrompt = QStringLiteral(
    "A tiny glass greenhouse floating above a misty pine forest at sunrise, cinematic light");

namespace Key {
// These strings are the storage format: renaming one makes the value saved under the old name
// unreadable, and the field starts from its default.
const QString prompt = QStringLiteral("generation.prompt");
const QString modelPath = QStringLiteral("generation.modelPath");
const QString imageSize = QStringLiteral("generation.imageSize");
const QString aspectRatio = QStringLiteral("generation.aspectRatio");
const QString fastMode = QStringLiteral("generation.fastMode");
const QString lowMemory = QStringLiteral("generation.lowMemory");
const QString notificationsEnabled = QStringLiteral("generation.notificationsEnabled");
const QString watermarkEnabled = QStringLiteral("generation.watermarkEnabled");
const QString loras = QStringLiteral("generation.loras");
const QString recentPrompts = QStringLiteral("generation.recentPrompts");
const QString licenseAccepted = QStringLiteral("model.vorn2LicenseAccepted.v1");
}  // namespace Key

// Stores the value and tells whether it differed; the setters below emit their signal on true. A
// NaN is unequal to itself, so setting a double field to NaN counts as a change each time.
template <typename T>
bool assign(T& field, const T& value) {
  if (field == value) return false;
  field = value;
  return true;
}

// Order matters: the same entries in another order count as a different list. Because strengths
// are compared by their bits, 0.0 and -0.0 differ too.
bool sameLoRAs(const QList<LoRAItem>& a, const QList<LoRAItem>& b) {
  if (a.size() != b.size()) return false;
  for (qsizetype i = 0; i < a.size(); ++i) {
    const LoRAItem& x = a[i];
    const LoRAItem& y = b[i];
    // Bitwise strength comparison, so that a NaN written back counts as equal.
    if (x.id != y.id || x.path != y.path || x.displayName != y.displayName ||
        std::memcmp(&x.strength, &y.strength, sizeof(double)) != 0) {
      return false;
    }
  }
  return true;
}

// A Boolean setting: a stored Boolean, its text form ("true", "false", as the
// settings file keeps it) or 0/1; anything else reads as `fallback`.
bool storedBool(const QSettings& settings, const QString& key, bool fallback) {
  // A missing key gives an invalid QVariant, whose text is empty, and so ends at `fallback`.
  const QVariant value = settings.value(key);
  if (value.typeId() == QMetaType::Bool) return value.toBool();
  // Trimmed and compared without case for the words: " TRUE " reads as true, "0" as false, and "2"
  // or "yes" as `fallback`.
  const QString text = value.toString().trimmed();
  if (text.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0 || text == QLatin1String("1")) return true;
  if (text.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0 || text == QLatin1String("0")) return false;
  return fallback;
}

}  // namespace

// The order of the steps matters. The dependencies are completed first, so the pointers copied
// from them are set; the default folder goes in before loadSettings(), which replaces it when a
// path is stored; and the clean-up needs the image store.
GenerationModel::GenerationModel(GenerationModelDependencies dependencies, QObject* parent)
    : QObject(parent),
      _deps(AppServices::completed(std::move(dependencies))),
      _prompt(kDefaultPrompt),
      _generationProgress(new GenerationProgress(this)) {
  _settings = _deps.settings;
  _generatedImages = _deps.generatedImages;
  _loraFiles = _deps.loraFiles;
  _loraPresets = _deps.loraPresets;
  _notifier = _deps.notifier;
  _modelPath = defaultFolder();
  removePartialImages();
  loadSettings();
  // The instance is null when no application object exists; the running work is then stopped by
  // the destructor alone.
  if (QCoreApplication* app = QCoreApplication::instance()) {
    connect(app, &QCoreApplication::aboutToQuit, this, &GenerationModel::shutDown);
  }
}

QString GenerationModel::defaultPrompt() { return kDefaultPrompt; }

QString GenerationModel::defaultModelDirectory() {
  static const QString folder = AppPaths::defaultCheckpointFolder();
  return folder;
}

// The folder from the dependencies, which a caller may have set to something other than the static
// defaultModelDirectory().
QString GenerationModel::defaultFolder() const { return _deps.defaultModelDirectory; }

bool GenerationModel::hasEnoughMemory() const { return meetsMemoryRequirement(_deps.physicalMemory()); }

QString GenerationModel::partialImagePrefix() { return QStringLiteral(".vorn2-"); }
QString GenerationModel::partialImageSuffix() { return QStringLiteral(".partial.png"); }
QString GenerationModel::imageFileName(const QString& id) { return QStringLiteral("vorn2-") + id + QStringLiteral(".png"); }

// Images of runs that were killed before their rename into place, with the
// sidecar such a run may already have written for its final name.
void GenerationModel::removePartialImages() {
  const QString root = _generatedImages->rootPath();
  const QDir folder(root);
  // The prefix starts with a dot, which makes the files hidden on Unix; without QDir::Hidden the
  // listing would miss them.
  const QStringList names =
      folder.entryList({partialImagePrefix() + QStringLiteral("*") + partialImageSuffix()},
                       QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
  for (const QString& name : names) {
    FileSafety::removeNonDirectory(folder.filePath(name));
    // Cuts the id out between prefix and suffix: ".vorn2-AB.partial.png" has 21 characters, less 7
    // and 12 leaves the 2 of "AB", and the final name is "vorn2-AB.png".
    const QString id = name.mid(partialImagePrefix().size(),
                                name.size() - partialImagePrefix().size() - partialImageSuffix().size());
    const QString image = folder.filePath(imageFileName(id));
    // The sidecar goes only when the final image is missing; beside an existing image it belongs
    // to a finished result and must stay.
    if (!QFileInfo::exists(image)) FileSafety::removeNonDirectory(GeneratedImageStore::sidecarPath(image));
  }
}

// Assigns the fields directly instead of through the setters, so loading emits no field signals
// and does not write each value back. A value that is missing or cannot be read leaves the field's
// default in place.
void GenerationModel::loadSettings() {
  QSettings& s = *_settings;

  // Tests for the key and not for an empty text, so a prompt the user saved as empty stays empty
  // instead of turning back into the default one.
  if (s.contains(Key::prompt)) _prompt = s.value(Key::prompt).toString();
  if (s.contains(Key::modelPath)) _modelPath = s.value(Key::modelPath).toString();

  if (s.contains(Key::imageSize)) {
    bool ok = false;
    const qlonglong raw = s.value(Key::imageSize).toLongLong(&ok);
    if (ok) {
      // A number that matches no known size is ignored, so a settings file with an unknown value
      // still loads.
      if (const auto size = imageSizeFromRawValue(raw)) _selectedImageSize = *size;
    }
  }
  if (s.contains(Key::aspectRatio)) {
    if (const auto ratio = aspectRatioFromRawValue(s.value(Key::aspectRatio).toString())) {
      _selectedAspectRatio = *ratio;
    }
  }
  _fastMode = storedBool(s, Key::fastMode, _fastMode);
  // Deletes the stored value without reading it; no field is loaded from this key.
  s.remove(Key::lowMemory);
  _notificationsEnabled = storedBool(s, Key::notificationsEnabled, _notificationsEnabled);
  _watermarkEnabled = storedBool(s, Key::watermarkEnabled, _watermarkEnabled);

  if (s.contains(Key::loras)) {
    if (const auto decoded = RecordsJson::decodeLoRAItems(s.value(Key::loras).toByteArray())) {
      QList<LoRAItem> toCopy;
      // The limit applies before the files are looked up, so entries beyond it do not move up when
      // an earlier one turns out to be missing.
      const QList<LoRAItem> resolved = presentLoRAs(decoded->mid(0, kMaximumLoRAs), &toCopy);
      // The list must be in place before the loop below, since startLoRAImport() expects its entry
      // to be in `_loras`.
      _loras = resolved;
      // Writes the resolved list back, so entries whose file is gone leave the settings as well.
      // When decoding fails this is not reached, and the stored bytes remain.
      writeLoRAs(_loras);
      // Copied in on the worker; an entry whose copy fails is dropped then.
      for (const LoRAItem& item : toCopy) startLoRAImport(item, LoRAImportFailure::silent);
    }
  }

  if (s.contains(Key::recentPrompts)) {
    if (const auto decoded = RecordsJson::decodeRecentPrompts(s.value(Key::recentPrompts).toByteArray())) {
      // mid() copes with a shorter list: with fewer entries than the maximum it returns them all.
      _recentPrompts = decoded->mid(0, kMaximumRecentPrompts);
    }
  }

  removeLeftoverPreviousCheckpoint(defaultFolder());
  // Without a recorded acceptance the setup shows even when a complete checkpoint is present; with
  // one, it shows only when the folder in use is incomplete.
  if (!storedBool(s, Key::licenseAccepted, false)) {
    _showModelSetup = true;
  } else {
    _showModelSetup = !isCompleteCheckpoint(_modelPath);
  }
}

// Encoding runs before setValue(), so when it throws AppError nothing has been written. Other
// exceptions pass through to the caller.
void GenerationModel::writeLoRAs(const QList<LoRAItem>& loras) {
  try {
    _settings->setValue(Key::loras, RecordsJson::encodeLoRAItems(loras));
  } catch (const AppError& e) {
    // A list that cannot be encoded leaves the stored one in place.
    qCDebug(lcModel) << "The LoRA list was not stored:" << e.localizedDescription();
  }
}

void GenerationModel::recordLicenseAcceptance() {
  _settings->setValue(Key::licenseAccepted, true);
  // Writes the settings out at once instead of waiting for QSettings to do so later, so the
  // acceptance is not lost if the process dies soon afterwards.
  _settings->sync();
}

// Storing comes before the comparison, as in the other persisted setters: setting a text equal to
// the unsaved default changes no field and emits nothing, but still creates the key. Slots of the
// signal also find the new value already in the settings.
void GenerationModel::setPrompt(const QString& prompt) {
  _settings->setValue(Key::prompt, prompt);
  if (assign(_prompt, prompt)) Q_EMIT promptChanged();
}

void GenerationModel::setModelPath(const QString& path) {
  _settings->setValue(Key::modelPath, path);
  if (assign(_modelPath, path)) Q_EMIT modelPathChanged();
}

void GenerationModel::setImage(const QImage& image) {
  // Replacing nothing with nothing is no change, so clearing an empty canvas stays silent.
  if (_image.isNull() && image.isNull()) return;
  // Compares cache keys, not pixels: copies sharing the same data count as the same image, while a
  // file decoded twice gives two keys and emits the signal, even with equal pixels.
  if (!_image.isNull() && _image.cacheKey() == image.cacheKey()) return;
  _image = image;
  Q_EMIT imageChanged();
}

void GenerationModel::setCurrentImageURL(const std::optional<QUrl>& url) {
  if (assign(_currentImageURL, url)) Q_EMIT currentImageURLChanged();
}

// An unset value differs from zero, so going from none to 0.0 emits the signal; pass std::nullopt,
// not 0, for "no figure".
void GenerationModel::setGenerationSeconds(std::optional<double> seconds) {
  if (assign(_generationSeconds, seconds)) Q_EMIT generationSecondsChanged();
}

void GenerationModel::setPeakMemoryBytes(std::optional<quint64> bytes) {
  if (assign(_peakMemoryBytes, bytes)) Q_EMIT peakMemoryBytesChanged();
}

void GenerationModel::setSelectedImageSize(ImageSize size) {
  // Stores the raw value, which loadSettings() turns back with imageSizeFromRawValue(); raw values
  // must therefore stay the same for settings already saved.
  _settings->setValue(Key::imageSize, rawValue(size));
  if (assign(_selectedImageSize, size)) Q_EMIT selectedImageSizeChanged();
}

void GenerationModel::setSelectedAspectRatio(ImageAspectRatio ratio) {
  // Stored as a raw value too, read back as text by aspectRatioFromRawValue().
  _settings->setValue(Key::aspectRatio, rawValue(ratio));
  if (assign(_selectedAspectRatio, ratio)) Q_EMIT selectedAspectRatioChanged();
}

void GenerationModel::setFastMode(bool fastMode) {
  _settings->setValue(Key::fastMode, fastMode);
  if (assign(_fastMode, fastMode)) Q_EMIT fastModeChanged();
}

// Only sets and stores the field. The public setNotificationsEnabled() is the entry for the views,
// which is why the property has no WRITE function.
void GenerationModel::setNotificationsEnabledField(bool enabled) {
  _settings->setValue(Key::notificationsEnabled, enabled);
  if (assign(_notificationsEnabled, enabled)) Q_EMIT notificationsEnabledChanged();
}

void GenerationModel::setWatermarkEnabled(bool enabled) {
  _settings->setValue(Key::watermarkEnabled, enabled);
  if (assign(_watermarkEnabled, enabled)) Q_EMIT watermarkEnabledChanged();
}

// The list is stored even when it equals the current one. An equal list returns before any signal
// and leaves running copies alone.
void GenerationModel::setLoras(const QList<LoRAItem>& loras) {
  writeLoRAs(loras);
  if (sameLoRAs(_loras, loras)) return;
  _loras = loras;
  Q_EMIT lorasChanged();
  // Must follow the assignment, because the copies to stop are those whose entry is no longer in
  // `_loras`. The second signal fires only if a copy was stopped.
  if (stopAbandonedLoRAImports()) Q_EMIT addingLoRAsChanged();
}

void GenerationModel::setRecentPrompts(const QList<RecentPrompt>& prompts) {
  try {
    // Only the stored list is cut to the maximum; the one in memory is kept as passed.
    _settings->setValue(Key::recentPrompts, RecordsJson::encodeRecentPrompts(prompts.mid(0, kMaximumRecentPrompts)));
  } catch (const AppError& e) {
    // The list in memory still changes; the stored one stays as it was.
    qCDebug(lcModel) << "The recent prompts were not stored:" << e.localizedDescription();
  }
  if (assign(_recentPrompts, prompts)) Q_EMIT recentPromptsChanged();
}

// The run state is not persisted, so a new process starts with it false. The same holds for the
// error, download and setup fields below.
void GenerationModel::setIsGenerating(bool value) {
  if (assign(_isGenerating, value)) Q_EMIT isGeneratingChanged();
}

void GenerationModel::setIsCancelling(bool value) {
  if (assign(_isCancelling, value)) Q_EMIT isCancellingChanged();
}

// None and an empty text are different values here; std::nullopt is what clears the message.
void GenerationModel::setErrorMessage(const std::optional<QString>& message) {
  if (assign(_errorMessage, message)) Q_EMIT errorMessageChanged();
}

void GenerationModel::setIncompatibleLoRAPath(const std::optional<QString>& path) {
  if (assign(_incompatibleLoRAPath, path)) Q_EMIT incompatibleLoRAPathChanged();
}

// Path and reason have separate signals, so a slot of the first one set can still read the old
// value of the other.
void GenerationModel::setIncompatibleLoRAReason(const std::optional<QString>& reason) {
  if (assign(_incompatibleLoRAReason, reason)) Q_EMIT incompatibleLoRAReasonChanged();
}

// Not stored: loadSettings() works it out anew at each start from the licence record and the
// checkpoint.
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

// None stands for an unknown remaining time and differs from 0, so the change between the two
// reaches the views.
void GenerationModel::setModelDownloadETASeconds(std::optional<double> value) {
  if (assign(_modelDownloadETASeconds, value)) Q_EMIT modelDownloadETASecondsChanged();
}

void GenerationModel::setModelDownloadStatus(const QString& value) {
  if (assign(_modelDownloadStatus, value)) Q_EMIT modelDownloadStatusChanged();
}

void GenerationModel::setModelDownloadError(const std::optional<QString>& value) {
  if (assign(_modelDownloadError, value)) Q_EMIT modelDownloadErrorChanged();
}

// Goes through the setters, so each field that held something emits its own signal and the rest
// stay silent. The URL goes first: a slot of imageChanged already finds no URL, while a slot of
// currentImageURLChanged can still read the old image. The prompt and the other settings are
// untouched.
void GenerationModel::clearCanvas() {
  setCurrentImageURL(std::nullopt);
  setImage(QImage());
  setGenerationSeconds(std::nullopt);
  setPeakMemoryBytes(std::nullopt);
}
