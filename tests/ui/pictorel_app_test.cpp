// The application: launch order, the update menu command, and quitting
// after the last window.
#include <gtest/gtest.h>

#include <QMenuBar>

#include <QAction>
#include <QApplication>
#include <QDBusConnection>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include "app/download/app_update_checker.h"
#include "app/platform/single_instance.h"
#include "shell_fixture.h"
#include "ui/shell/pictorel_app.h"
#include "ui/shell/settings_view.h"

using namespace shell_test;

namespace {

// Runs a whole PictorelApp on temporary data and checks its windows, menus, shared model, data
// deletion and second start. Each test builds an AppFixture, opens windows through the app, and
// reads the effect back from widgets, files or the app's model. The stores and the notifier come
// from ModelFixture as raw pointers, so the app must go before them. ModelFixture's own model is
// not passed on, so a test has to use app->model() to reach the state the windows show.
struct AppFixture : ModelFixture {
  std::unique_ptr<PictorelApp> app;
  explicit AppFixture(SingleInstance* instance = nullptr) {
    // The shared checker asks a closed loopback port: the check fails at once.
    qputenv("PICTOREL_UPDATE_URL", "http://127.0.0.1:9");
    PictorelAppOptions options;
    // Otherwise a check could already be running when a test first looks at the menu command.
    options.checkForUpdatesAtLaunch = false;
    options.modelDependencies.generatedImages = images.get();
    options.modelDependencies.loraFiles = loraFiles.get();
    options.modelDependencies.loraPresets = presets.get();
    options.modelDependencies.notifier = &notifier;
    // 32 GiB, or 34,359,738,368 bytes. The cast comes before the shift because 32 << 30 does not
    // fit in an int.
    options.modelDependencies.physicalMemory = [] { return quint64(32) << 30; };
    options.windowDependencies.makeGallery = [](GenerationModel&, QWidget* parent) { return new QWidget(parent); };
    // All four paths lie under the temporary root, since the deletion test really removes what is
    // named here.
    options.dataLocations = [this] {
      return DataLocations{root.filePath("share/Vorn 2"), root.filePath("cache/pictorel"), root.filePath("runtime"),
                           root.filePath("config/QtProject.conf")};
    };
    options.instance = instance;
    app = std::make_unique<PictorelApp>(settings.settings(), options);
  }
  ~AppFixture() { app.reset(); }
};

TEST(PictorelApp, UpdateCommandFollowsTheRunningCheck) {
  AppFixture f;
  MainWindow* window = f.app->openMainWindow();
  QAction* check = f.app->checkForUpdatesAction(window);
  ASSERT_NE(check, nullptr);
  EXPECT_EQ(check->text(), QString::fromUtf8("Check for Updates…"));
  EXPECT_TRUE(check->isEnabled());
  check->trigger();
  // Read straight after the trigger, before the event loop can deliver the failed reply and end
  // the check.
  ASSERT_TRUE(f.app->updateChecker().isChecking());
  EXPECT_EQ(check->text(), QString::fromUtf8("Checking for Updates…"));
  EXPECT_FALSE(check->isEnabled());
  ASSERT_TRUE(testing_qt::waitUntil([&] { return !f.app->updateChecker().isChecking(); }, std::chrono::seconds(20)));
  EXPECT_EQ(check->text(), QString::fromUtf8("Check for Updates…"));
  EXPECT_TRUE(check->isEnabled());
  // A check asked for by the user always ends with a notice.
  ASSERT_TRUE(f.app->updateChecker().notice().has_value());
  EXPECT_EQ(f.app->updateChecker().notice()->kind(), UpdateCheckNotice::Kind::unavailable);
  f.app->updateChecker().setNotice(std::nullopt);
}

TEST(PictorelApp, TheSettingsWindowKeepsTheApplicationAlive) {
  AppFixture f;
  MainWindow* window = f.app->openMainWindow();
  SettingsView* settings = f.app->openSettings();
  // A top-level window of its own that counts for quitting on the last close.
  EXPECT_EQ(settings->parentWidget(), nullptr);
  EXPECT_TRUE(settings->testAttribute(Qt::WA_QuitOnClose));
  EXPECT_EQ(f.app->openSettings(), settings);  // one Settings window
  // Closing the main window leaves the application running; closing
  // Settings then ends its event loop.
  bool runningWithSettingsAlone = false;
  // The timers run inside exec() below: the main window closes first, Settings 200 ms later, and
  // after 10 seconds giveUp ends a loop that would otherwise hang the test.
  QTimer closeMain, closeSettings, giveUp;
  for (QTimer* timer : {&closeMain, &closeSettings, &giveUp}) timer->setSingleShot(true);
  QObject::connect(&closeMain, &QTimer::timeout, [&] { window->close(); });
  QObject::connect(&closeSettings, &QTimer::timeout, [&] {
    // If closing the main window had already ended the loop, this timer would not fire and the
    // flag would stay false, although exec() would still return 0.
    runningWithSettingsAlone = settings->isVisible() && f.app->mainWindows().isEmpty();
    settings->close();
  });
  QObject::connect(&giveUp, &QTimer::timeout, [] { QCoreApplication::exit(1); });
  closeMain.start(0);
  closeSettings.start(200);
  giveUp.start(10000);
  EXPECT_EQ(QApplication::exec(), 0);
  EXPECT_TRUE(runningWithSettingsAlone);
}

TEST(PictorelApp, TheSettingsWindowCarriesTheApplicationMenus) {
  AppFixture f;
  MainWindow* window = f.app->openMainWindow();
  SettingsView* settings = f.app->openSettings();
  window->close();
  QApplication::processEvents();
  ASSERT_TRUE(f.app->mainWindows().isEmpty());
  // Alone, it still offers the application's menus.
  auto* bar = settings->findChild<QMenuBar*>();
  ASSERT_NE(bar, nullptr);
  EXPECT_TRUE(bar->isVisibleTo(settings));
  QStringList menus;
  for (QAction* menu : bar->actions()) menus << menu->text();
  EXPECT_EQ(menus, (QStringList{"Pictorel", "File"}));
  QAction* check = f.app->checkForUpdatesAction(settings);
  ASSERT_NE(check, nullptr);
  EXPECT_TRUE(check->isEnabled());
  QAction* newWindow = nullptr;
  // The search is recursive, so it also reaches actions that belong to the menus below the bar.
  for (QAction* action : bar->findChildren<QAction*>()) {
    if (action->text() == "New Window") newWindow = action;
  }
  ASSERT_NE(newWindow, nullptr);
  newWindow->trigger();
  EXPECT_EQ(f.app->mainWindows().size(), 1);
}

TEST(PictorelApp, EveryWindowSharesTheOneModel) {
  AppFixture f;
  MainWindow* first = f.app->openMainWindow();
  MainWindow* second = f.app->openMainWindow();
  EXPECT_EQ(f.app->mainWindows().size(), 2);
  // The error is set on the model, not on a window, so each window has to pick it up from there.
  f.app->model().setErrorMessage(QString("shown in both"));
  QApplication::processEvents();
  EXPECT_TRUE(first->errorAlert()->isShown());
  EXPECT_TRUE(second->errorAlert()->isShown());
  // The first dismissal clears it; the other window's alert closes too.
  first->errorAlert()->dialog()->reject();
  QApplication::processEvents();
  EXPECT_FALSE(f.app->model().errorMessage().has_value());
  EXPECT_FALSE(second->errorAlert()->isShown());
}

TEST(PictorelApp, DeleteAllDataAlsoClosesThePostedNotices) {
  AppFixture f;
  f.app->openMainWindow();
  // Both files sit at paths returned by dataLocations, so the deletion is expected to take them,
  // along with the folder that holds the image.
  testing_qt::writeFile(f.root.filePath("share/Vorn 2/Generations/vorn2-a.png"), "x");
  testing_qt::writeFile(f.root.filePath("config/QtProject.conf"), "[FileDialog]\n");
  // Called directly, so no confirmation alert has to be answered.
  f.app->openSettings()->deleteAllDataAndQuit();
  EXPECT_EQ(f.notifier.removals, 1);
  EXPECT_FALSE(testing_qt::entryExists(f.root.filePath("share/Vorn 2")));
  EXPECT_FALSE(testing_qt::entryExists(f.root.filePath("config/QtProject.conf")));
}

TEST(PictorelApp, AnotherStartBringsTheLastUsedWindowForward) {
  // A lock in a fresh folder cannot already be held by a running Pictorel, so the claim below must
  // come out as primary.
  QTemporaryDir lockFolder;
  SingleInstanceOptions options;
  options.lockPath = lockFolder.filePath("instance.lock");
  options.bus = [] { return QDBusConnection(QString("no bus")); };  // the lock alone
  SingleInstance instance(options);
  ASSERT_EQ(instance.claim(), SingleInstance::Claim::primary);
  AppFixture f(&instance);
  MainWindow* first = f.app->openMainWindow();
  MainWindow* second = f.app->openMainWindow();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(second));
  // The user worked in the first window, then minimised it and moved to
  // another program; then Pictorel is started again.
  QApplication::setActiveWindow(second);
  // The first window is the last one active before focus leaves the program. That differs from
  // creation order, where the second would win, and the null activation must not wipe the memory
  // of it.
  QApplication::setActiveWindow(first);
  QApplication::setActiveWindow(nullptr);
  first->showMinimized();
  ASSERT_TRUE(first->isMinimized());
  // Plays the second start within this process, without a bus call or another Pictorel.
  instance.Activate({});
  EXPECT_FALSE(first->isMinimized());
  EXPECT_TRUE(first->isVisible());
  EXPECT_FALSE(second->isMinimized());
}

}  // namespace
