#include "ui/gallery/gallery_view.h"

#include <QAction>
#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QSlider>
#include <QSplitter>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <QTimeZone>

#include <cmath>
#include <functional>

#include "app/stores/generated_image_store.h"
#include "app/model/generation_model.h"
#include "ui/common/alert_binding.h"
#include "ui/common/app_palette.h"
#include "ui/common/display_format.h"
#include "ui/common/empty_state_view.h"
#include "ui/common/info_button.h"
#include "ui/common/plain_text.h"
#include "ui/common/segmented_control.h"
#include "ui/common/symbol_icons.h"
#include "ui/common/text_styles.h"
#include "ui/gallery/gallery_grid_view.h"
#include "ui/gallery/gallery_items_model.h"
#include "ui/gallery/gallery_viewer.h"

namespace {

constexpr int kStateEmpty = 0, kStateGrid = 1, kStateNoResults = 2;

QLabel* plainLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(parent);
  PlainText::setLabelText(label, text);
  return label;
}

QFont scaledFont(QFont font, double factor, QFont::Weight weight) {
  font.setPointSizeF(font.pointSizeF() * factor);
  font.setWeight(weight);
  return font;
}

// One grouped block of the sidebar: an optional header above a rounded box.
QVBoxLayout* addSection(QVBoxLayout* column, QWidget* parent, const QString& header) {
  if (!header.isEmpty()) {
    auto* label = plainLabel(header, parent);
    label->setFont(scaledFont(label->font(), 0.85, QFont::DemiBold));
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, AppPalette::secondaryText(palette));
    label->setPalette(palette);
    label->setContentsMargins(8, 0, 0, 0);
    column->addWidget(label);
  }
  auto* box = new QFrame(parent);
  box->setObjectName(QStringLiteral("sidebarSection"));
  box->setStyleSheet(QStringLiteral(
      "QFrame#sidebarSection { background: palette(base); border: 1px solid palette(midlight); border-radius: 10px; }"));
  auto* layout = new QVBoxLayout(box);
  layout->setContentsMargins(12, 10, 12, 10);
  layout->setSpacing(10);
  column->addWidget(box);
  return layout;
}

QWidget* labelledRow(const QString& title, QLabel* value, QWidget* parent) {
  auto* row = new QWidget(parent);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(plainLabel(title, row));
  layout->addStretch();
  value->setParent(row);
  value->setTextFormat(Qt::PlainText);
  layout->addWidget(value);
  return row;
}

}  // namespace

GalleryView::GalleryView(GenerationModel& viewModel, GalleryViewDependencies dependencies, QWidget* parent)
    : GalleryView(viewModel.generatedImages(), std::move(dependencies), parent) {
  connect(this, &GalleryView::deleteImageRequested, &viewModel, &GenerationModel::deleteImage);
  connect(this, &GalleryView::exportImageRequested, &viewModel, &GenerationModel::exportImage);
  connect(this, &GalleryView::openImagesFolderRequested, &viewModel, &GenerationModel::openImagesFolder);
  connect(this, &GalleryView::clearGalleryRequested, &viewModel, &GenerationModel::clearGallery);
}

GalleryView::GalleryView(GeneratedImageStore& store, GalleryViewDependencies dependencies, QWidget* parent)
    : QWidget(parent), _store(store), _deps(std::move(dependencies)) {
  if (_deps.settings) {
    _settings = _deps.settings;
  } else {
    _ownSettings = std::make_unique<QSettings>();
    _settings = _ownSettings.get();
  }
  if (!_deps.today) _deps.today = [] { return QDate::currentDate(); };
  _thumbnailSize = GalleryBrowsing::thumbnailSize(*_settings);
  _sortOrder = GalleryBrowsing::sortOrder(*_settings);
  _items = std::make_unique<GalleryItemsModel>();
  build();
  buildAlerts();
  connect(&_store, &GeneratedImageStore::itemsChanged, this, [this] {
    _instants.rebuild(_store.items());
    rebuildOrder();
    refresh();
  });
  _instants.rebuild(_store.items());
  rebuildOrder();
  refresh();
}

GalleryView::~GalleryView() {
  if (_viewer) _viewer->disconnect(this);
}

void GalleryView::build() {
  setObjectName(QStringLiteral("galleryView"));
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* splitter = new QSplitter(Qt::Horizontal, this);
  splitter->setChildrenCollapsible(false);
  splitter->setHandleWidth(1);
  QWidget* sidebar = buildSidebar();
  QWidget* detail = buildDetail();
  splitter->addWidget(sidebar);
  splitter->addWidget(detail);
  splitter->setStretchFactor(0, 0);
  splitter->setStretchFactor(1, 1);
  splitter->setSizes({250, 1000});
  layout->addWidget(splitter);
}

