/*
 * Derives fonts from a given one. monospacedDigits() measures the digits and swaps the family only
 * if their widths differ; tabularFamily() searches for the substitute once and keeps it for the
 * whole run.
 */
#include "ui/common/text_styles.h"

#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QHash>
#include <QStringList>

#include <cmath>

namespace TextStyles {

// A font has a point size or a pixel size, and the unset one reads -1. A body of 16 pixels gives
// 18.46, rounded to 18.
QFont title3(QFont body) {
  if (body.pointSizeF() > 0) {
    body.setPointSizeF(body.pointSizeF() * 15.0 / 13.0);
  } else if (body.pixelSize() > 0) {
    body.setPixelSize(static_cast<int>(std::lround(body.pixelSize() * 15.0 / 13.0)));
  }
  body.setWeight(QFont::DemiBold);
  return body;
}

bool hasTabularDigits(const QFont& font) {
  const QFontMetricsF metrics(font);
  const double first = metrics.horizontalAdvance(QLatin1Char('0'));
  for (char digit = '1'; digit <= '9'; ++digit) {
    // The tolerance absorbs rounding in the measured widths.
    if (std::abs(metrics.horizontalAdvance(QLatin1Char(digit)) - first) > 0.01) return false;
  }
  return true;
}

namespace {

// An installed proportional family with tabular digits, preferring the
// common desktop sans families; the fixed-pitch system font as a last resort.
QString tabularFamily() {
  static const QString family = [] {
    const QStringList preferred{QStringLiteral("DejaVu Sans"), QStringLiteral("Noto Sans"),
                                QStringLiteral("Liberation Sans"), QStringLiteral("Nimbus Sans")};
    const QStringList installed = QFontDatabase::families();
    QStringList candidates;
    for (const QString& name : preferred) {
      if (installed.contains(name)) candidates << name;
    }
    // Preferred families may be listed twice, which costs at most a second test.
    for (const QString& name : installed) {
      if (!QFontDatabase::isFixedPitch(name) && QFontDatabase::isSmoothlyScalable(name)) candidates << name;
    }
    for (const QString& name : std::as_const(candidates)) {
      // Stops at the first match, so the order of candidates is the order of preference.
      if (hasTabularDigits(QFont(name, 12))) return name;
    }
    return QFontDatabase::systemFont(QFontDatabase::FixedFont).family();
  }();
  return family;
}

}  // namespace

QFont monospacedDigits(const QFont& font) {
  if (hasTabularDigits(font)) return font;
  QFont substitute = font;
  // Replaces only the family list; size, weight and style stay.
  substitute.setFamilies({tabularFamily()});
  return substitute;
}

}  // namespace TextStyles
