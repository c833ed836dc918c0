// The folder of generated images: one PNG and one JSON metadata sidecar per
// generation. The store lists the folder newest first, writes sidecars,
// deletes images and clears what earlier runs left in the temporary folder.
#pragma once

#include "app/records/records.h"

#include <QDateTime>
#include <QFileInfo>
#include <QList>
#include <QObject>
#include <QString>
#include <QThreadPool>
#include <QStringList>
#include <QUrl>

#include <atomic>
#include <functional>
#include <optional>
#include <vector>

class GeneratedImageStore : public QObject {
  Q_OBJECT
  Q_PROPERTY(QList<GeneratedImageItem> items READ items NOTIFY itemsChanged)

 public:
  // Both are also called on the listing threads, so they must be thread-safe.
  struct Dependencies {
    // The current time, for files without any date.
    std::function<QDateTime()> now = [] { return QDateTime::currentDateTime(); };
    // A file's creation date; invalid when the file system has none.
    std::function<QDateTime(const QFileInfo&)> creationDate = [](const QFileInfo& info) { return info.birthTime(); };
  };

  // `rootPath`: the image folder (created when missing). `temporaryPath`: the
  // temporary folder whose leftovers are removed (skipped when empty). The
  // first listing starts in the background; `items` stays empty until then.
  explicit GeneratedImageStore(const QString& rootPath, const QString& temporaryPath, Dependencies dependencies,
                               QObject* parent = nullptr);
  GeneratedImageStore(const QString& rootPath, const QString& temporaryPath, QObject* parent = nullptr);
  // The application's own folders.
  explicit GeneratedImageStore(QObject* parent = nullptr);
  // Stops a running listing and waits for it.
  ~GeneratedImageStore() override;

  // The process-wide store on the application's folders, made on first use.
  static GeneratedImageStore& shared();

  const QList<GeneratedImageItem>& items() const { return _items; }
  QUrl rootURL() const { return QUrl::fromLocalFile(_rootPath); }
  const QString& rootPath() const { return _rootPath; }

  // Rebuilds `items` from the folder off the main thread and publishes the
  // result as one change. A request while a listing runs is queued (queued
  // requests coalesce); edits made meanwhile are applied onto the result.
  void reload();
  // Rebuilds `items` before returning (one change); a listing still running
  // is superseded.
  void reloadNow();
  // Whether a listing runs or is queued.
  bool isReloading() const { return _listing || _reloadQueued; }
  // The item for one PNG, read from disk; `items` is not touched.
  std::optional<GeneratedImageItem> item(const QUrl& imageUrl) const;
  // Writes the sidecar and puts the image first. Throws AppError.
  std::optional<GeneratedImageItem> saveMetadata(const GenerationMetadata& metadata, const QUrl& imageUrl);
  struct AddedImage {
    std::optional<GeneratedImageItem> item;
    std::optional<QString> sidecarError;  // why the sidecar could not be written
  };
  // Brings a finished image in under its name: its sidecar is written first
  // (atomically), then the image moves from `stagedPath` (a hidden name in
  // the folder) to `imageUrl`, which must not exist yet, so a listing never
  // finds the image without its metadata. Then the image is put first. A
  // failed sidecar write does not stop the move; it comes back in
  // `sidecarError`. Throws AppError when the staged file is not an image or
  // cannot be moved; no sidecar is left behind then.
  AddedImage addImage(const GenerationMetadata& metadata, const QString& stagedPath, const QUrl& imageUrl);
  // Removes the PNG, its sidecar and its list entry. Throws AppError.
  void deleteImage(const QUrl& imageUrl);
  // Removes every PNG and JSON file of the folder. Throws AppError.
  void deleteAll();

  // The sidecar path of an image: same base name, extension "json".
  static QString sidecarPath(const QString& imagePath);

 Q_SIGNALS:
  void itemsChanged();

 private:
  using Edit = std::function<void(QList<GeneratedImageItem>&)>;

  // The item for a listed entry, reusing what the listing already knows.
  static std::optional<GeneratedImageItem> item(const Dependencies& dependencies, const QUrl& imageUrl,
                                                const QFileInfo& info);
  // The items of `rootPath`, newest first; the per-file work is shared with
  // `helpers`. Stops early once `cancelled` is set.
  static QList<GeneratedImageItem> listItems(const QString& rootPath, const Dependencies& dependencies,
                                             QThreadPool* helpers, const std::atomic<bool>* cancelled);
  void startListing();
  void finishListing(quint64 serial, QList<GeneratedImageItem> items);
  // Applies `edit` to `items` (when `publish`), and to the result of the
  // running listing when it arrives.
  void applyEdit(const Edit& edit, bool publish);
  void setItems(QList<GeneratedImageItem> items);
  void removeTemporaryLeftovers(const QString& temporaryPath);
  void putFirst(const GeneratedImageItem& item);
  bool isInsideRoot(const QString& path) const;

  QString _rootPath;
  Dependencies _dependencies;
  QList<GeneratedImageItem> _items;

  bool _listing = false;
  bool _reloadQueued = false;
  quint64 _listingSerial = 0;
  // Listings up to this serial are stale: their result is dropped.
  quint64 _staleUpTo = 0;
  // Edits made while the running listing reads the folder.
  std::vector<Edit> _pendingEdits;
  std::atomic<bool> _cancelled{false};
  QThreadPool _helperPool;
  QThreadPool _listingPool;
};

// What the save chooser is asked to show.
struct SavePanelRequest {
  QString title;         // "Save Generated Image"
  QString confirmLabel;  // "Save PNG"
  QString suggestedName;
  QStringList nameFilters;  // PNG only
  bool canCreateDirectories = true;
};
// Returns the chosen path, or nothing when the user cancelled.
using SaveChooser = std::function<std::optional<QString>(const SavePanelRequest&)>;

// Lets the user save a copy of a stored PNG. Cancelling, or choosing the
// source itself, does nothing. Throws AppError when reading or writing fails;
// the destination then keeps its former content.
void exportGeneratedPNG(const QUrl& source, const std::optional<QString>& suggestedName, const SaveChooser& chooser);
