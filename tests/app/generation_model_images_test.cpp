// Reuse of a gallery image's settings, export, open, delete and clear.
#include "app/model/generation_model.h"
#include "generation_model_fixture.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QImage>

#include <cmath>

#include <unistd.h>

using testing_qt::ModelFixture;

namespace {

const QString kMissingLoRAs = QString::fromUtf8(
    "Some LoRAs used by this generation are no longer available in the app\u2019s internal store.");

GenerationMetadata metadataOf(qint64 width, qint64 height) {
  GenerationMetadata m;
  m.prompt = "  a lighthouse\n";
  m.pixelWidth = width;
  m.pixelHeight = height;
  m.fastMode = true;
  return m;
}

// A finished gallery image: PNG and sidecar.
QUrl storedImage(ModelFixture& f, const QString& name) {
  const QString path = QDir(f.imagesFolder()).filePath(name);
  QImage image(32, 32, QImage::Format_RGB888);
  image.fill(Qt::red);
  image.save(path, "PNG");
  f.images().saveMetadata(metadataOf(32, 32), QUrl::fromLocalFile(path));
  return QUrl::fromLocalFile(path);
}

}  // namespace

TEST(RestoreSettings, SizeRatioFastModeAndPromptFollowTheMetadata) {
  struct Case {
    const char* name;
    qint64 width, height;
    ImageAspectRatio ratio;
    ImageSize size;
  };
  const Case cases[] = {
      {"1408 x 1056", 1408, 1056, ImageAspectRatio::landscape4x3, ImageSize::extraLarge},
      {"576 x 1024", 576, 1024, ImageAspectRatio::portrait9x16, ImageSize::standard},
      // 4:3 proportions but no cell of the table: both stay as they were.
      {"800 x 600", 800, 600, ImageAspectRatio::landscape16x9, ImageSize::large},
      {"no proportion", 1000, 10, ImageAspectRatio::landscape16x9, ImageSize::large},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelFixture f;
    GenerationModel& m = f.model();
    m.setSelectedAspectRatio(ImageAspectRatio::landscape16x9);
    m.setSelectedImageSize(ImageSize::large);
    m.restoreSettings(metadataOf(c.width, c.height));
    EXPECT_EQ(m.selectedAspectRatio(), c.ratio);
    EXPECT_EQ(m.selectedImageSize(), c.size);
    EXPECT_EQ(m.prompt(), "  a lighthouse\n");  // exactly as recorded
    EXPECT_TRUE(m.fastMode());
    EXPECT_TRUE(f.settings().value("generation.fastMode").toBool());
    EXPECT_FALSE(m.errorMessage());
  }
}

