// Texts of the Create workspace and the model setup sheet, computed from
// plain values so they can be checked without widgets.
#pragma once

#include <QLocale>
#include <QString>

#include <cstdint>
#include <optional>

#include "app/records/records.h"

// Remaining seconds as "MM:SS": rounded up, never negative, no hours field.
// A value that is not finite reads "--:--".
QString formatETA(double seconds);

// "N words · M characters": words split at white space, characters counted
// as user-perceived characters of the untrimmed prompt.
QString promptStatisticsText(const QString& prompt);

// One-line menu title of a remembered prompt: line breaks become spaces,
// 73 characters or more are cut to 69 plus "…".
QString recentPromptMenuTitle(const QString& text);

// Number of user-perceived characters (grapheme clusters).
qsizetype characterCount(const QString& text);

// "W × H" of a size picker entry.
QString sizeEntryText(ImageSize size, ImageAspectRatio ratio);

// "W × H px" of a picture, plain digits.
QString pixelSizeText(qint64 width, qint64 height);

// "Generated in 12.3 s".
QString generatedInText(double seconds, const QLocale& locale = QLocale());

// "Peak memory 18 GB".
QString peakMemoryText(quint64 bytes, const QLocale& locale = QLocale());

// Download speed with one fraction digit: "12.3 MB/s".
QString downloadSpeedText(double megabytesPerSecond, const QLocale& locale = QLocale());

// A LoRA strength with exactly one fraction digit: "1.0".
QString strengthText(double strength, const QLocale& locale = QLocale());

// A typed strength: the number the user meant, infinite for an overflow,
// nothing when the text is no number at all.
std::optional<double> parseStrength(const QString& text, const QLocale& locale = QLocale());

// Whitespace-trimmed emptiness, as Generate and Save use it.
bool isBlank(const QString& text);

