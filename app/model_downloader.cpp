#include "app/model_downloader.h"

#include <QDir>
#include <QFileInfo>
#include <QTimer>

class ModelDownloadRun {};

HubModelDownload::HubModelDownload(HubModelDownloadOptions options, QObject* parent)
    : ModelDownload(parent), _options(std::move(options)) {}

HubModelDownload::~HubModelDownload() = default;

void HubModelDownload::start(const QString&) {
  QTimer::singleShot(0, this, [this] { Q_EMIT failed(QStringLiteral("The model download is not available yet.")); });
}

void HubModelDownload::cancel() {}

ModelDownloadFactory makeHubModelDownloadFactory(HubModelDownloadOptions options) {
  return [options] { return std::make_unique<HubModelDownload>(options); };
}

std::optional<QString> moveItemNoReplace(const QString& from, const QString& to) {
  if (QFileInfo::exists(to)) return QStringLiteral("The item could not be moved because its target exists.");
  if (!QDir().rename(from, to)) return QStringLiteral("The item could not be moved.");
  return std::nullopt;
}