TEST(RestoreSettings, LoRAsAreCappedClampedAndResolved) {
  struct Case {
    const char* name;
    int listed;
    int missing;  // how many of the listed files are gone
    int expected;
    bool message;
  };
  const Case cases[] = {
      {"twelve available", 12, 0, 10, false},
      {"three, one gone", 3, 1, 2, true},
      {"none empties the list", 0, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelFixture f;
    GenerationModel& m = f.model();
    LoRAItem current;
    current.path = QDir(f.outsideFolder()).filePath("current.safetensors");
    testing_qt::writeFile(current.path, "x");
    m.setLoras({current});
    GenerationMetadata metadata = metadataOf(1024, 1024);
    for (int i = 0; i < c.listed; ++i) {
      LoRAItem item;
      item.path = QDir(f.outsideFolder()).filePath(QString("l%1.safetensors").arg(i));
      item.strength = i == 0 ? 5 : 0.5;
      if (i >= c.missing) testing_qt::writeFile(item.path, "x");
      metadata.loras.append(item);
    }
    m.restoreSettings(metadata);
    ASSERT_TRUE(f.waitForLoRAs());
    ASSERT_EQ(m.loras().size(), c.expected);
    EXPECT_EQ(m.errorMessage().has_value(), c.message);
    if (c.message) {
      EXPECT_EQ(*m.errorMessage(), kMissingLoRAs);
    }
    for (const LoRAItem& item : m.loras()) EXPECT_TRUE(item.path.startsWith(f.loraFolder()));
    if (c.expected > 0 && c.missing == 0) {
      EXPECT_EQ(m.loras()[0].strength, 2.0);
    }
  }
}

// Files outside the store are copied in on a worker; one that cannot be
// (a view of the system, not a file on a disk) drops its entry then.
TEST(RestoreSettings, AnEntryWhoseCopyFailsIsDroppedWithTheMessage) {
  ModelFixture f;
  GenerationModel& m = f.model();
  GenerationMetadata metadata = metadataOf(1024, 1024);
  LoRAItem system, fine;
  system.path = "/proc/self/status";
  fine.path = QDir(f.outsideFolder()).filePath("fine.safetensors");
  testing_qt::writeFile(fine.path, "x");
  metadata.loras = {system, fine};
  m.restoreSettings(metadata);
  ASSERT_EQ(m.loras().size(), 2);
  EXPECT_TRUE(m.isAddingLoRA(system.id));
  EXPECT_FALSE(m.errorMessage());
  ASSERT_TRUE(f.waitForLoRAs());
  ASSERT_EQ(m.loras().size(), 1);
  EXPECT_EQ(m.loras()[0].id, fine.id);
  EXPECT_EQ(m.loras()[0].displayName, "fine.safetensors");
  EXPECT_TRUE(m.loras()[0].path.startsWith(f.loraFolder() + "/"));
  EXPECT_EQ(m.errorMessage(), kMissingLoRAs);
}

TEST(ImageActions, ExportUsesTheChooserAndReportsFailures) {
  ModelFixture f;
  GenerationModel& m = f.model();
  m.exportCurrentImage();  // nothing on the canvas: no panel
  EXPECT_EQ(f.saveChooserCalls, 0);

  const QUrl image = storedImage(f, "vorn2-1.png");
  m.setCurrentImageURL(image);
  const QString target = QDir(f.outsideFolder()).filePath("copy.png");
  f.chosenSavePath = target;
  m.exportCurrentImage();
  EXPECT_EQ(f.saveChooserCalls, 1);
  EXPECT_TRUE(QFile::exists(target));
  EXPECT_FALSE(m.errorMessage());

  // A folder in the chosen file's place cannot be written.
  const QString blocked = QDir(f.outsideFolder()).filePath("blocked.png");
  QDir().mkpath(blocked);
  f.chosenSavePath = blocked;
  m.exportImage(image);
  ASSERT_TRUE(m.errorMessage());
  EXPECT_TRUE(m.errorMessage()->startsWith("The PNG could not be saved. ")) << m.errorMessage()->toStdString();

  m.setErrorMessage(std::nullopt);
  f.chosenSavePath.reset();  // cancelled panel
  m.exportImage(image);
  EXPECT_FALSE(m.errorMessage());
}

TEST(ImageActions, OpenImagesFolderOpensTheStoreRoot) {
  ModelFixture f;
  GenerationModel& m = f.model();
  m.openImagesFolder();
  ASSERT_EQ(f.opened.size(), 1);
  EXPECT_EQ(f.opened[0], f.images().rootURL());
  EXPECT_FALSE(m.errorMessage());
}

TEST(ImageActions, DeletingTheShownImageClearsTheCanvas) {
  ModelFixture f;
  GenerationModel& m = f.model();
  const QUrl shown = storedImage(f, "vorn2-a.png");
  const QUrl other = storedImage(f, "vorn2-b.png");
  m.setCurrentImageURL(shown);
  m.setImage(QImage(8, 8, QImage::Format_RGB888));
  m.setGenerationSeconds(3.0);
  m.setPeakMemoryBytes(42);

  m.deleteImage(other);
  EXPECT_EQ(m.currentImageURL(), shown);
  EXPECT_FALSE(QFile::exists(other.toLocalFile()));

  m.deleteImage(shown);
  EXPECT_FALSE(m.currentImageURL());
  EXPECT_TRUE(m.image().isNull());
  EXPECT_FALSE(m.generationSeconds());
  EXPECT_FALSE(m.peakMemoryBytes());
  EXPECT_FALSE(m.errorMessage());
}

TEST(ImageActions, FailedDeletionsLeaveTheCanvasAndSetTheMessage) {
  ModelFixture f;
  GenerationModel& m = f.model();
  // A folder in the PNG's place cannot be removed as an image.
  const QUrl shown = QUrl::fromLocalFile(QDir(f.imagesFolder()).filePath("vorn2-a.png"));
  QDir().mkpath(shown.toLocalFile());
  m.setCurrentImageURL(shown);
  m.deleteImage(shown);
  ASSERT_TRUE(m.errorMessage());
  EXPECT_TRUE(m.errorMessage()->startsWith("The image could not be deleted. ")) << m.errorMessage()->toStdString();
  EXPECT_EQ(m.currentImageURL(), shown);

  // A folder that belongs to someone else (or, without root, a read-only
  // images folder) cannot be cleared.
  m.setErrorMessage(std::nullopt);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(QFile::encodeName(shown.toLocalFile()).constData(), 65534, 65534), 0);
  } else {
    testing_qt::writeFile(QDir(shown.toLocalFile()).filePath("inner"), "x");
    QFile::setPermissions(shown.toLocalFile(), QFile::ReadOwner | QFile::ExeOwner);
  }
  m.clearGallery();
  ASSERT_TRUE(m.errorMessage());
  EXPECT_TRUE(m.errorMessage()->startsWith("The gallery could not be cleared. "));
  EXPECT_EQ(m.currentImageURL(), shown);

  if (root) {
    ASSERT_EQ(::chown(QFile::encodeName(shown.toLocalFile()).constData(), 0, 0), 0);
  } else {
    QFile::setPermissions(shown.toLocalFile(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  }
  m.setErrorMessage(std::nullopt);
  m.clearGallery();
  EXPECT_FALSE(m.errorMessage());
  EXPECT_FALSE(m.currentImageURL());
  EXPECT_TRUE(f.images().items().isEmpty());
}
