/*
 * Draws a glass-like capsule with a one-line label near the bottom of a PNG and writes the result
 * back to the same path. apply() reads and decodes the file, labelText() builds the text from the
 * machine name and the duration, and render() paints it on a new surface that is encoded in memory
 * before the file is replaced. The machine name comes from firmware and processor files and is
 * worked out once per process. metrics() lays the label out in y-up coordinates, which render()
 * flips for Qt. All sizes grow with the shorter image side, starting from 512 pixels.
 */
#include "app/watermark/generation_watermark.h"

#include "app/platform/file_safety.h"
#include "app/platform/log_categories.h"

#include <QBuffer>
#include <QColorSpace>
#include <QFile>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QImageReader>
#include <QImageWriter>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <vector>

namespace GenerationWatermark {

namespace {

// 512 MiB, a limit on the encoded file and not on the decoded picture.
constexpr qint64 kMaxImageBytes = qint64(512) << 20;

// Coordinates of the layout are y-up from the image's bottom; Qt's are y-down.
QRectF toPainter(const QRectF& upRect, int height) {
  // In a y-up rectangle bottom() is the larger y and so the upper edge. With height 1024, y 22 and
  // a rectangle height of 40, bottom() is 62 and the painter's top is 962, which leaves 22 pixels
  // below.
  return QRectF(upRect.left(), height - upRect.bottom(), upRect.width(), upRect.height());
}

// The first line of `path` (or the whole NUL-terminated text), trimmed.
std::optional<QString> readTextFile(const QString& path) {
  const std::optional<QByteArray> bytes = FileSafety::readFileCapped(path, 64 * 1024);
  if (!bytes) return std::nullopt;
  QByteArray text = *bytes;
  const qsizetype zero = text.indexOf('\0');
  // Device tree strings end in a NUL, which trimmed() would keep.
  if (zero >= 0) text.truncate(zero);
  const QString value = QString::fromUtf8(text).trimmed();
  if (value.isEmpty()) return std::nullopt;
  return value;
}

// Texts that firmware vendors leave in place of a real product name.
bool isPlaceholderName(const QString& name) {
  static const char* const placeholders[] = {
      "To Be Filled By O.E.M.", "To be filled by O.E.M", "System Product Name", "System Name", "Product Name",
      "Default string", "Not Specified", "Not Applicable", "Not Available", "None", "N/A", "OEM", "O.E.M.",
      "Undefined", "Unknown", "Invalid", "Type1ProductConfigId", "System manufacturer", "0123456789", "123456789",
      "xxxxxxxxxx"};
  for (const char* placeholder : placeholders) {
    // The whole name must match, apart from case, so a real name that merely contains "None" or
    // "OEM" is kept.
    if (name.compare(QLatin1String(placeholder), Qt::CaseInsensitive) == 0) return true;
  }
  return false;
}

// The product name at `path`, or nothing when it is absent or a placeholder.
std::optional<QString> productName(const QString& path) {
  std::optional<QString> name = readTextFile(path);
  if (name && isPlaceholderName(*name)) return std::nullopt;
  return name;
}

std::optional<QString> cpuModelName(const QString& cpuinfoPath) {
  const std::optional<QByteArray> bytes = FileSafety::readFileCapped(cpuinfoPath, 4 << 20);
  if (!bytes) return std::nullopt;
  for (const QByteArray& line : bytes->split('\n')) {
    const qsizetype colon = line.indexOf(':');
    // The key is padded with tabs before the colon, hence the trim. The block repeats for each
    // logical processor; the first one with a value is enough.
    if (colon < 0 || line.left(colon).trimmed() != "model name") continue;
    const QString value = QString::fromUtf8(line.mid(colon + 1)).trimmed();
    if (!value.isEmpty()) return value;
  }
  return std::nullopt;
}

// Removes the text wherever it occurs, not just at the start.
QString withoutApple(QString text) { return text.remove(QStringLiteral("Apple ")); }

// A separable Gaussian blur of `source` (premultiplied ARGB), evaluated only
// for the pixels of `area`, with the image's border pixels extended outward
// without end. The result equals that area of a blur of the whole image.
QImage gaussianBlur(const QImage& source, const QRect& area, double sigma) {
  // Needs a non-empty source with 32-bit pixels and a sigma above zero: the clamps below rely on a
  // last row and column, and the weights divide by sigma.
  const int width = source.width(), height = source.height();
  // Three sigmas to each side; a pixel at that distance weighs about 1% of the centre one. Sigma 9
  // gives radius 27 and 55 weights.
  const int radius = std::max(1, int(std::ceil(3 * sigma)));
  std::vector<float> weights(2 * radius + 1);
  double total = 0;
  for (int k = -radius; k <= radius; ++k) total += weights[k + radius] = float(std::exp(-0.5 * k * k / (sigma * sigma)));
  // Scaled to a sum of 1, so a flat area keeps its value although the tails are cut off.
  for (float& w : weights) w = float(w / total);

  const int outW = area.width(), outH = area.height();
  // Each output row needs `radius` rows above and below it. Row r of `temp` stands for source row
  // area.top() - radius + r, so output row j is built from rows j to j + 2 * radius.
  const int rows = outH + 2 * radius;
  const int span = outW + 2 * radius;
  // Horizontal pass over the rows the vertical pass needs, channel by
  // channel on a border-extended copy of the row (contiguous, so it
  // vectorises); the result is interleaved a, r, g, b.
  std::vector<float> temp(size_t(rows) * outW * 4);
  std::vector<float> padded(static_cast<size_t>(span));
  std::vector<float> acc(static_cast<size_t>(outW));
  for (int r = 0; r < rows; ++r) {
    const int y = std::clamp(area.top() - radius + r, 0, height - 1);
    const QRgb* line = reinterpret_cast<const QRgb*>(source.constScanLine(y));
    float* out = &temp[size_t(r) * outW * 4];
    for (int c = 0; c < 4; ++c) {
      const int shift = 24 - 8 * c;  // alpha, red, green, blue
      for (int i = 0; i < span; ++i) {
        // Clamping the column repeats the border pixel outside the image. It is done once here,
        // which keeps the summing loops free of bounds checks.
        padded[i] = float((line[std::clamp(area.left() - radius + i, 0, width - 1)] >> shift) & 0xff);
      }
      std::fill(acc.begin(), acc.end(), 0.0f);
      for (int k = 0; k <= 2 * radius; ++k) {
        const float w = weights[k];
        const float* in = &padded[k];
        // padded[k + i] is the source pixel k - radius columns away from output column i, so each
        // pass of the outer loop adds one weight to the whole row.
        for (int i = 0; i < outW; ++i) acc[i] += w * in[i];
      }
      for (int i = 0; i < outW; ++i) out[4 * i + c] = acc[i];
    }
  }
  QImage result(outW, outH, QImage::Format_ARGB32_Premultiplied);
  if (result.isNull()) return result;
  std::vector<float> sums(size_t(outW) * 4);
  for (int j = 0; j < outH; ++j) {
    std::fill(sums.begin(), sums.end(), 0.0f);
    for (int k = 0; k <= 2 * radius; ++k) {
      const float w = weights[k];
      const float* row = &temp[size_t(j + k) * outW * 4];
      // The same sum downwards, on all four interleaved channels at once.
      for (size_t n = 0; n < sums.size(); ++n) sums[n] += w * row[n];
    }
    QRgb* line = reinterpret_cast<QRgb*>(result.scanLine(j));
    for (int i = 0; i < outW; ++i) {
      const auto channel = [&](int c) { return std::clamp(int(std::lround(sums[4 * i + c])), 0, 255); };
      const int a = channel(0);
      // In premultiplied format no colour may exceed its alpha, so each one is capped after
      // rounding.
      line[i] = qRgba(std::min(channel(1), a), std::min(channel(2), a), std::min(channel(3), a), a);
    }
  }
  return result;
}

// A drop shadow of `shape` (filled with `shapeColor`), offset and blurred,
// composited under nothing: the caller draws the shape afterwards.
void drawShadow(QPainter& painter, const QPainterPath& shape, const QColor& shapeColor, QPointF offset, double blur,
                const QColor& shadowColor) {
  // The blur value counts as two sigmas: a blur of 8 gives sigma 4.
  const double sigma = blur / 2;
  // Leaves room for the blur to fade out inside the mask, with 2 pixels to spare: sigma 4 gives
  // 14. With less, the shadow would be cut off, and the repeated border pixels would carry colour
  // instead of transparency.
  const int margin = int(std::ceil(3 * sigma)) + 2;
  const QRect bounds = shape.boundingRect().translated(offset).toAlignedRect().adjusted(-margin, -margin, margin, margin);
  QImage mask(bounds.size(), QImage::Format_ARGB32_Premultiplied);
  if (mask.isNull()) return;
  mask.fill(Qt::transparent);
  {
    QPainter maskPainter(&mask);
    maskPainter.setRenderHint(QPainter::Antialiasing);
    QColor color = shadowColor;
    // A translucent shape casts a weaker shadow: 0.38 for the shadow times 0.2 for the shape gives
    // 0.076.
    color.setAlphaF(float(shadowColor.alphaF() * shapeColor.alphaF()));
    // The mask's pixel (0, 0) lies at bounds.topLeft(), so the shape moves by the shadow offset
    // less that corner.
    maskPainter.fillPath(shape.translated(offset - QPointF(bounds.topLeft())), color);
  }
  painter.drawImage(bounds.topLeft(), gaussianBlur(mask, mask.rect(), sigma));
}

}  // namespace

// The base class is built before _kind is set, so description() takes the kind as an argument.
Error::Error(ErrorKind kind) : AppError(description(kind)), _kind(kind) {}

QString Error::description(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::unreadableImage: return QStringLiteral("The generated image could not be read for watermarking.");
    case ErrorKind::renderingFailed: return QStringLiteral("The watermark could not be rendered.");
    case ErrorKind::encodingFailed: return QStringLiteral("The watermarked PNG could not be saved.");
  }
  return {};
}

