#include "ui/create/create_format.h"

#include "ui/common/display_format.h"

#include <QStringList>
#include <QTextBoundaryFinder>

#include <cmath>
#include <limits>

QString formatETA(double seconds) {
  if (!std::isfinite(seconds)) return QStringLiteral("--:--");
  const double up = std::ceil(seconds);
  // Values beyond the 64-bit range clamp instead of overflowing.
  qint64 whole = 0;
  if (up >= 9.2e18) whole = std::numeric_limits<qint64>::max();
  else if (up > 0) whole = static_cast<qint64>(up);
  const qint64 minutes = whole / 60;
  const qint64 rest = whole % 60;
  return QStringLiteral("%1:%2").arg(minutes, 2, 10, QLatin1Char('0')).arg(rest, 2, 10, QLatin1Char('0'));
}

qsizetype characterCount(const QString& text) {
  if (text.isEmpty()) return 0;
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  qsizetype count = 0;
  while (finder.toNextBoundary() != -1) ++count;
  return count;
}

QString promptStatisticsText(const QString& prompt) {
  const QString trimmed = prompt.trimmed();
  qsizetype words = 0;
  if (!trimmed.isEmpty()) {
    bool inWord = false;
    for (const QChar c : trimmed) {
      if (c.isSpace()) {
        inWord = false;
      } else if (!inWord) {
        inWord = true;
        ++words;
      }
    }
  }
  return QStringLiteral("%1 %2 \u00B7 %3 characters")
      .arg(words)
      .arg(words == 1 ? QStringLiteral("word") : QStringLiteral("words"))
      .arg(characterCount(prompt));
}

QString recentPromptMenuTitle(const QString& text) {
  QString line = text;
  line.replace(QLatin1Char('\n'), QLatin1Char(' '));
  if (characterCount(line) < 73) return line;
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, line);
  qsizetype end = 0;
  for (int i = 0; i < 69; ++i) end = finder.toNextBoundary();
  return line.left(end) + QStringLiteral("\u2026");
}

QString pixelSizeText(qint64 width, qint64 height) {
  return QStringLiteral("%1 \u00D7 %2 px").arg(width).arg(height);
}

QString sizeEntryText(ImageSize size, ImageAspectRatio ratio) {
  const QSize cell = pixelDimensions(size, ratio);
  return QStringLiteral("%1 \u00D7 %2").arg(cell.width()).arg(cell.height());
}

QString generatedInText(double seconds, const QLocale& locale) {
  return QStringLiteral("Generated in ") + locale.toString(seconds, 'f', 1) + QStringLiteral(" s");
}

QString peakMemoryText(quint64 bytes, const QLocale& locale) {
  return QStringLiteral("Peak memory ") + DisplayFormat::memoryByteCount(bytes, locale);
}

QString downloadSpeedText(double megabytesPerSecond, const QLocale& locale) {
  const double value = std::isfinite(megabytesPerSecond) ? megabytesPerSecond : 0.0;
  return locale.toString(value, 'f', 1) + QStringLiteral(" MB/s");
}

QString strengthText(double strength, const QLocale& locale) {
  return locale.toString(std::isfinite(strength) ? strength : 1.0, 'f', 1);
}

std::optional<double> parseStrength(const QString& text, const QLocale& locale) {
  const QString trimmed = text.trimmed();
  if (trimmed.isEmpty()) return std::nullopt;
  bool ok = false;
  const double value = locale.toDouble(trimmed, &ok);
  if (ok) return value;
  // The reader refuses an overflow but still reports it as infinite.
  if (std::isinf(value)) return value;
  return std::nullopt;
}

bool isBlank(const QString& text) { return text.trimmed().isEmpty(); }

