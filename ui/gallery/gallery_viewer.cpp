#include "ui/gallery/gallery_viewer.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/stores/generated_image_store.h"
#include "ui/common/busy_indicator.h"
#include "ui/common/display_format.h"
#include "ui/common/symbol_icons.h"
#include "ui/common/window_placement.h"
#include "ui/gallery/background_decoder.h"
#include "ui/gallery/generation_metadata_sidebar.h"
#include "ui/gallery/image_preview_area.h"
#include "ui/gallery/key_navigation_monitor.h"
#include "ui/gallery/viewer_navigation.h"

namespace {

QToolButton* toolbarButton(const QString& title, const QString& symbol, QWidget* parent) {
  auto* button = new QToolButton(parent);
  button->setText(title);
  button->setIcon(SymbolIcons::icon(symbol));
  button->setIconSize(QSize(15, 15));
  button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  button->setAutoRaise(true);
  button->setFocusPolicy(Qt::TabFocus);
  return button;
}

QImage readPicture(const QString& path) {
  QImageReader reader(path);
  reader.setAutoTransform(true);
  return reader.read();
}

}  // namespace

GalleryViewer::GalleryViewer(const GeneratedImageItem& item, QStringList navigationItemIDs, GeneratedImageStore& store,
                             QWidget* parent)
    : QDialog(parent),
      _item(item),
      _navigationItemIDs(std::move(navigationItemIDs)),
      _store(store) {
  setObjectName(QStringLiteral("galleryViewer"));
  setWindowModality(Qt::WindowModal);
  setSizeGripEnabled(true);
  _decoder = new BackgroundDecoder(1, QThread::NormalPriority, this);
  connect(_decoder, &BackgroundDecoder::decoded, this, &GalleryViewer::imageDecoded);

  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);

  // Toolbar: Close on the leading side, the title, Delete and Save as PNG.
  auto* toolbar = new QWidget(this);
  toolbar->setObjectName(QStringLiteral("viewerToolbar"));
  auto* bar = new QHBoxLayout(toolbar);
  bar->setContentsMargins(10, 6, 10, 6);
  auto* close = toolbarButton(QStringLiteral("Close"), QStringLiteral("xmark"), toolbar);
  close->setObjectName(QStringLiteral("closeButton"));
  auto* remove = toolbarButton(QStringLiteral("Delete"), QStringLiteral("trash"), toolbar);
  remove->setObjectName(QStringLiteral("deleteButton"));
  remove->setToolTip(QStringLiteral("Delete this image"));
  auto* save = toolbarButton(QStringLiteral("Save as PNG"), QStringLiteral("square.and.arrow.down"), toolbar);
  save->setObjectName(QStringLiteral("saveButton"));
  _titleLabel = new QLabel(toolbar);
  _titleLabel->setTextFormat(Qt::PlainText);
  QFont titleFont = font();
  titleFont.setWeight(QFont::DemiBold);
  _titleLabel->setFont(titleFont);
  bar->addWidget(close);
  bar->addStretch();
  bar->addWidget(_titleLabel);
  bar->addStretch();
  bar->addWidget(remove);
  bar->addWidget(save);
  root->addWidget(toolbar);
  auto* toolbarLine = new QFrame(this);
  toolbarLine->setFrameShape(QFrame::HLine);
  toolbarLine->setFrameShadow(QFrame::Plain);
  root->addWidget(toolbarLine);

  auto* content = new QHBoxLayout;
  content->setSpacing(0);
  _area = new ImagePreviewArea(this);
  _loading = new QWidget(_area);
  auto* loadingLayout = new QVBoxLayout(_loading);
  loadingLayout->setSpacing(8);
  loadingLayout->addWidget(new BusyIndicator(20, _loading), 0, Qt::AlignHCenter);
  auto* loadingText = new QLabel(QStringLiteral("Opening image\u2026"), _loading);
  loadingText->setTextFormat(Qt::PlainText);
  loadingLayout->addWidget(loadingText, 0, Qt::AlignHCenter);
  _loading->setAttribute(Qt::WA_TransparentForMouseEvents);
  auto* centring = new QVBoxLayout(_area);
  centring->addWidget(_loading, 0, Qt::AlignCenter);
  content->addWidget(_area, 1);
  auto* divider = new QFrame(this);
  divider->setFrameShape(QFrame::VLine);
  divider->setFrameShadow(QFrame::Plain);
  content->addWidget(divider);
  _sidebar = new GenerationMetadataSidebar(this);
  connect(_sidebar, &GenerationMetadataSidebar::reuseSettingsRequested, this, &GalleryViewer::reuseSettings);
  // 300 wide, narrowing (down to its own minimum) where the screen is small.
  _sidebar->setMaximumWidth(300);
  content->addWidget(_sidebar);
  root->addLayout(content, 1);

  connect(close, &QToolButton::clicked, this, &QDialog::reject);
  connect(remove, &QToolButton::clicked, this, &GalleryViewer::confirmDeletion);
  connect(save, &QToolButton::clicked, this, &GalleryViewer::savePNG);
  connect(&_store, &GeneratedImageStore::itemsChanged, this, &GalleryViewer::refreshItem);

  _monitor = new KeyNavigationMonitor(this);
  connect(_monitor, &KeyNavigationMonitor::moveLeftRequested, this, [this] { navigate(-1); });
  connect(_monitor, &KeyNavigationMonitor::moveRightRequested, this, [this] { navigate(+1); });
  _deletionAlert = new AlertBinding(
      this, [this] { return _confirmsDeletion; }, [this] { return deletionAlert([this] { deleteCurrentItem(); }); },
      [this] {
        _confirmsDeletion = false;
        _monitor->setEnabled(true);
      });

  // At least 1100 x 740 and ideally 1450 x 920, both bounded by the screen,
  // centred on the window it opens over.
  setMinimumSize(1100, 740);
  WindowPlacement::fitAndCentre(this, QSize(1450, 920), parent);

  _sidebar->setItem(_item);
  _titleLabel->setText(title());
  setWindowTitle(title());
  loadImage();
}

