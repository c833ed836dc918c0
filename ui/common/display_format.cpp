#include "ui/common/display_format.h"

#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <limits>

namespace DisplayFormat {

QString sizeText(qint64 width, qint64 height) {
  return QString::number(width) + QStringLiteral(" \u00D7 ") + QString::number(height) + QStringLiteral(" px");
}

QString count(qint64 value, const QLocale& locale) { return locale.toString(value); }

QString percent(double fraction, const QLocale& locale) {
  double hundredths = fraction * 100.0;
  if (!std::isfinite(hundredths)) hundredths = 0;
  hundredths = std::clamp(hundredths, -1e15, 1e15);
  return locale.toString(static_cast<qint64>(std::llround(hundredths))) + locale.percent();
}

QString oneFractionDigit(double value, const QLocale& locale) { return locale.toString(value, 'f', 1); }

QString memoryByteCount(quint64 bytes, const QLocale& locale) {
  const quint64 capped = std::min<quint64>(bytes, static_cast<quint64>(std::numeric_limits<qint64>::max()));
  if (capped == 0) return QStringLiteral("Zero KB");
  if (capped == 1) return QStringLiteral("1 byte");
  if (capped < 1024) return locale.toString(static_cast<qint64>(capped)) + QStringLiteral(" bytes");
  static const char* const units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
  double value = static_cast<double>(capped) / 1024.0;
  int unit = 0;
  while (value >= 1024.0 && unit < 5) {
    value /= 1024.0;
    ++unit;
  }
  // KB without fraction digits, MB with one, larger units with two;
  // trailing zeros are dropped.
  const int digits = unit == 0 ? 0 : unit == 1 ? 1 : 2;
  QString number = locale.toString(value, 'f', digits);
  if (digits > 0) {
    const QString decimal = locale.decimalPoint();
    if (number.contains(decimal)) {
      while (number.endsWith(locale.zeroDigit())) number.chop(1);
      if (number.endsWith(decimal)) number.chop(decimal.size());
    }
  }
  return number + ' ' + QLatin1String(units[unit]);
}

QString createdText(const QDateTime& when, const QLocale& locale) {
  const QString shortDate = locale.dateFormat(QLocale::ShortFormat);
  const bool dayFirst = shortDate.indexOf('d') >= 0 && shortDate.indexOf('d') < shortDate.indexOf('M');
  const QString datePart = locale.toString(when.date(), dayFirst ? QStringLiteral("d MMM") : QStringLiteral("MMM d"));
  // The locale's short time, without seconds where it has them.
  QString timeFormat = locale.timeFormat(QLocale::ShortFormat);
  timeFormat.remove(QRegularExpression(QStringLiteral("[:.]?s{1,2}")));
  return datePart + QStringLiteral(", ") + locale.toString(when.time(), timeFormat.trimmed());
}

QString dayTitle(const QDate& day, const QDate& today, const QLocale& locale) {
  if (day == today) return QStringLiteral("Today");
  if (day == today.addDays(-1)) return QStringLiteral("Yesterday");
  return locale.toString(day, QLocale::LongFormat);
}

}  // namespace DisplayFormat
