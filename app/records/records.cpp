/*
 * Converts the record types to and from their stored or shown forms and brings loose input into
 * range. Image sizes and ratios are looked up by running the forward mapping over the full lists,
 * so both directions share one definition. Parsers return nothing for unknown input instead of a
 * default, while strengths are clamped.
 */
#include "app/records/records.h"

#include <QFileInfo>
#include <QHashFunctions>

#include <cmath>
#include <limits>

QList<ImageSize> allImageSizes() {
  return {ImageSize::small, ImageSize::standard, ImageSize::large, ImageSize::extraLarge};
}

QList<ImageAspectRatio> allAspectRatios() {
  return {ImageAspectRatio::square, ImageAspectRatio::landscape4x3, ImageAspectRatio::portrait9x16,
          ImageAspectRatio::landscape16x9};
}

int rawValue(ImageSize size) { return static_cast<int>(size); }

QString rawValue(ImageAspectRatio ratio) {
  switch (ratio) {
    case ImageAspectRatio::square: return QStringLiteral("1:1");
    case ImageAspectRatio::landscape4x3: return QStringLiteral("4:3");
    case ImageAspectRatio::portrait9x16: return QStringLiteral("9:16");
    case ImageAspectRatio::landscape16x9: return QStringLiteral("16:9");
  }
  return {};
}

std::optional<ImageSize> imageSizeFromRawValue(qint64 value) {
  for (ImageSize size : allImageSizes()) {
    if (rawValue(size) == value) return size;
  }
  return std::nullopt;
}

std::optional<ImageAspectRatio> aspectRatioFromRawValue(const QString& value) {
  for (ImageAspectRatio ratio : allAspectRatios()) {
    if (rawValue(ratio) == value) return ratio;
  }
  return std::nullopt;
}

// The row is the size's position in allImageSizes(), but the column is the ratio's own enum value,
// so the table must follow both orders. Large is listed third, giving row 2, whose 4:3 cell is
// 1280 by 960.
QSize pixelDimensions(ImageSize size, ImageAspectRatio ratio) {
  // Rows: small, standard, large, extraLarge; columns: 1:1, 4:3, 9:16, 16:9.
  static constexpr int table[4][4][2] = {
      {{512, 512}, {512, 384}, {288, 512}, {512, 288}},
      {{1024, 1024}, {1024, 768}, {576, 1024}, {1024, 576}},
      {{1280, 1280}, {1280, 960}, {720, 1280}, {1280, 720}},
      {{1440, 1440}, {1408, 1056}, {864, 1536}, {1536, 864}},
  };
  const int row = static_cast<int>(allImageSizes().indexOf(size));
  const int column = static_cast<int>(ratio);
  return QSize(table[row][column][0], table[row][column][1]);
}

// Matches exact pixels only: 1408 by 1056 at 4:3 gives extraLarge, while 1400 by 1050 gives
// nothing although its ratio fits.
std::optional<ImageSize> imageSizeFromPixels(qint64 width, qint64 height, ImageAspectRatio ratio) {
  for (ImageSize size : allImageSizes()) {
    const QSize cell = pixelDimensions(size, ratio);
    if (cell.width() == width && cell.height() == height) return size;
  }
  return std::nullopt;
}

std::optional<ImageAspectRatio> aspectRatioFromPixels(qint64 width, qint64 height) {
  if (width < 1 || height < 1) return std::nullopt;
  // Beyond this the products below could overflow; no stored image is that large.
  constexpr qint64 limit = std::numeric_limits<qint64>::max() / 16;
  if (width > limit || height > limit) return std::nullopt;
  if (width == height) return ImageAspectRatio::square;
  // Cross-multiplying keeps the test exact, without rounding: for 1408 by 1056 both sides are
  // 4224.
  if (3 * width == 4 * height) return ImageAspectRatio::landscape4x3;
  if (16 * width == 9 * height) return ImageAspectRatio::portrait9x16;
  if (9 * width == 16 * height) return ImageAspectRatio::landscape16x9;
  return std::nullopt;
}

size_t qHash(const RecentPrompt& prompt, size_t seed) {
  return qHashMulti(seed, prompt.id, prompt.text, prompt.usedAt.toMSecsSinceEpoch());
}

// Hashes the url alone, so items that share one land in the same bucket whatever their other
// fields hold.
size_t qHash(const GeneratedImageItem& item, size_t seed) { return qHash(item.url, seed); }

QString uuidText(const QUuid& id) { return id.toString(QUuid::WithoutBraces).toUpper(); }

std::optional<QUuid> uuidFromText(const QString& text) {
  // Checks the shape by hand because QUuid::fromString also accepts other spellings, such as one
  // in braces.
  if (text.size() != 36) return std::nullopt;
  for (int i = 0; i < 36; ++i) {
    const QChar c = text[i];
    const bool hyphenSlot = i == 8 || i == 13 || i == 18 || i == 23;
    const char16_t u = c.unicode();
    const bool hex = (u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'f') || (u >= u'A' && u <= u'F');
    if (hyphenSlot ? c != u'-' : !hex) return std::nullopt;
  }
  const QUuid id = QUuid::fromString(text);
  // A null id is also how fromString reports failure, so it counts only when the text itself
  // spells the null id.
  if (id.isNull() && text != QStringLiteral("00000000-0000-0000-0000-000000000000")) return std::nullopt;
  return id;
}

double clampedLoRAStrength(double strength) {
  // Must come first: NaN fails both comparisons below and would be returned unchanged. Infinities
  // also become 1.0, whereas a finite 2.5 becomes 2.0.
  if (!std::isfinite(strength)) return 1.0;
  if (strength <= 0) return 0.0;
  if (strength > 2) return 2.0;
  return strength;
}

QString loraShownName(const LoRAItem& item) {
  // A display name that is set wins even when it is empty; only an absent one falls back to the
  // file name.
  if (item.displayName) return *item.displayName;
  return QFileInfo(item.path).fileName();
}

// Works on its own copy of the list, so the caller's items keep their strengths.
QList<LoRAItem> withClampedStrengths(QList<LoRAItem> items) {
  for (LoRAItem& item : items) item.strength = clampedLoRAStrength(item.strength);
  return items;
}

// Decomposing first splits an accented letter into base and mark, so the marks can be dropped
// before case folding: "Café" and "CAFE" are the same name. Spaces still count.
bool isSamePresetName(const QString& a, const QString& b) {
  const auto fold = [](const QString& text) {
    QString stripped;
    for (const QChar c : text.normalized(QString::NormalizationForm_D)) {
      if (c.category() != QChar::Mark_NonSpacing) stripped.append(c);
    }
    return stripped.toCaseFolded();
  };
  return fold(a) == fold(b);
}
