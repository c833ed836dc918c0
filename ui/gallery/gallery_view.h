// The Gallery workspace: a sidebar (image count, matches while searching,
// the images folder, thumbnail size, sort order, delete all) beside the
// day-sectioned grid of every generated picture, searchable by prompt and
// LoRA name. A click opens the picture in the viewer; each cell's trash
// button deletes it after a confirmation. The two gallery settings live in
// the injected QSettings under "gallery.thumbnailSize" and "gallery.sortOrder".
//
// The main window embeds it as its Gallery tab and hands it the reuse
// callback (restore the settings, then switch to Create):
//
//   auto* gallery = new GalleryView(model, [this](const GenerationMetadata& m) {
//     model.restoreSettings(m);
//     showCreate();
//   }, {&settings}, tabs);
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
#include "ui/common/confirmation_dialog.h"
#include "ui/gallery/gallery_actions.h"
#include "ui/gallery/gallery_browsing.h"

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
  ConfirmationPresenter confirm;    // empty: a message box over the window
  std::function<QDate()> today;     // empty: the current date
};

class GalleryView : public QWidget {
  Q_OBJECT
 public:
  GalleryView(GenerationModel& model, ReuseSettingsHandler onReuseSettings, GalleryViewDependencies dependencies = {},
              QWidget* parent = nullptr);
  GalleryView(GeneratedImageStore& store, GalleryActions actions, ReuseSettingsHandler onReuseSettings,
              GalleryViewDependencies dependencies = {}, QWidget* parent = nullptr);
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
  GalleryViewer* viewer() const { return _viewer; }

  // Parts, for the window and for tests.
  GalleryGridView* grid() const { return _grid; }
  GalleryItemsModel* itemsModel() const { return _model.get(); }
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
  void viewerClosed();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void build();
  QWidget* buildSidebar();
  QWidget* buildDetail();
  void refresh();
  void restoreParentWindow(QPointer<QWidget> window, QRect frame);

  GeneratedImageStore& _store;
  GalleryActions _actions;
  ReuseSettingsHandler _onReuseSettings;
  GalleryViewDependencies _deps;
  std::unique_ptr<QSettings> _ownSettings;
  QSettings* _settings;

  double _thumbnailSize;
  GallerySortOrder _sortOrder;
  std::optional<GeneratedImageItem> _pendingDeletion;
  bool _confirmsDeleteAll = false;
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
  std::unique_ptr<GalleryItemsModel> _model;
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
