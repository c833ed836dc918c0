// Every window fits the screen it opens on and opens centred on its parent
// or on that screen; the texts name this platform's keys and places.
// The offscreen screen (800 x 800) is smaller than the main window's and
// the viewer's usual sizes, so it stands for a small or scaled-up screen.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLayout>
#include <QMenuBar>
#include <QScreen>
#include <QTimeZone>

#include "app/download/app_update_checker.h"
#include "gallery_fixture.h"
#include "shell_fixture.h"
#include "ui/common/animation_switch.h"
#include "ui/common/info_button.h"
#include "ui/common/window_placement.h"
#include "ui/create/model_setup_view.h"
#include "ui/gallery/gallery_viewer.h"
#include "ui/shell/main_window.h"
#include "ui/shell/settings_view.h"

using namespace shell_test;

namespace {

// Each corner is the anchor's centre minus half the window, then clamped to the available area. On
// the anchor: 100 + (400 - 200) / 2 = 200 across and 100 + (300 - 100) / 2 = 200 down. Near the
// right and bottom edges the centred corner would be (650, 450), but a 400 x 400 window must start
// at or before 1000 - 400 = 600 and 800 - 400 = 400. The second screen starts at x = 1000, which
// gives 1000 + (800 - 200) / 2 = 1300.
TEST(WindowPlacement, CentresOnTheAnchorAndStaysOnTheScreen) {
  const QRect screen(0, 0, 1000, 800);
  struct Case {
    const char* what;
    QSize size;
    QRect anchor;
    QRect available;
    QPoint corner;
  } cases[] = {
      {"on the screen without an anchor", {400, 200}, {}, screen, {300, 300}},
      {"on the anchor", {200, 100}, {100, 100, 400, 300}, screen, {200, 200}},
      {"pushed back from the right and bottom", {400, 400}, {700, 500, 300, 300}, screen, {600, 400}},
      {"pushed back from the left and top", {400, 400}, {-200, -100, 200, 100}, screen, {0, 0}},
      {"larger than the screen: its top-left corner", {1200, 900}, {}, screen, {0, 0}},
      {"a second screen", {200, 200}, {}, {1000, 0, 800, 600}, {1300, 200}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WindowPlacement::centred(c.size, c.anchor, c.available), c.corner) << c.what;
  }
  // Width and height are limited separately, and a size that already fits is not enlarged.
  EXPECT_EQ(WindowPlacement::bounded({1450, 920}, {944, 552}), QSize(944, 552));
  EXPECT_EQ(WindowPlacement::bounded({500, 300}, {944, 552}), QSize(500, 300));
}

// The available geometry leaves out space the desktop reserves, such as panels, where the window
// system reports it.
QRect available() { return QGuiApplication::primaryScreen()->availableGeometry(); }

// The window lies inside the screen, and neither its minimum size nor what
// its layout needs is larger than the screen.
void expectFits(QWidget* window, const char* what) {
  // Showing and laying out a window posts events; they must run before its geometry is measured.
  QApplication::processEvents();
  EXPECT_TRUE(available().contains(window->frameGeometry())) << what << ": " << window->frameGeometry().x() << ","
                                                             << window->frameGeometry().y() << " "
                                                             << window->width() << "x" << window->height();
  EXPECT_TRUE(window->minimumSize().width() <= available().width() &&
              window->minimumSize().height() <= available().height())
      << what;
  // An explicit minimum size can be smaller than what the contents need, so the layout's own
  // demand is checked as well.
  const QSize needed = window->minimumSizeHint();
  EXPECT_TRUE(needed.width() <= available().width() && needed.height() <= available().height())
      << what << " needs " << needed.width() << "x" << needed.height();
}

// The window is built from the model and the checker, so both must exist first: the base class is
// constructed before the members, and the checker is declared ahead of the window. The destructor
// takes the window down while both are still alive.
struct LaunchFixture : ModelFixture {
  AppUpdateChecker checker{AppUpdateCheckerOptions{QUrl("http://127.0.0.1:9"), 100, 100, [] { return QString("1.4"); }}};
  std::unique_ptr<MainWindow> window;

