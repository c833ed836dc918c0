// Model setup actions against a scripted download, and the notification
// permission flow against a scripted notifier.
#include "app/model/generation_model.h"
#include "generation_model_fixture.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

using testing_qt::ModelFixture;
using testing_qt::ScriptedDownload;

namespace {
const QString kMemoryMessage = "Pictorel requires at least 16 GB of memory.";

bool consent(ModelFixture& f) { return f.settings().value("model.vorn2LicenseAccepted.v1", false).toBool(); }
}  // namespace

TEST(ModelSetup, DownloadOutcomesMapOntoTheFields) {
  struct Case {
    const char* name;
    std::function<void(ScriptedDownload&)> end;
    bool downloading;
    bool sheet;
    QString status;
    std::optional<QString> error;
    bool pathIsDefault;
  };
  const Case cases[] = {
      {"still running", [](ScriptedDownload&) {}, true, true, "Fetching", std::nullopt, false},
      {"success", [](ScriptedDownload& d) { d.succeed(); }, false, false, "Fetching", std::nullopt, true},
      {"cancelled by the download", [](ScriptedDownload& d) { d.endCancelled(); }, false, true, "Download cancelled",
       std::nullopt, false},
      {"failure", [](ScriptedDownload& d) { d.fail("The file model.safetensors failed verification."); }, false, true,
       "Fetching", QString("The file model.safetensors failed verification."), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelFixture f;
    f.settings().setValue("generation.modelPath", "/somewhere/else");
    GenerationModel& m = f.model();
    ASSERT_TRUE(m.showModelSetup());
    m.acceptTermsAndDownloadModel();
    EXPECT_TRUE(consent(f));
    ASSERT_EQ(f.downloads.size(), 1);
    EXPECT_EQ(f.downloads[0]->startedWith, f.defaultCheckpoint());
    EXPECT_TRUE(m.isDownloadingModel());
    f.downloads[0]->report(0.25, "Fetching", 80.5, 120);
    EXPECT_EQ(m.modelDownloadProgress(), 0.25);
    EXPECT_EQ(m.modelDownloadSpeedMBps(), 80.5);
    EXPECT_EQ(m.modelDownloadETASeconds(), 120.0);
    f.downloads[0]->report(0.3, "Fetching", 70, -1);
    EXPECT_FALSE(m.modelDownloadETASeconds());
    c.end(*f.downloads[0]);
    EXPECT_EQ(m.isDownloadingModel(), c.downloading);
    EXPECT_EQ(m.showModelSetup(), c.sheet);
    EXPECT_EQ(m.modelDownloadStatus(), c.status);
    EXPECT_EQ(m.modelDownloadError(), c.error);
    EXPECT_EQ(m.modelPath() == f.defaultCheckpoint(), c.pathIsDefault);
    EXPECT_EQ(m.modelDownloadProgress(), 0.3);  // last report stays
  }
}

TEST(ModelSetup, MemoryGateAndCompleteDefaultFolder) {
  {
    ModelFixture f;
    f.physicalMemory = quint64{8} << 30;
    GenerationModel& m = f.model();
    m.acceptTermsAndDownloadModel();
    EXPECT_EQ(m.modelDownloadError(), kMemoryMessage);
    EXPECT_FALSE(consent(f));
    EXPECT_FALSE(m.isDownloadingModel());
    EXPECT_TRUE(f.downloads.isEmpty());
  }
  {
    ModelFixture f;
    testing_qt::writeCompleteCheckpointLayout(f.defaultCheckpoint());
    f.settings().setValue("generation.modelPath", "/somewhere/else");
    GenerationModel& m = f.model();
    ASSERT_TRUE(m.showModelSetup());
    m.acceptTermsAndDownloadModel();
    EXPECT_TRUE(consent(f));
    EXPECT_TRUE(f.downloads.isEmpty());
    EXPECT_FALSE(m.showModelSetup());
    EXPECT_EQ(m.modelPath(), f.defaultCheckpoint());
    EXPECT_EQ(f.settings().value("generation.modelPath").toString(), f.defaultCheckpoint());
  }
}

TEST(ModelSetup, StartUpRemovesTheCheckpointADownloadReplaced) {
  ModelFixture f;
  testing_qt::writeCompleteCheckpointLayout(f.defaultCheckpoint());
  testing_qt::writeCompleteCheckpointLayout(f.defaultCheckpoint() + ".previous");
  f.settings().setValue("model.vorn2LicenseAccepted.v1", true);
  GenerationModel& m = f.model();
  EXPECT_FALSE(m.showModelSetup());
  EXPECT_FALSE(testing_qt::entryExists(f.defaultCheckpoint() + ".previous"));
  EXPECT_TRUE(QFileInfo::exists(f.defaultCheckpoint()));
}

TEST(ModelSetup, SecondPressStartsNothingAndCancelDropsLateResults) {
  ModelFixture f;
  f.settings().setValue("generation.modelPath", "/somewhere/else");
  GenerationModel& m = f.model();
  m.acceptTermsAndDownloadModel();
  m.acceptTermsAndDownloadModel();
  ASSERT_EQ(f.downloads.size(), 1);
  ScriptedDownload* first = f.downloads[0];
  first->report(0.5, "Halfway", 50, 10);

  m.cancelModelDownload();
  EXPECT_EQ(first->cancels, 1);
  EXPECT_FALSE(m.isDownloadingModel());
  EXPECT_FALSE(m.showModelSetup());
  EXPECT_EQ(m.modelDownloadStatus(), "Download cancelled");
  first->report(0.9, "Late", 50, 1);
  EXPECT_EQ(m.modelDownloadProgress(), 0.5);
  EXPECT_EQ(m.modelDownloadStatus(), "Download cancelled");

  // Agree again while the cancelled run winds down: the new run waits for it.
  m.setShowModelSetup(true);
  m.acceptTermsAndDownloadModel();
  EXPECT_TRUE(m.isDownloadingModel());
  EXPECT_EQ(m.modelDownloadProgress(), 0.0);
  EXPECT_EQ(m.modelDownloadStatus(), "Download cancelled");
  EXPECT_EQ(f.downloads.size(), 1);
  first->succeed();  // late success of the cancelled run
  EXPECT_EQ(m.modelPath(), "/somewhere/else");
  EXPECT_TRUE(m.isDownloadingModel());
  ASSERT_EQ(f.downloads.size(), 2);
  EXPECT_EQ(f.downloads[1]->starts, 1);
  f.downloads[1]->report(0.1, "Listing", 0, -1);
  EXPECT_EQ(m.modelDownloadStatus(), "Listing");
}

TEST(ModelSetup, CancelWithoutADownloadOnlyClosesTheSheet) {
  ModelFixture f;
  GenerationModel& m = f.model();
  m.acceptTermsAndDownloadModel();
  f.downloads[0]->fail("Disk full");
  ASSERT_EQ(m.modelDownloadError(), QString("Disk full"));
  m.cancelModelDownload();
  EXPECT_FALSE(m.showModelSetup());
  EXPECT_EQ(m.modelDownloadError(), QString("Disk full"));  // kept for a reopened sheet
  m.useDefaultModel();  // default folder incomplete: the sheet reopens with the error
  EXPECT_TRUE(m.showModelSetup());
  EXPECT_EQ(m.modelDownloadError(), QString("Disk full"));
  // Retry clears the error when it starts.
  m.acceptTermsAndDownloadModel();
  EXPECT_FALSE(m.modelDownloadError());
  EXPECT_EQ(f.downloads.size(), 2);
}

TEST(ModelSetup, ChooseFolderAndUseDefault) {
  ModelFixture f;
  f.prepareReadyCheckpoint();
  GenerationModel& m = f.model();
  const QString empty = QDir(f.root()).filePath("empty");
  QDir().mkpath(empty);
  f.chosenFolder = empty;
  m.chooseModelFolder();
  EXPECT_EQ(f.folderChooserCalls, 1);
  EXPECT_EQ(m.modelPath(), empty);  // not tested here
  EXPECT_EQ(f.settings().value("generation.modelPath").toString(), empty);
  f.chosenFolder.reset();
  m.chooseModelFolder();
  EXPECT_EQ(m.modelPath(), empty);

  m.useDefaultModel();  // complete: only the path changes
  EXPECT_EQ(m.modelPath(), f.defaultCheckpoint());
  EXPECT_FALSE(m.showModelSetup());
  QFile::remove(QDir(f.defaultCheckpoint()).filePath("tokenizer/tokenizer.json"));
  m.useDefaultModel();
  EXPECT_TRUE(m.showModelSetup());
}

TEST(NotificationPermission, AnswersAndSupersededRequests) {
  struct Case {
    const char* name;
    std::function<void(GenerationModel&, testing_qt::FakeNotifier&)> act;
    bool enabled;
    std::optional<QString> error;
  };
  const Case cases[] = {
      {"granted", [](GenerationModel& m, testing_qt::FakeNotifier& n) {
         m.setNotificationsEnabled(true);
         EXPECT_FALSE(m.notificationsEnabled());  // waits for the answer
         n.pending.takeFirst()(true, std::nullopt);
       },
       true, std::nullopt},
      {"denied", [](GenerationModel& m, testing_qt::FakeNotifier& n) {
         m.setNotificationsEnabled(true);
         n.pending.takeFirst()(false, std::nullopt);
       },
       false, QString("Notifications are disabled for Pictorel in the desktop’s settings.")},
      {"request failed", [](GenerationModel& m, testing_qt::FakeNotifier& n) {
         m.setNotificationsEnabled(true);
         n.pending.takeFirst()(false, QString("No session bus"));
       },
       false, QString("Notification permission could not be requested. No session bus")},
      {"on then off before the answer", [](GenerationModel& m, testing_qt::FakeNotifier& n) {
         m.setNotificationsEnabled(true);
         m.setNotificationsEnabled(false);
         n.pending.takeFirst()(true, std::nullopt);
       },
       false, std::nullopt},
      {"on twice: only the second answer counts", [](GenerationModel& m, testing_qt::FakeNotifier& n) {
         m.setNotificationsEnabled(true);
         m.setNotificationsEnabled(true);
         auto first = n.pending.takeFirst();
         auto second = n.pending.takeFirst();
         first(false, std::nullopt);
         EXPECT_FALSE(m.errorMessage());
         second(true, std::nullopt);
       },
       true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelFixture f;
    GenerationModel& m = f.model();
    c.act(m, f.notifier);
    EXPECT_EQ(m.notificationsEnabled(), c.enabled);
    EXPECT_EQ(m.errorMessage(), c.error);
    EXPECT_EQ(f.settings().value("generation.notificationsEnabled", !c.enabled).toBool(), c.enabled);
  }
}

TEST(NotificationPermission, AnswerAfterTheModelIsGoneIsIgnored) {
  ModelFixture f;
  f.model().setNotificationsEnabled(true);
  f.resetModel();
  f.notifier.pending.takeFirst()(true, std::nullopt);  // must not touch freed memory
  EXPECT_FALSE(f.settings().value("generation.notificationsEnabled", false).toBool());
}
