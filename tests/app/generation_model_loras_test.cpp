// The LoRA list and preset actions of the view-model.
#include "app/model/generation_model.h"
#include "app/records/records_json.h"
#include "generation_model_fixture.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QSignalSpy>

#include <limits>

#include <unistd.h>

using testing_qt::ModelFixture;

namespace {

QString outsideFile(ModelFixture& f, const QString& relative) {
  const QString path = QDir(f.outsideFolder()).filePath(relative);
  testing_qt::writeFile(path, "lora");
  return path;
}

QList<LoRAItem> imported(ModelFixture& f, int count) {
  QList<LoRAItem> items;
  for (int i = 0; i < count; ++i) items.append(f.loraFiles().importLoRA(outsideFile(f, QString("have%1.safetensors").arg(i)), 1.0));
  return items;
}

}  // namespace

TEST(AddLoRAs, SelectionIsFilteredCappedAndImportedInOrder) {
  struct Case {
    const char* name;
    int listed;
    QStringList chosen;  // relative to the outside folder
    QStringList expectedNames;
    bool panel = true;
  };
  const Case cases[] = {
      {"ten listed: no panel", 10, {"new.safetensors"}, {}, false},
      {"eight listed, five new: first two", 8,
       {"n1.safetensors", "n2.safetensors", "n3.safetensors", "n4.safetensors", "n5.safetensors"},
       {"n1.safetensors", "n2.safetensors"}},
      {"name clash ignoring case is skipped", 1, {"HAVE0.SAFETENSORS", "fresh.safetensors"}, {"fresh.safetensors"}},
      {"same name in two folders: both", 0, {"a/same.safetensors", "b/same.safetensors"},
       {"same.safetensors", "same.safetensors"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelFixture f;
    GenerationModel& m = f.model();
    const QList<LoRAItem> before = imported(f, c.listed);
    m.setLoras(before);
    QStringList paths;
    for (const QString& name : c.chosen) paths.append(outsideFile(f, name));
    f.chosenLoRAs = paths;
    m.addLoRAs();
    EXPECT_EQ(f.loraChooserCalls, c.panel ? 1 : 0);
    ASSERT_TRUE(f.waitForLoRAs());
    const QList<LoRAItem> after = m.loras();
    ASSERT_EQ(after.size(), before.size() + c.expectedNames.size());
    for (qsizetype i = 0; i < c.expectedNames.size(); ++i) {
      const LoRAItem& added = after[before.size() + i];
      EXPECT_EQ(added.displayName.value_or(""), c.expectedNames[i]);
      EXPECT_EQ(added.strength, 1.0);
      EXPECT_TRUE(added.path.startsWith(f.loraFolder()));
    }
    EXPECT_FALSE(m.errorMessage());
  }
}

TEST(AddLoRAs, TheSameFileTwiceGivesTwoCopiesAndAFailedImportReports) {
  ModelFixture f;
  GenerationModel& m = f.model();
  const QString file = outsideFile(f, "twice.safetensors");
  f.chosenLoRAs = QStringList{file};
  m.addLoRAs();
  ASSERT_TRUE(f.waitForLoRAs());
  ASSERT_EQ(m.loras().size(), 1);
  const LoRAItem first = m.loras()[0];
  m.setLoras({});  // removed from the list, then added again
  m.addLoRAs();
  ASSERT_TRUE(f.waitForLoRAs());
  ASSERT_EQ(m.loras().size(), 1);
  EXPECT_NE(m.loras()[0].id, first.id);
  EXPECT_NE(m.loras()[0].path, first.path);
  EXPECT_TRUE(QFile::exists(first.path));

  // A folder is no file: its import fails with a message, the others go on.
  m.setLoras({});
  const QString folder = QDir(f.outsideFolder()).filePath("folder.safetensors");
  QDir().mkpath(folder);
  f.chosenLoRAs = QStringList{folder, outsideFile(f, "fine.safetensors")};
  m.addLoRAs();
  ASSERT_TRUE(f.waitForLoRAs());
  ASSERT_TRUE(m.errorMessage());
  EXPECT_TRUE(m.errorMessage()->startsWith("The LoRA could not be copied into the app. "));
  ASSERT_EQ(m.loras().size(), 1);
  EXPECT_EQ(m.loras()[0].displayName.value_or(""), "fine.safetensors");

  // A cancelled panel changes nothing.
  m.setErrorMessage(std::nullopt);
  f.chosenLoRAs.reset();
  m.addLoRAs();
  EXPECT_EQ(m.loras().size(), 1);
  EXPECT_FALSE(m.errorMessage());
}

// The copy runs on a worker: the row shows at once, marked as being added,
// and no generation starts until the entry points at its copy.
TEST(AddLoRAs, EntriesShowAtOnceAndTakeTheirCopyWhenItIsDone) {
  ModelFixture f;
  f.prepareReadyCheckpoint();
  GenerationModel& m = f.model();
  const QString file = outsideFile(f, "style.safetensors");
  f.chosenLoRAs = QStringList{file};
  QSignalSpy adding(&m, &GenerationModel::addingLoRAsChanged);
  m.addLoRAs();
  ASSERT_EQ(m.loras().size(), 1);
  const LoRAItem pending = m.loras()[0];
  EXPECT_EQ(pending.path, file);
  EXPECT_EQ(pending.displayName, "style.safetensors");
  EXPECT_TRUE(m.isAddingLoRA(pending.id));
  EXPECT_TRUE(m.isAddingLoRAs());
  EXPECT_GE(adding.count(), 1);
  m.generate();  // waits for nobody: it does nothing
  EXPECT_FALSE(m.isGenerating());
  EXPECT_TRUE(m.recentPrompts().isEmpty());

  ASSERT_TRUE(f.waitForLoRAs());
  ASSERT_EQ(m.loras().size(), 1);
  const LoRAItem done = m.loras()[0];
  EXPECT_EQ(done.id, pending.id);
  EXPECT_TRUE(done.path.startsWith(f.loraFolder() + "/")) << done.path.toStdString();
  EXPECT_EQ(testing_qt::readAll(done.path), "lora");
  EXPECT_FALSE(m.isAddingLoRA(done.id));
  // The saved list follows.
  const auto saved = RecordsJson::decodeLoRAItems(f.settings().value("generation.loras").toByteArray());
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->size(), 1);
  EXPECT_EQ((*saved)[0].path, done.path);
  m.generate();
  EXPECT_TRUE(m.isGenerating());
  ASSERT_TRUE(f.waitForIdle());
  ASSERT_EQ(f.engine()->calls().size(), 1u);
  EXPECT_EQ(f.engine()->calls()[0].loraPaths, QStringList{done.path});
}

// An entry removed while its file is copied leaves no copy in the store.
TEST(AddLoRAs, AnEntryRemovedWhileItIsCopiedLeavesNoCopy) {
  ModelFixture f;
  GenerationModel& m = f.model();
  f.chosenLoRAs = QStringList{outsideFile(f, "style.safetensors")};
  QSignalSpy adding(&m, &GenerationModel::addingLoRAsChanged);
  m.addLoRAs();
  m.setLoras({});
  EXPECT_FALSE(m.isAddingLoRAs());
  const int before = adding.count();
  // The copy's end is still reported (stopped, or finished and thrown away).
  ASSERT_TRUE(testing_qt::waitUntil([&] { return adding.count() > before; }, std::chrono::seconds(20)));
  EXPECT_TRUE(QDir(f.loraFolder()).entryList({"*.safetensors"}, QDir::Files | QDir::Hidden).isEmpty());
  EXPECT_TRUE(m.loras().isEmpty());
  EXPECT_FALSE(m.errorMessage());
}

// Quitting stops the copies; their entries stay listed and saved (with their
// source path, copied again at the next start) or take their finished copy.
TEST(AddLoRAs, QuittingDuringACopyKeepsTheEntry) {
  ModelFixture f;
  GenerationModel& m = f.model();
  const QString file = QDir(f.outsideFolder()).filePath("large.safetensors");
  testing_qt::writeFile(file, QByteArray(64 << 20, 'w'));
  f.chosenLoRAs = QStringList{file};
  QSignalSpy adding(&m, &GenerationModel::addingLoRAsChanged);
  m.addLoRAs();
  const LoRAItem entry = m.loras().value(0);
  const int before = adding.count();
  m.shutDown();
  ASSERT_TRUE(testing_qt::waitUntil([&] { return adding.count() > before; }, std::chrono::seconds(20)));
  ASSERT_EQ(m.loras().size(), 1);
  EXPECT_EQ(m.loras()[0].id, entry.id);
  const auto saved = RecordsJson::decodeLoRAItems(f.settings().value("generation.loras").toByteArray());
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->size(), 1);
  EXPECT_EQ((*saved)[0].path, m.loras()[0].path);
  EXPECT_FALSE(m.errorMessage());
}

