// The model setup sheet in its three states; no dismissal while the
// download runs; Return never gives consent.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "shell_fixture.h"
#include "ui/create/model_setup_view.h"

using namespace shell_test;

namespace {

struct SheetFixture : ModelFixture {
  QWidget host;
  ModelSetupView* sheet = nullptr;
  QList<QUrl> opened;
  SheetFixture() : ModelFixture(/*completeCheckpoint=*/false, /*consent=*/false) {
    host.resize(800, 600);
    host.show();
    sheet = new ModelSetupView(*model, [this](const QUrl& url) { opened << url; }, &host);
    sheet->open();
    QApplication::processEvents();
  }
  QPushButton* mainButton() const { return sheet->findChild<QPushButton*>("setupMainButton"); }
  QWidget* progressBlock() const { return sheet->findChild<QWidget*>("downloadProgressBlock"); }
  QLabel* label(const char* name) const { return sheet->findChild<QLabel*>(name); }
  QLabel* error() const { return label("downloadError"); }
};

TEST(ModelSetupView, IdleDownloadingAndFailedStates) {
  SheetFixture f;
  // Idle.
  EXPECT_EQ(f.sheet->width(), 560);
  EXPECT_FALSE(f.progressBlock()->isVisible());
  EXPECT_FALSE(f.error()->isVisible());
  EXPECT_EQ(f.mainButton()->text(), "Agree and Download");
  EXPECT_TRUE(f.mainButton()->isEnabled());

  // Downloading: before the first report.
  f.mainButton()->click();
  ASSERT_TRUE(f.model->isDownloadingModel());
  EXPECT_TRUE(f.settings.settings().value("model.vorn2LicenseAccepted.v1").toBool());
  EXPECT_TRUE(f.progressBlock()->isVisible());
  EXPECT_FALSE(f.mainButton()->isEnabled());
  EXPECT_EQ(f.label("downloadSpeed")->text(), "0.0 MB/s");
  EXPECT_EQ(f.label("downloadPercent")->text(), "0%");
  EXPECT_EQ(f.label("downloadETA")->text(), QString::fromUtf8("Calculating ETA…"));
  ASSERT_TRUE(f.download);
  Q_EMIT f.download->progress(0.996, "Downloading 3 of 9 files", 1234.56, 187);
  EXPECT_EQ(f.label("downloadStatus")->text(), "Downloading 3 of 9 files");
  EXPECT_EQ(f.label("downloadSpeed")->text(), "1,234.6 MB/s");
  EXPECT_EQ(f.label("downloadPercent")->text(), "100%");
  EXPECT_EQ(f.label("downloadETA")->text(), "ETA 03:07 remaining");

  // Failed.
  Q_EMIT f.download->failed("The file tokenizer/tokenizer.json did not match its checksum.");
  EXPECT_FALSE(f.progressBlock()->isVisible());
  EXPECT_TRUE(f.error()->isVisible());
  EXPECT_EQ(f.error()->text(), "The file tokenizer/tokenizer.json did not match its checksum.");
  EXPECT_EQ(f.mainButton()->text(), "Retry Download");
  EXPECT_TRUE(f.mainButton()->isEnabled());
}

TEST(ModelSetupView, CannotBeDismissedWhileDownloading) {
  SheetFixture f;
  f.mainButton()->click();
  ASSERT_TRUE(f.model->isDownloadingModel());
  QTest::keyClick(f.sheet, Qt::Key_Escape);
  EXPECT_TRUE(f.sheet->isVisible());
  EXPECT_FALSE(f.sheet->close());
  EXPECT_TRUE(f.sheet->isVisible());
  // Cancel stops the download and closes the sheet through the view-model.
  f.model->setShowModelSetup(true);
  f.sheet->findChild<QPushButton*>("setupCancelButton")->click();
  EXPECT_FALSE(f.model->isDownloadingModel());
  EXPECT_FALSE(f.model->showModelSetup());
  EXPECT_EQ(f.model->modelDownloadStatus(), "Download cancelled");
  EXPECT_TRUE(f.download.isNull() || f.download->cancelRequested);
}

TEST(ModelSetupView, ReturnDoesNotGiveConsent) {
  SheetFixture f;
  f.mainButton()->setFocus();
  QTest::keyClick(f.mainButton(), Qt::Key_Return);
  QTest::keyClick(f.sheet, Qt::Key_Enter);
  QApplication::processEvents();
  EXPECT_FALSE(f.model->isDownloadingModel());
  EXPECT_FALSE(f.settings.settings().value("model.vorn2LicenseAccepted.v1").toBool());
  EXPECT_TRUE(f.sheet->isVisible());
}

TEST(ModelSetupView, TermsLinksOpenTheirPages) {
  SheetFixture f;
  f.sheet->findChild<QPushButton*>("licenseLink")->click();
  f.sheet->findChild<QPushButton*>("acceptableUseLink")->click();
  EXPECT_EQ(f.opened, (QList<QUrl>{ModelSetupView::licenseURL(), ModelSetupView::acceptableUsePolicyURL()}));
}

}  // namespace