HardwareInfo readHardwareInfo(const QString& root) {
  HardwareInfo info;
  // A placeholder counts as no name, so the device tree is also asked when the DMI entry is there
  // but useless.
  std::optional<QString> machine = productName(root + QStringLiteral("/sys/class/dmi/id/product_name"));
  if (!machine) machine = productName(root + QStringLiteral("/sys/firmware/devicetree/base/model"));
  const std::optional<QString> processor = cpuModelName(root + QStringLiteral("/proc/cpuinfo"));
  if (!machine) qCDebug(lcWatermark) << "The firmware names no machine model; the label names the processor";
  if (!processor) qCDebug(lcWatermark) << "No processor model in" << root + QStringLiteral("/proc/cpuinfo");
  // The chip name is filled in only beside a machine name; otherwise the processor brand alone
  // feeds machineNameFrom().
  if (machine) {
    info.hasOverview = true;
    info.machineName = machine;
    info.chipName = processor;
  }
  info.processorBrand = processor;
  return info;
}

// What the label calls this computer when its firmware names no model.
static const QString kComputer = QStringLiteral("PC");

QString machineNameFrom(const HardwareInfo& info) {
  if (info.hasOverview) {
    QString name = info.machineName.value_or(kComputer);
    if (name.startsWith(QStringLiteral("MacBook"))) name = QStringLiteral("MacBook");
    if (info.chipName) return name + u' ' + withoutApple(*info.chipName);
    return name;
  }
  if (info.processorBrand) return kComputer + u' ' + withoutApple(*info.processorBrand);
  return kComputer;
}