TEST(Presets, ApplyChecksFilesClampsAndCaps) {
  ModelFixture f;
  GenerationModel& m = f.model();
  const QList<LoRAItem> current = imported(f, 1);
  m.setLoras(current);

  LoRAPreset preset;
  preset.name = "Portraits";
  preset.loras = imported(f, 12);
  preset.loras[0].strength = 3.5;
  preset.loras[1].strength = -1;
  preset.loras[2].strength = std::numeric_limits<double>::quiet_NaN();
  m.applyPreset(preset);
  ASSERT_EQ(m.loras().size(), 10);
  EXPECT_EQ(m.loras()[0].strength, 2.0);
  EXPECT_EQ(m.loras()[1].strength, 0.0);
  EXPECT_EQ(m.loras()[2].strength, 1.0);
  EXPECT_EQ(m.loras()[3].id, preset.loras[3].id);
  EXPECT_EQ(m.loras()[3].path, preset.loras[3].path);

  // A missing file, or a folder where a file should be: nothing changes.
  for (const char* kind : {"deleted", "folder"}) {
    SCOPED_TRACE(kind);
    m.setLoras(current);
    LoRAPreset broken = preset;
    QFile::remove(broken.loras[4].path);
    if (QString(kind) == "folder") QDir().mkpath(broken.loras[4].path);
    m.applyPreset(broken);
    ASSERT_TRUE(m.errorMessage());
    EXPECT_EQ(*m.errorMessage(),
              QString::fromUtf8("Some LoRA files in \u201cPortraits\u201d are missing from the app\u2019s internal store."));
    EXPECT_EQ(m.loras().size(), 1);
    EXPECT_EQ(m.loras()[0].id, current[0].id);
    m.setErrorMessage(std::nullopt);
    QDir().rmdir(broken.loras[4].path);
  }
}

