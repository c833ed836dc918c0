// Texts built from numbers and dates for the views. Sizes use plain digits;
// counts, percentages, seconds, byte counts and dates follow the locale.
#pragma once

#include <QDate>
#include <QDateTime>
#include <QLocale>
#include <QString>

#include <cstdint>

namespace DisplayFormat {

// "1024 × 768 px": plain decimal digits, never grouped.
QString sizeText(qint64 width, qint64 height);
// A whole number in the locale ("10,000" in US English).
QString count(qint64 value, const QLocale& locale = QLocale());
// A fraction as a whole percentage: 0.3125 -> "31%", 0.999 -> "100%".
QString percent(double fraction, const QLocale& locale = QLocale());
// Exactly one fraction digit in the locale: 12.34 -> "12.3", 1 -> "1.0".
QString oneFractionDigit(double value, const QLocale& locale = QLocale());
// A byte count in the memory style (multiples of 1024): 18 GiB -> "18 GB",
// 1.5 GiB -> "1.5 GB". Values above the largest signed 64-bit integer count
// as that.
QString memoryByteCount(quint64 bytes, const QLocale& locale = QLocale());
// Abbreviated month, day, hour and minute, no year: "Dec 17, 3:45 PM".
QString createdText(const QDateTime& when, const QLocale& locale = QLocale());
// "Today", "Yesterday", otherwise "Tuesday, March 4, 2025".
QString dayTitle(const QDate& day, const QDate& today, const QLocale& locale = QLocale());

}  // namespace DisplayFormat