  // First launch: no consent yet, so the setup sheet opens over the window.
  LaunchFixture() : ModelFixture(/*completeCheckpoint=*/false, /*consent=*/false) {
    MainWindowDependencies deps;
    // Links do nothing here, so a test can't start a browser.
    deps.openURL = [](const QUrl&) {};
    window = std::make_unique<MainWindow>(*model, checker, deps);
    window->show();
    // The sheet may not exist yet when show() returns, so the pointer is tested before its
    // visibility while events are processed.
    testing_qt::waitUntil([&] { return window->setupSheet() && window->setupSheet()->isVisible(); });
  }
  ~LaunchFixture() { window.reset(); }
};

TEST(WindowFit, MainWindowAndSetupSheetFitAndTheSheetIsCentredOnTheWindow) {
  LaunchFixture f;
  expectFits(f.window.get(), "main window");
  EXPECT_EQ(f.window->minimumSize(), QSize(760, 520));
  // The preferred 1240 x 780 is cut to the room on the screen, so the expected size is computed
  // from the screen in use and not written as a constant.
  EXPECT_EQ(f.window->size(), WindowPlacement::bounded({1240, 780}, WindowPlacement::room(f.window->screen())));
  ModelSetupView* sheet = f.window->setupSheet();
  ASSERT_NE(sheet, nullptr);
  expectFits(sheet, "setup sheet");
  const QPoint offset = sheet->frameGeometry().center() - f.window->frameGeometry().center();
  // The Manhattan length adds both offsets: 25 across and 15 down still pass, 30 and 20 do not.
  EXPECT_LE(offset.manhattanLength(), 40) << offset.x() << "," << offset.y();
}

// Settings whose deletion and quitting do nothing.
SettingsViewDependencies inertSettings() {
  SettingsViewDependencies deps;
  deps.deleteAllData = [] { return std::optional<QString>(); };
  deps.quit = [] {};
  return deps;
}

TEST(WindowFit, SettingsWindowFitsItsContentAndOpensCentredOnItsScreen) {
  ModelFixture f;
  SettingsView view(*f.model, inertSettings());
  // The application gives the window its menus after building it.
  auto* bar = new QMenuBar(&view);
  bar->addMenu(QStringLiteral("Pictorel"));
  view.layout()->setMenuBar(bar);
  view.show();
  expectFits(&view, "settings");
  // The layout's total height includes the menu bar set above, so a window sized before the menus
  // were counted would fail here.
  EXPECT_GE(view.height(), view.layout()->totalHeightForWidth(view.width())) << "content cut off";
  const QPoint offset = view.frameGeometry().center() - available().center();
  EXPECT_LE(offset.manhattanLength(), 40) << offset.x() << "," << offset.y();
}

TEST(WindowFit, ViewerFitsTheScreenWithItsDetailsAndReuseInReach) {
  AnimationSwitch::setAnimationsEnabled(false);
  gallery_testing::ImageFolder folder;
  // The picture is wider than the 800-pixel offscreen screen, so the viewer can't simply take the
  // picture's size.
  folder.add("A.png", QDateTime(QDate(2025, 3, 6), QTime(12, 0), QTimeZone::utc()), QString("a fox"),
             QSize(1024, 768));
  folder.reload();
  // constFirst() below needs a non-empty list.
  ASSERT_EQ(folder.store->items().size(), 1);
  QWidget parent;
  parent.resize(600, 400);
  parent.show();
  GalleryViewer viewer(folder.store->items().constFirst(), {"A.png"}, *folder.store, &parent);
  viewer.show();
  expectFits(&viewer, "viewer");
  // The viewer fills the room its screen offers, although its parent is only 600 x 400.
  EXPECT_EQ(viewer.size(), WindowPlacement::room(viewer.screen()));
  // Save as PNG and Reuse Settings lie inside the window.
  for (const char* name : {"saveButton", "reuseSettingsButton"}) {
    auto* button = viewer.findChild<QAbstractButton*>(name);
    ASSERT_NE(button, nullptr) << name;
    // A button's own geometry is relative to its direct parent, so its corner is mapped to the
    // viewer before the two rectangles are compared.
    const QRect inWindow(button->mapTo(&viewer, QPoint()), button->size());
    EXPECT_TRUE(viewer.rect().contains(inWindow)) << name;
  }
}

// Every text a widget shows: labels, buttons, tooltips, information texts.
QStringList shownTexts(const QWidget* root) {
  QStringList texts;
  QList<const QWidget*> widgets{root};
  // findChildren searches all levels but leaves out the root, which is why the list starts with
  // it. Hidden widgets are included, so texts that appear only in some states are collected too.
  for (const QWidget* child : root->findChildren<QWidget*>()) widgets.append(child);
  for (const QWidget* widget : widgets) {
    texts << widget->toolTip() << widget->accessibleName();
    if (auto* label = qobject_cast<const QLabel*>(widget)) texts << label->text();
    if (auto* button = qobject_cast<const QAbstractButton*>(widget)) texts << button->text();
    if (auto* info = qobject_cast<const InfoButton*>(widget)) texts << info->message();
  }
  texts.removeAll(QString());
  return texts;
}

TEST(PlatformTexts, NoTextNamesAnotherSystemsKeysOrPlaces) {
  LaunchFixture f;
  SettingsView settings(*f.model, inertSettings());
  QStringList texts = shownTexts(f.window.get()) + shownTexts(f.window->setupSheet()) + shownTexts(&settings);
  // Proves that the collection reaches the widgets' texts; with an empty list the loop below would
  // pass without checking anything.
  ASSERT_TRUE(texts.contains(QString::fromUtf8("Ctrl+\u21A9 to generate")));
  for (const QString& text : texts) {
    // The space and the full stop after "Mac" keep the search from matching longer words such as
    // "Machine".
    for (const char* foreign : {"\u2318", "macOS", "Mac ", "Mac.", "System Settings", "Application Support"}) {
      EXPECT_FALSE(text.contains(QString::fromUtf8(foreign))) << text.toStdString();
    }
  }
}

}  // namespace
