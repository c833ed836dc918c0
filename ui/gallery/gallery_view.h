// The Gallery workspace: a sidebar (image count, matches while searching,
// the images folder, thumbnail size, sort order, delete all) beside the
// day-sectioned grid of every generated picture, searchable by prompt and
// LoRA name. A click opens the picture in the viewer; each cell's trash
// button deletes it after a confirmation. The two gallery settings live in
// the injected QSettings under "gallery.thumbnailSize" and "gallery.sortOrder".
//
// Built on the view-model, it sends the image actions to it; the owner
// takes the hand-back of a picture's settings (restore them, then switch to
// Create):
//
//   auto* gallery = new GalleryView(viewModel, {&settings}, tabs);
//   connect(gallery, &GalleryView::reuseSettingsRequested, this, &MainWindow::reuseSettings);
//
// Build a fresh GalleryView whenever the tab is shown again if the search
// text must start empty; the view reloads the store each time it is shown.
#pragma once

#include <QDate>
#include <QPointer>
#include <QRect>
#include <QSettings>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

#include "app/records/records.h"
#include "ui/gallery/gallery_browsing.h"

class AlertBinding;
class GalleryGridView;
class GalleryItemsModel;
class GalleryViewer;
class GeneratedImageStore;
class GenerationModel;
class EmptyStateView;
class QLabel;
class SegmentedControl;
class QLineEdit;
class QPushButton;
class QSlider;
class QStackedWidget;
class QToolButton;

struct GalleryViewDependencies {
  QSettings* settings = nullptr;    // empty: the application's QSettings
  std::function<QDate()> today;     // empty: the current date
};

class GalleryView : public QWidget {
  Q_OBJECT
 public:
  // Sends the image actions to the view-model.
  GalleryView(GenerationModel& viewModel, GalleryViewDependencies dependencies = {}, QWidget* parent = nullptr);
  // Only reports the image actions.
  GalleryView(GeneratedImageStore& store, GalleryViewDependencies dependencies = {}, QWidget* parent = nullptr);
  ~GalleryView() override;

  // View state and derived values.
  QString searchText() const;
  void setSearchText(const QString& text);
  double thumbnailSize() const { return _thumbnailSize; }
  void setThumbnailSize(double size);
  GallerySortOrder sortOrder() const { return _sortOrder; }
  void setSortOrder(GallerySortOrder order);
  QList<GeneratedImageItem> filteredItems() const;
  QList<GalleryDayGroup> dayGroups() const;
  // File names of the filtered items in grid order.
  QStringList navigationItemIDs() const;

  void openViewer(const GeneratedImageItem& item);
  void requestDeletion(const GeneratedImageItem& item);
  void requestDeleteAll();
  std::optional<GeneratedImageItem> pendingDeletion() const { return _pendingDeletion; }
  bool confirmsDeleteAll() const { return _confirmsDeleteAll; }
  AlertBinding* deletionAlert() const { return _deletionAlert; }
  AlertBinding* deleteAllAlert() const { return _deleteAllAlert; }
  GalleryViewer* viewer() const;

  // Parts, for the window and for tests.
  GalleryGridView* grid() const { return _grid; }
  GalleryItemsModel* itemsModel() const { return _items.get(); }
  QLabel* imageCountLabel() const { return _imageCount; }
  QLabel* matchCountLabel() const { return _matchCount; }
  QWidget* matchRow() const { return _matchRow; }
  QPushButton* deleteAllButton() const { return _deleteAll; }
  QPushButton* openFolderButton() const { return _openFolder; }
  QSlider* thumbnailSlider() const { return _slider; }
  QLineEdit* searchField() const { return _search; }
  QStackedWidget* detailStack() const { return _stack; }
  EmptyStateView* emptyState() const { return _empty; }
  EmptyStateView* noResultsState() const { return _noResults; }
  QToolButton* sortButton(GallerySortOrder order) const;

 Q_SIGNALS:
  // The image actions, from the gallery or its viewer; each is asked for
  // once, after any confirmation.
  void deleteImageRequested(const QUrl& url);
  void exportImageRequested(const QUrl& url);
  void openImagesFolderRequested();
  void clearGalleryRequested();
  // A picture's settings, handed back on a later turn than the viewer's
  // closing.
  void reuseSettingsRequested(const GenerationMetadata& metadata);
  void viewerClosed();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void build();
  QWidget* buildSidebar();
  QWidget* buildDetail();
  void buildAlerts();
  void refresh();
  void restoreParentWindow(QPointer<QWidget> window, QRect frame);

  GeneratedImageStore& _store;
  GalleryViewDependencies _deps;
  std::unique_ptr<QSettings> _ownSettings;
  QSettings* _settings;

  double _thumbnailSize;
  GallerySortOrder _sortOrder;
  std::optional<GeneratedImageItem> _pendingDeletion;
  bool _confirmsDeleteAll = false;
  AlertBinding* _deletionAlert = nullptr;
  AlertBinding* _deleteAllAlert = nullptr;
  QPointer<GalleryViewer> _viewer;

  void rebuildOrder();

  // The store's items in display order with their days, rebuilt when the
  // store or the sort order changes; a search filters it without sorting
  // again (the sort is stable, so filtering first or last is the same).
  struct OrderedItem {
    GeneratedImageItem item;
    QDate day;
  };
  QList<OrderedItem> _ordered;
  GalleryBrowsing::InstantCache _instants;
  std::unique_ptr<GalleryItemsModel> _items;
  GalleryGridView* _grid = nullptr;
  QLabel* _imageCount = nullptr;
  QLabel* _matchCount = nullptr;
  QWidget* _matchRow = nullptr;
  QPushButton* _openFolder = nullptr;
  QPushButton* _deleteAll = nullptr;
  QSlider* _slider = nullptr;
  SegmentedControl* _sortPicker = nullptr;
  QLineEdit* _search = nullptr;
  QStackedWidget* _stack = nullptr;
  EmptyStateView* _empty = nullptr;
  EmptyStateView* _noResults = nullptr;
};
