// The update check: the version grammar and order, and whole checks against
// a local site with its size and time limits.
#include "app/download/app_update_checker.h"

#include "local_model_hub.h"
#include "qt_test_support.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSignalSpy>

using testing_qt::LocalModelHub;
using testing_qt::waitUntil;

namespace {

TEST(AppUpdateChecker, VersionGrammar) {
  struct Row {
    const char* text;
    std::optional<QList<qint64>> components;
  };
  const Row rows[] = {
      {"1", QList<qint64>{1}},
      {"1.4", QList<qint64>{1, 4}},
      {"2.0.13", QList<qint64>{2, 0, 13}},
      {"10.0.0.7", QList<qint64>{10, 0, 0, 7}},
      {" 1.2.0\n", QList<qint64>{1, 2, 0}},
      {"01.002", QList<qint64>{1, 2}},
      {"999999", QList<qint64>{999999}},
      {"00000000000000000000000000000001", QList<qint64>{1}},  // 32 characters
      {"", std::nullopt},
      {"  \n", std::nullopt},
      {"1..2", std::nullopt},
      {"1.", std::nullopt},
      {".1", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"a1", std::nullopt},
      {"1a", std::nullopt},
      {"1.2-beta", std::nullopt},
      {"1000000", std::nullopt},
      {"000000000000000000000000000000001", std::nullopt},  // 33 characters
      {"99999999999999999999999", std::nullopt},
      {"+1", std::nullopt},
      {"1 .2", std::nullopt},
      {"\u0661.2", std::nullopt},  // a non-ASCII digit
  };
  for (const Row& row : rows) {
    EXPECT_EQ(AppUpdateChecker::versionComponents(QString::fromUtf8(row.text)), row.components) << row.text;
  }
}

TEST(AppUpdateChecker, VersionOrder) {
  struct Row {
    QList<qint64> version, other;
    bool older;
  };
  const Row rows[] = {
      {{1, 2}, {1, 2, 0}, false}, {{1, 2, 0}, {1, 2}, false}, {{1, 9}, {1, 10}, true},
      {{1, 10}, {1, 9}, false},   {{}, {}, false},            {{1, 2, 0, 1}, {1, 2, 1}, true},
      {{0}, {0, 0, 1}, true},     {{2}, {1, 99}, false},
  };
  for (const Row& row : rows) EXPECT_EQ(AppUpdateChecker::isOlderVersion(row.version, row.other), row.older);
}

TEST(AppUpdateChecker, NoticeIdentifiers) {
  EXPECT_EQ(UpdateCheckNotice::available("1.2.0").id(), "available-1.2.0");
  EXPECT_EQ(UpdateCheckNotice::upToDate("1.1").id(), "current-1.1");
  EXPECT_EQ(UpdateCheckNotice::unavailable().id(), "unavailable");
}

class UpdateCheckerSite : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(site.listen()); }

  std::unique_ptr<AppUpdateChecker> checker(const QString& runningVersion, int requestMs = 6000, int resourceMs = 8000) {
    AppUpdateCheckerOptions options;
    options.siteURL = site.origin();
    options.currentVersion = [runningVersion] { return runningVersion; };
    options.requestTimeoutMs = requestMs;
    options.resourceTimeoutMs = resourceMs;
    return std::make_unique<AppUpdateChecker>(options);
  }
  static void runCheck(AppUpdateChecker& checker, bool userInitiated) {
    checker.checkForUpdates(userInitiated);
    ASSERT_TRUE(checker.isChecking());
    ASSERT_TRUE(waitUntil([&] { return !checker.isChecking(); }));
  }

  LocalModelHub site;
};

