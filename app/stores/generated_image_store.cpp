/*
 * Keeps a newest-first list of the images in one folder and keeps it in step with the disk.
 * Listings run on a one-thread pool that shares large folders out to helper threads; their results
 * return to the store's own thread, where the list is replaced. Saving, adding or deleting one
 * image changes the disk first and the list second, and the edit is also kept for a running
 * listing to replay. Serial numbers decide whether a finished listing still counts. A separate
 * function exports one image to a chosen place.
 */
#include "app/stores/generated_image_store.h"

#include "app/records/app_error.h"
#include "app/platform/app_paths.h"
#include "app/platform/file_safety.h"
#include "app/platform/log_categories.h"
#include "app/records/records_json.h"

#include <QDir>
#include <QFile>
#include <QFutureWatcher>
#include <QImageReader>
#include <QThread>
#include <QtConcurrent>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

QString cleanAbsolutePath(const QString& path) { return QDir::cleanPath(QFileInfo(path).absoluteFilePath()); }

bool hasImageExtension(const QFileInfo& info) { return info.suffix().toLower() == QLatin1String("png"); }

// Entries directly in `folder`, hidden ones skipped, in name order (so that
// ties in date keep one stable order on every file system).
QFileInfoList listFolder(const QString& folder) {
  // QDir::System brings in broken links and special files as well, so callers must test what each
  // entry is.
  return QDir(folder).entryInfoList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// Reading names needs the read permission, while reaching the entries also needs the execute
// permission, so both are required.
bool canList(const QString& folder) {
  const QFileInfo info(folder);
  return info.isDir() && info.isReadable() && info.isExecutable();
}

// The width and height a PNG declares in its header; other formats through
// the image reader, which also reads only the header.
std::optional<QSize> imagePixelSize(const QString& path) {
  // O_NONBLOCK keeps the open from hanging if the path has become a FIFO since the caller looked.
  const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  unsigned char head[24];
  ssize_t got = 0;
  do got = ::pread(fd, head, sizeof head, 0);
  while (got < 0 && errno == EINTR);
  ::close(fd);
  static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // The type name stands at byte 12, width at 16 and height at 20, each number with its highest
  // byte first: 00 00 04 00 is 1024. A shorter file or another signature falls through to the
  // image reader.
  if (got == 24 && std::memcmp(head, signature, 8) == 0 && std::memcmp(head + 12, "IHDR", 4) == 0) {
    const auto u32 = [&](int at) {
      return (quint32(head[at]) << 24) | (quint32(head[at + 1]) << 16) | (quint32(head[at + 2]) << 8) | quint32(head[at + 3]);
    };
    const quint32 width = u32(16), height = u32(20);
    // The format limits both to 2^31 - 1; zero is not an image.
    if (width == 0 || height == 0 || width > 0x7fffffffu || height > 0x7fffffffu) return std::nullopt;
    return QSize(int(width), int(height));
  }
  QImageReader reader(path);
  const QSize size = reader.size();
  if (!size.isValid() || size.isEmpty()) return std::nullopt;
  return size;
}

// Below this many images per thread, splitting the work costs more than it saves.
constexpr qsizetype kMinimumImagesPerThread = 256;

// Names are enough to match entries because a listing takes only direct children of one folder. A
// differently spelled URL for the same file still matches.
bool sameFile(const GeneratedImageItem& item, const QString& name) { return item.url.fileName() == name; }

AppError notAnImage(const QUrl& imageUrl) {
  return AppError(QStringLiteral("The file “%1” couldn’t be opened because it isn’t in the correct format.")
                      .arg(imageUrl.fileName()));
}

// Renames `from` to `to` without ever replacing what stands at `to`.
bool renameWithoutReplacing(const QString& from, const QString& to) {
  const QByteArray source = QFile::encodeName(from), target = QFile::encodeName(to);
  if (::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) == 0) return true;
  // Any other error, such as an existing target or a different file system, is final. On failure
  // errno holds the reason, and addImage reads it straight after the call.
  if (errno != EINVAL && errno != ENOSYS) return false;
  // File systems without the flag: a hard link fails on an existing target too.
  if (::link(source.constData(), target.constData()) != 0) return false;
  ::unlink(source.constData());
  return true;
}

}  // namespace

