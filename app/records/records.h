// Plain value records shared by the view-model, the stores and the views:
// the image size class and aspect ratio with their pixel table, LoRA items,
// remembered prompts, presets, generation metadata and gallery items.
#pragma once

#include <QDateTime>
#include <QList>
#include <QSize>
#include <QString>
#include <QUrl>
#include <QUuid>

#include <cstdint>
#include <optional>

enum class ImageSize : int { small = 512, standard = 1024, large = 1280, extraLarge = 1440 };

enum class ImageAspectRatio { square, landscape4x3, portrait9x16, landscape16x9 };

// All cases in picker order.
QList<ImageSize> allImageSizes();
QList<ImageAspectRatio> allAspectRatios();

int rawValue(ImageSize size);
QString rawValue(ImageAspectRatio ratio);  // "1:1", "4:3", "9:16", "16:9"
std::optional<ImageSize> imageSizeFromRawValue(qint64 value);
std::optional<ImageAspectRatio> aspectRatioFromRawValue(const QString& value);  // exact match only

// The cell of the pixel table: width x height requested from the engine.
QSize pixelDimensions(ImageSize size, ImageAspectRatio ratio);
// The size class whose cell in the ratio's column is exactly width x height.
std::optional<ImageSize> imageSizeFromPixels(qint64 width, qint64 height, ImageAspectRatio ratio);
// The ratio the two integers have exactly.
std::optional<ImageAspectRatio> aspectRatioFromPixels(qint64 width, qint64 height);

// The LoRA list holds at most ten entries (the Create sidebar, presets,
// restored settings).
inline constexpr int kMaximumLoRAs = 10;
// Remembered prompts kept, newest first.
inline constexpr int kMaximumRecentPrompts = 50;

struct LoRAItem {
  QUuid id = QUuid::createUuid();
  QString path;
  std::optional<QString> displayName;
  double strength = 1.0;
};

// The name shown for a LoRA: its display name (even empty), else the file
// name of its path.
QString loraShownName(const LoRAItem& item);

struct RecentPrompt {
  QUuid id = QUuid::createUuid();
  QString text;
  QDateTime usedAt;

  friend bool operator==(const RecentPrompt& a, const RecentPrompt& b) {
    return a.id == b.id && a.text == b.text && a.usedAt == b.usedAt;
  }
};
size_t qHash(const RecentPrompt& prompt, size_t seed = 0);

struct LoRAPreset {
  QUuid id = QUuid::createUuid();
  QString name;
  QList<LoRAItem> loras;
};

struct GenerationMetadata {
  QString prompt;
  qint64 pixelWidth = 0;
  qint64 pixelHeight = 0;
  bool fastMode = false;
  QList<LoRAItem> loras;
  std::optional<double> generationSeconds;
  std::optional<quint64> peakMemoryBytes;
};

// One gallery entry, rebuilt from the image folder. Identity is the file name.
struct GeneratedImageItem {
  QUrl url;
  QDateTime createdAt;
  qint64 pixelWidth = 0;
  qint64 pixelHeight = 0;
  std::optional<GenerationMetadata> metadata;

  QString id() const { return url.fileName(); }
  friend bool operator==(const GeneratedImageItem& a, const GeneratedImageItem& b) { return a.url == b.url; }
};
size_t qHash(const GeneratedImageItem& item, size_t seed = 0);

// UUID text as written everywhere: 36 characters, hyphenated, upper case.
QString uuidText(const QUuid& id);
// Strict reading: exactly the 36-character hyphenated form (either case).
std::optional<QUuid> uuidFromText(const QString& text);

// The LoRA strength rule: not finite -> 1.0, at most 0 -> 0, above 2 -> 2.
double clampedLoRAStrength(double strength);
// The items with the strength rule applied to each.
QList<LoRAItem> withClampedStrengths(QList<LoRAItem> items);

// Preset name sameness: equal ignoring case and diacritics, independent of
// locale ("Café" == "cafe"). Saving under such a name replaces that preset.
bool isSamePresetName(const QString& a, const QString& b);