QString thisMachineName(const std::function<HardwareInfo()>& source) {
  static std::once_flag once;
  static QString name;
  // Only the first call that completes uses its `source`; later calls get the stored name whatever
  // they pass. Concurrent callers wait for it.
  std::call_once(once, [&] { name = machineNameFrom(source ? source() : HardwareInfo{}); });
  return name;
}

QString labelText(const QString& machineName, double generationSeconds) {
  // std::llround rounds halves away from zero.
  const long long seconds = std::isfinite(generationSeconds) && std::fabs(generationSeconds) < 9e18
                                ? std::llround(generationSeconds)
                                : 0;
  // 12.5 seconds reads "13 sec". NaN, infinity and values beyond the range of long long read "0
  // sec", since converting them would have no defined result.
  return QStringLiteral("Made with Pictorel · ") + machineName + QStringLiteral(" · ") + QString::number(seconds) +
         QStringLiteral(" sec");
}

QFont labelFont(double pixels) {
  // No rounded design of the system font is available here: plain semibold.
  QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
  font.setWeight(QFont::DemiBold);
  // Images keep Qt's default resolution, so points convert through it.
  static const double dpi = QImage(1, 1, QImage::Format_ARGB32_Premultiplied).logicalDpiY();
  // At 96 dpi, 19 pixels become 14.25 points. Setting the plain pixel value as points would make
  // the text a third too large.
  font.setPointSizeF(pixels * 72.0 / dpi);
  font.setLetterSpacing(QFont::AbsoluteSpacing, 0.012 * pixels);
  font.setHintingPreference(QFont::PreferNoHinting);
  font.setStyleStrategy(QFont::StyleStrategy(QFont::PreferAntialias | QFont::NoSubpixelAntialias));
  return font;
}

