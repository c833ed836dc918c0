#include "ui/gallery/gallery_browsing.h"

#include <QFileInfo>

#include <algorithm>
#include <cmath>

#include "ui/common/display_format.h"

namespace GalleryBrowsing {

QString rawValue(GallerySortOrder order) {
  return order == GallerySortOrder::oldestFirst ? QStringLiteral("oldestFirst") : QStringLiteral("newestFirst");
}

GallerySortOrder sortOrderFromRawValue(const QString& value) {
  return value == QLatin1String("oldestFirst") ? GallerySortOrder::oldestFirst : GallerySortOrder::newestFirst;
}

QString pickerLabel(GallerySortOrder order) {
  return order == GallerySortOrder::oldestFirst ? QStringLiteral("Oldest") : QStringLiteral("Newest");
}

QList<GallerySortOrder> allSortOrders() { return {GallerySortOrder::newestFirst, GallerySortOrder::oldestFirst}; }

double thumbnailSize(const QSettings& settings) {
  const QVariant stored = settings.value(kThumbnailSizeKey);
  bool ok = false;
  const double value = stored.toDouble(&ok);
  if (!stored.isValid() || !ok || !std::isfinite(value)) return kDefaultThumbnailSize;
  return std::clamp(value, kMinimumThumbnailSize, kMaximumThumbnailSize);
}

GallerySortOrder sortOrder(const QSettings& settings) {
  return sortOrderFromRawValue(settings.value(kSortOrderKey).toString());
}

QString loraName(const LoRAItem& lora) {
  if (lora.displayName) return *lora.displayName;
  return QFileInfo(lora.path).fileName();
}

namespace {
bool containsQuery(const QString& text, const QString& normalizedQuery) {
  if (text.contains(normalizedQuery, Qt::CaseInsensitive)) return true;
  // Texts in another normalisation form (decomposed accents) still match.
  const bool mayCombine = std::any_of(text.cbegin(), text.cend(), [](QChar c) { return c.unicode() >= 0x300; });
  if (!mayCombine) return false;
  return text.normalized(QString::NormalizationForm_C).contains(normalizedQuery, Qt::CaseInsensitive);
}
}  // namespace

QList<GeneratedImageItem> filteredItems(const QList<GeneratedImageItem>& items, const QString& searchText) {
  const QString query = searchText.trimmed().normalized(QString::NormalizationForm_C);
  if (query.isEmpty()) return items;
  QList<GeneratedImageItem> result;
  for (const GeneratedImageItem& item : items) {
    if (!item.metadata) continue;
    bool match = containsQuery(item.metadata->prompt, query);
    for (int i = 0; !match && i < item.metadata->loras.size(); ++i) {
      match = containsQuery(loraName(item.metadata->loras.at(i)), query);
    }
    if (match) result.append(item);
  }
  return result;
}

bool isOrderedBefore(const GeneratedImageItem& a, const GeneratedImageItem& b, GallerySortOrder order) {
  return order == GallerySortOrder::newestFirst ? a.createdAt > b.createdAt : a.createdAt < b.createdAt;
}

QList<GeneratedImageItem> sortedItems(QList<GeneratedImageItem> items, GallerySortOrder order) {
  std::stable_sort(items.begin(), items.end(),
                   [order](const GeneratedImageItem& a, const GeneratedImageItem& b) { return isOrderedBefore(a, b, order); });
  return items;
}

QList<GalleryDayGroup> dayGroups(const QList<GeneratedImageItem>& items, GallerySortOrder order, const QTimeZone& zone) {
  const QList<GeneratedImageItem> sorted = sortedItems(items, order);
  QList<GalleryDayGroup> groups;
  QHash<QDate, qsizetype> indexOfDay;
  // The zone's offset looked up once per quarter hour (offsets change only
  // on such boundaries), not once per item.
  QHash<qint64, int> offsetOfQuarter;
  for (const GeneratedImageItem& item : sorted) {
    const qint64 msecs = item.createdAt.toMSecsSinceEpoch();
    const qint64 quarter = msecs >= 0 ? msecs / 900000 : (msecs - 899999) / 900000;
    auto offset = offsetOfQuarter.constFind(quarter);
    if (offset == offsetOfQuarter.constEnd()) offset = offsetOfQuarter.insert(quarter, zone.offsetFromUtc(item.createdAt));
    const QDate day = QDateTime::fromMSecsSinceEpoch(msecs + qint64(*offset) * 1000, QTimeZone::utc()).date();
    auto it = indexOfDay.find(day);
    if (it == indexOfDay.end()) {
      it = indexOfDay.insert(day, groups.size());
      groups.append(GalleryDayGroup{day, {}});
    }
    groups[*it].items.append(item);
  }
  // Items within a group are already in order (the sort is stable); the
  // groups follow the days in the same direction.
  std::stable_sort(groups.begin(), groups.end(), [order](const GalleryDayGroup& a, const GalleryDayGroup& b) {
    return order == GallerySortOrder::newestFirst ? a.day > b.day : a.day < b.day;
  });
  return groups;
}

QString dayTitle(const QDate& day, const QDate& today, const QLocale& locale) {
  return DisplayFormat::dayTitle(day, today, locale);
}

}  // namespace GalleryBrowsing
