#include "ui/gallery/viewer_navigation.h"

#include <QHash>

namespace ViewerNavigation {

QList<GeneratedImageItem> navigationItems(const QStringList& navigationItemIDs, const QList<GeneratedImageItem>& items) {
  QHash<QString, qsizetype> firstOfName;
  firstOfName.reserve(items.size());
  for (qsizetype i = 0; i < items.size(); ++i) {
    const QString name = items.at(i).id();
    if (!firstOfName.contains(name)) firstOfName.insert(name, i);
  }
  QList<GeneratedImageItem> order;
  for (const QString& name : navigationItemIDs) {
    auto it = firstOfName.constFind(name);
    if (it != firstOfName.constEnd()) order.append(items.at(*it));
  }
  return order;
}

namespace {
qsizetype indexOf(const QList<GeneratedImageItem>& order, const GeneratedImageItem& current) {
  const QString name = current.id();
  for (qsizetype i = 0; i < order.size(); ++i) {
    if (order.at(i).id() == name) return i;
  }
  return -1;
}
}  // namespace

std::optional<GeneratedImageItem> step(const QList<GeneratedImageItem>& order, const GeneratedImageItem& current,
                                       int offset) {
  const qsizetype n = order.size();
  if (n < 2) return std::nullopt;
  const qsizetype i = indexOf(order, current);
  if (i < 0) return std::nullopt;
  return order.at(((i + offset) % n + n) % n);
}

std::optional<GeneratedImageItem> replacementAfterDeletion(const QList<GeneratedImageItem>& order,
                                                          const GeneratedImageItem& current) {
  if (order.size() < 2) return std::nullopt;
  const qsizetype i = indexOf(order, current);
  if (i < 0) return std::nullopt;
  return i == order.size() - 1 ? order.at(i - 1) : order.at(i + 1);
}

}  // namespace ViewerNavigation
