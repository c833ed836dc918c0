// The Create canvas: chips, placeholder texts, progress card and the dim
// layer over the preview.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QProgressBar>

#include <limits>

#include "app/model/generation_progress.h"
#include "shell_fixture.h"
#include "ui/common/animation_switch.h"
#include "ui/common/empty_state_view.h"
#include "ui/common/layer_transition.h"
#include "ui/create/create_canvas.h"
#include "ui/gallery/image_preview_area.h"
#include "ui/gallery/zoomable_image_preview.h"
#include "ui/common/content_view_state.h"

using namespace shell_test;

namespace {

struct CanvasFixture : ModelFixture {
  ContentViewState state;
  std::unique_ptr<CreateCanvas> canvas;
  CanvasFixture() {
    canvas = std::make_unique<CreateCanvas>(*model, state);
    canvas->resize(900, 700);
    canvas->show();
    QApplication::processEvents();
  }
  ~CanvasFixture() { canvas.reset(); }

  // A stored picture of 1024 x 768 shown on the canvas.
  QUrl showStoredPicture() {
    const QString path = images->rootPath() + "/vorn2-11111111-2222-3333-4444-555555555555.png";
    QImage image(1024, 768, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    image.save(path, "PNG");
    GenerationMetadata metadata;
    metadata.prompt = "p";
    metadata.pixelWidth = 1024;
    metadata.pixelHeight = 768;
    images->saveMetadata(metadata, QUrl::fromLocalFile(path));
    model->setImage(image);
    model->setCurrentImageURL(QUrl::fromLocalFile(path));
    return QUrl::fromLocalFile(path);
  }
  QStringList chipTexts() const {
    QStringList texts;
    for (QLabel* label : canvas->chipsColumn()->findChildren<QLabel*>("chipText")) {
      if (label->isVisibleTo(canvas.get())) texts << label->text();
    }
    return texts;
  }
};

TEST(CreateCanvas, PlaceholderBeforeTheFirstImage) {
  CanvasFixture f;
  ASSERT_NE(f.canvas->emptyState(), nullptr);
  EXPECT_EQ(f.canvas->emptyState()->title(), "Ready to create");
  EXPECT_EQ(f.canvas->emptyState()->description(), "Describe an image in the sidebar, then press Generate.");
  EXPECT_FALSE(f.canvas->progressOverlay()->isVisible());

  f.model->setPrompt("x");
  f.model->generate();
  ASSERT_TRUE(testing_qt::waitUntil([&] { return f.engine->runs.load() == 1; }));
  ASSERT_NE(f.canvas->emptyState(), nullptr);
  EXPECT_EQ(f.canvas->emptyState()->title(), "Your image is taking shape");
  ASSERT_TRUE(testing_qt::waitUntil([&] { return f.model->generationProgress().status() == "Encoding prompt"; }));
  EXPECT_EQ(f.canvas->emptyState()->description(), "Encoding prompt");
  EXPECT_TRUE(f.canvas->progressOverlay()->isVisible());
  f.finishRun();
  ASSERT_TRUE(testing_qt::waitUntil([&] { return !f.model->isGenerating(); }));
  EXPECT_EQ(f.canvas->emptyState(), nullptr);
  EXPECT_FALSE(f.canvas->previewArea()->image().isNull());
  EXPECT_FALSE(f.canvas->progressOverlay()->isVisible());
}

TEST(CreateCanvas, ChipsFollowTheShownImage) {
  CanvasFixture f;
  const QUrl url = f.showStoredPicture();
  EXPECT_EQ(f.chipTexts(), QStringList{QString::fromUtf8("1024 × 768 px")});
  f.model->setGenerationSeconds(12.34);
  f.model->setPeakMemoryBytes(18ull << 30);
  EXPECT_EQ(f.chipTexts(), (QStringList{QString::fromUtf8("1024 × 768 px"), "Generated in 12.3 s", "Peak memory 18 GB"}));
  // At the top right, inset by 16.
  const QRect column = f.canvas->chipsColumn()->geometry();
  EXPECT_EQ(column.top(), 16);
  EXPECT_EQ(f.canvas->width() - column.right() - 1, 16);
  EXPECT_GT(column.height(), 60);
  f.model->setGenerationSeconds(std::nullopt);
  EXPECT_EQ(f.chipTexts(), (QStringList{QString::fromUtf8("1024 × 768 px"), "Peak memory 18 GB"}));
  f.model->setPeakMemoryBytes(std::numeric_limits<quint64>::max());
  EXPECT_EQ(f.chipTexts().last(), "Peak memory 8 EB");
  // A differently spelled path still finds the item.
  const QString path = url.toLocalFile();
  const QString spelled = path.left(path.lastIndexOf('/')) + "/./" + path.mid(path.lastIndexOf('/') + 1);
  f.model->setCurrentImageURL(QUrl::fromLocalFile(spelled));
  ASSERT_TRUE(f.canvas->currentImageItem().has_value());
  // A picture that is not in the store has no chips.
  f.model->setCurrentImageURL(QUrl::fromLocalFile(f.root.filePath("elsewhere.png")));
  EXPECT_TRUE(f.chipTexts().isEmpty());
}

TEST(CreateCanvas, ProgressCardShowsStatusTimeAndBar) {
  CanvasFixture f;
  f.showStoredPicture();
  f.model->setPrompt("x");
  f.model->generate();
  ASSERT_TRUE(testing_qt::waitUntil([&] { return f.engine->runs.load() == 1; }));
  GenerationProgressOverlay* card = f.canvas->progressOverlay();
  ASSERT_TRUE(card->isVisible());
  EXPECT_TRUE(f.canvas->dimLayer()->isVisible());
  EXPECT_TRUE(f.canvas->dimLayer()->testAttribute(Qt::WA_TransparentForMouseEvents));
  EXPECT_EQ(card->width(), f.canvas->width() - 36);
  GenerationProgress& progress = f.model->generationProgress();
  progress.reset("Starting", 0.0);
  EXPECT_EQ(card->etaText(), QString::fromUtf8("Calculating ETA…"));
  EXPECT_FALSE(card->showsClock());
  EXPECT_EQ(card->filledWidth(), 0.0);
  progress.update("Denoising 4 of 8", 0.48, 187);
  EXPECT_EQ(card->statusText(), "Denoising (50%)");
  EXPECT_EQ(card->etaText(), "03:07 remaining");
  EXPECT_TRUE(card->showsClock());
  EXPECT_EQ(card->bar()->accessibleName(), "Generation progress");
  // Assistive technologies read the percentage as the bar's value.
  QAccessibleInterface* bar = QAccessible::queryAccessibleInterface(card->bar());
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(bar->role(), QAccessible::ProgressBar);
  EXPECT_EQ(bar->text(QAccessible::Value), "48%");
  EXPECT_TRUE(bar->text(QAccessible::Description).isEmpty());
  ASSERT_NE(bar->valueInterface(), nullptr);
  EXPECT_NEAR(bar->valueInterface()->currentValue().toDouble(), 0.48, 1e-9);
  EXPECT_EQ(bar->valueInterface()->maximumValue().toDouble(), 1.0);
  progress.update("Finishing image", 1.0, 0);
  EXPECT_DOUBLE_EQ(card->filledWidth(), card->bar()->width());
  f.finishRun();
  ASSERT_TRUE(testing_qt::waitUntil([&] { return !f.model->isGenerating(); }));
  EXPECT_FALSE(f.canvas->dimLayer()->isVisible());
}

TEST(CreateCanvas, TheImageLayerAndTheCardMoveInAndOut) {
  CanvasFixture f;
  AnimationSwitch::setAnimationsEnabled(true);
  ZoomableImagePreview* preview = f.canvas->previewArea()->preview();
  // The first image grows in from 0.98 and fades in.
  f.showStoredPicture();
  EXPECT_TRUE(f.canvas->imageMotion()->isRunning());
  EXPECT_NE(preview->graphicsEffect(), nullptr);
  EXPECT_EQ(f.canvas->emptyState(), nullptr);
  ASSERT_TRUE(testing_qt::waitUntil([&] { return !f.canvas->imageMotion()->isRunning(); }));
  EXPECT_EQ(preview->graphicsEffect(), nullptr);  // a still layer paints plainly
  EXPECT_DOUBLE_EQ(f.canvas->imageMotion()->progress(), 1.0);

  // The card moves in with the run and out after it; the dim fades with it.
  f.model->setPrompt("x");
  f.model->generate();
  ASSERT_TRUE(testing_qt::waitUntil([&] { return f.engine->runs.load() == 1; }));
  EXPECT_TRUE(f.canvas->progressOverlay()->isVisible());
  EXPECT_TRUE(f.canvas->dimLayer()->isVisible());
  EXPECT_TRUE(f.canvas->cardMotion()->isRunning());
  ASSERT_TRUE(testing_qt::waitUntil([&] { return !f.canvas->cardMotion()->isRunning(); }));
  f.finishRun();
  ASSERT_TRUE(testing_qt::waitUntil([&] { return !f.model->isGenerating(); }));
  EXPECT_TRUE(f.canvas->progressOverlay()->isVisible());  // on its way out
  ASSERT_TRUE(testing_qt::waitUntil([&] { return f.canvas->progressOverlay()->isHidden(); }));
  ASSERT_TRUE(testing_qt::waitUntil([&] { return f.canvas->dimLayer()->isHidden(); }));

  // Without an image, the old one fades out before the placeholder shows.
  f.model->setImage(QImage());
  EXPECT_FALSE(f.canvas->previewArea()->image().isNull());
  EXPECT_EQ(f.canvas->emptyState(), nullptr);
  ASSERT_TRUE(testing_qt::waitUntil([&] { return f.canvas->emptyState() != nullptr; }));
  EXPECT_TRUE(f.canvas->previewArea()->image().isNull());
  EXPECT_EQ(preview->graphicsEffect(), nullptr);
  AnimationSwitch::setAnimationsEnabled(false);
}

TEST(CreateCanvas, AnImageThatReturnsDuringItsExitStays) {
  CanvasFixture f;
  AnimationSwitch::setAnimationsEnabled(true);
  f.showStoredPicture();
  ASSERT_TRUE(testing_qt::waitUntil([&] { return !f.canvas->imageMotion()->isRunning(); }));
  const QImage shown = f.model->image();
  f.model->setImage(QImage());
  ASSERT_TRUE(f.canvas->imageMotion()->isRunning());
  f.model->setImage(shown);
  ASSERT_TRUE(testing_qt::waitUntil([&] { return !f.canvas->imageMotion()->isRunning(); }));
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  EXPECT_EQ(f.canvas->previewArea()->image().cacheKey(), shown.cacheKey());
  EXPECT_EQ(f.canvas->emptyState(), nullptr);
  EXPECT_DOUBLE_EQ(f.canvas->imageMotion()->progress(), 1.0);
  AnimationSwitch::setAnimationsEnabled(false);
}

TEST(CreateCanvas, DimLayerFollowsTheImageDuringARun) {
  CanvasFixture f;
  f.model->setPrompt("x");
  f.model->generate();
  ASSERT_TRUE(testing_qt::waitUntil([&] { return f.engine->runs.load() == 1; }));
  // Nothing to dim before the first image.
  EXPECT_FALSE(f.canvas->dimLayer()->isVisible());
  // An image that arrives during the run (a restored picture) is dimmed.
  f.showStoredPicture();
  EXPECT_TRUE(f.canvas->dimLayer()->isVisible());
  EXPECT_EQ(f.canvas->dimLayer()->geometry(), f.canvas->rect());
  f.model->setImage(QImage());
  EXPECT_FALSE(f.canvas->dimLayer()->isVisible());
  f.finishRun();
  ASSERT_TRUE(testing_qt::waitUntil([&] { return !f.model->isGenerating(); }));
}

}  // namespace
