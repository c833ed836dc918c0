// The frosted-glass label drawn near the bottom of a generated PNG:
// "Made with Pictorel · " + machine name + " · " + seconds + " sec".
#pragma once

#include "app/records/app_error.h"

#include <QFont>
#include <QImage>
#include <QPointF>
#include <QRectF>
#include <QString>

#include <functional>
#include <optional>

namespace GenerationWatermark {

// Layout of one label in image pixels, origin bottom-left, y up.
struct Metrics {
  double scale = 1;
  QFont font;           // point size in image pixels (1 pt = 1 px)
  double pointSize = 0;
  QRectF glassRect;     // whole-pixel edges
  QPointF textOrigin;   // baseline origin
  // The measured line: typographic width rounded up, ascent and descent
  // rounded up, all in pixels.
  double textWidth = 0;
  double ascent = 0;
  double descent = 0;
};

// The label's font at `pixels` points (1 pt = 1 image pixel).
QFont labelFont(double pixels);

enum class ErrorKind { unreadableImage, renderingFailed, encodingFailed };

class Error : public AppError {
 public:
  explicit Error(ErrorKind kind);
  ErrorKind kind() const { return _kind; }
  static QString description(ErrorKind kind);

 private:
  ErrorKind _kind;
};

// What the machine tells about itself. `machineName` and `chipName` stand for
// the hardware overview (absent when there is none); `processorBrand` is the
// fallback.
struct HardwareInfo {
  bool hasOverview = false;
  std::optional<QString> machineName;
  std::optional<QString> chipName;
  std::optional<QString> processorBrand;
};

// Reads the system's own files: /sys/class/dmi/id/product_name (the overview)
// (or the device tree's model) and the first "model name" of /proc/cpuinfo.
// A vendor placeholder such as "To Be Filled By O.E.M." counts as no name.
// `root` prefixes every path.
HardwareInfo readHardwareInfo(const QString& root = QString());

// The naming rules over any source of hardware facts.
QString machineNameFrom(const HardwareInfo& info);

// The machine's name for the label, computed once per process from `source`
// on first call (later sources are ignored).
QString thisMachineName(const std::function<HardwareInfo()>& source = [] { return readHardwareInfo(); });

// "Made with Pictorel · " + name + " · " + round(seconds) + " sec".
QString labelText(const QString& machineName, double generationSeconds);

Metrics metrics(const QString& text, int width, int height);

// Draws the label onto a copy of `image`. Throws Error(renderingFailed).
QImage render(const QImage& image, const QString& text);

// Redraws the PNG in place (atomically). Throws Error or the write's AppError;
// on any failure the file keeps its former content.
void apply(const QString& pngPath, double generationSeconds);
void apply(const QString& pngPath, double generationSeconds, const QString& machineName);

}  // namespace GenerationWatermark
