// Number and date texts of the views, per locale.
#include <gtest/gtest.h>

#include <QTimeZone>

#include <limits>

#include "ui/common/display_format.h"

namespace {

const QLocale kUS(QLocale::English, QLocale::UnitedStates);
const QLocale kDE(QLocale::German, QLocale::Germany);

TEST(DisplayFormat, SizeTextUsesPlainDigits) {
  EXPECT_EQ(DisplayFormat::sizeText(1024, 768), QString::fromUtf8("1024 \u00D7 768 px"));
  EXPECT_EQ(DisplayFormat::sizeText(10000, 1536), QString::fromUtf8("10000 \u00D7 1536 px"));
}

TEST(DisplayFormat, NumbersPerLocale) {
  struct Case {
    QString got, expected;
  } cases[] = {
      {DisplayFormat::count(10000, kUS), "10,000"},
      {DisplayFormat::count(10000, kDE), "10.000"},
      {DisplayFormat::oneFractionDigit(12.34, kUS), "12.3"},
      {DisplayFormat::oneFractionDigit(65, kUS), "65.0"},
      {DisplayFormat::oneFractionDigit(1, kDE), "1,0"},
      {DisplayFormat::oneFractionDigit(1234.5, kUS), "1,234.5"},
      {DisplayFormat::percent(0.25, kUS), "25%"},
      {DisplayFormat::percent(0.999, kUS), "100%"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
  EXPECT_EQ(DisplayFormat::oneFractionDigit(1.25, kUS).size(), 3);
}

TEST(DisplayFormat, MemoryByteCounts) {
  const quint64 gib = 1024ull * 1024 * 1024;
  struct Case {
    quint64 bytes;
    const char* us;
  } cases[] = {
      {18 * gib, "18 GB"},
      {gib + gib / 2, "1.5 GB"},
      {gib + gib / 4, "1.25 GB"},
      {512ull * 1024 * 1024, "512 MB"},
      {1536ull * 1024, "1.5 MB"},
      {2048, "2 KB"},
      {100, "100 bytes"},
      {std::numeric_limits<quint64>::max(), "8 EB"},
  };
  for (const auto& c : cases) EXPECT_EQ(DisplayFormat::memoryByteCount(c.bytes, kUS), c.us) << c.bytes;
  EXPECT_EQ(DisplayFormat::memoryByteCount(gib + gib / 2, kDE), "1,5 GB");
  EXPECT_EQ(DisplayFormat::memoryByteCount(std::numeric_limits<quint64>::max(), kUS),
            DisplayFormat::memoryByteCount(std::numeric_limits<qint64>::max(), kUS));
}

TEST(DisplayFormat, CreatedAndDayTitles) {
  const QDateTime when(QDate(2025, 12, 17), QTime(15, 45, 30), QTimeZone::utc());
  const QString us = DisplayFormat::createdText(when, kUS);
  EXPECT_TRUE(us == "Dec 17, 3:45 PM" || us == QString::fromUtf8("Dec 17, 3:45\u202FPM")) << us.toStdString();
  EXPECT_FALSE(us.contains("2025"));
  EXPECT_EQ(DisplayFormat::createdText(when, kDE), "17 Dez., 15:45");
  // A locale whose short time carries seconds shows none.
  EXPECT_EQ(DisplayFormat::createdText(when, QLocale::c()), "17 Dec, 15:45");

  const QDate today(2025, 3, 6);
  EXPECT_EQ(DisplayFormat::dayTitle(today, today, kUS), "Today");
  EXPECT_EQ(DisplayFormat::dayTitle(QDate(2025, 3, 5), today, kUS), "Yesterday");
  EXPECT_EQ(DisplayFormat::dayTitle(QDate(2025, 3, 4), today, kUS), "Tuesday, March 4, 2025");
}

}  // namespace
