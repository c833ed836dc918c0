#include "ui/gallery/gallery_items_model.h"

#include "ui/common/display_format.h"

GalleryItemsModel::GalleryItemsModel(QObject* parent) : QAbstractListModel(parent) {}

void GalleryItemsModel::setGroups(QList<GalleryDayGroup> groups) {
  beginResetModel();
  _groups = std::move(groups);
  _items.clear();
  _sectionOfRow.clear();
  for (int s = 0; s < _groups.size(); ++s) {
    for (const GeneratedImageItem& item : _groups.at(s).items) {
      _items.append(item);
      _sectionOfRow.append(s);
    }
  }
  endResetModel();
}

QList<int> GalleryItemsModel::sectionCounts() const {
  QList<int> counts;
  counts.reserve(_groups.size());
  for (const auto& group : _groups) counts.append(static_cast<int>(group.items.size()));
  return counts;
}

QStringList GalleryItemsModel::fileNames() const {
  QStringList names;
  names.reserve(_items.size());
  for (const auto& item : _items) names.append(item.id());
  return names;
}

QString GalleryItemsModel::helpText(const GeneratedImageItem& item) {
  if (item.metadata) return item.metadata->prompt;
  return DisplayFormat::sizeText(item.pixelWidth, item.pixelHeight);
}

QString GalleryItemsModel::accessibleText(const GeneratedImageItem& item) {
  return QStringLiteral("Open generated image, ") + DisplayFormat::sizeText(item.pixelWidth, item.pixelHeight);
}

int GalleryItemsModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(_items.size());
}

QVariant GalleryItemsModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= _items.size()) return {};
  const GeneratedImageItem& item = _items.at(index.row());
  switch (role) {
    case Qt::DisplayRole:
    case SizeTextRole:
      return DisplayFormat::sizeText(item.pixelWidth, item.pixelHeight);
    case Qt::ToolTipRole:
      return helpText(item);
    case Qt::AccessibleTextRole:
      return accessibleText(item);
    case FileNameRole:
      return item.id();
    case UrlRole:
      return item.url;
    case SectionRole:
      return _sectionOfRow.at(index.row());
    default:
      return {};
  }
}

QHash<int, QByteArray> GalleryItemsModel::roleNames() const {
  auto names = QAbstractListModel::roleNames();
  names.insert(FileNameRole, "fileName");
  names.insert(UrlRole, "url");
  names.insert(SizeTextRole, "sizeText");
  names.insert(SectionRole, "section");
  return names;
}