GeneratedImageStore::GeneratedImageStore(const QString& rootPath, const QString& temporaryPath,
                                         Dependencies dependencies, QObject* parent)
    : QObject(parent), _rootPath(cleanAbsolutePath(rootPath)), _dependencies(std::move(dependencies)) {
  _listingPool.setMaxThreadCount(1);
  // One core is left for the listing thread, within 1 to 3 helpers: 8 cores give 3, 2 give 1, and
  // a single core still gives 1.
  _helperPool.setMaxThreadCount(std::clamp(QThread::idealThreadCount() - 1, 1, 3));
  QDir().mkpath(_rootPath);
  if (!temporaryPath.isEmpty()) removeTemporaryLeftovers(temporaryPath);
  // This only starts a listing, so the list stays empty until the result is delivered through the
  // event loop.
  reload();
}

GeneratedImageStore::GeneratedImageStore(const QString& rootPath, const QString& temporaryPath, QObject* parent)
    : GeneratedImageStore(rootPath, temporaryPath, Dependencies{}, parent) {}

GeneratedImageStore::GeneratedImageStore(QObject* parent)
    : GeneratedImageStore(AppPaths::generationsFolder(), AppPaths::temporaryFolder(), Dependencies{}, parent) {}

GeneratedImageStore::~GeneratedImageStore() {
  // The flag makes a running listing stop at its next image. The listing pool is awaited first
  // because its task can still start work on the helper pool, and both use members of this object.
  _cancelled = true;
  _listingPool.waitForDone();
  _helperPool.waitForDone();
}

GeneratedImageStore& GeneratedImageStore::shared() {
  // The shared store is never deleted, so its destructor does not run at exit.
  static GeneratedImageStore* store = new GeneratedImageStore();
  return *store;
}

QString GeneratedImageStore::sidecarPath(const QString& imagePath) {
  const QFileInfo info(imagePath);
  const QString name = info.fileName();
  const qsizetype dot = name.lastIndexOf(u'.');
  // Only the last suffix is replaced: "a.b.png" gives "a.b.json". A name whose only dot comes
  // first keeps it all, so ".png" gives ".png.json".
  const QString base = dot > 0 ? name.left(dot) : name;
  return info.path() + u'/' + base + QStringLiteral(".json");
}

void GeneratedImageStore::removeTemporaryLeftovers(const QString& temporaryPath) {
  // Failures are only logged: nothing here is the user's data.
  const auto remove = [](const QString& path) {
    QString error;
    if (!FileSafety::removeEntry(path, &error)) qCDebug(lcStores) << "A temporary leftover stays:" << path << error;
  };
  remove(temporaryPath + u'/' + QLatin1String(AppPaths::kGeneratedTemporaryFolderName));
  if (!canList(temporaryPath)) return;
  for (const QFileInfo& entry : listFolder(temporaryPath)) {
    // Only names with the store's own prefix go, since other files may share the temporary folder.
    // An image still staged there under that prefix would go too, so this belongs at start-up.
    if (entry.fileName().startsWith(QLatin1String(AppPaths::kTemporaryImagePrefix)) &&
        entry.suffix() == QLatin1String("png")) {
      remove(entry.filePath());
    }
  }
}

// Accepts direct children only. With root "/g", "/g/a.png" passes, while "/g/sub/a.png" and
// "/g/../a.png" do not, the latter because it is cleaned to "/a.png" first.
bool GeneratedImageStore::isInsideRoot(const QString& path) const {
  const QString clean = cleanAbsolutePath(path);
  return clean.startsWith(_rootPath + u'/') && QFileInfo(clean).path() == _rootPath;
}

void GeneratedImageStore::setItems(QList<GeneratedImageItem> items) {
  // The new list is in place before the signal, so a slot that reads the items sees the new state.
  QList<GeneratedImageItem> previous = std::exchange(_items, std::move(items));
  Q_EMIT itemsChanged();
  // Freeing a long list takes tens of milliseconds: it is done off the main thread.
  if (previous.size() >= kMinimumImagesPerThread) {
    _helperPool.start([previous = std::move(previous)]() mutable { previous = {}; });
  }
}

