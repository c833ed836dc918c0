// The gallery's search, sort order, day sections, titles and settings.
#include <gtest/gtest.h>

#include <QTimeZone>

#include <limits>

#include "qt_test_support.h"
#include "ui/gallery/gallery_browsing.h"

namespace {

GeneratedImageItem item(const QString& name, const QDateTime& created, std::optional<QString> prompt = std::nullopt,
                        QList<LoRAItem> loras = {}) {
  GeneratedImageItem result;
  result.url = QUrl::fromLocalFile("/g/" + name);
  result.createdAt = created;
  result.pixelWidth = 1024;
  result.pixelHeight = 768;
  if (prompt) {
    GenerationMetadata metadata;
    metadata.prompt = *prompt;
    metadata.loras = loras;
    result.metadata = metadata;
  }
  return result;
}

LoRAItem lora(const QString& path, std::optional<QString> displayName = std::nullopt) {
  LoRAItem result;
  result.path = path;
  result.displayName = displayName;
  return result;
}

QStringList names(const QList<GeneratedImageItem>& items) {
  QStringList result;
  for (const auto& i : items) result << i.id();
  return result;
}

const QDateTime kNoon(QDate(2025, 3, 4), QTime(12, 0), QTimeZone::utc());

TEST(GalleryBrowsing, FilterByPromptAndLoRA) {
  const QList<GeneratedImageItem> items = {
      item("caps.png", kNoon, QString("A CAT on a mat")),
      item("lora.png", kNoon, QString("a dog"), {lora("/l/cats_style.safetensors")}),
      item("named.png", kNoon, QString("a bird"), {lora("/l/cats.safetensors", QString("Watercolour"))}),
      item("empty-name.png", kNoon, QString("a fish"), {lora("/l/cat.safetensors", QString(""))}),
      item("none.png", kNoon),
      item("accent.png", kNoon, QString::fromUtf8("Caf\u00E9 scene")),
  };
  struct Case {
    QString query;
    QStringList expected;
  } cases[] = {
      {"cat", {"caps.png", "lora.png"}},  // the display name hides the file name
      {"  cat \n", {"caps.png", "lora.png"}},
      {"   ", names(items)},
      {"", names(items)},
      {"water", {"named.png"}},
      {"zebra", {}},
      {QString::fromUtf8("CAFE\u0301"), {"accent.png"}},  // decomposed query matches the composed prompt
      {QString::fromUtf8("caf\u00C9"), {"accent.png"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(names(GalleryBrowsing::filteredItems(items, c.query)), c.expected) << c.query.toStdString();
  }
  EXPECT_EQ(GalleryBrowsing::loraName(lora("/l/x.safetensors")), "x.safetensors");
  EXPECT_EQ(GalleryBrowsing::loraName(lora("/l/x.safetensors", QString())), "");
  EXPECT_EQ(GalleryBrowsing::loraName(lora("/l/dir/")), "dir");
  EXPECT_EQ(GalleryBrowsing::loraName(lora("plain.safetensors")), "plain.safetensors");
}

TEST(GalleryBrowsing, DayGroupsAndOrder) {
  const QDateTime lateEvening(QDate(2025, 3, 4), QTime(23, 59), QTimeZone::utc());
  const QDateTime earlyMorning(QDate(2025, 3, 5), QTime(0, 1), QTimeZone::utc());
  const QList<GeneratedImageItem> items = {
      item("b.png", earlyMorning), item("tie1.png", lateEvening), item("tie2.png", lateEvening),
      item("a.png", lateEvening.addSecs(-3600)), item("c.png", earlyMorning.addDays(3))};
  const auto newest = GalleryBrowsing::dayGroups(items, GallerySortOrder::newestFirst, QTimeZone::utc());
  ASSERT_EQ(newest.size(), 3);
  EXPECT_EQ(newest[0].day, QDate(2025, 3, 8));
  EXPECT_EQ(names(newest[1].items), QStringList({"b.png"}));
  EXPECT_EQ(names(newest[2].items), QStringList({"tie1.png", "tie2.png", "a.png"}));  // ties keep the store order
  const auto oldest = GalleryBrowsing::dayGroups(items, GallerySortOrder::oldestFirst, QTimeZone::utc());
  ASSERT_EQ(oldest.size(), 3);
  EXPECT_EQ(oldest[0].day, QDate(2025, 3, 4));
  EXPECT_EQ(names(oldest[0].items), QStringList({"a.png", "tie1.png", "tie2.png"}));
  EXPECT_EQ(oldest[2].day, QDate(2025, 3, 8));
  // The same moments fall on other days in another zone.
  const auto berlin = GalleryBrowsing::dayGroups(items, GallerySortOrder::newestFirst, QTimeZone("Europe/Berlin"));
  ASSERT_EQ(berlin.size(), 3);
  EXPECT_EQ(names(berlin[1].items), QStringList({"b.png", "tie1.png", "tie2.png"}));
}

TEST(GalleryBrowsing, DayTitles) {
  const QDate today(2025, 3, 6);
  const QLocale us(QLocale::English, QLocale::UnitedStates);
  EXPECT_EQ(GalleryBrowsing::dayTitle(today, today, us), "Today");
  EXPECT_EQ(GalleryBrowsing::dayTitle(today.addDays(-1), today, us), "Yesterday");
  EXPECT_EQ(GalleryBrowsing::dayTitle(QDate(2025, 3, 4), today, us), "Tuesday, March 4, 2025");
}

TEST(GalleryBrowsing, StoredSettings) {
  testing_qt::TemporarySettings temporary;
  QSettings& settings = temporary.settings();
  EXPECT_EQ(GalleryBrowsing::thumbnailSize(settings), 190);
  EXPECT_EQ(GalleryBrowsing::sortOrder(settings), GallerySortOrder::newestFirst);
  struct SizeCase {
    QVariant stored;
    double used;
  } sizes[] = {{250.0, 250},  {110, 110}, {0, 110}, {-5, 110}, {1e9, 320}, {std::numeric_limits<double>::quiet_NaN(), 190},
               {std::numeric_limits<double>::infinity(), 190}, {"big", 190}, {"200", 200}};
  for (const auto& c : sizes) {
    settings.setValue(GalleryBrowsing::kThumbnailSizeKey, c.stored);
    EXPECT_EQ(GalleryBrowsing::thumbnailSize(settings), c.used) << c.stored.toString().toStdString();
  }
  struct OrderCase {
    QString stored;
    GallerySortOrder order;
  } orders[] = {{"oldestFirst", GallerySortOrder::oldestFirst},
                {"newestFirst", GallerySortOrder::newestFirst},
                {"bogus", GallerySortOrder::newestFirst},
                {"OldestFirst", GallerySortOrder::newestFirst}};
  for (const auto& c : orders) {
    settings.setValue(GalleryBrowsing::kSortOrderKey, c.stored);
    EXPECT_EQ(GalleryBrowsing::sortOrder(settings), c.order) << c.stored.toStdString();
  }
  EXPECT_EQ(GalleryBrowsing::rawValue(GallerySortOrder::oldestFirst), "oldestFirst");
  EXPECT_EQ(GalleryBrowsing::pickerLabel(GallerySortOrder::newestFirst), "Newest");
}

}  // namespace
