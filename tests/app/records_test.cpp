#include "app/records/records.h"

#include <QTimeZone>

#include <gtest/gtest.h>

#include <limits>

TEST(ImageSizeTable, CellsAndReverseLookups) {
  struct Case {
    ImageSize size;
    ImageAspectRatio ratio;
    int width, height;
  };
  const Case cases[] = {
      {ImageSize::small, ImageAspectRatio::square, 512, 512},
      {ImageSize::small, ImageAspectRatio::portrait9x16, 288, 512},
      {ImageSize::standard, ImageAspectRatio::landscape4x3, 1024, 768},
      {ImageSize::large, ImageAspectRatio::landscape16x9, 1280, 720},
      {ImageSize::extraLarge, ImageAspectRatio::landscape4x3, 1408, 1056},
      {ImageSize::extraLarge, ImageAspectRatio::portrait9x16, 864, 1536},
      {ImageSize::extraLarge, ImageAspectRatio::landscape16x9, 1536, 864},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pixelDimensions(c.size, c.ratio), QSize(c.width, c.height));
    EXPECT_EQ(imageSizeFromPixels(c.width, c.height, c.ratio), c.size);
    EXPECT_EQ(aspectRatioFromPixels(c.width, c.height), c.ratio);
    EXPECT_EQ(c.width % 16, 0);
    EXPECT_EQ(c.height % 16, 0);
  }
}

TEST(ImageSizeTable, ReverseLookupsOutsideTheTable) {
  struct Case {
    qint64 width, height;
    std::optional<ImageAspectRatio> ratio;
    std::optional<ImageSize> size;  // in that ratio's column
  };
  const Case cases[] = {
      {1408, 1056, ImageAspectRatio::landscape4x3, ImageSize::extraLarge},
      {1440, 1080, ImageAspectRatio::landscape4x3, std::nullopt},
      {800, 600, ImageAspectRatio::landscape4x3, std::nullopt},
      {1440, 1440, ImageAspectRatio::square, ImageSize::extraLarge},
      {576, 1024, ImageAspectRatio::portrait9x16, ImageSize::standard},
      {0, 0, std::nullopt, std::nullopt},
      {0, 512, std::nullopt, std::nullopt},
      {512, -512, std::nullopt, std::nullopt},
      {-16, -16, std::nullopt, std::nullopt},
      {1000, 700, std::nullopt, std::nullopt},
      // Products of these would overflow: no ratio, and no crash.
      {std::numeric_limits<qint64>::max(), std::numeric_limits<qint64>::max() / 2, std::nullopt, std::nullopt},
      {std::numeric_limits<qint64>::max(), std::numeric_limits<qint64>::max(), std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
    EXPECT_EQ(aspectRatioFromPixels(c.width, c.height), c.ratio);
    if (c.ratio) {
      EXPECT_EQ(imageSizeFromPixels(c.width, c.height, *c.ratio), c.size);
    }
  }
  // A cell of another column is no match: there is no nearest size.
  EXPECT_EQ(imageSizeFromPixels(1024, 768, ImageAspectRatio::square), std::nullopt);
}

TEST(ImageSizeTable, RawValues) {
  struct SizeCase {
    qint64 raw;
    std::optional<ImageSize> size;
  };
  for (const SizeCase& c : {SizeCase{512, ImageSize::small}, SizeCase{1024, ImageSize::standard},
                            SizeCase{1280, ImageSize::large}, SizeCase{1440, ImageSize::extraLarge},
                            SizeCase{768, std::nullopt}, SizeCase{0, std::nullopt}, SizeCase{-512, std::nullopt}}) {
    EXPECT_EQ(imageSizeFromRawValue(c.raw), c.size) << c.raw;
  }
  struct RatioCase {
    const char* raw;
    std::optional<ImageAspectRatio> ratio;
  };
  for (const RatioCase& c : {RatioCase{"1:1", ImageAspectRatio::square}, RatioCase{"4:3", ImageAspectRatio::landscape4x3},
                             RatioCase{"9:16", ImageAspectRatio::portrait9x16},
                             RatioCase{"16:9", ImageAspectRatio::landscape16x9}, RatioCase{"16:10", std::nullopt},
                             RatioCase{" 1:1", std::nullopt}, RatioCase{"1:1 ", std::nullopt}, RatioCase{"", std::nullopt}}) {
    EXPECT_EQ(aspectRatioFromRawValue(QString::fromUtf8(c.raw)), c.ratio) << c.raw;
    if (c.ratio) {
      EXPECT_EQ(rawValue(*c.ratio), QString::fromUtf8(c.raw));
    }
  }
}

TEST(Records, EqualityAndIdentity) {
  const QUuid id = QUuid::createUuid();
  const QDateTime when = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000, QTimeZone::utc());
  const RecentPrompt a{id, "cat", when};
  EXPECT_EQ(a, (RecentPrompt{id, "cat", when}));
  EXPECT_EQ(qHash(a), qHash(RecentPrompt{id, "cat", when}));
  EXPECT_NE(a, (RecentPrompt{id, "cat", when.addMSecs(1)}));
  EXPECT_NE(a, (RecentPrompt{id, "dog", when}));

  GeneratedImageItem first{QUrl::fromLocalFile("/data/Generations/vorn2-A.png"), when, 512, 512, std::nullopt};
  GeneratedImageItem second = first;
  second.metadata = GenerationMetadata{"cat", 512, 512, false, {}, 3.0, std::nullopt};
  second.pixelWidth = 1024;
  EXPECT_EQ(first, second);
  EXPECT_EQ(qHash(first), qHash(second));
  // Identity is the file name alone.
  GeneratedImageItem elsewhere = first;
  elsewhere.url = QUrl::fromLocalFile("/other/vorn2-A.png");
  EXPECT_EQ(elsewhere.id(), first.id());
  EXPECT_EQ(first.id(), "vorn2-A.png");
}