void GeneratedImageStore::reload() {
  // However many requests come during a listing, they merge into one further listing after it.
  if (_listing) {
    _reloadQueued = true;
    return;
  }
  startListing();
}

// Lists on the calling thread and returns with the list already replaced. A background listing
// still running has a lower serial and is ignored when it ends.
void GeneratedImageStore::reloadNow() {
  const quint64 serial = ++_listingSerial;
  QList<GeneratedImageItem> items = listItems(_rootPath, _dependencies, &_helperPool, nullptr);
  // This listing saw every earlier edit and request on disk.
  _staleUpTo = serial;
  _reloadQueued = false;
  _pendingEdits.clear();
  setItems(std::move(items));
}

void GeneratedImageStore::startListing() {
  _listing = true;
  // Earlier edits are already on disk, where this listing will find them; only those made from now
  // on need replaying.
  _pendingEdits.clear();
  const quint64 serial = ++_listingSerial;
  auto* watcher = new QFutureWatcher<QList<GeneratedImageItem>>(this);
  // With this object as the context, the slot runs in the store's thread, so the members it
  // changes need no lock.
  connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, serial] {
    QList<GeneratedImageItem> items = watcher->result();
    watcher->deleteLater();
    finishListing(serial, std::move(items));
  });
  // The task holds copies of what it reads; the destructor waits for it.
  watcher->setFuture(QtConcurrent::run(&_listingPool, [root = _rootPath, dependencies = _dependencies,
                                                       helpers = &_helperPool, cancelled = &_cancelled] {
    return listItems(root, dependencies, helpers, cancelled);
  }));
}

void GeneratedImageStore::finishListing(quint64 serial, QList<GeneratedImageItem> items) {
  _listing = false;
  // If listing 1 is running when reloadNow takes serial 2, _staleUpTo becomes 2 and the late
  // result of listing 1 is dropped, because 1 > 2 is false.
  if (serial > _staleUpTo) {
    // The listing may have read the folder before or after each edit, so replaying must give the
    // same outcome in both cases.
    for (const Edit& edit : _pendingEdits) edit(items);
    _staleUpTo = serial;
    setItems(std::move(items));
  }
  _pendingEdits.clear();
  if (_reloadQueued) {
    _reloadQueued = false;
    startListing();
  }
}

// With publish false the visible list stays as it is and no signal is sent, but a running listing
// still gets the edit.
void GeneratedImageStore::applyEdit(const Edit& edit, bool publish) {
  if (_listing) _pendingEdits.push_back(edit);
  if (!publish) return;
  QList<GeneratedImageItem> items = _items;
  edit(items);
  setItems(std::move(items));
}

QList<GeneratedImageItem> GeneratedImageStore::listItems(const QString& rootPath, const Dependencies& dependencies,
                                                          QThreadPool* helpers, const std::atomic<bool>* cancelled) {
  if (!canList(rootPath)) return {};
  QFileInfoList images;
  for (const QFileInfo& entry : listFolder(rootPath)) {
    if (hasImageExtension(entry)) images.append(entry);
  }
  const QFileInfoList& entries = images;
  // Contiguous slices, joined in slice order, keep the listing order.
  const qsizetype threads = helpers ? helpers->maxThreadCount() + 1 : 1;
  // 1000 images give 1000 / 256 = 3 slices, covering 0-332, 333-665 and 666-999. Below 512 there
  // is one slice and no helper is used.
  const qsizetype slices = std::clamp<qsizetype>(entries.size() / kMinimumImagesPerThread, 1, threads);
  std::vector<QList<GeneratedImageItem>> built(slices);
  const auto buildSlice = [&](qsizetype slice) {
    const qsizetype begin = entries.size() * slice / slices, end = entries.size() * (slice + 1) / slices;
    for (qsizetype i = begin; i < end; ++i) {
      // Stopping early leaves a partial slice, which is acceptable only because the flag is set
      // when the store is being destroyed.
      if (cancelled && cancelled->load(std::memory_order_relaxed)) return;
      const QFileInfo& entry = entries.at(i);
      if (std::optional<GeneratedImageItem> made = item(dependencies, QUrl::fromLocalFile(entry.filePath()), entry)) {
        built[slice].append(std::move(*made));
      }
    }
  };
  std::vector<QFuture<void>> running;
  // Each slice writes only to its own list in built, so no lock is needed. The tasks refer to
  // local variables here, so all of them must finish before this function returns.
  for (qsizetype slice = 1; slice < slices; ++slice) running.push_back(QtConcurrent::run(helpers, buildSlice, slice));
  buildSlice(0);
  for (QFuture<void>& future : running) future.waitForFinished();

  QList<GeneratedImageItem> items;
  items.reserve(entries.size());
  for (QList<GeneratedImageItem>& slice : built) items.append(std::move(slice));
  // Newest first; the stable sort keeps images with equal dates in name order.
  std::stable_sort(items.begin(), items.end(), [](const GeneratedImageItem& a, const GeneratedImageItem& b) {
    return a.createdAt > b.createdAt;
  });
  return items;
}

