// Start-up of the view-model from pre-filled settings, and the writes of its
// persisted fields.
#include "app/model/generation_model.h"
#include "app/model/generation_progress.h"
#include "app/records/records_json.h"
#include "generation_model_fixture.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>

#include <cmath>
#include <sys/stat.h>
#include <limits>

using testing_qt::ModelFixture;

namespace {

LoRAItem loraAt(const QString& path, double strength) {
  LoRAItem item;
  item.path = path;
  item.strength = strength;
  return item;
}

// Stored data as another writer may have made it: strengths as given, out
// of range included (JSON cannot hold the non-finite ones).
QByteArray rawLoRAData(const QList<LoRAItem>& items) {
  QByteArray out = "[";
  for (qsizetype i = 0; i < items.size(); ++i) {
    const LoRAItem& it = items[i];
    const QString strength = std::signbit(it.strength) && it.strength == 0 ? "-0.0" : QString::number(it.strength, 'g', 17);
    out += QString(R"({"id":"%1","path":"%2","strength":%3})").arg(uuidText(it.id), it.path, strength).toUtf8();
    if (i + 1 < items.size()) out += ",";
  }
  return out + "]";
}

}  // namespace

TEST(GenerationModelStartup, FirstLaunchTakesDefaultsAndWritesNothing) {
  ModelFixture f;
  f.settings().setValue("generation.lowMemory", true);
  GenerationModel& m = f.model();
  EXPECT_EQ(m.prompt(), GenerationModel::defaultPrompt());
  EXPECT_EQ(m.prompt(),
            "A tiny glass greenhouse floating above a misty pine forest at sunrise, cinematic light");
  EXPECT_EQ(m.modelPath(), f.defaultCheckpoint());
  EXPECT_EQ(m.selectedImageSize(), ImageSize::standard);
  EXPECT_EQ(m.selectedAspectRatio(), ImageAspectRatio::square);
  EXPECT_FALSE(m.fastMode());
  EXPECT_FALSE(m.notificationsEnabled());
  EXPECT_TRUE(m.watermarkEnabled());
  EXPECT_TRUE(m.loras().isEmpty());
  EXPECT_TRUE(m.recentPrompts().isEmpty());
  EXPECT_TRUE(m.showModelSetup());
  EXPECT_FALSE(m.isGenerating());
  EXPECT_EQ(m.generationProgress().status(), "Ready to create");
  EXPECT_TRUE(f.settings().allKeys().isEmpty()) << f.settings().allKeys().join(",").toStdString();
}

