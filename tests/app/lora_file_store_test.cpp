#include "app/stores/lora_file_store.h"

#include "app/records/app_error.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "qt_test_support.h"
#include "full_file_system.h"

#include <sys/stat.h>

namespace {

using testing_qt::writeFile;
using testing_qt::readAll;

class LoRAFileStoreTest : public ::testing::Test {
 protected:
  QString root() const { return _dir.path() + "/LoRAs"; }
  QString outside(const QString& name) const { return _dir.path() + "/picked/" + name; }
  // Every entry of the store's folder, hidden ones included.
  QStringList stored() const { return QDir(root()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot); }

  QTemporaryDir _dir;
};

}  // namespace

TEST_F(LoRAFileStoreTest, ImportMakesAFreshCopyEachTime) {
  LoRAFileStore store(root());
  EXPECT_TRUE(QFileInfo(root()).isDir());
  writeFile(outside("style.bin"), "weights");
  const LoRAItem first = store.importLoRA(outside("style.bin"), 0.7);
  const LoRAItem second = store.importLoRA(QUrl::fromLocalFile(outside("style.bin")), 1.0);

  const QRegularExpression name("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\.safetensors$");
  for (const LoRAItem& item : {first, second}) {
    EXPECT_TRUE(name.match(QFileInfo(item.path).fileName()).hasMatch()) << item.path.toStdString();
    EXPECT_EQ(QFileInfo(item.path).path(), QDir::cleanPath(root()));
    EXPECT_EQ(readAll(item.path), "weights");
    EXPECT_EQ(item.displayName, "style.bin");
    EXPECT_NE(QFileInfo(item.path).completeBaseName(), uuidText(item.id));
  }
  EXPECT_NE(first.path, second.path);
  EXPECT_NE(first.id, second.id);
  EXPECT_EQ(first.strength, 0.7);
  EXPECT_EQ(readAll(outside("style.bin")), "weights");
  EXPECT_EQ(stored().size(), 2);
}

TEST_F(LoRAFileStoreTest, ImportRefusesWhatIsNotARegularFile) {
  LoRAFileStore store(root());
  QDir().mkpath(outside("folder.safetensors"));
  ASSERT_EQ(::mkfifo(QFile::encodeName(outside("fifo.safetensors")).constData(), 0600), 0);
  QFile::link("/dev/zero", outside("zero-link.safetensors"));
  QFile::link("/proc/self/environ", outside("environ-link.safetensors"));
  // Regular files of pseudo file systems are views of the system: a
  // process's environment, kernel state.
  QStringList sources = {outside("missing.safetensors"), outside("folder.safetensors"), outside("fifo.safetensors"),
                         QStringLiteral("/dev/zero"), outside("zero-link.safetensors"),
                         QStringLiteral("/proc/self/environ"), QStringLiteral("/proc/self/status"),
                         outside("environ-link.safetensors")};
  for (const char* system : {"/sys/devices/system/cpu/online", "/sys/kernel/mm/transparent_hugepage/enabled"}) {
    if (QFileInfo(system).isFile()) sources.append(system);
  }
  for (const QString& source : sources) {
    SCOPED_TRACE(source.toStdString());
    try {
      store.importLoRA(source, 1.0);
      ADD_FAILURE() << "imported";
    } catch (const AppError& error) {
      EXPECT_FALSE(error.localizedDescription().isEmpty());
    }
    EXPECT_TRUE(stored().isEmpty()) << stored().join(", ").toStdString();
  }
}

// A sparse file is copied with its holes: only its data is written.
TEST_F(LoRAFileStoreTest, ImportKeepsTheHolesOfASparseFile) {
  LoRAFileStore store(root());
  const QString source = outside("sparse.safetensors");
  writeFile(source, "");
  constexpr qint64 kSize = qint64(256) << 20;
  const QByteArray head(4096, 'h'), middle(4096, 'm');
  {
    QFile file(source);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_EQ(file.write(head), head.size());
    ASSERT_TRUE(file.seek(kSize / 2));
    ASSERT_EQ(file.write(middle), middle.size());
    ASSERT_TRUE(file.resize(kSize));  // a trailing hole
  }
  struct stat sourceInfo {};
  ASSERT_EQ(::stat(QFile::encodeName(source).constData(), &sourceInfo), 0);
  if (qint64(sourceInfo.st_blocks) * 512 > (qint64(4) << 20)) GTEST_SKIP() << "this file system keeps no holes";

  const LoRAItem item = store.importLoRA(source, 1.0);
  struct stat copyInfo {};
  ASSERT_EQ(::stat(QFile::encodeName(item.path).constData(), &copyInfo), 0);
  EXPECT_EQ(copyInfo.st_size, kSize);
  EXPECT_LE(qint64(copyInfo.st_blocks) * 512, qint64(4) << 20) << "written dense";
  QFile copy(item.path);
  ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
  EXPECT_EQ(copy.read(head.size()), head);
  ASSERT_TRUE(copy.seek(kSize / 2 - 16));
  EXPECT_EQ(copy.read(16 + middle.size() + 16), QByteArray(16, '\0') + middle + QByteArray(16, '\0'));
  ASSERT_TRUE(copy.seek(kSize - 8));
  EXPECT_EQ(copy.read(64), QByteArray(8, '\0'));
}