std::optional<GeneratedImageItem> GeneratedImageStore::item(const QUrl& imageUrl) const {
  if (!imageUrl.isLocalFile()) return std::nullopt;
  return item(_dependencies, imageUrl, QFileInfo(imageUrl.toLocalFile()));
}

std::optional<GeneratedImageItem> GeneratedImageStore::item(const Dependencies& dependencies, const QUrl& imageUrl,
                                                            const QFileInfo& info) {
  const QString path = info.filePath();
  // Only regular files are opened: a FIFO or a device must not block the list.
  if (!info.isFile()) return std::nullopt;
  const std::optional<QSize> size = imagePixelSize(path);
  if (!size) return std::nullopt;

  GeneratedImageItem result;
  result.url = imageUrl;
  result.pixelWidth = size->width();
  result.pixelHeight = size->height();
  // The date falls back from creation to last change to the current time, so every item has
  // something to sort by.
  QDateTime created = dependencies.creationDate(info);
  if (!created.isValid()) created = info.lastModified();
  if (!created.isValid()) created = dependencies.now();
  result.createdAt = created;
  if (const std::optional<QByteArray> sidecar = FileSafety::readFileCapped(sidecarPath(path), FileSafety::kSidecarMaxBytes)) {
    // An unreadable sidecar leaves the metadata empty, and the image is still listed.
    result.metadata = RecordsJson::decodeSidecar(*sidecar);
  }
  return result;
}

void GeneratedImageStore::putFirst(const GeneratedImageItem& item) {
  applyEdit(
      [name = item.url.fileName(), item](QList<GeneratedImageItem>& items) {
        // Removing the old entry first lets the edit be replayed on a listing that already holds
        // the file without doubling it.
        items.removeIf([&](const GeneratedImageItem& entry) { return sameFile(entry, name); });
        items.prepend(item);
      },
      true);
}

std::optional<GeneratedImageItem> GeneratedImageStore::saveMetadata(const GenerationMetadata& metadata,
                                                                    const QUrl& imageUrl) {
  if (!item(imageUrl)) throw notAnImage(imageUrl);
  // Encoding comes before writing, so metadata that can't be encoded throws while the sidecar on
  // disk is still untouched.
  const QByteArray bytes = RecordsJson::encodeSidecar(metadata);
  FileSafety::writeFileAtomically(sidecarPath(imageUrl.toLocalFile()), bytes);
  std::optional<GeneratedImageItem> saved = item(imageUrl);
  if (saved) putFirst(*saved);
  return saved;
}

GeneratedImageStore::AddedImage GeneratedImageStore::addImage(const GenerationMetadata& metadata,
                                                             const QString& stagedPath, const QUrl& imageUrl) {
  // The staged file is checked, but the error names the final image, which is the name the caller
  // knows.
  if (!item(QUrl::fromLocalFile(stagedPath))) throw notAnImage(imageUrl);
  const QString imagePath = imageUrl.toLocalFile();
  const QString sidecar = sidecarPath(imagePath);
  AddedImage added;
  bool sidecarWritten = false;
  try {
    // Writing the sidecar before the image appears lets a listing that catches the new image find
    // its metadata as well. A failure here is handed back in the result and does not stop the
    // image from being added.
    FileSafety::writeFileAtomically(sidecar, RecordsJson::encodeSidecar(metadata));
    sidecarWritten = true;
  } catch (const AppError& e) {
    added.sidecarError = e.localizedDescription();
  }
  if (!renameWithoutReplacing(stagedPath, imagePath)) {
    // The reason is taken at once, because later system calls may overwrite errno.
    const QString reason = FileSafety::systemError(errno);
    if (sidecarWritten) FileSafety::removeNonDirectory(sidecar);
    throw AppError(QStringLiteral("The generated image could not be moved into the images folder: ") + reason);
  }
  added.item = item(imageUrl);
  if (added.item) putFirst(*added.item);
  return added;
}

