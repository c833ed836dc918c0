// The generation run against a scripted engine: checks, snapshot, worker,
// progress relay, completion and failure mapping.
#include "app/records/app_error.h"
#include "app/model/generation_model.h"
#include "app/model/generation_progress.h"
#include "app/records/records_json.h"
#include "generation_model_fixture.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QThreadPool>
#include <QTimer>

#include <cmath>
#include <limits>
#include <thread>

using testing_qt::FakeEngine;
using testing_qt::ModelFixture;

namespace {

const QString kMemoryMessage = "Pictorel requires at least 16 GB of memory.";

QStringList pngsIn(const QString& folder) {
  return QDir(folder).entryList({"*.png"}, QDir::Files | QDir::Hidden);
}

RecentPrompt remembered(const QString& text, int age) {
  RecentPrompt p;
  p.text = text;
  p.usedAt = QDateTime::fromSecsSinceEpoch(1700000000 - age, Qt::UTC);
  return p;
}

LoRAItem storedLoRA(ModelFixture& f, const QString& name, double strength) {
  const QString source = QDir(f.outsideFolder()).filePath(name);
  testing_qt::writeFile(source, "lora");
  return f.loraFiles().importLoRA(source, strength);
}

}  // namespace

// Runs that end before the engine is called.
TEST(GenerationRun, ChecksBeforeTheRunChangeOnlyWhatTheySay) {
  struct Case {
    const char* name;
    QString prompt;
    quint64 memory;
    bool completeFolder;
    bool expectSheet;
    std::optional<QString> expectError;
  };
  const Case cases[] = {
      {"blank prompt", " \n\t ", quint64{32} << 30, true, false, std::nullopt},
      {"8 GiB machine", "cat", quint64{8} << 30, true, false, kMemoryMessage},
      {"just below 16 GiB", "cat", (quint64{16} << 30) - 1, true, false, kMemoryMessage},
      {"incomplete folder", "cat", quint64{16} << 30, false, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelFixture f;
    f.prepareReadyCheckpoint();
    if (!c.completeFolder) QFile::remove(QDir(f.defaultCheckpoint()).filePath("vae/model.safetensors.index.json"));
    f.physicalMemory = c.memory;
    GenerationModel& m = f.model();
    m.setShowModelSetup(false);
    m.setPrompt(c.prompt);
    const QList<RecentPrompt> before = {remembered("old", 1)};
    m.setRecentPrompts(before);
    if (!c.completeFolder) {
      // A generation attempt clears an earlier download error before the sheet opens.
      m.acceptTermsAndDownloadModel();
      ASSERT_TRUE(f.downloads.size() == 1);
      f.downloads[0]->fail("network down");
      ASSERT_TRUE(m.modelDownloadError());
      m.setShowModelSetup(false);
    }
    const QString statusBefore = m.generationProgress().status();
    m.generate();
    EXPECT_FALSE(m.isGenerating());
    EXPECT_EQ(m.showModelSetup(), c.expectSheet);
    EXPECT_EQ(m.errorMessage(), c.expectError);
    EXPECT_FALSE(m.modelDownloadError());
    EXPECT_EQ(m.recentPrompts(), before);
    EXPECT_EQ(m.generationProgress().status(), statusBefore);
    EXPECT_EQ(f.engine(), nullptr);  // no engine was even built
  }
}

TEST(GenerationRun, SuccessSendsTheSnapshotStoresTheImageAndItsSidecar) {
  ModelFixture f;
  f.prepareReadyCheckpoint();
  f.script->peakMemoryBytes = 123456789;
  f.script->reports = {{0.04, "Encoding prompt", -1}, {0.3, "Denoising 2 of 8", 12}, {1.0, "Ready", 0}};
  GenerationModel& m = f.model();
  m.setPrompt(" cat \n");
  m.setSelectedImageSize(ImageSize::extraLarge);
  m.setSelectedAspectRatio(ImageAspectRatio::portrait9x16);
  m.setFastMode(true);
  QList<LoRAItem> loras = {storedLoRA(f, "a.safetensors", 3.5), storedLoRA(f, "b.safetensors", -1),
                           storedLoRA(f, "c.safetensors", 1)};
  loras[2].strength = std::numeric_limits<double>::quiet_NaN();
  m.setLoras(loras);

  QSignalSpy generating(&m, &GenerationModel::isGeneratingChanged);
  m.generate();
  EXPECT_TRUE(m.isGenerating());
  EXPECT_EQ(m.generationProgress().status(), "Starting");
  EXPECT_EQ(m.loras()[0].strength, 2.0);
  EXPECT_EQ(m.loras()[1].strength, 0.0);
  EXPECT_EQ(m.loras()[2].strength, 1.0);
  ASSERT_TRUE(f.waitForIdle());

  ASSERT_NE(f.engine(), nullptr);
  const auto calls = f.engine()->calls();
  ASSERT_EQ(calls.size(), 1u);
  const testing_qt::EngineCall& call = calls[0];
  EXPECT_EQ(call.prompt, "cat");
  EXPECT_EQ(call.modelPath, f.defaultCheckpoint());
  EXPECT_EQ(call.seed, 0);
  EXPECT_EQ(call.steps, 8);
  EXPECT_EQ(call.width, 864);
  EXPECT_EQ(call.height, 1536);
  EXPECT_TRUE(call.fastMode);
  EXPECT_EQ(call.loraStrengths, (QList<double>{2.0, 0.0, 1.0}));
  EXPECT_EQ(call.loraPaths, (QStringList{loras[0].path, loras[1].path, loras[2].path}));
  // The engine writes a hidden partial file; the finished image has its own name.
  EXPECT_TRUE(QFileInfo(call.outputPath).fileName().startsWith(GenerationModel::partialImagePrefix()));
  EXPECT_EQ(QFileInfo(call.outputPath).absolutePath(), QFileInfo(f.imagesFolder()).absoluteFilePath());

  ASSERT_TRUE(m.currentImageURL());
  const QString path = m.currentImageURL()->toLocalFile();
  const QString name = QFileInfo(path).fileName();
  EXPECT_TRUE(name.startsWith("vorn2-") && name.endsWith(".png"));
  EXPECT_TRUE(uuidFromText(name.mid(6, 36)));
  EXPECT_EQ(name.mid(6, 36), name.mid(6, 36).toUpper());
  EXPECT_EQ(pngsIn(f.imagesFolder()), QStringList{name});
  EXPECT_EQ(m.image().size(), QSize(864, 1536));
  EXPECT_EQ(m.generationSeconds(), 2.5);
  EXPECT_EQ(m.peakMemoryBytes(), 123456789u);
  EXPECT_EQ(m.generationProgress().status(), "Ready");
  EXPECT_EQ(m.generationProgress().value(), 1.0);
  EXPECT_FALSE(m.errorMessage());

  ASSERT_FALSE(f.images().items().isEmpty());
  const GeneratedImageItem& first = f.images().items().front();
  EXPECT_EQ(first.url, *m.currentImageURL());
  ASSERT_TRUE(first.metadata);
  EXPECT_EQ(first.metadata->prompt, "cat");
  EXPECT_EQ(first.metadata->pixelWidth, 864);
  EXPECT_EQ(first.metadata->pixelHeight, 1536);
  EXPECT_TRUE(first.metadata->fastMode);
  EXPECT_EQ(first.metadata->generationSeconds, 2.5);
  EXPECT_EQ(first.metadata->peakMemoryBytes, 123456789u);
  ASSERT_EQ(first.metadata->loras.size(), 3);
  EXPECT_EQ(first.metadata->loras[0].strength, 2.0);

  ASSERT_EQ(m.recentPrompts().size(), 1);
  EXPECT_EQ(m.recentPrompts()[0].text, "cat");
  EXPECT_EQ(f.notifier.posts, 0);  // notifications off
}

TEST(GenerationRun, RecentPromptsMoveToTheFrontAndStayAtFifty) {
  struct Case {
    const char* name;
    QList<RecentPrompt> before;
    QString prompt;
    int expectedSize;
    std::function<void(const QList<RecentPrompt>&, const QList<RecentPrompt>&)> check;
  };
  QList<RecentPrompt> ten;
  for (int i = 0; i < 10; ++i) ten.append(remembered(QString("p%1").arg(i), i));
  QList<RecentPrompt> fifty;
  for (int i = 0; i < 50; ++i) fifty.append(remembered(QString("p%1").arg(i), i));
  QList<RecentPrompt> twice = {remembered("dog", 1), remembered("cat", 2), remembered("cat", 3)};
  // "é" precomposed and decomposed are the same prompt.
  QList<RecentPrompt> accents = {remembered(QString::fromUtf8("caf\u00e9"), 1), remembered("x", 2)};
  const Case cases[] = {
      {"at position 6 moves to the front", ten, "p5", 10,
       [](const QList<RecentPrompt>& before, const QList<RecentPrompt>& after) {
         EXPECT_EQ(after[0].text, "p5");
         EXPECT_NE(after[0].id, before[5].id);
         EXPECT_EQ(after[0].usedAt, QDateTime(QDate(2026, 3, 1), QTime(12, 0), Qt::UTC));
         EXPECT_EQ(after[1].text, "p0");
         EXPECT_EQ(after[6].text, "p6");
       }},
      {"fifty and a new prompt drops the oldest", fifty, "new", 50,
       [](const QList<RecentPrompt>&, const QList<RecentPrompt>& after) {
         EXPECT_EQ(after[0].text, "new");
         EXPECT_EQ(after[49].text, "p48");
       }},
      {"two old entries are both replaced", twice, "cat", 2,
       [](const QList<RecentPrompt>&, const QList<RecentPrompt>& after) {
         EXPECT_EQ(after[0].text, "cat");
         EXPECT_EQ(after[1].text, "dog");
       }},
      {"canonically equal texts are one prompt", accents, QString::fromUtf8("cafe\u0301"), 2,
       [](const QList<RecentPrompt>&, const QList<RecentPrompt>& after) {
         EXPECT_EQ(after[0].text, QString::fromUtf8("cafe\u0301"));
         EXPECT_EQ(after[1].text, "x");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelFixture f;
    f.prepareReadyCheckpoint();
    GenerationModel& m = f.model();
    m.setRecentPrompts(c.before);
    m.setPrompt(c.prompt);
    m.generate();
    ASSERT_TRUE(f.waitForIdle());
    ASSERT_EQ(m.recentPrompts().size(), c.expectedSize);
    c.check(c.before, m.recentPrompts());
    const auto stored = RecordsJson::decodeRecentPrompts(f.settings().value("generation.recentPrompts").toByteArray());
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, m.recentPrompts());
  }
}

// Failures: the previous image stays, the output is gone, status and alert
// follow the mapping.
TEST(GenerationRun, FailuresRestoreThePreviousResultAndMapTheError) {
  struct Case {
    const char* name;
    std::function<void(ModelFixture&)> script;
    QString status;
    std::optional<QString> error;
    bool incompatible;
  };
  const Case cases[] = {
      {"engine failure", [](ModelFixture& f) {
         f.script->error = EngineError{"com.tolvane.vorn2.inference", 1, "The selected folder is not a Vorn 2 checkpoint.", {}};
       },
       "Generation failed", QString("The selected folder is not a Vorn 2 checkpoint."), false},
      {"out of memory", [](ModelFixture& f) {
         f.script->error = EngineError{"com.tolvane.vorn2.inference", 4, "Metal ran out of memory", {}};
       },
       "Generation failed", QString("Metal ran out of memory"), false},
      {"cancel code in another domain is a failure", [](ModelFixture& f) {
         f.script->error = EngineError{"other.domain", 2, "Stopped", {}};
       },
       "Generation failed", QString("Stopped"), false},
      {"incompatible LoRA", [](ModelFixture& f) {
         f.script->error = EngineError{"com.tolvane.vorn2.inference", 3, "style.safetensors does not fit",
                                       {{"LoRAPath", "/x/style.safetensors"}}};
       },
       "Incompatible LoRA", std::nullopt, true},
      {"watermark failure", [](ModelFixture& f) {
         f.watermark = [](const QString&, double) { throw AppError("The watermark could not be rendered."); };
       },
       "Generation failed", QString("The watermark could not be rendered."), false},
      {"no image in the file", [](ModelFixture& f) { f.script->fileBytes = "not a png"; },
       "Generation failed", QString("The generated image could not be opened."), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelFixture f;
    f.prepareReadyCheckpoint();
    GenerationModel& m = f.model();
    m.setPrompt("first");
    m.generate();
    ASSERT_TRUE(f.waitForIdle());
    const std::optional<QUrl> firstURL = m.currentImageURL();
    ASSERT_TRUE(firstURL);
    const qint64 firstKey = m.image().cacheKey();

    c.script(f);
    f.script->reports = {{0.5, "Denoising 4 of 8", 3}};
    m.setPrompt("second");
    m.generate();
    ASSERT_TRUE(f.waitForIdle());
    EXPECT_EQ(m.currentImageURL(), firstURL);
    EXPECT_EQ(m.image().cacheKey(), firstKey);
    EXPECT_EQ(m.generationProgress().status(), c.status);
    EXPECT_FALSE(m.generationProgress().etaSeconds());
    EXPECT_EQ(m.errorMessage(), c.error);
    EXPECT_EQ(m.incompatibleLoRAPath().has_value(), c.incompatible);
    if (c.incompatible) {
      EXPECT_EQ(*m.incompatibleLoRAPath(), "/x/style.safetensors");
      EXPECT_EQ(*m.incompatibleLoRAReason(), "style.safetensors does not fit");
    }
    EXPECT_EQ(pngsIn(f.imagesFolder()), QStringList{firstURL->fileName()});
    EXPECT_EQ(f.images().items().size(), 1);
  }
}

TEST(GenerationRun, ZeroPeakLeavesNoFigureAndNoSidecarKey) {
  ModelFixture f;
  f.prepareReadyCheckpoint();
  f.script->peakMemoryBytes = 0;
  GenerationModel& m = f.model();
  m.generate();
  ASSERT_TRUE(f.waitForIdle());
  ASSERT_TRUE(m.currentImageURL());
  EXPECT_FALSE(m.peakMemoryBytes());
  QFile sidecar(GeneratedImageStore::sidecarPath(m.currentImageURL()->toLocalFile()));
  ASSERT_TRUE(sidecar.open(QIODevice::ReadOnly));
  const QByteArray json = sidecar.readAll();
  EXPECT_FALSE(json.contains("peakMemoryBytes")) << json.toStdString();
  EXPECT_TRUE(json.contains("generationSeconds"));
}

TEST(GenerationRun, SidecarWriteFailureKeepsImageAndReady) {
  ModelFixture f;
  f.prepareReadyCheckpoint();
  GenerationModel& m = f.model();
  // The watermark step runs on the worker, before the completion writes the
  // sidecar: it plants a directory where that sidecar will go.
  f.watermark = [&f](const QString& partial, double) {
    const QString name = QFileInfo(partial).fileName();  // .vorn2-<UUID>.partial.png
    const QString uuid = name.mid(GenerationModel::partialImagePrefix().size(), 36);
    QDir().mkpath(QDir(f.imagesFolder()).filePath("vorn2-" + uuid + ".json"));
  };
  m.generate();
  ASSERT_TRUE(f.waitForIdle());
  ASSERT_TRUE(m.currentImageURL());
  EXPECT_FALSE(m.image().isNull());
  EXPECT_EQ(m.generationProgress().status(), "Ready");
  ASSERT_TRUE(m.errorMessage());
  EXPECT_TRUE(m.errorMessage()->startsWith("The image was generated, but its metadata could not be saved. "))
      << m.errorMessage()->toStdString();
}

// A file that already holds the final name is never replaced nor removed:
// the run fails and only its staged file goes.
TEST(GenerationRun, AFinalNameAlreadyTakenFailsTheRunAndKeepsThatFile) {
  ModelFixture f;
  f.prepareReadyCheckpoint();
  GenerationModel& m = f.model();
  QString taken;
  f.watermark = [&](const QString& partial, double) {
    const QString name = QFileInfo(partial).fileName();  // .vorn2-<UUID>.partial.png
    taken = QDir(f.imagesFolder()).filePath("vorn2-" + name.mid(GenerationModel::partialImagePrefix().size(), 36) + ".png");
    testing_qt::writeFile(taken, "someone else's");
  };
  m.generate();
  ASSERT_TRUE(f.waitForIdle());
  EXPECT_EQ(m.generationProgress().status(), "Generation failed");
  EXPECT_TRUE(m.errorMessage());
  EXPECT_FALSE(m.currentImageURL());
  EXPECT_EQ(testing_qt::readAll(taken), "someone else's");
  EXPECT_EQ(pngsIn(f.imagesFolder()), QStringList{QFileInfo(taken).fileName()});
  EXPECT_FALSE(QFileInfo::exists(GeneratedImageStore::sidecarPath(taken)));
}

TEST(GenerationRun, BusyRunIgnoresGenerateAndDoubleCancelCallsTheEngineOnce) {
  ModelFixture f;
  f.prepareReadyCheckpoint();
  f.script->reports = {{0.2, "Denoising 1 of 8", 10}};
  f.script->holdAfterReports = true;
  GenerationModel& m = f.model();
  m.generate();
  ASSERT_TRUE(m.isGenerating());
  ASSERT_NE(f.engine(), nullptr);
  ASSERT_TRUE(f.engine()->waitUntilHeld());
  ASSERT_TRUE(testing_qt::waitUntil([&] { return m.generationProgress().status().startsWith("Denoising"); }));
  const double valueBefore = m.generationProgress().value();

  m.setPrompt("another");
  m.generate();  // busy: nothing
  EXPECT_EQ(m.recentPrompts().size(), 1);

  m.cancelGeneration();
  EXPECT_TRUE(m.isCancelling());
  EXPECT_EQ(m.generationProgress().status(), "Cancelling…");
  m.cancelGeneration();
  ASSERT_TRUE(f.waitForIdle());
  EXPECT_EQ(f.engine()->cancelCalls(), 1);
  EXPECT_EQ(f.engine()->calls().size(), 1u);
  EXPECT_EQ(m.generationProgress().status(), "Cancelled");
  EXPECT_EQ(m.generationProgress().value(), valueBefore);
  EXPECT_FALSE(m.errorMessage());
  EXPECT_FALSE(m.isCancelling());
  EXPECT_FALSE(m.currentImageURL());
  EXPECT_TRUE(pngsIn(f.imagesFolder()).isEmpty());
}

TEST(GenerationRun, ReportsQueuedBeforeACancelAreDropped) {
  ModelFixture f;
  f.prepareReadyCheckpoint();
  f.script->reports = {{0.3, "Denoising 2 of 8", 9}, {0.4, "Denoising 3 of 8", 8}};
  f.script->holdAfterReports = true;
  GenerationModel& m = f.model();
  QStringList statuses;
  QObject::connect(&m.generationProgress(), &GenerationProgress::statusChanged,
                   [&] { statuses.append(m.generationProgress().status()); });
  m.generate();
  // The reports are queued but not delivered: no event loop has run yet.
  ASSERT_TRUE(f.engine()->waitUntilHeld());
  m.cancelGeneration();
  ASSERT_TRUE(f.waitForIdle());
  EXPECT_EQ(statuses.filter("Denoising").size(), 0) << statuses.join(" | ").toStdString();
  EXPECT_EQ(statuses.last(), "Cancelled");
  EXPECT_EQ(m.generationProgress().value(), 0.0);
}

TEST(GenerationRun, NotificationIsPostedOnlyWhenEnabled) {
  for (bool enabled : {false, true}) {
    SCOPED_TRACE(enabled);
    ModelFixture f;
    f.prepareReadyCheckpoint();
    f.settings().setValue("generation.notificationsEnabled", enabled);
    GenerationModel& m = f.model();
    m.generate();
    ASSERT_TRUE(f.waitForIdle());
    EXPECT_EQ(f.notifier.posts, enabled ? 1 : 0);
  }
}

TEST(GenerationRun, LoRAThatIsNotARegularFileNeverReachesTheEngine) {
  ModelFixture f;
  f.prepareReadyCheckpoint();
  GenerationModel& m = f.model();
  LoRAItem item;
  item.path = QDir(f.loraFolder()).filePath("folder.safetensors");
  QDir().mkpath(item.path);
  m.setLoras({item});
  m.generate();
  ASSERT_TRUE(f.waitForIdle());
  EXPECT_EQ(f.engine()->calls().size(), 0u);
  EXPECT_EQ(m.incompatibleLoRAPath(), item.path);
  EXPECT_EQ(m.generationProgress().status(), "Incompatible LoRA");
}

// The engine's files are written under a hidden name; the finished image
// takes its own name only once its sidecar is in place.
TEST(GenerationRun, TheSidecarIsInPlaceBeforeTheImageTakesItsName) {
  ModelFixture f;
  f.prepareReadyCheckpoint();
  GenerationModel& m = f.model();
  testing_qt::FolderArrivals arrivals(f.imagesFolder());
  m.generate();
  ASSERT_TRUE(f.waitForIdle());
  ASSERT_TRUE(m.currentImageURL());
  const QString image = m.currentImageURL()->fileName();
  const QString sidecar = QFileInfo(GeneratedImageStore::sidecarPath(m.currentImageURL()->toLocalFile())).fileName();
  const QStringList arrived = arrivals.names();
  ASSERT_GE(arrived.indexOf(sidecar), 0) << arrived.join(", ").toStdString();
  EXPECT_LT(arrived.indexOf(sidecar), arrived.indexOf(image)) << arrived.join(", ").toStdString();
  EXPECT_EQ(pngsIn(f.imagesFolder()), QStringList{image});
}

// Destroying the model ends the run first; a run whose completion will never
// be delivered leaves no file, even when the engine wrote one.
TEST(GenerationRun, DestroyingTheModelDuringARunCancelsAndWaits) {
  for (const bool workerDone : {false, true}) {
    SCOPED_TRACE(workerDone ? "worker done, completion queued" : "engine busy");
    ModelFixture f;
    f.prepareReadyCheckpoint();
    f.script->holdAfterReports = !workerDone;
    f.script->writeImageWhenCancelled = true;
    f.script->delayAfterCancel = std::chrono::milliseconds(100);
    GenerationModel& m = f.model();
    m.generate();
    if (workerDone) {
      ASSERT_TRUE(QThreadPool::globalInstance()->waitForDone(10000));
    } else {
      ASSERT_TRUE(f.engine()->waitUntilHeld());
    }
    f.resetModel();  // returns only after the worker ended
    EXPECT_EQ(f.script->returns.load(), 1);
    EXPECT_TRUE(pngsIn(f.imagesFolder()).isEmpty()) << pngsIn(f.imagesFolder()).join(", ").toStdString();
  }
}

// Quitting delivers the run's completion before it returns, whether the run
// ends as a cancel or finished (before or despite the cancel).
TEST(GenerationRun, ShutDownDeliversTheCompletionBeforeReturning) {
  enum class Run { cancelledLeavingItsFile, finishedBeforeTheQuit, finishedDespiteTheCancel };
  for (const Run run : {Run::cancelledLeavingItsFile, Run::finishedBeforeTheQuit, Run::finishedDespiteTheCancel}) {
    SCOPED_TRACE(int(run));
    ModelFixture f;
    f.prepareReadyCheckpoint();
    f.script->holdAfterReports = run != Run::finishedBeforeTheQuit;
    f.script->writeImageWhenCancelled = true;
    f.script->ignoresCancel = run == Run::finishedDespiteTheCancel;
    GenerationModel& m = f.model();
    m.generate();
    std::thread releaser;
    if (run == Run::finishedBeforeTheQuit) {
      // The worker has ended; its completion waits in the event queue.
      ASSERT_TRUE(QThreadPool::globalInstance()->waitForDone(10000));
    } else {
      ASSERT_TRUE(f.engine()->waitUntilHeld());
      if (run == Run::finishedDespiteTheCancel) {
        FakeEngine* engine = f.engine();
        releaser = std::thread([engine] {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          engine->release();
        });
      }
    }
    m.shutDown();
    if (releaser.joinable()) releaser.join();
    EXPECT_FALSE(m.isGenerating());
    if (run == Run::cancelledLeavingItsFile) {
      EXPECT_EQ(m.generationProgress().status(), "Cancelled");
      EXPECT_TRUE(pngsIn(f.imagesFolder()).isEmpty()) << pngsIn(f.imagesFolder()).join(", ").toStdString();
      continue;
    }
    EXPECT_EQ(m.generationProgress().status(), "Ready");
    ASSERT_TRUE(m.currentImageURL());
    const QString image = m.currentImageURL()->toLocalFile();
    EXPECT_EQ(pngsIn(f.imagesFolder()), QStringList{QFileInfo(image).fileName()});
    EXPECT_TRUE(QFileInfo(GeneratedImageStore::sidecarPath(image)).isFile());
  }
}

// While quitting waits for the engine, events go on being handled (the
// closed windows leave the screen at once).
TEST(GenerationRun, ShutDownKeepsHandlingEventsWhileTheEngineWindsDown) {
  ModelFixture f;
  f.prepareReadyCheckpoint();
  f.script->holdAfterReports = true;
  f.script->ignoresCancel = true;  // a long step: the cancel is seen only at its end
  GenerationModel& m = f.model();
  m.generate();
  ASSERT_TRUE(f.engine()->waitUntilHeld());
  std::atomic<bool> handled{false};
  QTimer::singleShot(0, [&] { handled = true; });
  FakeEngine* engine = f.engine();
  std::atomic<bool> releasedByTimeout{false};
  std::thread releaser([&] {
    // The engine goes on only once the event was handled (or after a while).
    for (int i = 0; i < 200 && !handled; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    releasedByTimeout = !handled;
    engine->release();
  });
  m.shutDown();
  releaser.join();
  EXPECT_FALSE(releasedByTimeout.load());
  EXPECT_FALSE(m.isGenerating());
}