TEST(Presets, SaveClampsAndReportsStoreErrors) {
  ModelFixture f;
  GenerationModel& m = f.model();
  QList<LoRAItem> loras = imported(f, 2);
  loras[0].strength = 7;
  m.setLoras(loras);
  m.savePreset("  Mine ");
  ASSERT_EQ(f.presets().presets().size(), 1);
  EXPECT_EQ(f.presets().presets()[0].name, "Mine");
  EXPECT_EQ(f.presets().presets()[0].loras[0].strength, 2.0);
  EXPECT_FALSE(m.errorMessage());

  // Overwriting keeps the identity.
  const LoRAPreset saved = f.presets().presets()[0];
  m.setLoras({loras[1]});
  m.savePreset("Renamed", saved);
  ASSERT_EQ(f.presets().presets().size(), 1);
  EXPECT_EQ(f.presets().presets()[0].id, saved.id);
  EXPECT_EQ(f.presets().presets()[0].loras.size(), 1);

  m.savePreset("   ");
  ASSERT_TRUE(m.errorMessage());
  EXPECT_TRUE(m.errorMessage()->startsWith("The LoRA preset could not be saved. "));

  // While an entry still points outside the store (its copy runs), no
  // preset is saved: a preset keeps copies only.
  m.setErrorMessage(std::nullopt);
  f.chosenLoRAs = QStringList{outsideFile(f, "new.safetensors")};
  m.addLoRAs();
  ASSERT_TRUE(m.isAddingLoRAs());
  m.savePreset("While adding");
  EXPECT_EQ(f.presets().presets().size(), 1);
  ASSERT_TRUE(f.waitForLoRAs());
  m.savePreset("After adding");
  ASSERT_EQ(f.presets().presets().size(), 2);
  for (const LoRAPreset& preset : f.presets().presets()) {
    for (const LoRAItem& item : preset.loras) EXPECT_TRUE(item.path.startsWith(f.loraFolder() + "/"));
  }
}

TEST(Presets, DeleteWhoseWriteFailsIsGoneForThisRunOnly) {
  ModelFixture f;
  GenerationModel& m = f.model();
  m.setLoras(imported(f, 1));
  m.savePreset("Keep");
  m.savePreset("Drop");
  ASSERT_EQ(f.presets().presets().size(), 2);
  const LoRAPreset drop = f.presets().presets()[0].name == "Drop" ? f.presets().presets()[0] : f.presets().presets()[1];

  // A folder in the way of the file's atomic replacement makes the write fail.
  const QString file = f.presets().filePath();
  QFile::remove(file);
  QDir().mkpath(file);
  m.deletePreset(drop);
  ASSERT_TRUE(m.errorMessage());
  EXPECT_TRUE(m.errorMessage()->startsWith("The LoRA preset could not be deleted. "));
  ASSERT_EQ(f.presets().presets().size(), 1);
  EXPECT_EQ(f.presets().presets()[0].name, "Keep");

  QDir().rmdir(file);
  m.setErrorMessage(std::nullopt);
  m.deletePreset(f.presets().presets()[0]);
  EXPECT_FALSE(m.errorMessage());
  EXPECT_TRUE(f.presets().presets().isEmpty());
}
