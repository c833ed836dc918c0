/*
 * Adds finished bytes and the bytes of running transfers into one total, and derives fraction,
 * speed and remaining time from how that total grows. Transfers feed it through begin,
 * setReceived, and finish or forget; report() does the calculation and calls the handler. Recent
 * samples give a raw speed, which is smoothed before it is shown and before the remaining time is
 * worked out from it.
 */
#include "app/download/download_progress.h"

#include <algorithm>
#include <chrono>
#include <cmath>

DownloadClock steadyDownloadClock() {
  return [] {
    using namespace std::chrono;
    // Offset by one second: 0 means "no report yet" to the aggregation.
    return 1.0 + duration<double>(steady_clock::now().time_since_epoch()).count();
  };
}

AggregateDownloadProgress::AggregateDownloadProgress(qint64 totalBytes, int totalFiles,
                                                     DownloadProgressHandler progress, qint64 completedBytes,
                                                     int completedFiles, DownloadClock clock)
    : _totalBytes(totalBytes),
      _totalFiles(totalFiles),
      _progress(std::move(progress)),
      _clock(std::move(clock)),
      _completedBytes(completedBytes),
      _completedFiles(completedFiles) {}

void AggregateDownloadProgress::begin(const QString& path) {
  _activeFiles.insert(path);
  _receivedByFile.insert(path, 0);
  report(true);
}

void AggregateDownloadProgress::finish(const QString& path, qint64 bytes) {
  // The size moves from the in-flight table to the completed sum before the report, so the file is
  // counted once and the total does not dip.
  _completedBytes += bytes;
  _completedFiles += 1;
  _receivedByFile.remove(path);
  _activeFiles.remove(path);
  report(true);
}

void AggregateDownloadProgress::setReceived(const QString& path, qint64 bytes) {
  _receivedByFile.insert(path, std::max<qint64>(bytes, 0));
}

void AggregateDownloadProgress::forget(const QString& path) {
  _receivedByFile.remove(path);
  _activeFiles.remove(path);
  report(true);
}

void AggregateDownloadProgress::report(bool force) {
  const double now = _clock();
  qint64 inFlight = 0;
  for (qint64 bytes : std::as_const(_receivedByFile)) inFlight += bytes;
  // Capped at the expected total, so surplus bytes cannot push the fraction above 1.
  const qint64 completed = std::min(_completedBytes + inFlight, _totalBytes);

  // A sample is stored only when the total changed. During a stall the old ones age out of the
  // ten-second window.
  if (_tenSecondSamples.empty() || _tenSecondSamples.back().bytes != completed) {
    _tenSecondSamples.push_back({now, completed});
  }
  std::erase_if(_tenSecondSamples, [now](const Sample& s) { return now - s.time > 10; });
  // _lastCompleted starts at -1, so the first report counts as an arrival even at 0 bytes and the
  // waiting period is measured from there.
  if (completed > _lastCompleted) _lastArrivalTime = now;
  _lastCompleted = completed;

  double raw = 0;
  if (!_tenSecondSamples.empty()) {
    const Sample& first = _tenSecondSamples.front();
    const Sample& last = _tenSecondSamples.back();
    const double span = last.time - first.time;
    // Needs at least two seconds of span, so one early burst does not set the speed. Example: 10
    // MB at second 1 and 40 MB at second 4 give 30 / 3 = 10 MB/s.
    if (span >= 2 && last.bytes > first.bytes) raw = double(last.bytes - first.bytes) / span;
  }

  double dt = 0.5;
  if (_lastPresentationTime != 0) {
    dt = now - _lastPresentationTime;
    // Returns only after the sample was recorded, so skipped reports still improve the speed.
    if (!force && dt < 0.45) return;
  }

  // Exponential smoothing over about five seconds, independent of how often reports come. With dt
  // = 0.5 the weight is 1 - exp(-0.1), about 0.095, so a step from 10 to 20 MB/s first shows as
  // about 10.95. Without a raw speed the last value stays.
  if (raw > 0) {
    _smoothedBytesPerSecond = _smoothedBytesPerSecond == 0
                                  ? raw
                                  : _smoothedBytesPerSecond + (raw - _smoothedBytesPerSecond) * (1 - std::exp(-dt / 5));
  }
  if (_smoothedBytesPerSecond > 0) {
    // 300 MB left at 10 MB/s gives 30 seconds; later values are blended in with a slower constant
    // of six seconds.
    const double rawETA = double(std::max<qint64>(0, _totalBytes - completed)) / _smoothedBytesPerSecond;
    _smoothedETA = _smoothedETA ? *_smoothedETA + (1 - std::exp(-dt / 6)) * (rawETA - *_smoothedETA) : rawETA;
  }
  _lastPresentationTime = now;

  const double fraction = double(completed) / double(std::max<qint64>(_totalBytes, 1));
  // Forgetting a file lowers the total, so the highest fraction so far is kept and shown.
  _shownFraction = std::max(_shownFraction, fraction);
  if (!_activeFiles.isEmpty() && now - _lastArrivalTime >= waitingAfterSeconds) {
    // An old estimate would stand still on the screen.
    _progress(_shownFraction, waitingStatusText(), 0, std::nullopt);
    return;
  }
  _progress(_shownFraction, statusText(), _smoothedBytesPerSecond / 1'000'000.0, _smoothedETA);
}

QString AggregateDownloadProgress::waitingStatusText() const {
  return QStringLiteral("Waiting for data from Hugging Face\u2026 \u00B7 %1 of %2 complete")
      .arg(_completedFiles)
      .arg(_totalFiles);
}

// Two or more running files give a count, one gives its name, and none means either that
// everything is complete or that nothing has begun yet.
QString AggregateDownloadProgress::statusText() const {
  const QString separator = QStringLiteral(" \u00B7 ");
  if (_activeFiles.size() >= 2) {
    return QStringLiteral("Downloading %1 files in parallel").arg(_activeFiles.size()) + separator +
           QStringLiteral("%1 of %2 complete").arg(_completedFiles).arg(_totalFiles);
  }
  if (_activeFiles.size() == 1) {
    return QStringLiteral("Downloading ") + *_activeFiles.begin() + separator +
           QStringLiteral("%1 of %2").arg(_completedFiles + 1).arg(_totalFiles);
  }
  return _completedFiles == _totalFiles ? QStringLiteral("Finishing model setup\u2026")
                                        : QStringLiteral("Preparing downloads\u2026");
}
