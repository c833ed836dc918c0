#include "app/stores/lora_preset_store.h"

#include "app/records/app_error.h"
#include "app/records/records_json.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "qt_test_support.h"
#include "full_file_system.h"

namespace {

using testing_qt::writeFile;
using testing_qt::readAll;

QList<LoRAItem> loras(int count) {
  QList<LoRAItem> result;
  for (int i = 0; i < count; ++i) {
    LoRAItem item;
    item.path = QStringLiteral("/l/%1.safetensors").arg(i);
    result << item;
  }
  return result;
}

QStringList names(const QList<LoRAPreset>& presets) {
  QStringList result;
  for (const LoRAPreset& preset : presets) result << preset.name;
  return result;
}

class PresetStoreTest : public ::testing::Test {
 protected:
  QString file() const { return _dir.path() + "/presets.json"; }
  std::optional<QList<LoRAPreset>> onDisk() const { return RecordsJson::decodePresetsFile(readAll(file())); }
  QTemporaryDir _dir;
};

}  // namespace

TEST_F(PresetStoreTest, StartsEmptyWithoutAFile) {
  LoRAPresetStore store(file());
  EXPECT_TRUE(store.presets().isEmpty());
  EXPECT_FALSE(QFileInfo::exists(file()));
}

TEST_F(PresetStoreTest, LoadsAndSortsByName) {
  LoRAPreset b{QUuid::createUuid(), "beta", loras(1)};
  LoRAPreset a1{QUuid::createUuid(), "Alpha", {}};
  LoRAPreset a2{QUuid::createUuid(), "alpha", {}};
  writeFile(file(), RecordsJson::encodePresetsFile({b, a1, a2}));
  LoRAPresetStore store(file());
  // Case-only differences keep their relative order.
  EXPECT_EQ(names(store.presets()), (QStringList{"Alpha", "alpha", "beta"}));
  EXPECT_EQ(store.presets()[2].loras.size(), 1);
}

