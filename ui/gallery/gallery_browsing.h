// What the gallery shows, worked out from the store's items: the search,
// the sort order, the day sections and their titles, and the two stored
// gallery settings. Plain functions, no widgets.
#pragma once

#include <QDate>
#include <QHash>
#include <QList>
#include <QLocale>
#include <QSettings>
#include <QString>
#include <QStringMatcher>
#include <QTimeZone>

#include <functional>

#include "app/records/records.h"

enum class GallerySortOrder { newestFirst, oldestFirst };

struct GalleryDayGroup {
  QDate day;  // the day in the local calendar and time zone
  QList<GeneratedImageItem> items;
};

namespace GalleryBrowsing {

inline constexpr const char* kThumbnailSizeKey = "gallery.thumbnailSize";
inline constexpr const char* kSortOrderKey = "gallery.sortOrder";
inline constexpr double kDefaultThumbnailSize = 190;
inline constexpr double kMinimumThumbnailSize = 110;
inline constexpr double kMaximumThumbnailSize = 320;
inline constexpr double kThumbnailSizeStep = 10;

QString rawValue(GallerySortOrder order);  // "newestFirst", "oldestFirst"
// Anything but the two raw values reads as newestFirst.
GallerySortOrder sortOrderFromRawValue(const QString& value);
QString pickerLabel(GallerySortOrder order);  // "Newest", "Oldest"
QList<GallerySortOrder> allSortOrders();

// The stored cell side: 190 when missing, unreadable or not finite, and
// kept within 110 to 320 for use (the stored value itself is left alone).
double thumbnailSize(const QSettings& settings);
GallerySortOrder sortOrder(const QSettings& settings);

// The name a search looks at: the display name when present (even empty),
// else the file name of the path.
QString loraName(const LoRAItem& lora);

// Items whose prompt or one of whose LoRA names contains the trimmed
// search text (case-insensitive, in the store's order). An empty query
// keeps every item; items without metadata never match a query.
QList<GeneratedImageItem> filteredItems(const QList<GeneratedImageItem>& items, const QString& searchText);
// The same test for one item, with the query prepared once: `query` holds
// the trimmed search text (NFC); an empty query matches every item.
class SearchQuery {
 public:
  explicit SearchQuery(const QString& searchText);
  bool isEmpty() const { return _empty; }
  bool matches(const GeneratedImageItem& item) const;

 private:
  bool _empty;
  QStringMatcher _matcher;
};

// An item's creation instant in milliseconds since the epoch. Reading it
// from a local-time QDateTime is slow, so a caller that sorts often passes
// a lookup of values read once (see InstantCache).
using InstantOf = std::function<qint64(const GeneratedImageItem&)>;
qint64 instantOf(const GeneratedImageItem& item);

// A stable sort by creation instant, newest or oldest first: equal instants
// keep their order.
QList<GeneratedImageItem> sortedItems(QList<GeneratedImageItem> items, GallerySortOrder order,
                                      const InstantOf& instant = instantOf);
// Sorted items grouped by their day in `zone`, days in the same direction.
QList<GalleryDayGroup> dayGroups(const QList<GeneratedImageItem>& items, GallerySortOrder order,
                                 const QTimeZone& zone = QTimeZone::systemTimeZone(),
                                 const InstantOf& instant = instantOf);

// Creation instants by file name, read once per store change.
class InstantCache {
 public:
  void rebuild(const QList<GeneratedImageItem>& items);
  qint64 operator()(const GeneratedImageItem& item) const;

 private:
  QHash<QString, qint64> _instants;
};
QString dayTitle(const QDate& day, const QDate& today, const QLocale& locale = QLocale());

}  // namespace GalleryBrowsing
