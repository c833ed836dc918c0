#include "app/model/generation_progress.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct Report {
  QString status;
  double value;
  double eta;
};

struct Expected {
  double value;
  QString status;
  std::optional<double> eta;
};

}  // namespace

TEST(GenerationProgress, NewObjectIsReadyToCreate) {
  GenerationProgress progress;
  EXPECT_EQ(progress.value(), 0);
  EXPECT_EQ(progress.status(), "Ready to create");
  EXPECT_FALSE(progress.etaSeconds());
  EXPECT_EQ(progress.reportedValue(), 0);
}

TEST(GenerationProgress, ReportsFromAStartingPoint) {
  struct Case {
    const char* name;
    std::optional<double> start;  // an accepted report before the one under test
    Report report;
    Expected expected;
  };
  const Case cases[] = {
      {"first report", std::nullopt, {"Encoding prompt", 0.04, -1}, {0.04, "Encoding prompt", std::nullopt}},
      {"lower report keeps the bar", 0.6, {"Decoding image", 0.5, 3}, {0.6, "Decoding image", 3}},
      {"within the tolerance", 0.6, {"Decoding image", 0.5999995, 2}, {0.6, "Decoding image", 2}},
      {"above one", std::nullopt, {"Finishing image", 1.7, 0}, {1.0, "Finishing image", 0}},
      {"negative not accepted", std::nullopt, {"Loading model", -0.2, -1}, {0.0, "Loading model", std::nullopt}},
      {"denoising 25%", std::nullopt, {"Denoising 3 of 8", 0.3, 20}, {0.3, "Denoising (25%)", 20}},
      {"denoising 11%", std::nullopt, {"Denoising 2 of 8", 0.2, 20}, {0.2, "Denoising (11%)", 20}},
      {"denoising half rounds up", std::nullopt, {"Denoising 5 of 8", 0.57, 20}, {0.57, "Denoising (63%)", 20}},
      {"denoising below span", std::nullopt, {"Denoising 1 of 8", 0.11, 20}, {0.11, "Denoising (0%)", 20}},
      {"denoising at span start", std::nullopt, {"Denoising 1 of 8", 0.12, 20}, {0.12, "Denoising (0%)", 20}},
      {"denoising above span", std::nullopt, {"Denoising 8 of 8", 0.9, 1}, {0.9, "Denoising (100%)", 1}},
      {"lower denoising uses its own value", 0.48, {"Denoising 3 of 8", 0.3, 5}, {0.48, "Denoising (25%)", 5}},
      {"lower case text unchanged", std::nullopt, {"denoising 3 of 8", 0.3, 5}, {0.3, "denoising 3 of 8", 5}},
      {"NaN value not accepted", 0.3, {"Decoding image", kNaN, 4}, {0.3, "Decoding image", 4}},
      {"NaN denoising shows 0%", 0.3, {"Denoising 3 of 8", kNaN, 4}, {0.3, "Denoising (0%)", 4}},
      {"+inf accepted as one", 0.3, {"Denoising 8 of 8", kInf, 0}, {1.0, "Denoising (100%)", 0}},
      {"-inf not accepted", 0.3, {"Denoising 1 of 8", -kInf, 0}, {0.3, "Denoising (0%)", 0}},
      {"NaN estimate gives none", std::nullopt, {"Encoding prompt", 0.04, kNaN}, {0.04, "Encoding prompt", std::nullopt}},
      {"infinite estimate kept", std::nullopt, {"Encoding prompt", 0.04, kInf}, {0.04, "Encoding prompt", kInf}},
      {"-inf estimate gives none", std::nullopt, {"Encoding prompt", 0.04, -kInf}, {0.04, "Encoding prompt", std::nullopt}},
      {"zero estimate kept", std::nullopt, {"Ready", 1.0, 0}, {1.0, "Ready", 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GenerationProgress progress;
    progress.reset("Starting", 0);
    if (c.start) progress.update("Earlier", *c.start, 10);
    progress.update(c.report.status, c.report.value, c.report.eta);
    EXPECT_DOUBLE_EQ(progress.value(), c.expected.value);
    EXPECT_EQ(progress.value(), progress.reportedValue());
    EXPECT_EQ(progress.status(), c.expected.status);
    EXPECT_EQ(progress.etaSeconds(), c.expected.eta);
  }
}

TEST(GenerationProgress, Resets) {
  struct Case {
    const char* name;
    double start;
    QString status;
    std::optional<double> value;
    double expectedValue;
  };
  const Case cases[] = {
      {"ready after decoding", 0.97, "Ready", 1.0, 1.0},
      {"starting after ready", 1.0, "Starting", 0.0, 0.0},
      {"no value keeps the bar", 0.42, "Cancelled", std::nullopt, 0.42},
      {"status never rewritten", 0.3, "Denoising 3 of 8", std::nullopt, 0.3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GenerationProgress progress;
    progress.update("Working", c.start, 12);
    progress.reset(c.status, c.value);
    EXPECT_DOUBLE_EQ(progress.value(), c.expectedValue);
    EXPECT_EQ(progress.reportedValue(), progress.value());
    EXPECT_EQ(progress.status(), c.status);
    EXPECT_FALSE(progress.etaSeconds());
  }
  // After a reset to 0 a lower report than the old floor is accepted again.
  GenerationProgress progress;
  progress.update("Working", 0.9, 1);
  progress.reset("Starting", 0);
  progress.update("Encoding prompt", 0.04, -1);
  EXPECT_DOUBLE_EQ(progress.value(), 0.04);
}

TEST(GenerationProgress, PublishesValueStatusAndEstimateInOrder) {
  GenerationProgress progress;
  QList<QString> order;
  QObject::connect(&progress, &GenerationProgress::valueChanged, [&] { order << "value"; });
  QObject::connect(&progress, &GenerationProgress::statusChanged, [&] { order << "status"; });
  QObject::connect(&progress, &GenerationProgress::etaSecondsChanged, [&] { order << "eta"; });
  progress.update("Encoding prompt", 0.04, -1);
  EXPECT_EQ(order, (QList<QString>{"value", "status", "eta"}));
  order.clear();
  // A report that is not accepted publishes no value.
  progress.update("Encoding prompt", 0.01, -1);
  EXPECT_EQ(order, (QList<QString>{"status", "eta"}));
  order.clear();
  progress.reset("Ready");
  EXPECT_EQ(order, (QList<QString>{"status", "eta"}));
}

TEST(GenerationProgress, DirectWritesLeaveTheBar) {
  GenerationProgress progress;
  progress.update("Denoising 4 of 8", 0.48, 9);
  progress.setStatus("Cancelling…");
  progress.setEtaSeconds(std::nullopt);
  EXPECT_DOUBLE_EQ(progress.value(), 0.48);
  EXPECT_EQ(progress.status(), "Cancelling…");
  EXPECT_FALSE(progress.etaSeconds());
  // The property system sees the same values.
  EXPECT_EQ(progress.property("status").toString(), "Cancelling…");
  EXPECT_DOUBLE_EQ(progress.property("value").toDouble(), 0.48);
}