GalleryViewer::~GalleryViewer() { _decoder->withdrawAll(); }

QString GalleryViewer::title() const { return DisplayFormat::sizeText(_item.pixelWidth, _item.pixelHeight); }

QList<GeneratedImageItem> GalleryViewer::navigationItems() const {
  return ViewerNavigation::navigationItems(_navigationItemIDs, _store.items());
}

void GalleryViewer::setItem(const GeneratedImageItem& item) {
  const bool newFile = item.id() != _item.id();
  _item = item;
  _sidebar->setItem(_item);
  _titleLabel->setText(title());
  setWindowTitle(title());
  if (newFile) loadImage();
}

void GalleryViewer::loadImage() {
  // The picture of this file name, read once, off the main thread; a
  // reading for a name no longer shown is dropped.
  _image = QImage();
  _area->setImage(QImage());
  _loading->show();
  if (!_loadingKey.isEmpty()) _decoder->withdraw(_loadingKey);
  ++_loadCount;
  _loadingKey = QString::number(_loadCount) + ':' + _item.id();
  const QString path = _item.url.toLocalFile();
  _decoder->request(_loadingKey, [path] { return readPicture(path); });
}

void GalleryViewer::imageDecoded(const QString& key, const QImage& image) {
  if (key != _loadingKey) return;
  _loadingKey.clear();
  if (image.isNull()) return;  // unreadable: "Opening image…" stays
  _image = image;
  _loading->hide();
  ZoomState state = _area->zoomState();
  state.zoomLevel = 1.0;
  _area->setZoomState(state);
  _area->setImage(_image);
  _area->requestActualSize();  // the fit of the new image supersedes it
}

void GalleryViewer::navigate(int offset) {
  if (_confirmsDeletion) return;
  if (const auto next = ViewerNavigation::step(navigationItems(), _item, offset)) setItem(*next);
}

AlertContent GalleryViewer::deletionAlert(std::function<void()> onDelete) {
  return AlertContent{QStringLiteral("Delete this image?"),
                      QStringLiteral("This permanently removes the generated PNG from the gallery."),
                      {{QStringLiteral("Cancel"), AlertButton::Role::cancel, {}},
                       {QStringLiteral("Delete"), AlertButton::Role::destructive, std::move(onDelete)}},
                      QStringLiteral("deleteImage")};
}

void GalleryViewer::confirmDeletion() {
  if (_confirmsDeletion) return;
  _confirmsDeletion = true;
  // The arrow keys belong to the alert while it is open.
  _monitor->setEnabled(false);
  _deletionAlert->refresh();
}

void GalleryViewer::deleteCurrentItem() {
  const auto replacement = ViewerNavigation::replacementAfterDeletion(navigationItems(), _item);
  Q_EMIT deleteImageRequested(_item.url);
  if (replacement) {
    setItem(*replacement);
  } else {
    reject();
  }
}

void GalleryViewer::refreshItem() {
  for (const GeneratedImageItem& candidate : _store.items()) {
    if (candidate.id() == _item.id()) {
      setItem(candidate);
      return;
    }
  }
}

void GalleryViewer::reuseSettings() {
  if (!_item.metadata) return;
  const GenerationMetadata metadata = *_item.metadata;
  accept();
  Q_EMIT reuseSettingsRequested(metadata);
}

void GalleryViewer::savePNG() {
  Q_EMIT exportImageRequested(_item.url);
}
