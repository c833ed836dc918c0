// The window in which the gallery shows one picture at full size: the
// zoomable preview over its blurred backdrop with the zoom pill on the left,
// the generation details on the right, Close / Delete / Save as PNG above.
// The arrow keys step through the order the gallery had when the viewer
// opened; deleting moves on to a neighbour (or closes with none left);
// "Reuse Settings" closes the viewer and then asks for the picture's
// metadata to be reused.
#pragma once

#include <QDialog>
#include <QImage>
#include <QStringList>

#include "app/records/records.h"
#include "ui/common/alert_binding.h"

class BackgroundDecoder;
class BusyIndicator;
class GeneratedImageStore;
class GenerationMetadataSidebar;
class ImagePreviewArea;
class KeyNavigationMonitor;
class QLabel;
class QToolButton;

class GalleryViewer : public QDialog {
  Q_OBJECT
 public:
  GalleryViewer(const GeneratedImageItem& item, QStringList navigationItemIDs, GeneratedImageStore& store,
                QWidget* parent = nullptr);
  ~GalleryViewer() override;

  const GeneratedImageItem& item() const { return _item; }
  QImage image() const { return _image; }
  QList<GeneratedImageItem> navigationItems() const;
  // "1024 × 768 px" of the PNG itself.
  QString title() const;

  void navigate(int offset);
  // From the alert's "Delete".
  void deleteCurrentItem();
  void reuseSettings();
  void savePNG();
  // Asks "Delete this image?" over this window.
  void confirmDeletion();
  AlertBinding* deletionAlert() const { return _deletionAlert; }
  // "Delete this image?", whose Delete runs `onDelete`.
  static AlertContent deletionAlert(std::function<void()> onDelete);

  ImagePreviewArea* previewArea() const { return _area; }
  GenerationMetadataSidebar* sidebar() const { return _sidebar; }
  KeyNavigationMonitor* keyMonitor() const { return _monitor; }
  // Whether the picture is still being read ("Opening image…").
  bool isLoading() const { return _image.isNull(); }
  int loadCount() const { return _loadCount; }

 Q_SIGNALS:
  void deleteImageRequested(const QUrl& url);
  void exportImageRequested(const QUrl& url);
  // Sent once the viewer has closed.
  void reuseSettingsRequested(const GenerationMetadata& metadata);

 private:
  void setItem(const GeneratedImageItem& item);
  void loadImage();
  void imageDecoded(const QString& key, const QImage& image);
  void refreshItem();

  GeneratedImageItem _item;
  const QStringList _navigationItemIDs;
  GeneratedImageStore& _store;

  QImage _image;
  QString _loadingKey;
  int _loadCount = 0;
  bool _confirmsDeletion = false;

  BackgroundDecoder* _decoder;
  ImagePreviewArea* _area;
  QWidget* _loading;
  GenerationMetadataSidebar* _sidebar;
  KeyNavigationMonitor* _monitor;
  AlertBinding* _deletionAlert;
  QLabel* _titleLabel;
};
