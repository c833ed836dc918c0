#include "app/stores/generated_image_store.h"

#include "app/records/app_error.h"
#include "app/records/records_json.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QTimeZone>

#include <gtest/gtest.h>

#include "qt_test_support.h"
#include "full_file_system.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <sys/stat.h>

namespace {

using testing_qt::writeFile;
using testing_qt::readAll;
using testing_qt::entryExists;

// Waits until the store has published every listing asked of it.
void settle(GeneratedImageStore& store) { ASSERT_TRUE(testing_qt::waitUntil([&] { return !store.isReloading(); })); }

// Holds the first listing on its first file until opened.
struct ListingGate {
  void pass() {
    std::unique_lock<std::mutex> lock(mutex);
    if (reached) return;
    reached = true;
    changed.notify_all();
    changed.wait(lock, [&] { return open; });
    left = true;
  }
  bool hasLeft() {
    std::lock_guard<std::mutex> lock(mutex);
    return left;
  }
  bool isReached() {
    std::lock_guard<std::mutex> lock(mutex);
    return reached;
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
    changed.notify_all();
  }
  std::mutex mutex;
  std::condition_variable changed;
  bool reached = false;
  bool open = false;
  bool left = false;
};

void writePNG(const QString& path, int width = 32, int height = 16) {
  QDir().mkpath(QFileInfo(path).path());
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(Qt::darkCyan);
  ASSERT_TRUE(image.save(path, "PNG"));
}

QStringList names(const QList<GeneratedImageItem>& items) {
  QStringList result;
  for (const GeneratedImageItem& item : items) result << item.url.fileName();
  return result;
}

GenerationMetadata sampleMetadata(const QString& prompt = "cat") {
  LoRAItem lora;
  lora.path = "/l/a.safetensors";
  lora.displayName = "a.safetensors";
  lora.strength = 0.5;
  return GenerationMetadata{prompt, 1024, 1024, false, {lora}, 12.5, 1234};
}

// A store over a temporary image folder and temporary "system" folder whose
// creation dates come from a table (files not in it have none).
class ImageStoreTest : public ::testing::Test {
 protected:
  QString root() const { return _dir.path() + "/Generations"; }
  QString temp() const { return _dir.path() + "/tmp"; }
  QString at(const QString& name) const { return root() + "/" + name; }
  QUrl url(const QString& name) const { return QUrl::fromLocalFile(at(name)); }

  // With `gate`, the first listing waits on it; otherwise the store is
  // returned once its first listing is published.
  std::unique_ptr<GeneratedImageStore> makeStore(ListingGate* gate = nullptr) {
    GeneratedImageStore::Dependencies dependencies;
    dependencies.creationDate = [this, gate](const QFileInfo& info) {
      if (gate) gate->pass();
      if (info.fileName() == countedName && QThread::currentThread() != qApp->thread()) ++countedListings;
      const auto found = created.find(info.fileName());
      return found == created.end() ? QDateTime() : found->second;
    };
    dependencies.now = [] { return QDateTime(QDate(2030, 1, 1), QTime(0, 0), QTimeZone::utc()); };
    auto store = std::make_unique<GeneratedImageStore>(root(), temp(), dependencies);
    if (!gate) settle(*store);
    return store;
  }

  static QDateTime day(int d) { return QDateTime(QDate(2025, 3, d), QTime(12, 0), QTimeZone::utc()); }

  std::map<QString, QDateTime> created;
  // How many background listings built the item of `countedName`.
  QString countedName = "vorn2-a.png";
  std::atomic<int> countedListings{0};
  QTemporaryDir _dir;
};

}  // namespace