TEST_F(UpdateCheckerSite, Outcomes) {
  const auto kept = UpdateCheckNotice::upToDate("earlier");
  struct Row {
    QByteArray body;
    int status;
    QString running;
    bool userInitiated;
    std::optional<UpdateCheckNotice> notice;  // nothing: the earlier notice stays
  };
  const QByteArray longBody = "1.2.0" + QByteArray(123, ' ');  // 128 bytes
  const Row rows[] = {
      {"1.2.0\n", 200, "1.1", false, UpdateCheckNotice::available("1.2.0")},
      {"1.2.0\n", 200, "1.1", true, UpdateCheckNotice::available("1.2.0")},
      {"1.2", 200, "1.2.0", false, std::nullopt},
      {"1.2", 200, "1.2.0", true, UpdateCheckNotice::upToDate("1.2.0")},
      {"1.1.9", 200, "1.2", true, UpdateCheckNotice::upToDate("1.2")},
      {"1.10", 200, "1.9", false, UpdateCheckNotice::available("1.10")},
      {"01.002", 200, "1.2", true, UpdateCheckNotice::upToDate("1.2")},
      {"1.2.0", 404, "1.1", true, UpdateCheckNotice::unavailable()},
      {"1.2.0", 404, "1.1", false, std::nullopt},
      {"1.2.0", 500, "1.1", true, UpdateCheckNotice::unavailable()},
      {longBody, 200, "1.1", true, UpdateCheckNotice::available("1.2.0")},
      {longBody + " ", 200, "1.1", true, UpdateCheckNotice::unavailable()},  // 129 bytes
      {QByteArray(4096, '1'), 200, "1.1", true, UpdateCheckNotice::unavailable()},
      {"1.2\xff", 200, "1.1", true, UpdateCheckNotice::unavailable()},  // not UTF-8
      {"1.2-beta", 200, "1.1", true, UpdateCheckNotice::unavailable()},
      {"1.2-beta", 200, "1.1", false, std::nullopt},
      {"", 200, "1.1", true, UpdateCheckNotice::unavailable()},
      {"0.0.1", 200, "", false, UpdateCheckNotice::available("0.0.1")},  // no version reads as 0
      {"0", 200, "", true, UpdateCheckNotice::upToDate("0")},
      {"2.0", 200, "1.x", true, UpdateCheckNotice::unavailable()},  // a running version outside the grammar
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body.left(40).toStdString() + " / " + std::to_string(row.status) + " / " +
                 row.running.toStdString() + (row.userInitiated ? " / menu" : " / launch"));
    site.setVersion(row.body, row.status);
    auto c = checker(row.running);
    c->setNotice(kept);
    runCheck(*c, row.userInitiated);
    EXPECT_EQ(c->notice(), row.notice ? row.notice : kept);
  }
}

TEST_F(UpdateCheckerSite, TheRequestAsksTheVersionFileOnce) {
  site.setVersion("1.0\n");
  auto c = checker("1.0");
  EXPECT_EQ(c->versionURL().path(), "/version.txt");
  EXPECT_EQ(c->downloadURL().path(), "/");
  EXPECT_EQ(c->downloadURL().fragment(), "download");
  runCheck(*c, true);
  ASSERT_EQ(site.requests().size(), 1);
  EXPECT_EQ(site.requests()[0].target, "/version.txt");
}

TEST_F(UpdateCheckerSite, ASecondCheckWhileOneRunsDoesNothing) {
  site.setVersionStalls(true);
  auto c = checker("1.0", 300, 2000);
  QSignalSpy checking(c.get(), &AppUpdateChecker::isCheckingChanged);
  c->checkForUpdates(false);
  c->checkForUpdates(true);
  ASSERT_TRUE(waitUntil([&] { return !c->isChecking(); }));
  EXPECT_EQ(site.requests().size(), 1);
  EXPECT_EQ(checking.count(), 2);
  // The launch check that ran stays silent about its failure.
  EXPECT_FALSE(c->notice());
}

TEST_F(UpdateCheckerSite, TimeLimits) {
  // No answer at all: the inactivity limit ends the check.
  site.setVersionStalls(true);
  auto stalled = checker("1.0", 300, 5000);
  QElapsedTimer clock;
  clock.start();
  runCheck(*stalled, true);
  EXPECT_EQ(stalled->notice(), UpdateCheckNotice::unavailable());
  EXPECT_LT(clock.elapsed(), 4000);

  // Bytes that trickle in keep the request alive, but not past the whole limit.
  site.setVersionStalls(false);
  site.setVersion("1.2.0" + QByteArray(100, ' '));
  site.setBytesPerSecond(40);
  auto slow = checker("1.0", 1000, 600);
  clock.restart();
  runCheck(*slow, true);
  EXPECT_EQ(slow->notice(), UpdateCheckNotice::unavailable());
  EXPECT_LT(clock.elapsed(), 2000);
}

TEST(AppUpdateChecker, PlainHttpOnlyToLoopback) {
  AppUpdateCheckerOptions options;
  options.siteURL = QUrl("http://example.com");
  options.currentVersion = [] { return QStringLiteral("1.0"); };
  AppUpdateChecker checker(options);
  checker.checkForUpdates(true);
  ASSERT_TRUE(waitUntil([&] { return !checker.isChecking(); }, std::chrono::seconds(5)));
  EXPECT_EQ(checker.notice(), UpdateCheckNotice::unavailable());
}

TEST(AppUpdateChecker, RunningVersionForDisplay) {
  const QString saved = QCoreApplication::applicationVersion();
  QCoreApplication::setApplicationVersion("");
  EXPECT_EQ(currentAppVersion(), "Unknown");
  QCoreApplication::setApplicationVersion("1.3");
  EXPECT_EQ(currentAppVersion(), "1.3");
  QCoreApplication::setApplicationVersion(saved);
}

}  // namespace
