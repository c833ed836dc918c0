// The observed progress of the running generation: a bar that never moves
// backwards between resets, a status line and an optional time estimate.
#pragma once

#include <QObject>
#include <QString>

#include <optional>

class GenerationProgress : public QObject {
  Q_OBJECT
  Q_PROPERTY(double value READ value NOTIFY valueChanged)
  Q_PROPERTY(QString status READ status WRITE setStatus NOTIFY statusChanged)
  Q_PROPERTY(std::optional<double> etaSeconds READ etaSeconds WRITE setEtaSeconds NOTIFY etaSecondsChanged)

 public:
  explicit GenerationProgress(QObject* parent = nullptr);

  double value() const { return _value; }
  const QString& status() const { return _status; }
  std::optional<double> etaSeconds() const { return _etaSeconds; }
  double reportedValue() const { return _reportedValue; }

  // Direct writes used by the run on cancel and failure; the bar stays.
  void setStatus(const QString& status);
  void setEtaSeconds(std::optional<double> seconds);

  // One engine report: fraction, message, seconds remaining (negative: none).
  void update(const QString& status, double value, double eta);
  // Sets the status and, when given, moves the bar there even backwards.
  void reset(const QString& status, std::optional<double> value = std::nullopt);

 Q_SIGNALS:
  // Emitted on every publication, in the order value, status, estimate.
  void valueChanged();
  void statusChanged();
  void etaSecondsChanged();

 private:
  void publishValue(double value);

  double _value = 0;
  QString _status;
  std::optional<double> _etaSeconds;
  double _reportedValue = 0;
};
