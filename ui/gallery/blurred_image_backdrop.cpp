#include "ui/gallery/blurred_image_backdrop.h"

#include <QPainter>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

constexpr int kReduction = 6;          // the blur runs at 1/6 of the area
constexpr double kBlurRadius = 72.0;   // points
constexpr double kSaturation = 0.82;
constexpr double kOpacity = 0.56;
constexpr double kEnlargement = 1.12;

// One horizontal box pass with clamped edges, on ARGB32 premultiplied pixels.
void boxPass(const QImage& source, QImage& target, int radius, bool horizontal) {
  const int w = source.width(), h = source.height();
  const int outer = horizontal ? h : w;
  const int inner = horizontal ? w : h;
  const int window = 2 * radius + 1;
  std::vector<QRgb> line(inner);
  for (int o = 0; o < outer; ++o) {
    for (int i = 0; i < inner; ++i) {
      line[i] = horizontal ? reinterpret_cast<const QRgb*>(source.constScanLine(o))[i]
                           : reinterpret_cast<const QRgb*>(source.constScanLine(i))[o];
    }
    int sum[4] = {0, 0, 0, 0};
    auto add = [&](QRgb p, int sign) {
      sum[0] += sign * qRed(p);
      sum[1] += sign * qGreen(p);
      sum[2] += sign * qBlue(p);
      sum[3] += sign * qAlpha(p);
    };
    for (int k = -radius; k <= radius; ++k) add(line[std::clamp(k, 0, inner - 1)], 1);
    for (int i = 0; i < inner; ++i) {
      const QRgb value = qRgba(sum[0] / window, sum[1] / window, sum[2] / window, sum[3] / window);
      if (horizontal) {
        reinterpret_cast<QRgb*>(target.scanLine(o))[i] = value;
      } else {
        reinterpret_cast<QRgb*>(target.scanLine(i))[o] = value;
      }
      add(line[std::clamp(i - radius, 0, inner - 1)], -1);
      add(line[std::clamp(i + radius + 1, 0, inner - 1)], 1);
    }
  }
}

}  // namespace

BlurredImageBackdrop::BlurredImageBackdrop(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setFocusPolicy(Qt::NoFocus);
  setAutoFillBackground(false);
  setAccessibleName(QString());
}

void BlurredImageBackdrop::setImage(const QImage& image) {
  if (image.cacheKey() == _image.cacheKey()) return;
  _image = image;
  update();
}

QImage BlurredImageBackdrop::render(const QImage& image, QSize size) {
  if (image.isNull() || size.isEmpty()) return {};
  const QSize small(std::max(8, size.width() / kReduction), std::max(8, size.height() / kReduction));
  // Scale to fill, then cut the overflow of one axis.
  QImage source = image;
  const QSize filled = image.size().scaled(small, Qt::KeepAspectRatioByExpanding);
  if (image.width() > filled.width() * 4) source = image.scaled(filled * 4, Qt::IgnoreAspectRatio, Qt::FastTransformation);
  QImage scaled = source.scaled(filled, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                      .convertToFormat(QImage::Format_ARGB32_Premultiplied);
  QImage cropped = scaled.copy((scaled.width() - small.width()) / 2, (scaled.height() - small.height()) / 2,
                               small.width(), small.height());
  // Three box passes approximate a Gaussian of the blur radius.
  const double sigma = kBlurRadius / kReduction / 2.0;
  const int radius = std::max(1, static_cast<int>(std::lround(sigma * 0.95)));
  QImage buffer(cropped.size(), cropped.format());
  for (int pass = 0; pass < 3; ++pass) {
    boxPass(cropped, buffer, radius, true);
    boxPass(buffer, cropped, radius, false);
  }
  // Saturation 0.82: move each colour towards its luminance.
  for (int y = 0; y < cropped.height(); ++y) {
    auto* row = reinterpret_cast<QRgb*>(cropped.scanLine(y));
    for (int x = 0; x < cropped.width(); ++x) {
      const QRgb p = row[x];
      const double luma = 0.2126 * qRed(p) + 0.7152 * qGreen(p) + 0.0722 * qBlue(p);
      auto mix = [&](int c) { return std::clamp(static_cast<int>(std::lround(luma + kSaturation * (c - luma))), 0, 255); };
      row[x] = qRgba(mix(qRed(p)), mix(qGreen(p)), mix(qBlue(p)), qAlpha(p));
    }
  }
  return cropped;
}

void BlurredImageBackdrop::paint(QPainter& painter, const QRectF& rect, const QImage& blurred) {
  if (blurred.isNull()) return;
  painter.save();
  painter.setClipRect(rect);
  painter.setOpacity(painter.opacity() * kOpacity);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  const QPointF centre = rect.center();
  const QSizeF enlarged = rect.size() * kEnlargement;
  painter.drawImage(QRectF(centre - QPointF(enlarged.width() / 2, enlarged.height() / 2), enlarged), blurred);
  painter.restore();
}

void BlurredImageBackdrop::paintEvent(QPaintEvent*) {
  if (_image.isNull() || size().isEmpty()) return;
  if (_blurredKey != _image.cacheKey() || _blurredSize != size()) {
    _blurred = render(_image, size());
    _blurredKey = _image.cacheKey();
    _blurredSize = size();
  }
  QPainter painter(this);
  paint(painter, QRectF(rect()), _blurred);
}
