// The LoRA section: count, add button, strength field and slider, removal,
// and the preset controls with their confirmations.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include "ui/common/alert_dialog.h"
#include <QPushButton>
#include <QSlider>
#include <QTest>
#include <QToolButton>

#include <cmath>
#include <limits>

#include "shell_fixture.h"
#include "ui/common/elided_label.h"
#include "ui/create/lora_preset_controls.h"
#include "ui/create/lora_section.h"

using namespace shell_test;

namespace {

LoRAItem lora(const QString& name, double strength = 1.0) {
  LoRAItem item;
  item.path = "/adapters/" + name + ".safetensors";
  item.strength = strength;
  return item;
}

struct SectionFixture : ModelFixture {
  std::unique_ptr<QWidget> host = std::make_unique<QWidget>();
  LoRASection* section = nullptr;
  SectionFixture() {
    section = new LoRASection(*model, host.get());
    host->resize(360, 700);
    host->show();
  }
  ~SectionFixture() { host.reset(); }
  template <class T>
  QList<T*> all(const char* name) const {
    return section->findChildren<T*>(name);
  }
  AlertDialog* visibleBox() const {
    for (auto* box : host->findChildren<AlertDialog*>()) {
      if (box->isVisible()) return box;
    }
    return nullptr;
  }
};

TEST(LoRASection, CountAndAddButtonFollowTheListAndTheLimit) {
  SectionFixture f;
  auto* add = f.section->findChild<QToolButton*>("addLoRAButton");
  EXPECT_EQ(f.section->findChild<QLabel*>("loraCount")->text(), "0/10");
  EXPECT_TRUE(f.section->findChild<QLabel*>("noLoRAsText")->isVisible());
  QList<LoRAItem> nine;
  for (int i = 0; i < 9; ++i) nine << lora(QString("a%1").arg(i));
  f.model->setLoras(nine);
  EXPECT_TRUE(add->isEnabled());
  EXPECT_EQ(add->toolTip(), "Add a .safetensors LoRA");
  EXPECT_FALSE(f.section->findChild<QLabel*>("noLoRAsText")->isVisible());
  nine << lora("tenth");
  f.model->setLoras(nine);
  EXPECT_FALSE(add->isEnabled());
  EXPECT_EQ(add->toolTip(), "Maximum of ten LoRAs reached");
  EXPECT_EQ(f.section->findChild<QLabel*>("loraCount")->text(), "10/10");
  EXPECT_EQ(f.all<QWidget>("loraRow").size(), 10);
}

TEST(LoRASection, ARowWhoseFileIsBeingCopiedInSaysSo) {
  SectionFixture f;
  const QString file = f.root.filePath("picked/style.safetensors");
  testing_qt::writeFile(file, "weights");
  GenerationMetadata metadata;
  metadata.prompt = "p";
  metadata.pixelWidth = metadata.pixelHeight = 1024;
  LoRAItem item;
  item.path = file;
  metadata.loras = {item};
  f.model->restoreSettings(metadata);  // the copy runs on a worker
  ASSERT_EQ(f.all<QWidget>("loraRow").size(), 1);
  auto* adding = f.section->findChild<QLabel*>("loraAdding");
  ASSERT_NE(adding, nullptr);
  EXPECT_FALSE(adding->isHidden());  // its row shows on the next turn of the event loop
  ASSERT_TRUE(testing_qt::waitUntil([&] { return !f.model->isAddingLoRAs(); }));
  ASSERT_EQ(f.all<QLabel>("loraAdding").size(), 1);
  EXPECT_TRUE(f.all<QLabel>("loraAdding")[0]->isHidden());
  EXPECT_EQ(f.all<QLabel>("loraName")[0]->text(), "style.safetensors");
}

TEST(LoRASection, StrengthFieldCommitsClampedValues) {
  SectionFixture f;
  f.model->setLoras({lora("style"), lora("other", 0.5)});
  const struct {
    const char* typed;
    double stored;
  } cases[] = {{"5", 2.0}, {"-1", 0.0}, {"1e999", 1.0}, {"nan", 1.0}, {"1.3", 1.3}, {"0", 0.0}, {"abc", 0.0}};
  QLineEdit* field = f.all<QLineEdit>("strengthField").first();
  for (const auto& c : cases) {
    field->setFocus();
    field->selectAll();
    QTest::keyClicks(field, c.typed);
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_DOUBLE_EQ(f.model->loras()[0].strength, c.stored) << c.typed;
    // The other row is untouched.
    EXPECT_DOUBLE_EQ(f.model->loras()[1].strength, 0.5);
  }
  // The stored list holds the committed value.
  f.model->setLoras(f.model->loras());
  EXPECT_FALSE(f.settings.settings().value("generation.loras").toByteArray().isEmpty());
}

TEST(LoRASection, SliderStepsAndRemoval) {
  SectionFixture f;
  const LoRAItem a = lora("a"), b = lora("b"), c = lora("c");
  f.model->setLoras({a, b, c});
  QSlider* slider = f.all<QSlider>("strengthSlider")[1];
  EXPECT_EQ(slider->value(), 10);
  slider->setValue(13);
  EXPECT_DOUBLE_EQ(f.model->loras()[1].strength, 1.3);
  EXPECT_EQ(f.all<QLineEdit>("strengthField")[1]->text(), "1.3");
  f.all<QToolButton>("removeLoRAButton")[1]->click();
  const QList<LoRAItem> left = f.model->loras();
  ASSERT_EQ(left.size(), 2);
  EXPECT_EQ(left[0].id, a.id);
  EXPECT_EQ(left[1].id, c.id);
}

TEST(LoRASection, LongNamesEndInAnEllipsisAtAWholeCharacter) {
  SectionFixture f;
  const QString longName = QString("portrait_lighting_and_film_grain_adapter_").repeated(3) + QString::fromUtf8("été");
  f.model->setLoras({lora(longName), lora("short")});
  QApplication::processEvents();
  const QList<ElidedLabel*> names = f.all<ElidedLabel>("loraName");
  ASSERT_EQ(names.size(), 2);
  const QString shown = names[0]->text();
  EXPECT_TRUE(shown.endsWith(QString::fromUtf8("…")));
  EXPECT_TRUE((longName + ".safetensors").startsWith(shown.chopped(1)));
  EXPECT_LE(names[0]->fontMetrics().horizontalAdvance(shown), names[0]->contentsRect().width());
  // The whole name stays available: tooltip path and accessible name.
  EXPECT_EQ(names[0]->fullText(), longName + ".safetensors");
  EXPECT_EQ(names[0]->accessibleName(), longName + ".safetensors");
  EXPECT_EQ(names[1]->text(), "short.safetensors");
  // A wider column shows more of the name.
  f.section->resize(900, f.section->height());
  QApplication::processEvents();
  EXPECT_GT(names[0]->text().size(), shown.size());
}

TEST(LoRASection, EverythingButThePresetMenuLabelsIsDisabledWhileGenerating) {
  SectionFixture f;
  LoRAItem real = lora("a");
  real.path = f.root.filePath("a.safetensors");
  QFile file(real.path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.close();
  f.model->setLoras({real});
  f.presets->savePreset("Saved", {real});
  f.model->setPrompt("x");
  f.model->generate();
  ASSERT_TRUE(testing_qt::waitUntil([&] { return f.engine->runs.load() == 1; }));
  EXPECT_FALSE(f.section->findChild<QToolButton*>("addLoRAButton")->isEnabled());
  EXPECT_FALSE(f.section->findChild<QWidget*>("loraList")->isEnabled());
  EXPECT_FALSE(f.section->presetControls()->loadButton()->isEnabled());
  EXPECT_FALSE(f.section->presetControls()->saveButton()->isEnabled());
  f.finishRun();
  ASSERT_TRUE(testing_qt::waitUntil([&] { return !f.model->isGenerating(); }));
  EXPECT_TRUE(f.section->presetControls()->loadButton()->isEnabled());
}

TEST(LoRAPresetControls, MenuLabelsAndEnabledStates) {
  SectionFixture f;
  LoRAPresetControls* controls = f.section->presetControls();
  EXPECT_FALSE(controls->loadButton()->isEnabled());
  EXPECT_FALSE(controls->saveButton()->isEnabled());
  controls->rebuildMenu();
  ASSERT_EQ(controls->presetMenu()->actions().size(), 1);
  EXPECT_EQ(controls->presetMenu()->actions()[0]->text(), "No Saved Presets");

  f.presets->savePreset("Portraits", {lora("face", 1), lora("light", 0.75)});
  EXPECT_TRUE(controls->loadButton()->isEnabled());
  controls->rebuildMenu();
  QMenu* sub = controls->presetMenu()->actions()[0]->menu();
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(controls->presetMenu()->actions()[0]->text(), "Portraits");
  QStringList texts;
  for (QAction* action : sub->actions()) {
    if (!action->isSeparator()) texts << action->text();
  }
  EXPECT_EQ(texts, (QStringList{QString::fromUtf8("face.safetensors · 1.0"), QString::fromUtf8("light.safetensors · 0.8"),
                                "Load Preset", "Overwrite with Current LoRAs", "Delete Preset"}));
  // Without LoRAs only "Overwrite" is off.
  for (QAction* action : sub->actions()) {
    if (action->text() == "Overwrite with Current LoRAs") {
      EXPECT_FALSE(action->isEnabled());
    }
    if (action->text() == "Load Preset" || action->text() == "Delete Preset") {
      EXPECT_TRUE(action->isEnabled());
    }
  }
}

TEST(LoRAPresetControls, SavingUnderAnExistingNameAsksToOverwrite) {
  SectionFixture f;
  LoRAPresetControls* controls = f.section->presetControls();
  f.presets->savePreset("Cafe", {lora("old")});
  const QUuid existing = f.presets->presets()[0].id;
  f.model->setLoras({lora("new", 1.5)});

  controls->saveButton()->click();
  ASSERT_TRUE(controls->showsNamePrompt());
  QDialog* prompt = controls->namePrompt();
  ASSERT_NE(prompt, nullptr);
  auto* save = prompt->findChild<QPushButton*>("Save");
  auto* field = prompt->findChild<QLineEdit*>("presetNameField");
  QTest::keyClicks(field, "   ");
  EXPECT_FALSE(save->isEnabled());
  field->clear();
  field->insert(QString::fromUtf8(" café "));
  EXPECT_TRUE(save->isEnabled());
  save->click();
  EXPECT_FALSE(controls->showsNamePrompt());
  // The confirmation follows on the next turn of the event loop.
  EXPECT_FALSE(controls->pendingOverwrite().has_value());
  QApplication::processEvents();
  ASSERT_TRUE(controls->pendingOverwrite().has_value());
  AlertDialog* box = f.visibleBox();
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->text(), QString::fromUtf8("Overwrite “Cafe”?"));
  // Return cancels.
  QTest::keyClick(box, Qt::Key_Return);
  EXPECT_FALSE(controls->pendingOverwrite().has_value());
  ASSERT_EQ(f.presets->presets().size(), 1);
  EXPECT_EQ(f.presets->presets()[0].loras[0].path, "/adapters/old.safetensors");

  // Again, confirmed: same identity, new LoRAs, the typed name trimmed.
  controls->setPresetName(QString::fromUtf8(" café "));
  controls->savePreset();
  QApplication::processEvents();
  f.visibleBox()->findChild<QPushButton*>("Overwrite")->click();
  ASSERT_EQ(f.presets->presets().size(), 1);
  EXPECT_EQ(f.presets->presets()[0].id, existing);
  EXPECT_EQ(f.presets->presets()[0].name, QString::fromUtf8("café"));
  EXPECT_EQ(f.presets->presets()[0].loras[0].path, "/adapters/new.safetensors");
  EXPECT_DOUBLE_EQ(f.presets->presets()[0].loras[0].strength, 1.5);
}

TEST(LoRAPresetControls, NewNameSavesAndDeletionAsksFirst) {
  SectionFixture f;
  LoRAPresetControls* controls = f.section->presetControls();
  f.model->setLoras({lora("x")});
  controls->setPresetName("Fresh");
  controls->savePreset();
  ASSERT_EQ(f.presets->presets().size(), 1);
  const LoRAPreset preset = f.presets->presets()[0];

  controls->beginDeletion(preset);
  AlertDialog* box = f.visibleBox();
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->text(), QString::fromUtf8("Delete preset “Fresh”?"));
  box->findChild<QPushButton*>("Cancel")->click();
  EXPECT_EQ(f.presets->presets().size(), 1);
  EXPECT_FALSE(controls->pendingDeletion().has_value());
  controls->beginDeletion(preset);
  f.visibleBox()->findChild<QPushButton*>("Delete")->click();
  EXPECT_TRUE(f.presets->presets().isEmpty());
  EXPECT_FALSE(controls->pendingDeletion().has_value());
}

}  // namespace