QWidget* GalleryView::buildSidebar() {
  auto* scroll = new QScrollArea(this);
  scroll->setObjectName(QStringLiteral("gallerySidebar"));
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setMinimumWidth(220);
  scroll->setMaximumWidth(300);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* content = new QWidget(scroll);
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(14, 14, 14, 14);
  column->setSpacing(8);

  auto* title = plainLabel(QStringLiteral("Gallery"), content);
  title->setFont(scaledFont(font(), 1.3, QFont::Bold));
  column->addWidget(title);
  column->addSpacing(4);

  QVBoxLayout* library = addSection(column, content, QStringLiteral("Library"));
  _imageCount = new QLabel;
  _imageCount->setObjectName(QStringLiteral("imageCount"));
  _imageCount->setFont(TextStyles::monospacedDigits(_imageCount->font()));
  library->addWidget(labelledRow(QStringLiteral("Images"), _imageCount, content));
  _matchCount = new QLabel;
  _matchCount->setObjectName(QStringLiteral("matchCount"));
  _matchCount->setFont(TextStyles::monospacedDigits(_matchCount->font()));
  _matchRow = labelledRow(QStringLiteral("Matches"), _matchCount, content);
  library->addWidget(_matchRow);
  _openFolder = new QPushButton(SymbolIcons::icon("folder", SymbolRole::link), QStringLiteral("Open Images Folder"), content);
  _openFolder->setObjectName(QStringLiteral("openImagesFolder"));
  _openFolder->setToolTip(PlainText::toolTip(_store.rootPath()));
  _openFolder->setFlat(true);
  _openFolder->setStyleSheet(QStringLiteral("QPushButton { text-align: left; padding: 2px 0; }"));
  AppPalette::useTextColour(_openFolder, palette().color(QPalette::Link));
  _openFolder->setCursor(Qt::PointingHandCursor);
  connect(_openFolder, &QPushButton::clicked, this, &GalleryView::openImagesFolderRequested);
  library->addWidget(_openFolder);
  column->addSpacing(6);

  QVBoxLayout* size = addSection(column, content, QString());
  auto* sizeHeader = new QHBoxLayout;
  sizeHeader->setSpacing(4);
  sizeHeader->addWidget(plainLabel(QStringLiteral("Thumbnail Size"), content));
  sizeHeader->addWidget(new InfoButton(
      QStringLiteral("Adjusts the gallery grid only. Generated PNG files keep their original resolution."), content));
  sizeHeader->addStretch();
  size->addLayout(sizeHeader);
  auto* sliderRow = new QHBoxLayout;
  sliderRow->setSpacing(8);
  auto* small = new QLabel(content);
  small->setPixmap(SymbolIcons::pixmap("photo", 14, SymbolRole::secondary, palette(), devicePixelRatioF()));
  auto* large = new QLabel(content);
  large->setPixmap(SymbolIcons::pixmap("photo.fill", 18, SymbolRole::secondary, palette(), devicePixelRatioF()));
  _slider = new QSlider(Qt::Horizontal, content);
  _slider->setObjectName(QStringLiteral("thumbnailSizeSlider"));
  _slider->setAccessibleName(QStringLiteral("Thumbnail Size"));
  const int steps = static_cast<int>((GalleryBrowsing::kMaximumThumbnailSize - GalleryBrowsing::kMinimumThumbnailSize) /
                                     GalleryBrowsing::kThumbnailSizeStep);
  _slider->setRange(0, steps);
  _slider->setPageStep(2);
  _slider->setValue(static_cast<int>(
      std::lround((_thumbnailSize - GalleryBrowsing::kMinimumThumbnailSize) / GalleryBrowsing::kThumbnailSizeStep)));
  connect(_slider, &QSlider::valueChanged, this, [this](int step) {
    setThumbnailSize(GalleryBrowsing::kMinimumThumbnailSize + step * GalleryBrowsing::kThumbnailSizeStep);
  });
  sliderRow->addWidget(small);
  sliderRow->addWidget(_slider, 1);
  sliderRow->addWidget(large);
  size->addLayout(sliderRow);
  column->addSpacing(6);

  QVBoxLayout* order = addSection(column, content, QStringLiteral("Order"));
  _sortPicker = new SegmentedControl(QStringLiteral("Sort"), content);
  for (GallerySortOrder value : GalleryBrowsing::allSortOrders()) {
    _sortPicker->addSegment(GalleryBrowsing::pickerLabel(value), static_cast<int>(value))
        ->setObjectName(GalleryBrowsing::rawValue(value));
  }
  _sortPicker->setCurrentId(static_cast<int>(_sortOrder));
  connect(_sortPicker, &SegmentedControl::idClicked, this,
          [this](int id) { setSortOrder(static_cast<GallerySortOrder>(id)); });
  order->addWidget(_sortPicker);
  column->addSpacing(6);

  QVBoxLayout* danger = addSection(column, content, QString());
  _deleteAll = new QPushButton(SymbolIcons::icon("trash", SymbolRole::destructive), QStringLiteral("Delete All Images"), content);
  _deleteAll->setObjectName(QStringLiteral("deleteAllImages"));
  _deleteAll->setToolTip(QStringLiteral("Permanently delete every generated image"));
  _deleteAll->setFlat(true);
  _deleteAll->setAutoDefault(false);
  _deleteAll->setStyleSheet(QStringLiteral("QPushButton { text-align: left; padding: 2px 0; }"));
  AppPalette::useTextColour(_deleteAll, AppPalette::destructive(palette()));
  connect(_deleteAll, &QPushButton::clicked, this, &GalleryView::requestDeleteAll);
  danger->addWidget(_deleteAll);
  column->addStretch();
  scroll->setWidget(content);
  return scroll;
}