Metrics metrics(const QString& text, int width, int height) {
  const QImage device(1, 1, QImage::Format_ARGB32_Premultiplied);
  const double W = width, H = height;
  Metrics m;
  // Never below 1, so images under 512 pixels keep the smallest label size. 1024 x 1536 gives 2.
  m.scale = std::max(1.0, std::min(W, H) / 512.0);
  const double s = m.scale;
  double points = 9.5 * s;
  QFont font = labelFont(points);
  // The width left for the text, with a margin of 28 scaled pixels or 8% of the width, whichever
  // is larger. An image 512 pixels wide and high leaves 471.04.
  const double room = W - std::max(28 * s, 0.08 * W);
  double textWidth = std::ceil(QFontMetricsF(font, &device).horizontalAdvance(text));
  if (room < textWidth && textWidth > 0) {
    // Shrinks in proportion, but not below 9 scaled pixels. At scale 1 with room for 471.04, a
    // text 480 wide gets 9.32; one 600 wide would need 7.46 and stays at 9, so it can still be
    // wider than the room.
    points = std::max(9 * s, 9.5 * s * room / textWidth);
    font = labelFont(points);
    textWidth = std::ceil(QFontMetricsF(font, &device).horizontalAdvance(text));
  }
  const QFontMetricsF line(font, &device);
  const double a = std::ceil(line.ascent());
  const double d = std::ceil(line.descent());
  const double inset = 0.88 * points;
  const double capsuleWidth = textWidth + 2 * inset;
  const double capsuleHeight = a + d + 2 * (0.54 * points);
  const double bottom = std::max(10 * s, 0.022 * H);
  const double left = (W - capsuleWidth) / 2;
  const double x0 = std::floor(left), y0 = std::floor(bottom);
  // Rounded outward to whole pixels, so the capsule never gets smaller than the computed size.
  const double x1 = std::ceil(left + capsuleWidth), y1 = std::ceil(bottom + capsuleHeight);
  m.font = font;
  m.pointSize = points;
  m.glassRect = QRectF(x0, y0, x1 - x0, y1 - y0);
  // Centres the line's box and not its baseline. With ascent 18, descent 5 and the middle at 42,
  // the baseline is 35.5 and the text spans 30.5 to 53.5.
  m.textOrigin = QPointF(x0 + inset, (y0 + y1) / 2 - (a - d) / 2);
  m.textWidth = textWidth;
  m.ascent = a;
  m.descent = d;
  return m;
}