TEST_F(ImageStoreTest, ListsImagesNewestFirstWithStableTies) {
  writePNG(at("vorn2-a.png"), 512, 288);
  writePNG(at("vorn2-b.png"));
  writePNG(at("vorn2-c.png"));
  writePNG(at("Photo.PNG"));
  writePNG(at(".hidden.png"));
  writeFile(at("notes.txt"), "x");
  writeFile(at("broken.png"), "not an image");
  QDir().mkpath(at("folder.png"));
  ASSERT_EQ(::mkfifo(QFile::encodeName(at("fifo.png")).constData(), 0600), 0);
  writePNG(at("dated-by-modification.png"));
  QFile modified(at("dated-by-modification.png"));
  ASSERT_TRUE(modified.open(QIODevice::ReadWrite));
  ASSERT_TRUE(modified.setFileTime(day(20), QFileDevice::FileModificationTime));
  modified.close();
  created = {{"vorn2-a.png", day(10)}, {"vorn2-b.png", day(12)}, {"vorn2-c.png", day(12)}, {"Photo.PNG", day(1)}};

  auto store = makeStore();
  EXPECT_EQ(names(store->items()),
            (QStringList{"dated-by-modification.png", "vorn2-b.png", "vorn2-c.png", "vorn2-a.png", "Photo.PNG"}));
  const GeneratedImageItem& first = store->items()[3];
  EXPECT_EQ(first.pixelWidth, 512);
  EXPECT_EQ(first.pixelHeight, 288);
  EXPECT_EQ(first.createdAt, day(10));
  EXPECT_EQ(store->items()[0].createdAt, day(20));
  EXPECT_EQ(store->rootPath(), QDir::cleanPath(root()));
  EXPECT_EQ(store->rootURL(), QUrl::fromLocalFile(root()));
}