QWidget* GalleryView::buildDetail() {
  auto* detail = new QWidget(this);
  detail->setObjectName(QStringLiteral("galleryDetail"));
  auto* column = new QVBoxLayout(detail);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* header = new QHBoxLayout;
  header->setContentsMargins(20, 12, 20, 8);
  auto* title = plainLabel(QStringLiteral("Images"), detail);
  title->setFont(scaledFont(font(), 1.3, QFont::Bold));
  header->addWidget(title);
  header->addStretch();
  _search = new QLineEdit(detail);
  _search->setObjectName(QStringLiteral("gallerySearch"));
  _search->setPlaceholderText(QStringLiteral("Search prompts or LoRAs"));
  _search->setClearButtonEnabled(true);
  _search->addAction(SymbolIcons::icon("magnifyingglass", SymbolRole::secondary), QLineEdit::LeadingPosition);
  _search->setMinimumWidth(260);
  _search->setMaximumWidth(340);
  connect(_search, &QLineEdit::textChanged, this, [this] {
    refresh();
    // A new search starts at its first matches.
    _grid->scrollToTop();
  });
  header->addWidget(_search);
  column->addLayout(header);

  _stack = new QStackedWidget(detail);
  _empty = new EmptyStateView(QStringLiteral("photo.on.rectangle.angled"), QStringLiteral("No Generations Yet"),
                              QStringLiteral("Images you generate will appear here and remain available between launches."),
                              _stack);
  _grid = new GalleryGridView(_items.get(), _stack);
  _grid->setThumbnailSize(_thumbnailSize, false);
  _grid->setToday(_deps.today);
  connect(_grid, &GalleryGridView::openRequested, this, &GalleryView::openViewer);
  connect(_grid, &GalleryGridView::deleteRequested, this, &GalleryView::requestDeletion);
  _noResults = new EmptyStateView(QStringLiteral("magnifyingglass"), QString(),
                                  QStringLiteral("Check the spelling or try a new search."), _stack);
  _stack->insertWidget(kStateEmpty, _empty);
  _stack->insertWidget(kStateGrid, _grid);
  _stack->insertWidget(kStateNoResults, _noResults);
  column->addWidget(_stack, 1);
  return detail;
}

QString GalleryView::searchText() const { return _search->text(); }

void GalleryView::setSearchText(const QString& text) { _search->setText(text); }

void GalleryView::setThumbnailSize(double size) {
  // Saved at once, on every set.
  _settings->setValue(GalleryBrowsing::kThumbnailSizeKey, size);
  _thumbnailSize = size;
  const int step = static_cast<int>(
      std::lround((size - GalleryBrowsing::kMinimumThumbnailSize) / GalleryBrowsing::kThumbnailSizeStep));
  if (_slider->value() != step) {
    const QSignalBlocker blocker(_slider);
    _slider->setValue(step);
  }
  _grid->setThumbnailSize(size, true);
}

void GalleryView::setSortOrder(GallerySortOrder order) {
  _settings->setValue(GalleryBrowsing::kSortOrderKey, GalleryBrowsing::rawValue(order));
  _sortPicker->setCurrentId(static_cast<int>(order));
  if (order == _sortOrder) return;
  _sortOrder = order;
  rebuildOrder();
  refresh();
}

QToolButton* GalleryView::sortButton(GallerySortOrder order) const {
  return _sortPicker->segment(static_cast<int>(order));
}

QList<GeneratedImageItem> GalleryView::filteredItems() const {
  return GalleryBrowsing::filteredItems(_store.items(), searchText());
}

QList<GalleryDayGroup> GalleryView::dayGroups() const {
  return GalleryBrowsing::dayGroups(filteredItems(), _sortOrder, QTimeZone::systemTimeZone(), std::cref(_instants));
}

QStringList GalleryView::navigationItemIDs() const { return _items->fileNames(); }