QImage render(const QImage& image, const QString& text) {
  const int W = image.width(), H = image.height();
  if (W <= 0 || H <= 0) throw Error(ErrorKind::renderingFailed);
  QImage source = image;
  if (source.colorSpace().isValid() && source.colorSpace() != QColorSpace(QColorSpace::SRgb)) {
    // The overlay colours are plain sRGB values, so the picture is brought to the same space
    // first. An image without a colour space is taken as it is.
    source.convertToColorSpace(QColorSpace(QColorSpace::SRgb));
  }
  // gaussianBlur() reads raw 32-bit premultiplied pixels, so this format is required and not just
  // convenient.
  source = source.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  QImage surface(W, H, QImage::Format_ARGB32_Premultiplied);
  if (source.isNull() || surface.isNull()) throw Error(ErrorKind::renderingFailed);
  surface.fill(Qt::transparent);

  QPainter painter(&surface);
  if (!painter.isActive()) throw Error(ErrorKind::renderingFailed);
  painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform | QPainter::TextAntialiasing);
  painter.drawImage(QRect(0, 0, W, H), source);

  const Metrics m = metrics(text, W, H);
  const double s = m.scale;
  const QRectF glass = toPainter(m.glassRect, H);
  QPainterPath capsule;
  // A radius of half the height makes both ends half circles.
  capsule.addRoundedRect(glass, glass.height() / 2, glass.height() / 2);
  capsule.setFillRule(Qt::WindingFill);

  // Shadow under a faint dark fill, offset downward.
  const QColor shade = QColor::fromRgbF(0, 0, 0, 0.2f);
  drawShadow(painter, capsule, shade, QPointF(0, 2 * s), 8 * s, QColor::fromRgbF(0, 0, 0, 0.38f));
  painter.fillPath(capsule, shade);

  // Glass: the source (without the shadow) blurred, seen through the capsule.
  const double sigma = 9 * s;
  // The capsule can be wider than a narrow image; only the part inside has pixels to fill, and
  // none means no glass.
  const QRect area = glass.toAlignedRect().intersected(QRect(0, 0, W, H));
  if (!area.isEmpty()) {
    const QImage blurred = gaussianBlur(source, area, sigma);
    if (!blurred.isNull()) {
      painter.save();
      painter.setClipPath(capsule);
      // Blurred from `source` and not from the surface, so on an opaque image it covers the shadow
      // and dark fill inside the capsule, and the shadow shows only around it. If the blur gives
      // no image, the dark fill stays as the background.
      painter.drawImage(area.topLeft(), blurred);
      painter.fillRect(glass, QColor::fromRgbF(0, 0, 0, 0.29f));
      painter.restore();
    }
  }

  // Sheen from the top edge down.
  painter.save();
  // fillRect() paints the full rectangle; without the clip the sheen would show in the corners
  // outside the round ends.
  painter.setClipPath(capsule);
  QLinearGradient sheen(glass.center().x(), glass.top(), glass.center().x(), glass.bottom());
  sheen.setColorAt(0, QColor::fromRgbF(1, 1, 1, 0.19f));
  sheen.setColorAt(1, QColor::fromRgbF(1, 1, 1, 0.045f));
  painter.fillRect(glass, sheen);
  painter.restore();

  // Rim centred on the outline.
  painter.strokePath(capsule, QPen(QColor::fromRgbF(1, 1, 1, 0.32f), s));

  // Text on whole-pixel positions (rounded in the y-up space, then flipped).
  painter.save();
  painter.setFont(m.font);
  painter.setPen(QColor::fromRgbF(1, 1, 1, 0.96f));
  const double x = std::round(m.textOrigin.x());
  // Rounding before the flip matters for halves: at height 1024, a y of 35.5 becomes 36 and then
  // 988, while rounding after the flip would give 989.
  const double baseline = H - std::round(m.textOrigin.y());
  painter.drawText(QPointF(x, baseline), text);
  painter.restore();
  // Painting must be finished before the surface is handed out.
  painter.end();
  return surface;
}

void apply(const QString& pngPath, double generationSeconds) { apply(pngPath, generationSeconds, thisMachineName()); }

void apply(const QString& pngPath, double generationSeconds, const QString& machineName) {
  // The file is read completely into memory, so it can be replaced at the end. Each call draws a
  // label, so a file should pass through here once.
  const std::optional<QByteArray> bytes = FileSafety::readFileCapped(pngPath, kMaxImageBytes);
  if (!bytes) throw Error(ErrorKind::unreadableImage);
  QBuffer input;
  input.setData(*bytes);
  input.open(QIODevice::ReadOnly);
  QImageReader reader(&input);
  const QImage image = reader.read();
  if (image.isNull()) throw Error(ErrorKind::unreadableImage);

  const QImage surface = render(image, labelText(machineName, generationSeconds));

  QBuffer output;
  output.open(QIODevice::WriteOnly);
  QImageWriter writer(&output, "png");
  // Encoded into memory first: if this fails, the file at `pngPath` has not been touched.
  if (!writer.canWrite() || !writer.write(surface)) throw Error(ErrorKind::encodingFailed);
  output.close();
  FileSafety::writeFileAtomically(pngPath, output.data());
}

}  // namespace GenerationWatermark
