// The one view-model of the application: the Create settings (persisted in
// QSettings), the running generation, the first-run model download and the
// shown result. Lives on the main thread; the views observe its properties
// and call its operations.
#pragma once

#include "app/model/generation_engine.h"
#include "app/download/model_download.h"
#include "app/records/records.h"

#include <QDateTime>
#include <QFuture>
#include <QImage>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QThreadPool>
#include <QUrl>
#include <QUuid>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

class GeneratedImageStore;
class GenerationNotifier;
class GenerationProgress;
class LoRAFileStore;
class LoRAPresetStore;
class SystemActivity;
struct SavePanelRequest;

// Modal choosers and the desktop opener. A chooser returns nothing when the
// user cancels.
using FolderChooser =
    std::function<std::optional<QString>(const QString& title, const QString& confirmLabel, const QString& startFolder)>;
using LoRAFileChooser = std::function<std::optional<QStringList>(const QString& title, const QString& confirmLabel)>;
// The same form as SaveChooser of the image store.
using SaveLocationChooser = std::function<std::optional<QString>(const SavePanelRequest& request)>;
using DesktopOpener = std::function<void(const QUrl& url)>;
// Keeps the machine awake while the returned object lives.
using ActivityStarter = std::function<std::unique_ptr<SystemActivity>(const QString& reason)>;
// Redraws the PNG at `path` with the label; throws AppError.
using WatermarkApplier = std::function<void(const QString& path, double generationSeconds)>;

// Everything the view-model reaches outside itself. An empty member means
// the real one (the process-wide instances of app_services.h).
struct GenerationModelDependencies {
  QSettings* settings = nullptr;
  GeneratedImageStore* generatedImages = nullptr;
  LoRAFileStore* loraFiles = nullptr;
  LoRAPresetStore* loraPresets = nullptr;
  GenerationNotifier* notifier = nullptr;
  GenerationEngineFactory engineFactory;       // makeBridgeEngine()
  ModelDownloadFactory downloadFactory;        // the model hub download
  std::function<quint64()> physicalMemory;     // installed memory in bytes
  std::function<double()> systemUptime;        // monotonic seconds
  std::function<QDateTime()> currentDate;      // for the recent prompts
  ActivityStarter beginActivity;               // logind sleep inhibitor
  WatermarkApplier applyWatermark;             // GenerationWatermark
  FolderChooser chooseFolder;
  LoRAFileChooser chooseLoRAFiles;
  SaveLocationChooser chooseSaveLocation;
  DesktopOpener openURL;
  QString defaultModelDirectory;               // empty: defaultModelDirectory()
};

class GenerationModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString prompt READ prompt WRITE setPrompt NOTIFY promptChanged)
  Q_PROPERTY(QString modelPath READ modelPath WRITE setModelPath NOTIFY modelPathChanged)
  Q_PROPERTY(QImage image READ image WRITE setImage NOTIFY imageChanged)
  Q_PROPERTY(std::optional<QUrl> currentImageURL READ currentImageURL WRITE setCurrentImageURL NOTIFY
                 currentImageURLChanged)
  Q_PROPERTY(std::optional<double> generationSeconds READ generationSeconds WRITE setGenerationSeconds NOTIFY
                 generationSecondsChanged)
  Q_PROPERTY(std::optional<quint64> peakMemoryBytes READ peakMemoryBytes WRITE setPeakMemoryBytes NOTIFY
                 peakMemoryBytesChanged)
  Q_PROPERTY(ImageSize selectedImageSize READ selectedImageSize WRITE setSelectedImageSize NOTIFY
                 selectedImageSizeChanged)
  Q_PROPERTY(ImageAspectRatio selectedAspectRatio READ selectedAspectRatio WRITE setSelectedAspectRatio NOTIFY
                 selectedAspectRatioChanged)
  Q_PROPERTY(bool fastMode READ fastMode WRITE setFastMode NOTIFY fastModeChanged)
  Q_PROPERTY(bool notificationsEnabled READ notificationsEnabled NOTIFY notificationsEnabledChanged)
  Q_PROPERTY(bool watermarkEnabled READ watermarkEnabled WRITE setWatermarkEnabled NOTIFY watermarkEnabledChanged)
  Q_PROPERTY(QList<LoRAItem> loras READ loras WRITE setLoras NOTIFY lorasChanged)
  Q_PROPERTY(QList<RecentPrompt> recentPrompts READ recentPrompts WRITE setRecentPrompts NOTIFY recentPromptsChanged)
  Q_PROPERTY(bool isGenerating READ isGenerating NOTIFY isGeneratingChanged)
  Q_PROPERTY(bool isCancelling READ isCancelling NOTIFY isCancellingChanged)
  Q_PROPERTY(std::optional<QString> errorMessage READ errorMessage WRITE setErrorMessage NOTIFY errorMessageChanged)
  Q_PROPERTY(std::optional<QString> incompatibleLoRAPath READ incompatibleLoRAPath WRITE setIncompatibleLoRAPath NOTIFY
                 incompatibleLoRAPathChanged)
  Q_PROPERTY(std::optional<QString> incompatibleLoRAReason READ incompatibleLoRAReason WRITE
                 setIncompatibleLoRAReason NOTIFY incompatibleLoRAReasonChanged)
  Q_PROPERTY(bool showModelSetup READ showModelSetup WRITE setShowModelSetup NOTIFY showModelSetupChanged)
  Q_PROPERTY(bool isDownloadingModel READ isDownloadingModel NOTIFY isDownloadingModelChanged)
  Q_PROPERTY(double modelDownloadProgress READ modelDownloadProgress NOTIFY modelDownloadProgressChanged)
  Q_PROPERTY(double modelDownloadSpeedMBps READ modelDownloadSpeedMBps NOTIFY modelDownloadSpeedMBpsChanged)
  Q_PROPERTY(std::optional<double> modelDownloadETASeconds READ modelDownloadETASeconds NOTIFY
                 modelDownloadETASecondsChanged)
  Q_PROPERTY(QString modelDownloadStatus READ modelDownloadStatus NOTIFY modelDownloadStatusChanged)
  Q_PROPERTY(std::optional<QString> modelDownloadError READ modelDownloadError NOTIFY modelDownloadErrorChanged)

 public:
  explicit GenerationModel(GenerationModelDependencies dependencies = {}, QObject* parent = nullptr);
  // Cancels a running generation and waits for its worker.
  ~GenerationModel() override;

  // "Vorn 2 Brisk Q8" in the data folder (AppPaths), computed once per process.
  static QString defaultModelDirectory();
  static QString defaultPrompt();
  // A run writes its PNG as prefix + UUID + suffix in the images folder; the
  // completion writes its sidecar, then renames it to imageFileName(UUID).
  // Leftovers (with a sidecar that never got its image) go at start-up.
  static QString partialImagePrefix();
  static QString partialImageSuffix();
  // The finished image's name: "vorn2-" + `id` + ".png".
  static QString imageFileName(const QString& id);

  // Published fields. A setter of a persisted field writes its key on every
  // call; each signal fires only on a real change.
  QString prompt() const { return _prompt; }
  void setPrompt(const QString& prompt);
  QString modelPath() const { return _modelPath; }
  void setModelPath(const QString& path);
  QImage image() const { return _image; }
  void setImage(const QImage& image);
  std::optional<QUrl> currentImageURL() const { return _currentImageURL; }
  void setCurrentImageURL(const std::optional<QUrl>& url);
  std::optional<double> generationSeconds() const { return _generationSeconds; }
  void setGenerationSeconds(std::optional<double> seconds);
  std::optional<quint64> peakMemoryBytes() const { return _peakMemoryBytes; }
  void setPeakMemoryBytes(std::optional<quint64> bytes);
  ImageSize selectedImageSize() const { return _selectedImageSize; }
  void setSelectedImageSize(ImageSize size);
  ImageAspectRatio selectedAspectRatio() const { return _selectedAspectRatio; }
  void setSelectedAspectRatio(ImageAspectRatio ratio);
  bool fastMode() const { return _fastMode; }
  void setFastMode(bool fastMode);
  // Changed by the views only through setNotificationsEnabled().
  bool notificationsEnabled() const { return _notificationsEnabled; }
  bool watermarkEnabled() const { return _watermarkEnabled; }
  void setWatermarkEnabled(bool enabled);
  QList<LoRAItem> loras() const { return _loras; }
  void setLoras(const QList<LoRAItem>& loras);
  QList<RecentPrompt> recentPrompts() const { return _recentPrompts; }
  void setRecentPrompts(const QList<RecentPrompt>& prompts);
  bool isGenerating() const { return _isGenerating; }
  bool isCancelling() const { return _isCancelling; }
  std::optional<QString> errorMessage() const { return _errorMessage; }
  void setErrorMessage(const std::optional<QString>& message);
  std::optional<QString> incompatibleLoRAPath() const { return _incompatibleLoRAPath; }
  void setIncompatibleLoRAPath(const std::optional<QString>& path);
  std::optional<QString> incompatibleLoRAReason() const { return _incompatibleLoRAReason; }
  void setIncompatibleLoRAReason(const std::optional<QString>& reason);
  bool showModelSetup() const { return _showModelSetup; }
  void setShowModelSetup(bool show);
  bool isDownloadingModel() const { return _isDownloadingModel; }
  double modelDownloadProgress() const { return _modelDownloadProgress; }
  double modelDownloadSpeedMBps() const { return _modelDownloadSpeedMBps; }
  std::optional<double> modelDownloadETASeconds() const { return _modelDownloadETASeconds; }
  QString modelDownloadStatus() const { return _modelDownloadStatus; }
  std::optional<QString> modelDownloadError() const { return _modelDownloadError; }

  // LoRA entries whose file is being copied into the store (on a worker): the
  // entry holds its source path until the copy is done. No generation starts
  // meanwhile.
  bool isAddingLoRA(const QUuid& id) const;
  bool isAddingLoRAs() const;

  // Non-published state the views read.
  GenerationProgress& generationProgress() const { return *_generationProgress; }
  GeneratedImageStore& generatedImages() const { return *_generatedImages; }
  LoRAPresetStore& loraPresets() const { return *_loraPresets; }

 public Q_SLOTS:
  // The generation run.
  void generate();
  void cancelGeneration();

  // Reuse of settings and image actions.
  void restoreSettings(const GenerationMetadata& metadata);
  void exportCurrentImage();
  void exportImage(const QUrl& url);
  void openImagesFolder();
  void deleteImage(const QUrl& url);
  void clearGallery();

  // Model setup.
  void acceptTermsAndDownloadModel();
  void cancelModelDownload();
  void chooseModelFolder();
  void useDefaultModel();

  // Notification permission flow behind the "Notifications" switch.
  void setNotificationsEnabled(bool enabled);

  // LoRA list and presets.
  void addLoRAs();
  void applyPreset(const LoRAPreset& preset);
  void savePreset(const QString& name, const std::optional<LoRAPreset>& replacing = std::nullopt);
  void deletePreset(const LoRAPreset& preset);

  // Cancels a running generation and waits for its worker (application quit).
  void shutDown();

 Q_SIGNALS:
  void promptChanged();
  void modelPathChanged();
  void imageChanged();
  void currentImageURLChanged();
  void generationSecondsChanged();
  void peakMemoryBytesChanged();
  void selectedImageSizeChanged();
  void selectedAspectRatioChanged();
  void fastModeChanged();
  void notificationsEnabledChanged();
  void watermarkEnabledChanged();
  void lorasChanged();
  void recentPromptsChanged();
  void isGeneratingChanged();
  void isCancellingChanged();
  void errorMessageChanged();
  void incompatibleLoRAPathChanged();
  void incompatibleLoRAReasonChanged();
  void showModelSetupChanged();
  void isDownloadingModelChanged();
  void modelDownloadProgressChanged();
  void modelDownloadSpeedMBpsChanged();
  void modelDownloadETASecondsChanged();
  void modelDownloadStatusChanged();
  void modelDownloadErrorChanged();
  void addingLoRAsChanged();

 private:
  struct RunSnapshot;
  struct RunResult;
  // What a failed copy of a LoRA entry reports.
  enum class LoRAImportFailure { silent, addFailed, restoreFailed };
  struct LoRAImport {
    QUuid id;        // the entry's id
    QString source;  // the entry's path while it is copied
    LoRAImportFailure onFailure = LoRAImportFailure::silent;
    std::shared_ptr<std::atomic<bool>> stopped;
  };

  void loadSettings();
  void removePartialImages();
  void writeLoRAs(const QList<LoRAItem>& loras);
  void recordLicenseAcceptance();
  void startModelDownload();
  void modelDownloadEnded(ModelDownload* job);
  GenerationEngine& bridge();
  void performGeneration(const RunSnapshot& snapshot);  // worker thread
  void applyProgress(const QUuid& generationID, double fraction, const QString& message, double secondsRemaining);
  void finishGeneration(const RunResult& result);
  // The entries whose file is present, strengths clamped; those whose file
  // lies outside the store are also listed in `toCopy`.
  QList<LoRAItem> presentLoRAs(const QList<LoRAItem>& items, QList<LoRAItem>* toCopy) const;
  // Copies the entry's file in on the worker; the entry must be in `loras`.
  void startLoRAImport(const LoRAItem& item, LoRAImportFailure onFailure);
  void finishLoRAImport(const LoRAImport& import, const std::optional<QString>& copyPath, const QString& error);
  // The message of restored settings whose LoRAs are not all available.
  void reportUnavailableLoRAs();
  // Stops the copies whose entry has left the list; true when any did.
  bool stopAbandonedLoRAImports();
  void stopLoRAImports();
  void setNotificationsEnabledField(bool enabled);
  void setIsGenerating(bool value);
  void setIsCancelling(bool value);
  void setIsDownloadingModel(bool value);
  void setModelDownloadProgress(double value);
  void setModelDownloadSpeedMBps(double value);
  void setModelDownloadETASeconds(std::optional<double> value);
  void setModelDownloadStatus(const QString& value);
  void setModelDownloadError(const std::optional<QString>& value);
  void clearCanvas();
  bool hasEnoughMemory() const;
  QString defaultFolder() const;

  GenerationModelDependencies _deps;

  // Published fields.
  QString _prompt;
  QString _modelPath;
  QImage _image;
  std::optional<QUrl> _currentImageURL;
  std::optional<double> _generationSeconds;
  std::optional<quint64> _peakMemoryBytes;
  ImageSize _selectedImageSize = ImageSize::standard;
  ImageAspectRatio _selectedAspectRatio = ImageAspectRatio::square;
  bool _fastMode = false;
  bool _notificationsEnabled = false;
  bool _watermarkEnabled = true;
  QList<LoRAItem> _loras;
  QList<RecentPrompt> _recentPrompts;
  bool _isGenerating = false;
  bool _isCancelling = false;
  std::optional<QString> _errorMessage;
  std::optional<QString> _incompatibleLoRAPath;
  std::optional<QString> _incompatibleLoRAReason;
  bool _showModelSetup = false;
  bool _isDownloadingModel = false;
  double _modelDownloadProgress = 0;
  double _modelDownloadSpeedMBps = 0;
  std::optional<double> _modelDownloadETASeconds;
  QString _modelDownloadStatus;
  std::optional<QString> _modelDownloadError;

  // Non-published state.
  std::unique_ptr<GenerationEngine> _bridge;
  GenerationProgress* _generationProgress = nullptr;  // child object
  GeneratedImageStore* _generatedImages = nullptr;
  LoRAPresetStore* _loraPresets = nullptr;
  LoRAFileStore* _loraFiles = nullptr;
  GenerationNotifier* _notifier = nullptr;
  QSettings* _settings = nullptr;
  ModelDownload* _modelDownloadTask = nullptr;     // child object
  QList<ModelDownload*> _windingDownDownloads;      // cancelled, not ended yet
  bool _modelDownloadStartPending = false;
  std::optional<QUuid> _activeModelDownloadID;
  std::optional<QUuid> _activeNotificationAuthorizationID;
  std::optional<QUuid> _activeGenerationID;
  bool _generationCancellationRequested = false;
  QFuture<void> _worker;
  QString _runningPartialPath;
  QList<LoRAImport> _loraImports;
  std::unique_ptr<QThreadPool> _loraImportPool;
};