// A copy stops once asked to, leaving nothing behind.
TEST_F(LoRAFileStoreTest, AStoppedImportLeavesNothing) {
  LoRAFileStore store(root());
  writeFile(outside("style.safetensors"), QByteArray(1 << 16, 'w'));
  const std::atomic<bool> stopped{true};
  EXPECT_THROW(store.importLoRA(outside("style.safetensors"), 1.0, &stopped), AppError);
  EXPECT_TRUE(stored().isEmpty()) << stored().join(", ").toStdString();
}

TEST_F(LoRAFileStoreTest, ManagedItemCases) {
  LoRAFileStore store(root());
  writeFile(outside("a.safetensors"), "A");
  const LoRAItem inside = store.importLoRA(outside("a.safetensors"), 1.0);
  writeFile(root() + "-old/b.safetensors", "B");
  QDir().mkpath(outside("folder.safetensors"));
  ASSERT_EQ(::mkfifo(QFile::encodeName(outside("fifo.safetensors")).constData(), 0600), 0);

  const auto item = [](const QString& path, std::optional<QString> displayName, double strength) {
    LoRAItem result;
    result.path = path;
    result.displayName = displayName;
    result.strength = strength;
    return result;
  };
  struct Case {
    const char* name;
    LoRAItem item;
    enum { unchanged, copied, none } outcome;
    std::optional<QString> displayName;
  };
  const QString copyName = QFileInfo(inside.path).fileName();
  const Case cases[] = {
      {"inside and present", inside, Case::unchanged, inside.displayName},
      {"inside via dot-dot", item(root() + "/../LoRAs/" + copyName, "x", 1), Case::unchanged, QStringLiteral("x")},
      {"inside and missing", item(root() + "/gone.safetensors", "gone", 1), Case::none, std::nullopt},
      {"outside and present", item(outside("a.safetensors"), "Mine", 0.4), Case::copied, QStringLiteral("Mine")},
      {"outside without a name", item(outside("a.safetensors"), std::nullopt, 1.5), Case::copied,
       QStringLiteral("a.safetensors")},
      {"sibling folder is outside", item(root() + "-old/b.safetensors", std::nullopt, 1), Case::copied,
       QStringLiteral("b.safetensors")},
      {"outside and missing", item(outside("missing.safetensors"), "m", 1), Case::none, std::nullopt},
      {"a folder", item(outside("folder.safetensors"), "f", 1), Case::none, std::nullopt},
      {"a FIFO", item(outside("fifo.safetensors"), "p", 1), Case::none, std::nullopt},
      {"a device", item("/dev/zero", "z", 1), Case::none, std::nullopt},
      {"empty path", item("", "e", 1), Case::none, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const qsizetype before = stored().size();
    const std::optional<LoRAItem> resolved = store.managedItem(c.item);
    switch (c.outcome) {
      case Case::none:
        EXPECT_FALSE(resolved);
        EXPECT_EQ(stored().size(), before);
        break;
      case Case::unchanged:
        ASSERT_TRUE(resolved);
        EXPECT_EQ(resolved->path, c.item.path);
        EXPECT_EQ(resolved->id, c.item.id);
        EXPECT_EQ(stored().size(), before);
        break;
      case Case::copied:
        ASSERT_TRUE(resolved);
        EXPECT_EQ(resolved->id, c.item.id);
        EXPECT_EQ(resolved->strength, c.item.strength);
        EXPECT_EQ(resolved->displayName, c.displayName);
        EXPECT_TRUE(resolved->path.startsWith(QDir::cleanPath(root()) + "/"));
        EXPECT_EQ(readAll(resolved->path), readAll(c.item.path));
        EXPECT_TRUE(QFileInfo::exists(c.item.path));
        EXPECT_EQ(stored().size(), before + 1);
        break;
    }
  }
}

TEST_F(LoRAFileStoreTest, ImportOnAFullDiskFailsWithItsCauseAndLeavesNothing) {
  testing_qt::FullFileSystem disk;
  if (!disk.mounted()) GTEST_SKIP() << disk.skipReason().toStdString();
  LoRAFileStore store(disk.path() + "/LoRAs");
  // One file smaller than any write buffer, one larger than the disk.
  writeFile(outside("small.safetensors"), "weights");
  writeFile(outside("large.safetensors"), QByteArray(200 << 10, 'w'));
  disk.fill();
  for (const char* name : {"small.safetensors", "large.safetensors"}) {
    SCOPED_TRACE(name);
    try {
      store.importLoRA(outside(name), 1.0);
      ADD_FAILURE() << "imported";
    } catch (const AppError& error) {
      EXPECT_TRUE(error.localizedDescription().contains("No space left on device"))
          << error.localizedDescription().toStdString();
    }
  }
  EXPECT_TRUE(testing_qt::FullFileSystem::entries(disk.path() + "/LoRAs").isEmpty());
}
