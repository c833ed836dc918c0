// Model setup (consent, download, folder choice) and the notification
// permission flow. Late results carry a token and are dropped on a mismatch.
#include "app/model/generation_model.h"

#include "app/stores/checkpoint.h"
#include "app/platform/notification_service.h"
#include "app/platform/physical_memory.h"

namespace {
const QString kDownloadCancelled = QStringLiteral("Download cancelled");
}  // namespace

// Ends in one of three ways: an error when memory is too small, the default folder adopted at once
// when it already holds a complete checkpoint, or a download. Acceptance is recorded before the
// folder is looked at, so it also holds when nothing needs downloading.
void GenerationModel::acceptTermsAndDownloadModel() {
  if (_isDownloadingModel) return;
  if (!hasEnoughMemory()) {
    setModelDownloadError(memoryRequirementMessage());
    return;
  }
  recordLicenseAcceptance();
  const QString folder = defaultFolder();
  if (isCompleteCheckpoint(folder)) {
    setModelPath(folder);
    setModelDownloadError(std::nullopt);
    setShowModelSetup(false);
    return;
  }
  // Set even if the start has to wait, so the model shows as downloading and a second call returns
  // early.
  setIsDownloadingModel(true);
  setModelDownloadError(std::nullopt);
  setModelDownloadProgress(0);
  setModelDownloadSpeedMBps(0);
  setModelDownloadETASeconds(std::nullopt);
  _activeModelDownloadID = QUuid::createUuid();
  // A cancelled run may still be winding down on the same staging folder:
  // the new one starts once it has ended.
  if (_windingDownDownloads.isEmpty()) {
    startModelDownload();
  } else {
    _modelDownloadStartPending = true;
  }
}

void GenerationModel::startModelDownload() {
  _modelDownloadStartPending = false;
  // A cancel during the wait resets the token, and then nothing is started.
  if (!_activeModelDownloadID) return;
  const QUuid token = *_activeModelDownloadID;
  const QString folder = defaultFolder();
  // Ownership passes from the factory's pointer to the model as Qt parent; modelDownloadEnded
  // deletes the job sooner, once it has reported its end.
  ModelDownload* job = _deps.downloadFactory().release();
  if (!job) {
    _activeModelDownloadID.reset();
    setIsDownloadingModel(false);
    setModelDownloadError(QStringLiteral("The model download is not available."));
    return;
  }
  job->setParent(this);
  _modelDownloadTask = job;

  connect(job, &ModelDownload::progress, this,
          [this, token](double fraction, const QString& status, double speed, double eta) {
            if (_activeModelDownloadID != token) return;
            setModelDownloadProgress(fraction);
            setModelDownloadStatus(status);
            setModelDownloadSpeedMBps(speed);
            // A negative value means that no estimate is known.
            setModelDownloadETASeconds(eta >= 0 ? std::optional<double>(eta) : std::nullopt);
          });
  connect(job, &ModelDownload::succeeded, this, [this, job, token, folder] {
    // The token guards only the model's state. A job cancelled earlier may still succeed, and it
    // must reach modelDownloadEnded either way, or a waiting download would never start.
    if (_activeModelDownloadID == token) {
      _activeModelDownloadID.reset();
      _modelDownloadTask = nullptr;
      setModelPath(folder);
      setIsDownloadingModel(false);
      setShowModelSetup(false);
    }
    modelDownloadEnded(job);
  });
  connect(job, &ModelDownload::cancelled, this, [this, job, token] {
    if (_activeModelDownloadID == token) {
      _activeModelDownloadID.reset();
      _modelDownloadTask = nullptr;
      setIsDownloadingModel(false);
      setModelDownloadStatus(kDownloadCancelled);
    }
    modelDownloadEnded(job);
  });
  connect(job, &ModelDownload::failed, this, [this, job, token](const QString& description) {
    if (_activeModelDownloadID == token) {
      _activeModelDownloadID.reset();
      _modelDownloadTask = nullptr;
      setIsDownloadingModel(false);
      setModelDownloadError(description);
    }
    modelDownloadEnded(job);
  });
  job->start(folder);
}

void GenerationModel::modelDownloadEnded(ModelDownload* job) {
  if (_modelDownloadTask == job) _modelDownloadTask = nullptr;
  job->disconnect(this);
  // This runs inside a signal of the job itself, so deletion has to wait for the event loop.
  job->deleteLater();
  // Starts the waiting download when the last cancelled job ends. Example: A is cancelled and B
  // requested, so B waits; A's end takes the list from 1 to 0 and B starts. A job that was never
  // cancelled removes 0 entries and starts nothing.
  if (_windingDownDownloads.removeAll(job) > 0 && _windingDownDownloads.isEmpty() && _modelDownloadStartPending) {
    startModelDownload();
  }
}

void GenerationModel::cancelModelDownload() {
  // Reset first, so that whatever the job still reports is taken as stale.
  _activeModelDownloadID.reset();
  _modelDownloadStartPending = false;
  if (ModelDownload* job = _modelDownloadTask) {
    _modelDownloadTask = nullptr;
    // Listed before cancel() is called: if the job reports its end during that call,
    // modelDownloadEnded already finds it here.
    _windingDownDownloads.append(job);
    job->cancel();
  }
  setIsDownloadingModel(false);
  setModelDownloadStatus(kDownloadCancelled);
  setShowModelSetup(false);
}

void GenerationModel::chooseModelFolder() {
  const std::optional<QString> chosen =
      _deps.chooseFolder(QStringLiteral("Choose Vorn 2 checkpoint"), QStringLiteral("Choose Model"), _modelPath);
  if (chosen && !chosen->isEmpty()) setModelPath(*chosen);
}

void GenerationModel::useDefaultModel() {
  const QString folder = defaultFolder();
  setModelPath(folder);
  if (!isCompleteCheckpoint(folder)) setShowModelSetup(true);
}

void GenerationModel::setNotificationsEnabled(bool enabled) {
  // Each change drops the request before it, so a late grant cannot switch notifications back on
  // after the user has turned them off.
  _activeNotificationAuthorizationID.reset();
  if (!enabled) {
    setNotificationsEnabledField(false);
    return;
  }
  const QUuid token = QUuid::createUuid();
  _activeNotificationAuthorizationID = token;
  // The answer may come after the model is gone; the guarded pointer is then null and the callback
  // returns.
  const QPointer<GenerationModel> self(this);
  _notifier->requestAuthorization([self, token](bool granted, const std::optional<QString>& error) {
    if (!self || self->_activeNotificationAuthorizationID != token) return;
    self->_activeNotificationAuthorizationID.reset();
    if (error) {
      self->setNotificationsEnabledField(false);
      self->setErrorMessage(QStringLiteral("Notification permission could not be requested. ") + *error);
    } else if (granted) {
      self->setNotificationsEnabledField(true);
    } else {
      self->setNotificationsEnabledField(false);
      self->setErrorMessage(QStringLiteral("Notifications are disabled for Pictorel in the desktop’s settings."));
    }
  });
}
