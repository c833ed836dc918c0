#include "ui/gallery/gallery_browsing.h"

#include <QFileInfo>
#include <QStringMatcher>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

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
  // The last component of the path (a trailing separator ignored).
  QStringView path(lora.path);
  while (path.size() > 1 && path.endsWith(u'/')) path.chop(1);
  const qsizetype slash = path.lastIndexOf(u'/');
  return (slash >= 0 ? path.mid(slash + 1) : path).toString();
}

namespace {
bool containsQuery(const QString& text, const QStringMatcher& query) {
  if (query.indexIn(text) >= 0) return true;
  // Texts in another normalisation form (decomposed accents) still match.
  const bool mayCombine = std::any_of(text.cbegin(), text.cend(), [](QChar c) { return c.unicode() >= 0x300; });
  if (!mayCombine) return false;
  return query.indexIn(text.normalized(QString::NormalizationForm_C)) >= 0;
}
}  // namespace

SearchQuery::SearchQuery(const QString& searchText) {
  const QString trimmed = searchText.trimmed().normalized(QString::NormalizationForm_C);
  _empty = trimmed.isEmpty();
  _matcher = QStringMatcher(trimmed, Qt::CaseInsensitive);
}

bool SearchQuery::matches(const GeneratedImageItem& item) const {
  if (_empty) return true;
  if (!item.metadata) return false;
  if (containsQuery(item.metadata->prompt, _matcher)) return true;
  for (const LoRAItem& lora : item.metadata->loras) {
    if (containsQuery(loraName(lora), _matcher)) return true;
  }
  return false;
}

QList<GeneratedImageItem> filteredItems(const QList<GeneratedImageItem>& items, const QString& searchText) {
  const SearchQuery query(searchText);
  if (query.isEmpty()) return items;
  QList<GeneratedImageItem> result;
  for (const GeneratedImageItem& item : items) {
    if (query.matches(item)) result.append(item);
  }
  return result;
}

qint64 instantOf(const GeneratedImageItem& item) { return item.createdAt.toMSecsSinceEpoch(); }

void InstantCache::rebuild(const QList<GeneratedImageItem>& items) {
  _instants.clear();
  _instants.reserve(items.size());
  for (const GeneratedImageItem& item : items) _instants.insert(item.id(), instantOf(item));
}

qint64 InstantCache::operator()(const GeneratedImageItem& item) const {
  auto it = _instants.constFind(item.id());
  return it != _instants.constEnd() ? *it : instantOf(item);
}

QList<GeneratedImageItem> sortedItems(QList<GeneratedImageItem> items, GallerySortOrder order, const InstantOf& instant) {
  // On the instants read once per item.
  std::vector<std::pair<qint64, qsizetype>> keys;
  keys.reserve(items.size());
  for (qsizetype i = 0; i < items.size(); ++i) keys.emplace_back(instant(items.at(i)), i);
  if (order == GallerySortOrder::newestFirst) {
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  } else {
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  QList<GeneratedImageItem> sorted;
  sorted.reserve(items.size());
  for (const auto& key : keys) sorted.append(std::move(items[key.second]));
  return sorted;
}

QList<GalleryDayGroup> dayGroups(const QList<GeneratedImageItem>& items, GallerySortOrder order, const QTimeZone& zone,
                                 const InstantOf& instant) {
  const QList<GeneratedImageItem> sorted = sortedItems(items, order, instant);
  QList<GalleryDayGroup> groups;
  QHash<QDate, qsizetype> indexOfDay;
  // The zone's offset looked up once per quarter hour (offsets change only
  // on such boundaries), not once per item.
  QHash<qint64, int> offsetOfQuarter;
  for (const GeneratedImageItem& item : sorted) {
    const qint64 msecs = instant(item);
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
