// The gallery's cells as a list model: the filtered items in display order
// (read across the day sections), with the texts each cell shows.
#pragma once

#include <QAbstractListModel>
#include <QList>

#include "ui/gallery/gallery_browsing.h"

class GalleryItemsModel : public QAbstractListModel {
  Q_OBJECT
 public:
  enum Role {
    FileNameRole = Qt::UserRole + 1,
    UrlRole,
    SizeTextRole,
    SectionRole,
  };

  explicit GalleryItemsModel(QObject* parent = nullptr);

  // Replaces every row (one reset).
  void setGroups(QList<GalleryDayGroup> groups);
  const QList<GalleryDayGroup>& groups() const { return _groups; }
  QList<int> sectionCounts() const;
  const GeneratedImageItem& item(int row) const { return _items.at(row); }
  // The file names in display order.
  QStringList fileNames() const;

  // The cell's tooltip text: the prompt, or the size text without metadata.
  static QString helpText(const GeneratedImageItem& item);
  static QString accessibleText(const GeneratedImageItem& item);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QHash<int, QByteArray> roleNames() const override;

 private:
  QList<GalleryDayGroup> _groups;
  QList<GeneratedImageItem> _items;
  QList<int> _sectionOfRow;
};