void GalleryView::rebuildOrder() {
  _ordered.clear();
  for (const GalleryDayGroup& group :
       GalleryBrowsing::dayGroups(_store.items(), _sortOrder, QTimeZone::systemTimeZone(), std::cref(_instants))) {
    for (const GeneratedImageItem& item : group.items) _ordered.append(OrderedItem{item, group.day});
  }
}

void GalleryView::refresh() {
  const QList<GeneratedImageItem>& all = _store.items();
  const GalleryBrowsing::SearchQuery query(searchText());
  QList<GalleryDayGroup> groups;
  qsizetype matches = 0;
  for (const OrderedItem& entry : std::as_const(_ordered)) {
    if (!query.matches(entry.item)) continue;
    if (groups.isEmpty() || groups.last().day != entry.day) groups.append(GalleryDayGroup{entry.day, {}});
    groups.last().items.append(entry.item);
    ++matches;
  }
  _items->setGroups(std::move(groups));
  _imageCount->setText(DisplayFormat::count(all.size()));
  _matchCount->setText(DisplayFormat::count(matches));
  const bool filteredEmpty = matches == 0;
  _matchRow->setVisible(!searchText().isEmpty());
  _deleteAll->setEnabled(!all.isEmpty());
  if (all.isEmpty()) {
    _stack->setCurrentIndex(kStateEmpty);
  } else if (!filteredEmpty) {
    _stack->setCurrentIndex(kStateGrid);
  } else {
    _noResults->setTitle(QStringLiteral("No Results for \u201C") + searchText() + QStringLiteral("\u201D"));
    _stack->setCurrentIndex(kStateNoResults);
  }
}

void GalleryView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The folder is read again on the next turn, so the tab shows at once
  // with what the store already holds.
  if (!event->spontaneous()) {
    QTimer::singleShot(0, this, [this] {
      if (isVisible()) _store.reload();
    });
  }
}

void GalleryView::openViewer(const GeneratedImageItem& item) {
  if (_viewer) return;
  QPointer<QWidget> parentWindow = QApplication::activeWindow();
  const QRect parentFrame = parentWindow ? parentWindow->geometry() : QRect();
  auto* viewer = new GalleryViewer(item, navigationItemIDs(), _store, window());
  viewer->setAttribute(Qt::WA_DeleteOnClose);
  _viewer = viewer;
  connect(viewer, &GalleryViewer::deleteImageRequested, this, &GalleryView::deleteImageRequested);
  connect(viewer, &GalleryViewer::exportImageRequested, this, &GalleryView::exportImageRequested);
  // Queued: the viewer has closed (and may be gone) when the settings arrive.
  connect(viewer, &GalleryViewer::reuseSettingsRequested, this, &GalleryView::reuseSettingsRequested,
          Qt::QueuedConnection);
  connect(viewer, &QDialog::finished, this, [this, parentWindow, parentFrame] {
    if (parentWindow && parentFrame.isValid()) {
      QTimer::singleShot(0, this, [this, parentWindow, parentFrame] { restoreParentWindow(parentWindow, parentFrame); });
    }
    Q_EMIT viewerClosed();
  });
  viewer->open();
}

GalleryViewer* GalleryView::viewer() const { return _viewer; }

void GalleryView::restoreParentWindow(QPointer<QWidget> window, QRect frame) {
  if (window && window->geometry() != frame) window->setGeometry(frame);
}

void GalleryView::buildAlerts() {
  _deletionAlert = new AlertBinding(
      this, [this] { return _pendingDeletion.has_value(); },
      [this] {
        return GalleryViewer::deletionAlert([this] {
          if (_pendingDeletion) Q_EMIT deleteImageRequested(_pendingDeletion->url);
        });
      },
      [this] { _pendingDeletion.reset(); });
  _deleteAllAlert = new AlertBinding(
      this, [this] { return _confirmsDeleteAll; },
      [this] {
        return AlertContent{QStringLiteral("Delete all generated images?"),
                            QStringLiteral("This permanently removes every generated PNG from the gallery."),
                            {{QStringLiteral("Cancel"), AlertButton::Role::cancel, {}},
                             {QStringLiteral("Delete All"), AlertButton::Role::destructive,
                              [this] { Q_EMIT clearGalleryRequested(); }}},
                            QStringLiteral("deleteAll")};
      },
      [this] { _confirmsDeleteAll = false; });
}

void GalleryView::requestDeletion(const GeneratedImageItem& item) {
  if (_pendingDeletion) return;
  _pendingDeletion = item;
  _deletionAlert->refresh();
}

void GalleryView::requestDeleteAll() {
  if (_confirmsDeleteAll) return;
  _confirmsDeleteAll = true;
  _deleteAllAlert->refresh();
}
