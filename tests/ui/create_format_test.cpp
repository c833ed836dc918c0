// Texts of the Create workspace and the setup sheet.
#include <gtest/gtest.h>

#include <QLocale>
#include <QString>

#include <cmath>
#include <limits>

#include "ui/create/create_format.h"

QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }
QT_END_NAMESPACE

namespace {

TEST(FormatETA, RoundsUpWithoutHours) {
  const struct {
    double seconds;
    const char* text;
  } cases[] = {
      {0, "00:00"},     {0.2, "00:01"},   {59.2, "01:00"},   {61, "01:01"},
      {3725, "62:05"},  {-5, "00:00"},    {-0.4, "00:00"},   {187, "03:07"},
      {1e300, "153722867280912930:07"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatETA(c.seconds), QString::fromUtf8(c.text)) << c.seconds;
}

TEST(FormatETA, ValuesThatAreNotFiniteDoNotStopTheProgram) {
  EXPECT_EQ(formatETA(std::numeric_limits<double>::quiet_NaN()), "--:--");
  EXPECT_EQ(formatETA(std::numeric_limits<double>::infinity()), "--:--");
  EXPECT_EQ(formatETA(-std::numeric_limits<double>::infinity()), "--:--");
}

TEST(PromptStatistics, CountsWordsAndCharacters) {
  const struct {
    QString prompt;
    const char* text;
  } cases[] = {
      {"", "0 words · 0 characters"},
      {"   ", "0 words · 3 characters"},
      {"a", "1 word · 1 characters"},
      {"one\ttwo  three\n\nfour", "4 words · 20 characters"},
      {"\nhello\n", "1 word · 7 characters"},
      // A flag and a letter with a combining accent are one character each.
      {QString::fromUtf8("\U0001F1E9\U0001F1EA e\u0301"), "2 words · 3 characters"},
      // No-break space and ideographic space separate words too.
      {QString::fromUtf8("a\u00A0b\u3000c"), "3 words · 5 characters"},
      {QString(1200, QLatin1Char('x')), "1 word · 1200 characters"},
  };
  for (const auto& c : cases) EXPECT_EQ(promptStatisticsText(c.prompt), QString::fromUtf8(c.text)) << c.prompt.toStdString();
}

TEST(RecentPromptTitle, CutsAfterSixtyNineCharactersNeverInsideOne) {
  const QString seventyTwo(72, QLatin1Char('a'));
  EXPECT_EQ(recentPromptMenuTitle(seventyTwo), seventyTwo);
  const QString seventyThree(73, QLatin1Char('b'));
  const QString cut = recentPromptMenuTitle(seventyThree);
  EXPECT_EQ(cut, QString(69, QLatin1Char('b')) + QString::fromUtf8("…"));
  EXPECT_EQ(characterCount(cut), 70);

  EXPECT_EQ(recentPromptMenuTitle("a\nb\nc"), "a b c");

  QString accents;
  for (int i = 0; i < 80; ++i) accents += QString::fromUtf8("e\u0301");
  const QString accentTitle = recentPromptMenuTitle(accents);
  EXPECT_EQ(characterCount(accentTitle), 70);
  EXPECT_TRUE(accentTitle.startsWith(QString::fromUtf8("e\u0301")));
  EXPECT_EQ(accentTitle.size(), 69 * 2 + 1);  // no accent left dangling

  QString flags;
  for (int i = 0; i < 75; ++i) flags += QString::fromUtf8("\U0001F1E9\U0001F1EA");
  EXPECT_EQ(recentPromptMenuTitle(flags).size(), 69 * 4 + 1);
}

TEST(SizeTexts, PlainDigitsAndTheMultiplicationSign) {
  EXPECT_EQ(pixelSizeText(1024, 768), QString::fromUtf8("1024 × 768 px"));
  EXPECT_EQ(sizeEntryText(ImageSize::small, ImageAspectRatio::landscape16x9), QString::fromUtf8("512 × 288"));
  EXPECT_EQ(sizeEntryText(ImageSize::extraLarge, ImageAspectRatio::landscape16x9), QString::fromUtf8("1536 × 864"));
  EXPECT_EQ(sizeEntryText(ImageSize::extraLarge, ImageAspectRatio::portrait9x16), QString::fromUtf8("864 × 1536"));
}

TEST(ChipTexts, TimeAndMemory) {
  const QLocale en(QLocale::English, QLocale::UnitedStates);
  EXPECT_EQ(generatedInText(12.34, en), "Generated in 12.3 s");
  EXPECT_EQ(generatedInText(1234.5, en), "Generated in 1,234.5 s");
  EXPECT_EQ(peakMemoryText(18ull << 30, en), "Peak memory 18 GB");
  EXPECT_EQ(peakMemoryText(std::numeric_limits<quint64>::max(), en), "Peak memory 8 EB");
}

TEST(SheetNumbers, Speed) {
  const QLocale en(QLocale::English, QLocale::UnitedStates);
  const QLocale de(QLocale::German, QLocale::Germany);
  EXPECT_EQ(downloadSpeedText(12.34, en), "12.3 MB/s");
  EXPECT_EQ(downloadSpeedText(1234.56, en), "1,234.6 MB/s");
  EXPECT_EQ(downloadSpeedText(1234.56, de), "1.234,6 MB/s");
  EXPECT_EQ(downloadSpeedText(0, en), "0.0 MB/s");
}

TEST(Strength, TextAndTypedNumbers) {
  const QLocale en(QLocale::English, QLocale::UnitedStates);
  const QLocale de(QLocale::German, QLocale::Germany);
  EXPECT_EQ(strengthText(1, en), "1.0");
  EXPECT_EQ(strengthText(1, de), "1,0");
  EXPECT_EQ(strengthText(1.24, en), "1.2");
  EXPECT_EQ(parseStrength("5", en), 5.0);
  EXPECT_EQ(parseStrength("-1", en), -1.0);
  EXPECT_EQ(parseStrength("1,5", de), 1.5);
  EXPECT_FALSE(parseStrength("abc", en).has_value());
  EXPECT_FALSE(parseStrength("", en).has_value());
  const auto overflow = parseStrength("1e999", en);
  ASSERT_TRUE(overflow.has_value());
  EXPECT_TRUE(std::isinf(*overflow));
  EXPECT_TRUE(std::isnan(*parseStrength("nan", en)));
}

}  // namespace
