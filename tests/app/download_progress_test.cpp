// The download's progress aggregation on a fake clock: throttling, the
// smoothed speed and time remaining, waiting, the fraction and the status
// line.
#include "app/download/download_progress.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

struct Report {
  double fraction;
  QString status;
  double speedMBps;
  std::optional<double> eta;
};

struct Fixture {
  double now = 100.0;
  std::vector<Report> reports;
  AggregateDownloadProgress make(qint64 total, int files, qint64 completedBytes = 0, int completedFiles = 0) {
    return AggregateDownloadProgress(
        total, files,
        [this](double f, const QString& s, double v, std::optional<double> e) { reports.push_back({f, s, v, e}); },
        completedBytes, completedFiles, [this] { return now; });
  }
};

TEST(DownloadProgress, FirstReportIsNeverThrottledAndCloseUnforcedOnesAre) {
  Fixture f;
  auto progress = f.make(1000, 4);
  progress.report(false);
  ASSERT_EQ(f.reports.size(), 1u);
  EXPECT_EQ(f.reports[0].status, QString::fromUtf8("Preparing downloads…"));
  EXPECT_EQ(f.reports[0].speedMBps, 0);
  EXPECT_FALSE(f.reports[0].eta);

  f.now += 0.2;
  progress.report(false);
  EXPECT_EQ(f.reports.size(), 1u);
  f.now += 0.01;
  progress.report(true);  // forced: always reaches the closure
  EXPECT_EQ(f.reports.size(), 2u);
  f.now += 0.44;
  progress.report(false);
  EXPECT_EQ(f.reports.size(), 2u);
  f.now += 0.01;
  progress.report(false);
  EXPECT_EQ(f.reports.size(), 3u);
}

TEST(DownloadProgress, NoSpeedForTheFirstTwoSecondsThenSmoothedWithTheRealTimeStep) {
  Fixture f;
  auto progress = f.make(100'000'000, 1);
  progress.begin("a");
  for (int step = 1; step <= 3; ++step) {  // 1 MB every 0.5 s
    f.now += 0.5;
    progress.setReceived("a", step * 1'000'000);
    progress.report(false);
  }
  // 1.5 s of samples: still no rate.
  EXPECT_EQ(f.reports.back().speedMBps, 0);
  EXPECT_FALSE(f.reports.back().eta);

  f.now += 0.5;
  progress.setReceived("a", 4'000'000);
  progress.report(false);
  // First rate: taken as it is, 4 MB over 2 s.
  EXPECT_DOUBLE_EQ(f.reports.back().speedMBps, 2.0);
  ASSERT_TRUE(f.reports.back().eta);
  EXPECT_DOUBLE_EQ(*f.reports.back().eta, 96'000'000 / 2e6);

  // A forced report 0.01 s later: smoothing with dt = 0.01.
  f.now += 0.01;
  progress.setReceived("a", 4'200'000);
  progress.report(true);
  const double raw = 4'200'000 / 2.01;
  const double expected = 2e6 + (raw - 2e6) * (1 - std::exp(-0.01 / 5));
  EXPECT_NEAR(f.reports.back().speedMBps, expected / 1e6, 1e-12);
  const double rawETA = (100'000'000 - 4'200'000) / expected;
  EXPECT_NEAR(*f.reports.back().eta, 48 + (1 - std::exp(-0.01 / 6)) * (rawETA - 48), 1e-9);
}

