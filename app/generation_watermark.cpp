#include "app/generation_watermark.h"

#include <cmath>
#include <mutex>

namespace GenerationWatermark {

Error::Error(ErrorKind kind) : AppError(description(kind)), _kind(kind) {}

QString Error::description(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::unreadableImage: return QStringLiteral("The generated image could not be read for watermarking.");
    case ErrorKind::renderingFailed: return QStringLiteral("The watermark could not be rendered.");
    case ErrorKind::encodingFailed: return QStringLiteral("The watermarked PNG could not be saved.");
  }
  return {};
}

HardwareInfo readHardwareInfo(const QString&) { return {}; }

QString machineNameFrom(const HardwareInfo&) { return QStringLiteral("Mac"); }

QString macModelName(const std::function<HardwareInfo()>& source) {
  static std::once_flag once;
  static QString name;
  std::call_once(once, [&] { name = machineNameFrom(source()); });
  return name;
}

QString labelText(const QString& machineName, double generationSeconds) {
  return QStringLiteral("Made with Pictorel · %1 · %2 sec").arg(machineName).arg(std::llround(generationSeconds));
}

Metrics metrics(const QString&, int, int) { return {}; }

QImage render(const QImage& image, const QString&) { return image; }

void apply(const QString& pngPath, double generationSeconds) { apply(pngPath, generationSeconds, macModelName()); }

void apply(const QString&, double, const QString&) { throw Error(ErrorKind::renderingFailed); }

}  // namespace GenerationWatermark
