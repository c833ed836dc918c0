/*
 * Turns progress reports into a bar value that never falls until a reset, a status line and an
 * estimate of the time left. Each report goes through update, which filters the value before
 * publishValue stores it, while status and estimate are replaced every time.
 */
#include "app/model/generation_progress.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double kTolerance = 0.000001;
constexpr double kDenoisingStart = 0.12;
constexpr double kDenoisingSpan = 0.72;

double clampedFraction(double value) {
  if (value <= 0) return 0;
  if (value > 1) return 1;
  return value;
}

// "Denoising (N%)", N from the report's own value.
QString denoisingStatus(double value) {
  // A value of 0.48 gives (0.48 - 0.12) / 0.72 = 0.5, shown as 50%; anything below 0.12 shows 0%,
  // anything above 0.84 shows 100%.
  const double r = (value - kDenoisingStart) / kDenoisingSpan;
  long long percent = 0;
  if (r > 0) percent = std::llround(std::min(r, 1.0) * 100);
  return QStringLiteral("Denoising (%1%)").arg(percent);
}

}  // namespace

GenerationProgress::GenerationProgress(QObject* parent) : QObject(parent), _status(QStringLiteral("Ready to create")) {}

void GenerationProgress::setStatus(const QString& status) {
  _status = status;
  Q_EMIT statusChanged();
}

void GenerationProgress::setEtaSeconds(std::optional<double> seconds) {
  _etaSeconds = seconds;
  Q_EMIT etaSecondsChanged();
}

void GenerationProgress::publishValue(double value) {
  _reportedValue = value;
  _value = value;
  Q_EMIT valueChanged();
}

void GenerationProgress::update(const QString& status, double value, double eta) {
  // A NaN value fails this comparison and is not accepted.
  if (_reportedValue <= value + kTolerance) publishValue(std::max(clampedFraction(value), _reportedValue));
  // The percentage follows the raw report even when the bar refuses it: with the bar at 0.84, a
  // report of 0.48 still reads 50%.
  setStatus(status.startsWith(QStringLiteral("Denoising")) ? denoisingStatus(value) : status);
  setEtaSeconds(eta >= 0 ? std::optional<double>(eta) : std::nullopt);
}

void GenerationProgress::reset(const QString& status, std::optional<double> value) {
  if (value) publishValue(clampedFraction(*value));
  setStatus(status);
  setEtaSeconds(std::nullopt);
}
