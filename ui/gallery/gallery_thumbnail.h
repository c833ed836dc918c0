// Thumbnails of the gallery cells: the request key of a cell, the decode
// size and the decode itself (any thread; QImage only).
#pragma once

#include <QImage>
#include <QString>
#include <QUrl>

namespace GalleryThumbnail {

// The longest side to decode: `maximumPixelSize` truncated, at least 64;
// a value that is not finite gives 380 (twice the default cell).
int decodeSize(double maximumPixelSize);
// "<path>-<whole pixels>", e.g. "/…/image.png-380"; a new key is a new load.
QString taskKey(const QUrl& url, double maximumPixelSize);
// The picture scaled so that its longest side is at most `maximumPixelSize`
// (never enlarged), always decoded from the full image with its orientation
// applied. A null image when the file cannot be read.
QImage makeThumbnail(const QString& path, int maximumPixelSize);

}  // namespace GalleryThumbnail
