// End to end through the real engine bridge on the tiny synthetic
// checkpoint: Generate ends with a watermarked PNG and its sidecar, and a
// cancel during a denoising step leaves nothing behind.
#include "app/model/generation_model.h"
#include "app/model/generation_progress.h"
#include "app/watermark/generation_watermark.h"
#include "generation_model_fixture.h"
#include "synthetic_checkpoint.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QImage>

#include <cmath>

using testing_qt::ModelFixture;

namespace {

class BridgeModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::filesystem::path checkpoint = vorn_test::tinyCheckpointFolder();
    checkpointPath = QString::fromStdString(checkpoint.string());
    resources = QString::fromStdString(vorn_test::syntheticResourceFolder(checkpoint).string());
    f.settings().setValue("model.vorn2LicenseAccepted.v1", true);
    f.settings().setValue("generation.modelPath", checkpointPath);
    f.settings().setValue("generation.imageSize", 512);
    f.settings().setValue("generation.aspectRatio", "16:9");
    f.settings().setValue("generation.prompt", "a red fox in the snow");
  }

  std::unique_ptr<GenerationModel> makeModel(WatermarkApplier watermark = {}) {
    GenerationModelDependencies d = f.dependencies();
    const QString folder = resources;
    d.engineFactory = [folder] { return makeBridgeEngine(folder); };
    d.applyWatermark = std::move(watermark);  // empty: the real watermark
    return std::make_unique<GenerationModel>(d);
  }

  ModelFixture f;
  QString checkpointPath;
  QString resources;
};

// Pixels that differ in rows [top, bottom) (colour-space tags aside).
int differingPixels(const QImage& a, const QImage& b, int top, int bottom) {
  int count = 0;
  for (int y = top; y < bottom; ++y) {
    for (int x = 0; x < a.width(); ++x) count += a.pixel(x, y) != b.pixel(x, y);
  }
  return count;
}

QStringList filesIn(const QString& folder) {
  return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
}

}  // namespace

TEST_F(BridgeModelTest, GenerateEndsWithAWatermarkedImageAndItsSidecar) {
  QImage beforeWatermark;
  auto model = makeModel([&](const QString& path, double seconds) {
    beforeWatermark = QImage(path);
    GenerationWatermark::apply(path, seconds, "Test Machine");
  });
  GenerationModel& m = *model;
  ASSERT_FALSE(m.showModelSetup());
  m.generate();
  ASSERT_TRUE(m.isGenerating());
  ASSERT_TRUE(testing_qt::waitUntil([&] { return !m.isGenerating(); }, std::chrono::minutes(10)));
  ASSERT_FALSE(m.errorMessage()) << m.errorMessage()->toStdString();
  EXPECT_EQ(m.generationProgress().status(), "Ready");

  ASSERT_TRUE(m.currentImageURL());
  const QString path = m.currentImageURL()->toLocalFile();
  const QImage written(path);
  ASSERT_EQ(written.size(), QSize(512, 288));
  EXPECT_EQ(m.image().size(), QSize(512, 288));
  // The label sits near the bottom: the rows above its glass and shadow
  // are the engine's own.
  ASSERT_EQ(beforeWatermark.size(), written.size());
  const QImage engine = beforeWatermark.convertToFormat(QImage::Format_RGB888);
  const QImage marked = written.convertToFormat(QImage::Format_RGB888);
  const GenerationWatermark::Metrics metrics =
      GenerationWatermark::metrics(GenerationWatermark::labelText("Test Machine", 1), 512, 288);
  const int glassTop = 288 - int(std::ceil(metrics.glassRect.y() + metrics.glassRect.height()));
  const int untouched = glassTop - 40;
  ASSERT_GT(untouched, 0);
  EXPECT_EQ(differingPixels(engine, marked, 0, untouched), 0);
  EXPECT_GT(differingPixels(engine, marked, glassTop, 288), 1000);

  QStringList expectedFiles = {m.currentImageURL()->fileName(),
                               QFileInfo(GeneratedImageStore::sidecarPath(path)).fileName()};
  expectedFiles.sort();
  QStringList files = filesIn(f.imagesFolder());
  files.sort();
  EXPECT_EQ(files, expectedFiles);
  ASSERT_FALSE(f.images().items().isEmpty());
  const GeneratedImageItem& first = f.images().items().front();
  EXPECT_EQ(first.url, *m.currentImageURL());
  ASSERT_TRUE(first.metadata);
  EXPECT_EQ(first.metadata->prompt, "a red fox in the snow");
  EXPECT_EQ(first.metadata->pixelWidth, 512);
  EXPECT_EQ(first.metadata->pixelHeight, 288);
  ASSERT_TRUE(m.peakMemoryBytes());
  EXPECT_GT(*m.peakMemoryBytes(), 0u);
  EXPECT_EQ(first.metadata->peakMemoryBytes, m.peakMemoryBytes());
  EXPECT_TRUE(first.metadata->generationSeconds);
}

TEST_F(BridgeModelTest, CancelDuringAStepEndsCancelledWithNoFile) {
  auto model = makeModel([](const QString&, double) {});
  GenerationModel& m = *model;
  bool requested = false;
  QObject::connect(&m.generationProgress(), &GenerationProgress::statusChanged, [&] {
    if (!requested && m.generationProgress().status().startsWith("Denoising")) {
      requested = true;
      m.cancelGeneration();
    }
  });
  m.generate();
  ASSERT_TRUE(testing_qt::waitUntil([&] { return !m.isGenerating(); }, std::chrono::minutes(10)));
  EXPECT_TRUE(requested);
  EXPECT_EQ(m.generationProgress().status(), "Cancelled");
  EXPECT_FALSE(m.errorMessage());
  EXPECT_FALSE(m.currentImageURL());
  EXPECT_TRUE(filesIn(f.imagesFolder()).isEmpty()) << filesIn(f.imagesFolder()).join(",").toStdString();
}
