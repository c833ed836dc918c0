// Turns the raw facts of a model download (files begun, bytes received per
// running transfer, files finished) into one fraction, a status line, a
// smoothed speed and a smoothed time remaining. Unforced reports reach the
// closure at most once every 0.45 s. The fraction shown never goes back (a
// file fetched again only holds it), and while running transfers receive
// nothing for a few seconds the status says so, without speed or time
// remaining. Main thread only.
#pragma once

#include <QHash>
#include <QSet>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

// (fraction 0...1, status, speed in MB/s of 10^6 bytes, seconds remaining)
using DownloadProgressHandler =
    std::function<void(double fraction, const QString& status, double speedMBps, std::optional<double> etaSeconds)>;
// Monotonic seconds.
using DownloadClock = std::function<double()>;

// A steady clock in seconds (always above 0).
DownloadClock steadyDownloadClock();

class AggregateDownloadProgress {
 public:
  // With files running and no new bytes for this long, the download waits.
  static constexpr double waitingAfterSeconds = 5;

  AggregateDownloadProgress(qint64 totalBytes, int totalFiles, DownloadProgressHandler progress, qint64 completedBytes,
                            int completedFiles, DownloadClock clock = steadyDownloadClock());

  // A file's transfer starts (forced report).
  void begin(const QString& path);
  // A file is in place and verified (forced report).
  void finish(const QString& path, qint64 bytes);
  // The bytes a running transfer has received so far (no report).
  void setReceived(const QString& path, qint64 bytes);
  // A file was given up: it no longer counts as running (forced report).
  void forget(const QString& path);
  void report(bool force);

  qint64 completedBytes() const { return _completedBytes; }
  int completedFiles() const { return _completedFiles; }
  const QSet<QString>& activeFiles() const { return _activeFiles; }

 private:
  struct Sample {
    double time;
    qint64 bytes;
  };
  QString statusText() const;
  QString waitingStatusText() const;

  const qint64 _totalBytes;
  const int _totalFiles;
  const DownloadProgressHandler _progress;
  const DownloadClock _clock;
  qint64 _completedBytes;
  int _completedFiles;
  QHash<QString, qint64> _receivedByFile;
  QSet<QString> _activeFiles;
  std::vector<Sample> _tenSecondSamples;
  double _lastPresentationTime = 0;
  double _smoothedBytesPerSecond = 0;
  std::optional<double> _smoothedETA;
  double _shownFraction = 0;
  qint64 _lastCompleted = -1;
  double _lastArrivalTime = 0;
};