TEST_F(ImageStoreTest, SidecarsGiveMetadataOrNothing) {
  struct Case {
    const char* name;
    std::optional<QByteArray> sidecar;
    bool hasMetadata;
  };
  const Case cases[] = {
      {"no sidecar", std::nullopt, false},
      {"valid sidecar", RecordsJson::encodeSidecar(sampleMetadata()), true},
      {"invalid json", QByteArray("{\"prompt\":"), false},
      {"not metadata", QByteArray("{\"prompt\":\"cat\"}"), false},
      {"oversized", QByteArray(2 << 20, ' ') + RecordsJson::encodeSidecar(sampleMetadata()), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QDir(root()).removeRecursively();
    writePNG(at("vorn2-x.png"));
    if (c.sidecar) {
      writeFile(at("vorn2-x.json"), *c.sidecar);
    }
    auto store = makeStore();
    ASSERT_EQ(store->items().size(), 1);
    EXPECT_EQ(store->items()[0].metadata.has_value(), c.hasMetadata);
    if (c.hasMetadata) {
      EXPECT_EQ(store->items()[0].metadata->prompt, "cat");
    }
  }
  // A sidecar that is a FIFO is no sidecar, and listing does not wait on it.
  QDir(root()).removeRecursively();
  writePNG(at("vorn2-x.png"));
  ASSERT_EQ(::mkfifo(QFile::encodeName(at("vorn2-x.json")).constData(), 0600), 0);
  EXPECT_FALSE(makeStore()->item(url("vorn2-x.png"))->metadata);
}

TEST_F(ImageStoreTest, StartUpRemovesTemporaryLeftoversWithoutFollowingLinks) {
  const QString victim = _dir.path() + "/victim";
  writeFile(victim + "/keep.txt", "precious");
  writeFile(victim + "/vorn2-keep.png", "precious");
  writeFile(temp() + "/vorn2-x.png", "x");
  writeFile(temp() + "/vorn2-x.PNG", "x");
  writeFile(temp() + "/other.png", "x");
  writeFile(temp() + "/vorn2-x.json", "x");
  QFile::link(victim + "/vorn2-keep.png", temp() + "/vorn2-link.png");
  // The leftover folder's name taken by a link to someone's folder.
  QFile::link(victim, temp() + "/com.tolvane.vorn2-generated");

  auto store = makeStore();
  EXPECT_FALSE(entryExists(temp() + "/vorn2-x.png"));
  EXPECT_FALSE(entryExists(temp() + "/vorn2-link.png"));
  EXPECT_FALSE(entryExists(temp() + "/com.tolvane.vorn2-generated"));
  EXPECT_TRUE(entryExists(temp() + "/vorn2-x.PNG"));
  EXPECT_TRUE(entryExists(temp() + "/other.png"));
  EXPECT_TRUE(entryExists(temp() + "/vorn2-x.json"));
  EXPECT_EQ(readAll(victim + "/keep.txt"), "precious");
  EXPECT_EQ(readAll(victim + "/vorn2-keep.png"), "precious");

  // A real leftover folder goes with its content.
  writeFile(temp() + "/com.tolvane.vorn2-generated/a/b.png", "x");
  makeStore();
  EXPECT_FALSE(entryExists(temp() + "/com.tolvane.vorn2-generated"));
}

TEST_F(ImageStoreTest, SaveMetadataPutsTheImageFirstOnce) {
  writePNG(at("vorn2-old.png"));
  writePNG(at("vorn2-new.png"));
  created = {{"vorn2-old.png", day(1)}, {"vorn2-new.png", day(9)}};
  auto store = makeStore();
  ASSERT_EQ(names(store->items()), (QStringList{"vorn2-new.png", "vorn2-old.png"}));
  QSignalSpy changes(store.get(), &GeneratedImageStore::itemsChanged);

  const std::optional<GeneratedImageItem> saved = store->saveMetadata(sampleMetadata("dog"), url("vorn2-old.png"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(changes.count(), 1);
  EXPECT_EQ(names(store->items()), (QStringList{"vorn2-old.png", "vorn2-new.png"}));
  ASSERT_TRUE(store->items()[0].metadata);
  EXPECT_EQ(store->items()[0].metadata->prompt, "dog");
  const std::optional<GenerationMetadata> onDisk = RecordsJson::decodeSidecar(readAll(at("vorn2-old.json")));
  ASSERT_TRUE(onDisk);
  EXPECT_EQ(onDisk->generationSeconds, 12.5);
  // The next reload sorts by date again.
  store->reload();
  settle(*store);
  EXPECT_EQ(names(store->items()), (QStringList{"vorn2-new.png", "vorn2-old.png"}));
  // A fresh image not yet listed is inserted.
  writePNG(at("vorn2-fresh.png"));
  store->saveMetadata(sampleMetadata(), url("vorn2-fresh.png"));
  EXPECT_EQ(names(store->items()), (QStringList{"vorn2-fresh.png", "vorn2-new.png", "vorn2-old.png"}));
}

TEST_F(ImageStoreTest, SaveMetadataFailures) {
  writeFile(at("vorn2-bad.png"), "not an image");
  writePNG(at("vorn2-good.png"));
  auto store = makeStore();
  const QList<GeneratedImageItem> before = store->items();
  EXPECT_THROW(store->saveMetadata(sampleMetadata(), url("vorn2-bad.png")), AppError);
  EXPECT_THROW(store->saveMetadata(sampleMetadata(), url("vorn2-missing.png")), AppError);
  EXPECT_FALSE(entryExists(at("vorn2-bad.json")));
  EXPECT_FALSE(entryExists(at("vorn2-missing.json")));
  // A non-finite number writes nothing.
  GenerationMetadata metadata = sampleMetadata();
  metadata.generationSeconds = std::numeric_limits<double>::quiet_NaN();
  EXPECT_THROW(store->saveMetadata(metadata, url("vorn2-good.png")), AppError);
  EXPECT_FALSE(entryExists(at("vorn2-good.json")));
  // A folder where the sidecar belongs makes the write fail.
  QDir().mkpath(at("vorn2-good.json/inner"));
  try {
    store->saveMetadata(sampleMetadata(), url("vorn2-good.png"));
    ADD_FAILURE() << "no error";
  } catch (const AppError& error) {
    EXPECT_FALSE(error.localizedDescription().isEmpty());
  }
  EXPECT_EQ(store->items(), before);
}

TEST_F(ImageStoreTest, DeleteImage) {
  writePNG(at("vorn2-a.png"));
  writeFile(at("vorn2-a.json"), RecordsJson::encodeSidecar(sampleMetadata()));
  writePNG(at("vorn2-b.png"));
  writeFile(at("vorn2-b.json"), "{}");
  auto store = makeStore();
  ASSERT_EQ(store->items().size(), 2);

  store->deleteImage(url("vorn2-a.png"));
  EXPECT_FALSE(entryExists(at("vorn2-a.png")));
  EXPECT_FALSE(entryExists(at("vorn2-a.json")));
  EXPECT_EQ(names(store->items()), QStringList{"vorn2-b.png"});

  // Already gone from disk: the sidecar and the entry still go, no error.
  QFile::remove(at("vorn2-b.png"));
  EXPECT_NO_THROW(store->deleteImage(url("vorn2-b.png")));
  EXPECT_FALSE(entryExists(at("vorn2-b.json")));
  EXPECT_TRUE(store->items().isEmpty());

  // Outside the folder nothing is touched.
  const QString outside = _dir.path() + "/elsewhere/vorn2-c.png";
  writePNG(outside);
  writeFile(_dir.path() + "/elsewhere/vorn2-c.json", "{}");
  EXPECT_THROW(store->deleteImage(QUrl::fromLocalFile(outside)), AppError);
  EXPECT_THROW(store->deleteImage(QUrl::fromLocalFile(root() + "/../elsewhere/vorn2-c.png")), AppError);
  EXPECT_TRUE(entryExists(outside));
  EXPECT_TRUE(entryExists(_dir.path() + "/elsewhere/vorn2-c.json"));
}

TEST_F(ImageStoreTest, DeleteAllRemovesOnlyImagesAndSidecars) {
  const QString target = _dir.path() + "/outside.png";
  writePNG(target);
  writePNG(at("vorn2-a.png"));
  writeFile(at("vorn2-a.json"), "{}");
  writeFile(at("orphan.JSON"), "{}");
  writePNG(at(".hidden.png"));
  writeFile(at("notes.txt"), "x");
  QFile::link(target, at("link.png"));
  auto store = makeStore();
  ASSERT_EQ(store->items().size(), 2);

  store->deleteAll();
  EXPECT_TRUE(store->items().isEmpty());
  settle(*store);
  EXPECT_TRUE(store->items().isEmpty());
  EXPECT_EQ(QDir(root()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name),
            (QStringList{".hidden.png", "notes.txt"}));
  EXPECT_TRUE(entryExists(target));

  // An empty folder is no error.
  EXPECT_NO_THROW(store->deleteAll());
  settle(*store);
  EXPECT_TRUE(store->items().isEmpty());
  // A folder that cannot be listed is.
  QDir(root()).removeRecursively();
  writeFile(root(), "a file now");
  EXPECT_THROW(store->deleteAll(), AppError);
  settle(*store);
  EXPECT_TRUE(store->items().isEmpty());
}

TEST_F(ImageStoreTest, ExportThroughTheChooser) {
  writePNG(at("vorn2-a.png"));
  const QByteArray source = readAll(at("vorn2-a.png"));
  const QString target = _dir.path() + "/export/chosen.png";
  QDir().mkpath(_dir.path() + "/export");

  std::optional<SavePanelRequest> asked;
  const auto choose = [&](std::optional<QString> answer) {
    return [&asked, answer](const SavePanelRequest& request) {
      asked = request;
      return answer;
    };
  };
  exportGeneratedPNG(url("vorn2-a.png"), std::nullopt, choose(std::nullopt));
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->title, "Save Generated Image");
  EXPECT_EQ(asked->confirmLabel, "Save PNG");
  EXPECT_EQ(asked->suggestedName, "Pictorel Generation.png");
  EXPECT_TRUE(asked->canCreateDirectories);
  EXPECT_EQ(asked->nameFilters.size(), 1);
  EXPECT_FALSE(entryExists(target));

  exportGeneratedPNG(url("vorn2-a.png"), QStringLiteral("vorn2-a.png"), choose(target));
  EXPECT_EQ(asked->suggestedName, "vorn2-a.png");
  EXPECT_EQ(readAll(target), source);

  // Replacing a file that is there.
  writeFile(target, "old");
  exportGeneratedPNG(url("vorn2-a.png"), std::nullopt, choose(target));
  EXPECT_EQ(readAll(target), source);

  // The source itself, also spelled differently: nothing happens.
  EXPECT_NO_THROW(exportGeneratedPNG(url("vorn2-a.png"), std::nullopt, choose(root() + "/./../Generations/vorn2-a.png")));
  EXPECT_EQ(readAll(at("vorn2-a.png")), source);

  // Failures leave the destination as it was.
  writeFile(target, "kept");
  EXPECT_THROW(exportGeneratedPNG(url("vorn2-missing.png"), std::nullopt, choose(target)), AppError);
  EXPECT_EQ(readAll(target), "kept");
  EXPECT_THROW(exportGeneratedPNG(url("vorn2-a.png"), std::nullopt, choose(target + "/inside.png")), AppError);
  EXPECT_EQ(readAll(target), "kept");
  // No chooser: nothing to do.
  EXPECT_NO_THROW(exportGeneratedPNG(url("vorn2-a.png"), std::nullopt, SaveChooser()));
}

TEST_F(ImageStoreTest, ItemReadsOnly) {
  writePNG(at("vorn2-a.png"), 64, 48);
  auto store = makeStore();
  writePNG(at("vorn2-b.png"));
  const std::optional<GeneratedImageItem> item = store->item(url("vorn2-b.png"));
  ASSERT_TRUE(item);
  EXPECT_EQ(item->createdAt.isValid(), true);
  EXPECT_EQ(names(store->items()), QStringList{"vorn2-a.png"});
  EXPECT_FALSE(store->item(url("vorn2-missing.png")));
  EXPECT_FALSE(store->item(QUrl("https://example.org/vorn2-a.png")));
  EXPECT_EQ(GeneratedImageStore::sidecarPath("/g/vorn2-A.png"), "/g/vorn2-A.json");
  EXPECT_EQ(GeneratedImageStore::sidecarPath("/g/Photo.PNG"), "/g/Photo.json");
}

TEST_F(ImageStoreTest, EditsDuringABackgroundListingSurviveItsResult) {
  struct Case {
    const char* name;
    std::function<void(GeneratedImageStore&)> during;
    QStringList expected;
    int listings;  // how many background listings built "vorn2-a.png"
    bool firstSaved = false;  // the first item carries the saved metadata
  };
  const auto writeFresh = [this] {
    writePNG(at("vorn2-fresh.png"));
    created["vorn2-fresh.png"] = day(1);
  };
  const Case cases[] = {
      {"saving a listed image puts it first",
       [&](GeneratedImageStore& s) { s.saveMetadata(sampleMetadata("dog"), url("vorn2-a.png")); },
       {"vorn2-a.png", "vorn2-b.png", "vorn2-c.png"}, 1, true},
      {"saving an image the listing missed adds it",
       [&](GeneratedImageStore& s) {
         writeFresh();
         s.saveMetadata(sampleMetadata("dog"), url("vorn2-fresh.png"));
       },
       {"vorn2-fresh.png", "vorn2-b.png", "vorn2-c.png", "vorn2-a.png"}, 1, true},
      {"a deleted image stays deleted", [&](GeneratedImageStore& s) { s.deleteImage(url("vorn2-a.png")); },
       {"vorn2-b.png", "vorn2-c.png"}, 1},
      {"delete all drops the result and lists again", [&](GeneratedImageStore& s) { s.deleteAll(); }, {}, 1},
      {"delete all then a save keeps the save",
       [&](GeneratedImageStore& s) {
         s.deleteAll();
         writeFresh();
         s.saveMetadata(sampleMetadata("dog"), url("vorn2-fresh.png"));
       },
       {"vorn2-fresh.png"}, 1, true},
      {"reloads while one runs coalesce into one more",
       [&](GeneratedImageStore& s) {
         s.reload();
         s.reload();
         s.reload();
       },
       {"vorn2-b.png", "vorn2-c.png", "vorn2-a.png"}, 2},
      {"a synchronous reload is not overwritten by the older listing",
       [&](GeneratedImageStore& s) {
         writePNG(at("vorn2-d.png"));
         created["vorn2-d.png"] = day(20);
         s.reloadNow();
         EXPECT_EQ(names(s.items()), (QStringList{"vorn2-d.png", "vorn2-b.png", "vorn2-c.png", "vorn2-a.png"}));
       },
       {"vorn2-d.png", "vorn2-b.png", "vorn2-c.png", "vorn2-a.png"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QDir(root()).removeRecursively();
    writePNG(at("vorn2-a.png"));
    writePNG(at("vorn2-b.png"));
    writePNG(at("vorn2-c.png"));
    created = {{"vorn2-a.png", day(10)}, {"vorn2-b.png", day(12)}, {"vorn2-c.png", day(11)}};
    countedListings = 0;
    ListingGate gate;
    auto store = makeStore(&gate);
    ASSERT_TRUE(testing_qt::waitUntil([&] { return gate.isReached(); }));
    EXPECT_TRUE(store->isReloading());
    c.during(*store);
    gate.release();
    settle(*store);
    EXPECT_EQ(names(store->items()), c.expected);
    EXPECT_EQ(countedListings.load(), c.listings);
    if (c.firstSaved) {
      ASSERT_TRUE(store->items().front().metadata);
      EXPECT_EQ(store->items().front().metadata->prompt, "dog");
    }
  }
}

TEST_F(ImageStoreTest, DestroyingTheStoreDuringAListingWaitsForIt) {
  writePNG(at("vorn2-a.png"));
  writePNG(at("vorn2-b.png"));
  ListingGate gate;
  auto store = makeStore(&gate);
  ASSERT_TRUE(testing_qt::waitUntil([&] { return gate.isReached(); }));
  std::atomic<bool> released{false};
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    released = true;
    gate.release();
  });
  store.reset();
  // The destructor returned only after the listing had left the folder.
  EXPECT_TRUE(released.load());
  EXPECT_TRUE(gate.hasLeft());
  opener.join();
  // A result still on its way reaches nobody.
  QCoreApplication::processEvents();
  QCoreApplication::sendPostedEvents();
}

TEST_F(ImageStoreTest, AddImageWritesTheSidecarBeforeTheImageTakesItsName) {
  struct Case {
    const char* name;
    std::function<void(const QString& folder)> prepare;
    bool added;          // the image stands under its name, listed first
    bool sidecarError;   // added, but without its sidecar
  };
  const Case cases[] = {
      {"staged image", [](const QString&) {}, true, false},
      {"sidecar blocked by a folder", [](const QString& d) { QDir().mkpath(d + "/vorn2-new.json/inner"); }, true, true},
      {"staged file is no image", [](const QString& d) { writeFile(d + "/.vorn2-new.partial.png", "half"); }, false,
       false},
      {"name already taken", [](const QString& d) { writePNG(d + "/vorn2-new.png", 8, 8); }, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QDir(root()).removeRecursively();
    writePNG(at("vorn2-old.png"));
    writePNG(at(".vorn2-new.partial.png"), 24, 12);
    c.prepare(root());
    const QByteArray existing = readAll(at("vorn2-new.png"));
    auto store = makeStore();
    if (!c.added) {
      EXPECT_THROW(store->addImage(sampleMetadata("dog"), at(".vorn2-new.partial.png"), url("vorn2-new.png")),
                   AppError);
      EXPECT_EQ(readAll(at("vorn2-new.png")), existing);  // never replaced
      EXPECT_FALSE(entryExists(at("vorn2-new.json")));
      continue;
    }
    testing_qt::FolderArrivals arrivals(root());
    const GeneratedImageStore::AddedImage added =
        store->addImage(sampleMetadata("dog"), at(".vorn2-new.partial.png"), url("vorn2-new.png"));
    EXPECT_EQ(added.sidecarError.has_value(), c.sidecarError);
    const QStringList arrived = arrivals.names();
    ASSERT_TRUE(arrived.contains("vorn2-new.png")) << arrived.join(", ").toStdString();
    if (!c.sidecarError) {
      EXPECT_LT(arrived.indexOf("vorn2-new.json"), arrived.indexOf("vorn2-new.png")) << arrived.join(", ").toStdString();
      EXPECT_GE(arrived.indexOf("vorn2-new.json"), 0);
    }
    EXPECT_FALSE(entryExists(at(".vorn2-new.partial.png")));
    ASSERT_TRUE(added.item);
    EXPECT_EQ(added.item->pixelWidth, 24);
    ASSERT_FALSE(store->items().isEmpty());
    EXPECT_EQ(names(store->items()).front(), "vorn2-new.png");
    EXPECT_EQ(store->items().front().metadata.has_value(), !c.sidecarError);
    if (!c.sidecarError) {
      const std::optional<GenerationMetadata> onDisk = RecordsJson::decodeSidecar(readAll(at("vorn2-new.json")));
      ASSERT_TRUE(onDisk);
      EXPECT_EQ(onDisk->prompt, "dog");
    }
  }
}

TEST_F(ImageStoreTest, BackgroundListingOverManyFilesMatchesTheSynchronousOne) {
  // Enough images for the per-file work to be split; dates tie in groups.
  writePNG(at("seed.png"), 8, 8);
  const QByteArray png = readAll(at("seed.png"));
  QFile::remove(at("seed.png"));
  for (int i = 0; i < 1100; ++i) {
    const QString name = QStringLiteral("vorn2-%1.png").arg(i, 4, 10, QLatin1Char('0'));
    writeFile(at(name), png);
    if (i % 5) created[name] = day(1 + i % 7);
    if (i % 3 == 0) writeFile(GeneratedImageStore::sidecarPath(at(name)), RecordsJson::encodeSidecar(sampleMetadata()));
  }
  auto store = makeStore();
  const QList<GeneratedImageItem> background = store->items();
  ASSERT_EQ(background.size(), 1100);
  store->reloadNow();
  EXPECT_EQ(store->items(), background);
  EXPECT_FALSE(store->isReloading());
}

TEST_F(ImageStoreTest, SidecarOnAFullDiskFailsWithItsCauseAndWritesNothing) {
  testing_qt::FullFileSystem disk;
  if (!disk.mounted()) GTEST_SKIP() << disk.skipReason().toStdString();
  const QString image = disk.path() + "/vorn2-full.png";
  writePNG(image);
  GeneratedImageStore store(disk.path(), QString());
  settle(store);
  const QList<GeneratedImageItem> before = store.items();
  disk.fill();
  try {
    store.saveMetadata(sampleMetadata(), QUrl::fromLocalFile(image));
    ADD_FAILURE() << "reported success";
  } catch (const AppError& error) {
    EXPECT_TRUE(error.localizedDescription().contains("No space left on device"))
        << error.localizedDescription().toStdString();
  }
  EXPECT_FALSE(entryExists(disk.path() + "/vorn2-full.json"));
  EXPECT_EQ(testing_qt::FullFileSystem::entries(disk.path()), QStringList{"vorn2-full.png"});
  EXPECT_EQ(store.items(), before);
}