TEST(Records, UuidTextAndStrictReading) {
  const QUuid id = QUuid::fromString(QStringLiteral("0f8e4c6a-2b1d-4c3e-9a7b-5d6e7f809a1b"));
  EXPECT_EQ(uuidText(id), "0F8E4C6A-2B1D-4C3E-9A7B-5D6E7F809A1B");
  struct Case {
    const char* text;
    bool valid;
  };
  for (const Case& c : {Case{"0F8E4C6A-2B1D-4C3E-9A7B-5D6E7F809A1B", true}, Case{"0f8e4c6a-2b1d-4c3e-9a7b-5d6e7f809a1b", true},
                        Case{"00000000-0000-0000-0000-000000000000", true},
                        Case{"{0F8E4C6A-2B1D-4C3E-9A7B-5D6E7F809A1B}", false},
                        Case{"0F8E4C6A2B1D4C3E9A7B5D6E7F809A1B", false}, Case{"0F8E4C6A-2B1D-4C3E-9A7B-5D6E7F809A1", false},
                        Case{"0F8E4C6A-2B1D-4C3E-9A7B-5D6E7F809A1G", false},
                        // Characters beyond ASCII, one QChar each: Latin-1 letters and a full-width digit.
                        Case{"0F8E4C6A-2B1D-4C3E-9A7B-5D6E7F809A1\u00E9", false},
                        Case{"\u00AA""F8E4C6A-2B1D-4C3E-9A7B-5D6E7F809A1B", false},
                        Case{"0F8E4C6A-2B1D-4C3E-9A7B-5D6E7F809A1\uFF11", false},
                        Case{" 0F8E4C6A-2B1D-4C3E-9A7B-5D6E7F809A1", false}, Case{"", false}}) {
    const std::optional<QUuid> read = uuidFromText(QString::fromUtf8(c.text));
    EXPECT_EQ(read.has_value(), c.valid) << c.text;
    if (c.valid && read) {
      EXPECT_EQ(uuidText(*read), QString::fromUtf8(c.text).toUpper());
    }
  }
}

TEST(Records, LoRAStrengthRule) {
  struct Case {
    double in, out;
  };
  for (const Case& c : {Case{std::numeric_limits<double>::quiet_NaN(), 1.0}, Case{std::numeric_limits<double>::infinity(), 1.0},
                        Case{-std::numeric_limits<double>::infinity(), 1.0}, Case{-0.5, 0.0}, Case{-0.0, 0.0},
                        Case{0.0, 0.0}, Case{0.75, 0.75}, Case{2.0, 2.0}, Case{3.7, 2.0}}) {
    EXPECT_EQ(clampedLoRAStrength(c.in), c.out) << c.in;
  }
  EXPECT_FALSE(std::signbit(clampedLoRAStrength(-0.0)));
}

TEST(Records, LoRAShownName) {
  LoRAItem item;
  item.path = "/x/y/cats_style.safetensors";
  EXPECT_EQ(loraShownName(item), "cats_style.safetensors");
  item.displayName = QString();
  EXPECT_EQ(loraShownName(item), "");
}

TEST(Records, SamePresetNameRule) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  for (const Case& c : {Case{"Cafe", "café", true}, Case{"café", "Cafe", true}, Case{"ÉCOLE", "ecole", true},
                        Case{"ÉCOLE", "école", true}, Case{"Ångström", "angstrom", true},
                        Case{"Portrait", "Portraits", false}, Case{"cafe", "cafes", false}, Case{"a b", "ab", false}}) {
    EXPECT_EQ(isSamePresetName(QString::fromUtf8(c.a), QString::fromUtf8(c.b)), c.same) << c.a << " / " << c.b;
  }
}
