// Times the generation watermark on PNGs of the largest output sizes.
//
//   bench_app_watermark [--runs N] [--keep DIR]
//
// Each run redraws a fresh copy of a noisy PNG in place: decode, render
// (shadow, blurred glass, sheen, rim, text), encode and atomic write. With
// --keep the watermarked files are left in DIR for a look.
#include "app/watermark/generation_watermark.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Soft colour fields with some grain, close to what a generation produces.
QImage sampleImage(int width, int height) {
  QImage image(width, height, QImage::Format_RGB32);
  auto* random = QRandomGenerator::global();
  for (int y = 0; y < height; ++y) {
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < width; ++x) {
      const int grain = int(random->bounded(12));
      const int r = int(120 + 100 * std::sin(x * 0.004) + grain);
      const int g = int(110 + 90 * std::cos(y * 0.003) + grain);
      const int b = int(140 + 80 * std::sin((x + y) * 0.002) + grain);
      line[x] = qRgb(std::clamp(r, 0, 255), std::clamp(g, 0, 255), std::clamp(b, 0, 255));
    }
  }
  return image;
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  int runs = 7;
  QString keep;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--runs")) runs = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--keep")) keep = QString::fromLocal8Bit(argv[i + 1]);
  }
  QTemporaryDir dir;
  const QString folder = keep.isEmpty() ? dir.path() : keep;
  QDir().mkpath(folder);
  const QString name = GenerationWatermark::thisMachineName();
  std::printf("label: %s\n", qPrintable(GenerationWatermark::labelText(name, 13)));

  for (const QSize size : {QSize(1536, 864), QSize(1440, 1440)}) {
    const QImage image = sampleImage(size.width(), size.height());
    const QString original = folder + QStringLiteral("/original-%1x%2.png").arg(size.width()).arg(size.height());
    image.save(original, "PNG");
    const QString path = folder + QStringLiteral("/vorn2-watermarked-%1x%2.png").arg(size.width()).arg(size.height());
    std::vector<double> total, renderOnly;
    for (int r = 0; r < runs; ++r) {
      QFile::remove(path);
      QFile::copy(original, path);
      const auto start = Clock::now();
      GenerationWatermark::apply(path, 12.5, name);
      total.push_back(millisecondsSince(start));
      const auto renderStart = Clock::now();
      const QImage drawn = GenerationWatermark::render(image, GenerationWatermark::labelText(name, 13));
      renderOnly.push_back(millisecondsSince(renderStart));
    }
    std::sort(total.begin(), total.end());
    std::sort(renderOnly.begin(), renderOnly.end());
    std::printf("%dx%d: apply best %.1f ms, median %.1f ms (drawing alone: median %.1f ms) over %d runs\n", size.width(),
                size.height(), total.front(), total[total.size() / 2], renderOnly[renderOnly.size() / 2], runs);
  }
  return 0;
}