TEST(DownloadProgress, AShortPauseHoldsSpeedAndTimeRemainingALongerOneShowsWaiting) {
  Fixture f;
  auto progress = f.make(10'000'000, 3, 0, 1);
  progress.begin("a");
  f.now += 3;
  progress.setReceived("a", 3'000'000);
  progress.report(true);
  const Report moving = f.reports.back();
  ASSERT_GT(moving.speedMBps, 0);
  ASSERT_TRUE(moving.eta);
  // A few quiet seconds: the last smoothed values stay.
  for (int i = 0; i < 9; ++i) {
    f.now += 0.5;
    progress.report(false);
  }
  EXPECT_DOUBLE_EQ(f.reports.back().speedMBps, moving.speedMBps);
  ASSERT_TRUE(f.reports.back().eta);
  EXPECT_EQ(f.reports.back().status, moving.status);
  // From five quiet seconds on the download is shown waiting, with no speed
  // and no time remaining, as long as nothing arrives (a 60 s stall included).
  for (int i = 0; i < 120; ++i) {
    f.now += 0.5;
    progress.report(false);
    ASSERT_EQ(f.reports.back().status, QString::fromUtf8("Waiting for data from Hugging Face… · 1 of 3 complete"));
    ASSERT_EQ(f.reports.back().speedMBps, 0);
    ASSERT_FALSE(f.reports.back().eta);
    ASSERT_DOUBLE_EQ(f.reports.back().fraction, 0.3);
  }
  // Bytes again: the file's line and an estimate come back.
  f.now += 0.5;
  progress.setReceived("a", 3'100'000);
  progress.report(false);
  EXPECT_EQ(f.reports.back().status, QString::fromUtf8("Downloading a · 2 of 3"));
  EXPECT_TRUE(f.reports.back().eta);
}

TEST(DownloadProgress, FractionNeverGoesBackAndStaysWithinZeroAndOne) {
  Fixture f;
  auto progress = f.make(1000, 2);
  progress.begin("a");
  progress.setReceived("a", 600);
  progress.report(true);
  EXPECT_DOUBLE_EQ(f.reports.back().fraction, 0.6);
  progress.setReceived("a", 0);  // the file starts over
  progress.report(true);
  EXPECT_DOUBLE_EQ(f.reports.back().fraction, 0.6);
  progress.forget("a");  // or is given up
  EXPECT_DOUBLE_EQ(f.reports.back().fraction, 0.6);
  progress.begin("a");
  progress.setReceived("a", 700);
  progress.report(true);
  EXPECT_DOUBLE_EQ(f.reports.back().fraction, 0.7);
  progress.setReceived("a", 5000);  // a server sending more than announced
  progress.report(true);
  EXPECT_DOUBLE_EQ(f.reports.back().fraction, 1.0);

  Fixture empty;
  auto none = empty.make(0, 0);
  none.report(false);
  EXPECT_DOUBLE_EQ(empty.reports.back().fraction, 0.0);
  EXPECT_EQ(empty.reports.back().status, QString::fromUtf8("Finishing model setup…"));
}

TEST(DownloadProgress, StatusLines) {
  Fixture f;
  auto progress = f.make(1000, 12, 300, 3);
  progress.begin("text_encoder/model-00001-of-00002.safetensors");
  EXPECT_EQ(f.reports.back().status,
            QString::fromUtf8("Downloading text_encoder/model-00001-of-00002.safetensors · 4 of 12"));
  for (const char* path : {"b", "c", "d", "e", "f"}) progress.begin(path);
  EXPECT_EQ(f.reports.back().status, QString::fromUtf8("Downloading 6 files in parallel · 3 of 12 complete"));
  progress.finish("b", 10);
  EXPECT_EQ(f.reports.back().status, QString::fromUtf8("Downloading 5 files in parallel · 4 of 12 complete"));
  for (const char* path : {"c", "d", "e", "f"}) progress.forget(path);
  progress.forget("text_encoder/model-00001-of-00002.safetensors");
  EXPECT_EQ(f.reports.back().status, QString::fromUtf8("Preparing downloads…"));
  EXPECT_EQ(progress.completedFiles(), 4);
  EXPECT_EQ(progress.completedBytes(), 310);
}

TEST(DownloadProgress, EverythingAlreadyPresentReadsFinishing) {
  Fixture f;
  auto progress = f.make(500, 3, 500, 3);
  progress.report(false);
  EXPECT_DOUBLE_EQ(f.reports.back().fraction, 1.0);
  EXPECT_EQ(f.reports.back().status, QString::fromUtf8("Finishing model setup…"));
}

}  // namespace