void GeneratedImageStore::deleteImage(const QUrl& imageUrl) {
  const QString path = imageUrl.isLocalFile() ? imageUrl.toLocalFile() : QString();
  if (path.isEmpty() || !isInsideRoot(path)) {
    throw AppError(QStringLiteral("“%1” is not an image of the gallery.").arg(imageUrl.fileName()));
  }
  QString error;
  if (!FileSafety::removeNonDirectory(path, &error)) throw AppError(error);
  // The result is ignored: the image is already gone, and a leftover sidecar never shows up as an
  // entry.
  FileSafety::removeNonDirectory(sidecarPath(path));
  // A running listing may have seen the file, so its result drops it too.
  const QString name = imageUrl.fileName();
  applyEdit([name](QList<GeneratedImageItem>& items) { items.removeIf([&](const auto& entry) { return sameFile(entry, name); }); },
            std::any_of(_items.cbegin(), _items.cend(), [&](const auto& entry) { return sameFile(entry, name); }));
}

void GeneratedImageStore::deleteAll() {
  // Whatever a running listing found may be gone now: its result is dropped
  // and the folder is listed again.
  _staleUpTo = _listingSerial;
  // An unreadable folder would list as empty and look like a successful deletion, so it is
  // reported instead.
  if (!canList(_rootPath)) {
    reload();
    throw AppError(QStringLiteral("The folder “%1” could not be read.").arg(QFileInfo(_rootPath).fileName()));
  }
  for (const QFileInfo& entry : listFolder(_rootPath)) {
    const QString suffix = entry.suffix().toLower();
    if (suffix != QLatin1String("png") && suffix != QLatin1String("json")) continue;
    QString error;
    if (!FileSafety::removeEntry(entry.filePath(), &error)) {
      // Files deleted before the failure stay deleted, so a new listing is needed to show what
      // remains.
      reload();
      throw AppError(error);
    }
  }
  // The gallery empties at once; the listing that follows picks up anything that arrived in the
  // meantime.
  setItems({});
  reload();
}

void exportGeneratedPNG(const QUrl& source, const std::optional<QString>& suggestedName, const SaveChooser& chooser) {
  if (!chooser) return;
  SavePanelRequest request;
  request.title = QStringLiteral("Save Generated Image");
  request.confirmLabel = QStringLiteral("Save PNG");
  request.suggestedName = suggestedName.value_or(QStringLiteral("Pictorel Generation.png"));
  request.nameFilters = {QStringLiteral("PNG image (*.png)")};
  request.canCreateDirectories = true;
  const std::optional<QString> chosen = chooser(request);
  // A cancelled dialog and an empty path both end the export quietly, with nothing written.
  if (!chosen || chosen->isEmpty()) return;
  const QString target = cleanAbsolutePath(*chosen);
  const QString from = cleanAbsolutePath(source.isLocalFile() ? source.toLocalFile() : source.path());
  // Choosing the source itself would only rewrite it with its own bytes, so there is nothing to
  // do. Paths are compared as cleaned text, without resolving links.
  if (target == from) return;
  // 2^30 bytes, or 1 GiB: the whole file is held in memory before it is written, so its size needs
  // a limit.
  constexpr qint64 kMaxImageBytes = qint64(1) << 30;
  const std::optional<QByteArray> bytes = FileSafety::readFileCapped(from, kMaxImageBytes);
  if (!bytes) throw AppError(QStringLiteral("The file “%1” could not be read.").arg(QFileInfo(from).fileName()));
  FileSafety::writeFileAtomically(target, *bytes);
}
