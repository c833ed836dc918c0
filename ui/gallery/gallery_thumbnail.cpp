#include "ui/gallery/gallery_thumbnail.h"

#include <QImageReader>

#include <cmath>

#include "app/platform/log_categories.h"

namespace GalleryThumbnail {

int decodeSize(double maximumPixelSize) {
  if (!std::isfinite(maximumPixelSize)) return 380;
  const double truncated = std::trunc(maximumPixelSize);
  if (truncated < 64) return 64;
  if (truncated > 16384) return 16384;
  return static_cast<int>(truncated);
}

QString taskKey(const QUrl& url, double maximumPixelSize) {
  const double truncated = std::isfinite(maximumPixelSize) ? std::trunc(maximumPixelSize) : 380.0;
  return url.path() + '-' + QString::number(static_cast<qint64>(std::clamp(truncated, -1e15, 1e15)));
}

QImage makeThumbnail(const QString& path, int maximumPixelSize) {
  QImageReader reader(path);
  reader.setAutoTransform(true);
  const QSize full = reader.size();
  if (!full.isValid() || full.isEmpty()) {
    qCDebug(lcUi) << "No thumbnail for" << path << reader.errorString();
    return {};
  }
  const int side = std::max(1, maximumPixelSize);
  if (full.width() > side || full.height() > side) reader.setScaledSize(full.scaled(side, side, Qt::KeepAspectRatio));
  QImage image = reader.read();
  if (image.isNull()) {
    qCDebug(lcUi) << "No thumbnail for" << path << reader.errorString();
    return {};
  }
  return image;
}

}  // namespace GalleryThumbnail
