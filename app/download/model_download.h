// One run of the checkpoint download as the view-model drives it: started and
// cancelled on the main thread, reporting on the main thread.
#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class ModelDownload : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  ~ModelDownload() override = default;

  // Fetches a complete checkpoint into `destination`. Ends with exactly one
  // of succeeded(), cancelled() or failed().
  virtual void start(const QString& destination) = 0;
  // Cooperative: the run stops and ends with cancelled().
  virtual void cancel() = 0;

 Q_SIGNALS:
  // etaSeconds < 0: no estimate.
  void progress(double fraction, const QString& status, double speedMBps, double etaSeconds);
  void succeeded();
  void cancelled();
  void failed(const QString& localizedDescription);
};

using ModelDownloadFactory = std::function<std::unique_ptr<ModelDownload>()>;