TEST_F(PresetStoreTest, SaveCases) {
  struct Case {
    const char* name;
    QString saveName;
    bool replaceFirst;  // pass the existing "Café" preset as the one to replace
    QStringList expectedNames;
    bool keepsExistingId;  // the "Café" entry keeps its original id
    bool refused;
  };
  const Case cases[] = {
      {"new name appended and sorted", "Anime", false, {"Anime", "Café", "Zebra"}, true, false},
      {"trimmed", "  Anime \n", false, {"Anime", "Café", "Zebra"}, true, false},
      {"blank refused", " \t\n ", false, {"Café", "Zebra"}, true, true},
      {"empty refused", "", false, {"Café", "Zebra"}, true, true},
      {"same name without accent replaces", "cafe", false, {"cafe", "Zebra"}, false, false},
      {"same name in capitals replaces", "CAFÉ", false, {"CAFÉ", "Zebra"}, false, false},
      {"overwrite keeps id and re-sorts", "Zulu", true, {"Zebra", "Zulu"}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QFile::remove(file());
    const LoRAPreset cafe{QUuid::createUuid(), "Café", loras(2)};
    const LoRAPreset zebra{QUuid::createUuid(), "Zebra", loras(1)};
    writeFile(file(), RecordsJson::encodePresetsFile({cafe, zebra}));
    LoRAPresetStore store(file());
    if (c.refused) {
      EXPECT_THROW(store.savePreset(c.saveName, loras(3)), AppError);
    } else {
      store.savePreset(c.saveName, loras(3), c.replaceFirst ? std::optional<LoRAPreset>(cafe) : std::nullopt);
    }
    EXPECT_EQ(names(store.presets()), c.expectedNames);
    const bool cafeIdPresent = std::any_of(store.presets().begin(), store.presets().end(),
                                           [&](const LoRAPreset& p) { return p.id == cafe.id; });
    EXPECT_EQ(cafeIdPresent, c.keepsExistingId);
    const std::optional<QList<LoRAPreset>> saved = onDisk();
    ASSERT_TRUE(saved);
    EXPECT_EQ(names(*saved), c.expectedNames);
  }
}

TEST_F(PresetStoreTest, KeepsTheFirstTenLoRAs) {
  LoRAPresetStore store(file());
  const QList<LoRAItem> twelve = loras(12);
  store.savePreset("Many", twelve);
  ASSERT_EQ(store.presets().size(), 1);
  ASSERT_EQ(store.presets()[0].loras.size(), 10);
  EXPECT_EQ(store.presets()[0].loras[9].path, twelve[9].path);
  EXPECT_EQ(onDisk()->at(0).loras.size(), 10);
  // Compact file.
  EXPECT_FALSE(readAll(file()).contains('\n'));
}

TEST_F(PresetStoreTest, DeleteAndPersist) {
  LoRAPresetStore store(file());
  QSignalSpy changes(&store, &LoRAPresetStore::presetsChanged);
  store.savePreset("One", loras(1));
  store.savePreset("Two", loras(2));
  EXPECT_GE(changes.count(), 2);
  const LoRAPreset one = store.presets()[0];
  store.deletePreset(one);
  EXPECT_EQ(names(store.presets()), QStringList{"Two"});
  EXPECT_EQ(names(*onDisk()), QStringList{"Two"});
  // A failed write keeps the change in memory only.
  QFile::remove(file());
  QDir().mkpath(file() + "/blocked");
  EXPECT_THROW(store.savePreset("Three", loras(1)), AppError);
  EXPECT_EQ(names(store.presets()), (QStringList{"Three", "Two"}));
}

TEST_F(PresetStoreTest, UndecodableFileIsKeptAsideBeforeTheNextSave) {
  const QByteArray damaged = R"([{"id":"7A0C1D2E-3F40-4152-8637-48596A7B8C9D","name":"Precious","loras":[]},{"name":"no id"}])";
  writeFile(file(), damaged);
  LoRAPresetStore store(file());
  EXPECT_TRUE(store.presets().isEmpty());
  // Reading changes nothing on disk.
  EXPECT_EQ(readAll(file()), damaged);

  store.savePreset("New", loras(1));
  EXPECT_EQ(names(*onDisk()), QStringList{"New"});
  const QStringList aside = QDir(_dir.path()).entryList({"presets.json.unreadable-*"}, QDir::Files);
  ASSERT_EQ(aside.size(), 1);
  EXPECT_EQ(readAll(_dir.path() + "/" + aside[0]), damaged);
  // Only the damaged file is kept; later saves just write.
  store.savePreset("Newer", loras(1));
  EXPECT_EQ(QDir(_dir.path()).entryList({"presets.json.unreadable-*"}, QDir::Files).size(), 1);

  // An oversized file counts as undecodable as well.
  QFile::remove(file());
  writeFile(file(), QByteArray(17 << 20, ' ') + "[]");
  LoRAPresetStore big(file());
  EXPECT_TRUE(big.presets().isEmpty());
  big.savePreset("After", {});
  EXPECT_EQ(QDir(_dir.path()).entryList({"presets.json.unreadable-*"}, QDir::Files).size(), 2);
}

TEST(PresetStoreFullDisk, ASaveOnAFullDiskFailsWithItsCauseAndKeepsTheFile) {
  testing_qt::FullFileSystem disk;
  if (!disk.mounted()) GTEST_SKIP() << disk.skipReason().toStdString();
  const QString file = disk.path() + "/presets.json";
  {
    LoRAPresetStore store(file);
    store.savePreset("Kept", loras(1));
  }
  const QByteArray before = readAll(file);
  disk.fill();
  LoRAPresetStore store(file);
  try {
    store.savePreset("Lost", loras(2));
    ADD_FAILURE() << "reported success";
  } catch (const AppError& error) {
    EXPECT_TRUE(error.localizedDescription().contains("No space left on device"))
        << error.localizedDescription().toStdString();
  }
  EXPECT_EQ(readAll(file), before);
  // After a restart the presets are still there.
  EXPECT_EQ(names(LoRAPresetStore(file).presets()), QStringList{"Kept"});
}
