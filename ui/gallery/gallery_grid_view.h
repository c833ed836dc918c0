// The gallery's scrolling grid: day titles and square cells painted from a
// GalleryItemsModel. Only the cells in view exist as far as painting and
// decoding go: each visible cell asks for its thumbnail (decoded off the main
// thread at twice the cell side), a cell that leaves the view withdraws its
// request, and a result for a cell no longer in view is dropped. A cell
// opens its picture on a click; its trash button asks for deletion. From the
// keyboard, the current cell carries a focus ring while the grid has focus:
// the arrow keys move it, Return or Space opens it, Delete asks to delete it.
#pragma once

#include <QAbstractScrollArea>
#include <QDate>
#include <QHash>
#include <QPixmap>
#include <QSet>

#include <functional>
#include <optional>

#include "app/records/records.h"
#include "ui/gallery/gallery_grid_layout.h"

class BackgroundDecoder;
class GalleryItemsModel;
class QVariantAnimation;
class QTimer;

class GalleryGridView : public QAbstractScrollArea {
  Q_OBJECT
 public:
  explicit GalleryGridView(GalleryItemsModel* items, QWidget* parent = nullptr);
  ~GalleryGridView() override;

  // The cell side in points; decoding always uses twice the new side,
  // while the drawn side follows it with a short spring when animated.
  void setThumbnailSize(double side, bool animated);
  double thumbnailSize() const { return _targetSide; }
  double displayedCellSide() const { return _displayedSide; }
  // The day used for "Today" and "Yesterday".
  void setToday(std::function<QDate()> today) { _today = std::move(today); }

  // Geometry in viewport coordinates, for tests and screenshots.
  QRectF cellRect(int row) const;
  QRectF deleteButtonRect(int row) const;
  QList<int> visibleRows() const;
  bool hasThumbnail(int row) const;
  QString thumbnailKey(int row) const;
  BackgroundDecoder& decoder() const { return *_decoder; }
  const GalleryGridLayout& gridLayout() const { return _layout; }
  GalleryItemsModel* itemsModel() const { return _items; }
  // What a click on the cell and on its trash button do.
  void openRow(int row);
  void deleteRow(int row);
  void scrollToTop();
  // The keyboard's cell, -1 for none; setting it scrolls it into view.
  int currentRow() const { return _currentRow; }
  void setCurrentRow(int row);
  // The text the cell's tooltip shows.
  QString toolTipAt(QPoint viewportPoint) const;

 Q_SIGNALS:
  void openRequested(const GeneratedImageItem& item);
  void deleteRequested(const GeneratedImageItem& item);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void scrollContentsBy(int dx, int dy) override;
  bool viewportEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void changeEvent(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  enum class Part { none, open, remove };
  struct Hit {
    int row = -1;
    Part part = Part::none;
  };

  void relayout();
  void updateScrollBar();
  Hit hitTest(QPoint viewportPoint) const;
  // Paints one cell; false while its thumbnail is still loading.
  bool paintCell(QPainter& painter, int row, const QRectF& rect);
  void requestVisibleThumbnails();
  void thumbnailDecoded(const QString& key, const QImage& image);
  double titleHeight() const;
  QFont titleFont() const;
  int decodePixels() const;

  GalleryItemsModel* _items;
  GalleryGridLayout _layout;
  BackgroundDecoder* _decoder;
  QVariantAnimation* _sideAnimation;
  QTimer* _spinnerTimer;
  std::function<QDate()> _today;

  double _targetSide = 190;
  double _displayedSide = 190;
  int _spinnerAngle = 0;

  // Decoded thumbnails by key, and the latest key per file path so that an
  // older thumbnail stays until the new size arrives.
  QHash<QString, QImage> _thumbnails;
  qint64 _thumbnailBytes = 0;
  // The drawn form of each thumbnail: filled, cut and rounded to its cell.
  struct Drawn {
    QSize size;
    QPixmap pixmap;
  };
  QHash<QString, Drawn> _drawn;
  QHash<QString, QPixmap> _decorations;
  QPixmap decoration(const QString& key);
  QPixmap drawnThumbnail(const QString& key, const QImage& image, QSize deviceSize);
  QHash<QString, QString> _latestKeyOfPath;
  QSet<QString> _failedKeys;
  QSet<QString> _requestedKeys;
  QSet<QString> _visibleKeys;

  Hit _pressed;
  Hit _hovered;
  int _currentRow = -1;
  // The current cell's file, so that it survives a new listing.
  QString _currentID;
};