TEST(GenerationModelStartup, StoredScalarsAreTakenOnlyInTheirValidForms) {
  struct Case {
    const char* name;
    std::function<void(QSettings&)> store;
    std::function<void(const GenerationModel&)> check;
  };
  const Case cases[] = {
      {"size 768 leaves standard", [](QSettings& s) { s.setValue("generation.imageSize", 768); },
       [](const GenerationModel& m) { EXPECT_EQ(m.selectedImageSize(), ImageSize::standard); }},
      {"size 2048 leaves standard", [](QSettings& s) { s.setValue("generation.imageSize", 2048); },
       [](const GenerationModel& m) { EXPECT_EQ(m.selectedImageSize(), ImageSize::standard); }},
      {"size text leaves standard", [](QSettings& s) { s.setValue("generation.imageSize", "big"); },
       [](const GenerationModel& m) { EXPECT_EQ(m.selectedImageSize(), ImageSize::standard); }},
      {"size 1440 is extraLarge", [](QSettings& s) { s.setValue("generation.imageSize", 1440); },
       [](const GenerationModel& m) { EXPECT_EQ(m.selectedImageSize(), ImageSize::extraLarge); }},
      {"ratio 3:2 leaves square", [](QSettings& s) { s.setValue("generation.aspectRatio", "3:2"); },
       [](const GenerationModel& m) { EXPECT_EQ(m.selectedAspectRatio(), ImageAspectRatio::square); }},
      {"ratio 16:9 is taken", [](QSettings& s) { s.setValue("generation.aspectRatio", "16:9"); },
       [](const GenerationModel& m) { EXPECT_EQ(m.selectedAspectRatio(), ImageAspectRatio::landscape16x9); }},
      {"watermark false", [](QSettings& s) { s.setValue("generation.watermarkEnabled", false); },
       [](const GenerationModel& m) { EXPECT_FALSE(m.watermarkEnabled()); }},
      {"fast mode and notifications", [](QSettings& s) {
         s.setValue("generation.fastMode", true);
         s.setValue("generation.notificationsEnabled", true);
       },
       [](const GenerationModel& m) {
         EXPECT_TRUE(m.fastMode());
         EXPECT_TRUE(m.notificationsEnabled());
       }},
      {"empty stored prompt", [](QSettings& s) { s.setValue("generation.prompt", ""); },
       [](const GenerationModel& m) { EXPECT_EQ(m.prompt(), ""); }},
      {"stored model path is not tested", [](QSettings& s) { s.setValue("generation.modelPath", "/nowhere/ckpt"); },
       [](const GenerationModel& m) { EXPECT_EQ(m.modelPath(), "/nowhere/ckpt"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelFixture f;
    c.store(f.settings());
    const QStringList keysBefore = f.settings().allKeys();
    c.check(f.model());
    EXPECT_EQ(f.settings().allKeys(), keysBefore);  // nothing rewritten
  }
}

TEST(GenerationModelStartup, StoredLoRAsAreCappedClampedResolvedAndRewritten) {
  ModelFixture f;
  QList<LoRAItem> stored;
  const double strengths[] = {1e308, 0.3, -0.5, 3.7, 0.8, -0.0, 1, 1, 1, 1, 1, 1};
  for (int i = 0; i < 12; ++i) {
    const QString path = QDir(f.outsideFolder()).filePath(QString("style%1.safetensors").arg(i));
    testing_qt::writeFile(path, "lora");
    stored.append(loraAt(path, strengths[i]));
  }
  stored[4].path = QDir(f.outsideFolder()).filePath("gone.safetensors");  // missing file
  f.settings().setValue("generation.loras", rawLoRAData(stored));

  GenerationModel& m = f.model();
  ASSERT_TRUE(f.waitForLoRAs());
  const QList<LoRAItem> loaded = m.loras();
  ASSERT_EQ(loaded.size(), 9);  // first ten, one dropped
  const double expected[] = {2.0, 0.3, 0.0, 2.0, 0.0, 1, 1, 1, 1};
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(loaded[i].strength, expected[i]) << i;
    EXPECT_FALSE(std::signbit(loaded[i].strength)) << i;
    EXPECT_TRUE(loaded[i].path.startsWith(f.loraFolder())) << loaded[i].path.toStdString();
  }
  EXPECT_EQ(loaded[0].id, stored[0].id);
  EXPECT_EQ(loaded[4].id, stored[5].id);

  const auto rewritten = RecordsJson::decodeLoRAItems(f.settings().value("generation.loras").toByteArray());
  ASSERT_TRUE(rewritten);
  ASSERT_EQ(rewritten->size(), 9);
  for (int i = 0; i < 9; ++i) EXPECT_EQ((*rewritten)[i].path, loaded[i].path);
}

// Start-up does not wait for the copies of saved LoRAs: a large sparse file
// is copied in on a worker, with its holes; an entry that cannot be copied
// goes silently.
TEST(GenerationModelStartup, SavedLoRAsAreCopiedInOnAWorker) {
  ModelFixture f;
  const QString sparse = QDir(f.outsideFolder()).filePath("large.safetensors");
  testing_qt::writeFile(sparse, "head");
  ASSERT_TRUE(QFile::resize(sparse, qint64(2) << 30));
  const LoRAItem large = loraAt(sparse, 1), system = loraAt("/proc/self/status", 1);
  f.settings().setValue("generation.loras", rawLoRAData({large, system}));

  GenerationModel& m = f.model();
  ASSERT_EQ(m.loras().size(), 2);
  EXPECT_TRUE(m.isAddingLoRA(large.id));
  EXPECT_EQ(m.loras()[0].path, sparse);
  ASSERT_TRUE(f.waitForLoRAs());
  ASSERT_EQ(m.loras().size(), 1);
  const LoRAItem copied = m.loras()[0];
  EXPECT_EQ(copied.id, large.id);
  EXPECT_EQ(copied.displayName, "large.safetensors");
  ASSERT_TRUE(copied.path.startsWith(f.loraFolder() + "/"));
  EXPECT_EQ(QFileInfo(copied.path).size(), qint64(2) << 30);
  struct stat info {};
  ASSERT_EQ(::stat(QFile::encodeName(copied.path).constData(), &info), 0);
  EXPECT_LT(qint64(info.st_blocks) * 512, qint64(64) << 20) << "written dense";
  EXPECT_FALSE(m.errorMessage());
  const auto rewritten = RecordsJson::decodeLoRAItems(f.settings().value("generation.loras").toByteArray());
  ASSERT_TRUE(rewritten);
  ASSERT_EQ(rewritten->size(), 1);
  EXPECT_EQ((*rewritten)[0].path, copied.path);
}

TEST(GenerationModelStartup, CorruptLoRADataLeavesTheKeyByteForByte) {
  ModelFixture f;
  const QByteArray corrupt = R"([{"id":"not-a-uuid","path":"/x","strength":1}])";
  f.settings().setValue("generation.loras", corrupt);
  EXPECT_TRUE(f.model().loras().isEmpty());
  EXPECT_EQ(f.settings().value("generation.loras").toByteArray(), corrupt);
}

TEST(GenerationModelStartup, SixtyRecentPromptsLoadFiftyAndKeepTheKeyUntilChanged) {
  ModelFixture f;
  QList<RecentPrompt> prompts;
  for (int i = 0; i < 60; ++i) {
    RecentPrompt p;
    p.text = QString("prompt %1").arg(i);
    p.usedAt = QDateTime::fromSecsSinceEpoch(1700000000 + i, Qt::UTC);
    prompts.append(p);
  }
  f.settings().setValue("generation.recentPrompts", RecordsJson::encodeRecentPrompts(prompts));
  GenerationModel& m = f.model();
  ASSERT_EQ(m.recentPrompts().size(), 50);
  EXPECT_EQ(m.recentPrompts().front().text, "prompt 0");
  EXPECT_EQ(m.recentPrompts().back().text, "prompt 49");
  EXPECT_EQ(RecordsJson::decodeRecentPrompts(f.settings().value("generation.recentPrompts").toByteArray())->size(),
            60);
  QList<RecentPrompt> changed = m.recentPrompts();
  changed.removeFirst();
  m.setRecentPrompts(changed);
  EXPECT_EQ(RecordsJson::decodeRecentPrompts(f.settings().value("generation.recentPrompts").toByteArray())->size(),
            49);
}

TEST(GenerationModelStartup, ModelSetupOpensWithoutConsentOrWithAnIncompleteFolder) {
  struct Case {
    const char* name;
    std::optional<bool> consent;
    bool complete;
    bool sheet;
  };
  const Case cases[] = {
      {"consent, complete", true, true, false},
      {"consent, incomplete", true, false, true},
      {"no consent, complete", false, true, true},
      {"consent missing, complete", std::nullopt, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelFixture f;
    const QString folder = QDir(f.root()).filePath("ckpt");
    QDir().mkpath(folder);
    if (c.complete) testing_qt::writeCompleteCheckpointLayout(folder);
    f.settings().setValue("generation.modelPath", folder);
    if (c.consent) f.settings().setValue("model.vorn2LicenseAccepted.v1", *c.consent);
    EXPECT_EQ(f.model().showModelSetup(), c.sheet);
  }
}

TEST(GenerationModelStartup, PartialImagesOfAKilledRunAreRemoved) {
  ModelFixture f;
  const QDir images(f.imagesFolder());
  const auto partial = [&](const QString& id) {
    return images.filePath(GenerationModel::partialImagePrefix() + id + GenerationModel::partialImageSuffix());
  };
  // A: killed before its sidecar; B: killed between its sidecar and the
  // rename; C: finished (a partial of the same name cannot take its sidecar).
  testing_qt::writeFile(partial("A"), "half");
  testing_qt::writeFile(partial("B"), "whole");
  testing_qt::writeFile(images.filePath("vorn2-B.json"), "{}");
  testing_qt::writeFile(partial("C"), "stray");
  testing_qt::writeFile(images.filePath("vorn2-C.png"), "done");
  testing_qt::writeFile(images.filePath("vorn2-C.json"), "{}");
  f.model();
  EXPECT_EQ(images.entryList(QDir::Files | QDir::Hidden), (QStringList{"vorn2-C.json", "vorn2-C.png"}));
}

// The settings file as it lies on disk: what one run writes, the next reads
// back; a hand-edited Boolean that is no Boolean reads as the default.
TEST(GenerationModelPersistence, SettingsReadBackFromTheFileOnDisk) {
  ModelFixture f;
  const QString lora = QDir(f.loraFolder()).filePath("0F8E4C6A-2B1D-4C3E-9A7B-5D6E7F809A1B.safetensors");
  testing_qt::writeFile(lora, "lora");
  RecentPrompt recent;
  recent.text = "a cat";
  recent.usedAt = QDateTime(QDate(2026, 2, 1), QTime(8, 30, 15, 250), Qt::UTC);
  {
    GenerationModel& m = f.model();
    m.setPrompt("line one\nline two, ünïcode");
    m.setModelPath("/models/vorn 2");
    m.setSelectedImageSize(ImageSize::extraLarge);
    m.setSelectedAspectRatio(ImageAspectRatio::portrait9x16);
    m.setFastMode(true);
    m.setWatermarkEnabled(false);
    m.setLoras({loraAt(lora, 0.75)});
    m.setRecentPrompts({recent});
    m.shutDown();
    f.resetModel();
  }
  QSettings fromDisk(f.settingsPath(), QSettings::IniFormat);
  GenerationModelDependencies d = f.dependencies();
  d.settings = &fromDisk;
  const GenerationModel again(d);
  EXPECT_EQ(again.prompt(), "line one\nline two, ünïcode");
  EXPECT_EQ(again.modelPath(), "/models/vorn 2");
  EXPECT_EQ(again.selectedImageSize(), ImageSize::extraLarge);
  EXPECT_EQ(again.selectedAspectRatio(), ImageAspectRatio::portrait9x16);
  EXPECT_TRUE(again.fastMode());
  EXPECT_FALSE(again.watermarkEnabled());
  ASSERT_EQ(again.loras().size(), 1);
  EXPECT_EQ(again.loras()[0].path, lora);
  EXPECT_EQ(again.loras()[0].strength, 0.75);
  ASSERT_EQ(again.recentPrompts().size(), 1);
  EXPECT_EQ(again.recentPrompts()[0].text, "a cat");
  EXPECT_EQ(again.recentPrompts()[0].usedAt, recent.usedAt);

  struct Case {
    const char* line;
    std::function<bool(const GenerationModel&)> holds;
  };
  const Case cases[] = {
      {"generation.notificationsEnabled=maybe", [](const GenerationModel& m) { return !m.notificationsEnabled(); }},
      {"generation.notificationsEnabled=true", [](const GenerationModel& m) { return m.notificationsEnabled(); }},
      {"generation.watermarkEnabled=nope", [](const GenerationModel& m) { return m.watermarkEnabled(); }},
      {"generation.watermarkEnabled=false", [](const GenerationModel& m) { return !m.watermarkEnabled(); }},
      {"generation.fastMode=2", [](const GenerationModel& m) { return !m.fastMode(); }},
      {"generation.fastMode=1", [](const GenerationModel& m) { return m.fastMode(); }},
      {"model.vorn2LicenseAccepted.v1=yes", [](const GenerationModel& m) { return m.showModelSetup(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ModelFixture g;
    testing_qt::writeCompleteCheckpointLayout(g.defaultCheckpoint());
    testing_qt::writeFile(g.settingsPath(), QByteArray("[General]\n") + c.line + "\n");
    QSettings edited(g.settingsPath(), QSettings::IniFormat);
    GenerationModelDependencies e = g.dependencies();
    e.settings = &edited;
    EXPECT_TRUE(c.holds(GenerationModel(e)));
  }
}

TEST(GenerationModelPersistence, EverySetWritesItsKeyAndSignalsOnlyOnChange) {
  ModelFixture f;
  GenerationModel& m = f.model();
  QSignalSpy promptSpy(&m, &GenerationModel::promptChanged);
  m.setPrompt(m.prompt());  // equal value
  EXPECT_EQ(f.settings().value("generation.prompt").toString(), m.prompt());
  EXPECT_EQ(promptSpy.count(), 0);
  m.setPrompt("cat");
  EXPECT_EQ(promptSpy.count(), 1);

  m.setSelectedImageSize(ImageSize::standard);
  EXPECT_EQ(f.settings().value("generation.imageSize").toInt(), 1024);
  m.setSelectedAspectRatio(ImageAspectRatio::portrait9x16);
  EXPECT_EQ(f.settings().value("generation.aspectRatio").toString(), "9:16");
  m.setFastMode(false);
  EXPECT_TRUE(f.settings().contains("generation.fastMode"));
  m.setWatermarkEnabled(true);
  EXPECT_TRUE(f.settings().value("generation.watermarkEnabled").toBool());
  m.setModelPath("/elsewhere");
  EXPECT_EQ(f.settings().value("generation.modelPath").toString(), "/elsewhere");
  m.setLoras({});
  EXPECT_EQ(f.settings().value("generation.loras").toByteArray(), "[]");
  m.setNotificationsEnabled(false);
  EXPECT_FALSE(f.settings().value("generation.notificationsEnabled", true).toBool());
  // Nothing persists the non-saved fields.
  m.setShowModelSetup(false);
  m.setErrorMessage(QString("x"));
  EXPECT_FALSE(f.settings().contains("generation.showModelSetup"));
}
