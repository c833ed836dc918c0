// The gallery workspace over a real store: the three states, the counts,
// the settings, the cells, both confirmations, and the viewer it opens.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QScrollBar>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QStackedWidget>
#include <QTest>
#include <QVBoxLayout>
#include <QApplication>
#include <QTimeZone>
#include <QToolButton>

#include "gallery_fixture.h"
#include "qt_test_support.h"
#include "ui/common/animation_switch.h"
#include "ui/common/empty_state_view.h"
#include "ui/common/text_styles.h"
#include "ui/gallery/gallery_grid_view.h"
#include "ui/gallery/gallery_items_model.h"
#include "ui/gallery/gallery_view.h"
#include "ui/gallery/gallery_viewer.h"

namespace {

using gallery_testing::ImageFolder;
using gallery_testing::RecordingConfirmation;

const QDateTime kDay(QDate(2025, 3, 6), QTime(12, 0), QTimeZone::utc());

struct GalleryFixture : ::testing::Test {
  ImageFolder folder;
  testing_qt::TemporarySettings settings;
  RecordingConfirmation confirmation;
  QList<QUrl> deleted;
  int clears = 0, folderOpens = 0;
  QList<GenerationMetadata> reused;

  GalleryFixture() { AnimationSwitch::setAnimationsEnabled(false); }

  std::unique_ptr<GalleryView> makeView() {
    folder.reload();
    GalleryViewDependencies deps;
    deps.settings = &settings.settings();
    deps.today = [] { return QDate(2025, 3, 6); };
    auto view = std::make_unique<GalleryView>(*folder.store, deps);
    confirmation.watch(view->deletionAlert());
    confirmation.watch(view->deleteAllAlert());
    QObject::connect(view.get(), &GalleryView::deleteImageRequested, view.get(), [this](const QUrl& url) {
      deleted.append(url);
      folder.store->deleteImage(url);
    });
    QObject::connect(view.get(), &GalleryView::clearGalleryRequested, view.get(), [this] { ++clears; });
    QObject::connect(view.get(), &GalleryView::openImagesFolderRequested, view.get(), [this] { ++folderOpens; });
    QObject::connect(view.get(), &GalleryView::reuseSettingsRequested, view.get(),
                     [this](const GenerationMetadata& m) { reused.append(m); });
    view->resize(1200, 800);
    return view;
  }
};

TEST_F(GalleryFixture, EmptyStoreShowsNoGenerationsEvenWhileSearching) {
  auto view = makeView();
  view->show();
  EXPECT_EQ(view->detailStack()->currentWidget(), view->emptyState());
  EXPECT_EQ(view->emptyState()->title(), "No Generations Yet");
  EXPECT_FALSE(view->deleteAllButton()->isEnabled());
  view->setSearchText("cat");
  EXPECT_EQ(view->detailStack()->currentWidget(), view->emptyState());
  EXPECT_TRUE(view->matchRow()->isVisibleTo(view.get()));
  EXPECT_EQ(view->matchCountLabel()->text(), "0");
}

TEST_F(GalleryFixture, SearchStatesAndCounts) {
  folder.add("a.png", kDay, QString("a CAT"));
  folder.add("b.png", kDay.addSecs(60), QString("a dog"));
  folder.add("c.png", kDay.addSecs(120));
  auto view = makeView();
  view->show();
  struct Case {
    QString search;
    int state;  // 1 grid, 2 no results
    QString matches;
    bool matchRowShown;
  } cases[] = {{"", 1, "3", false}, {"   ", 1, "3", true}, {"cat", 1, "1", true}, {"zebra", 2, "0", true}};
  for (const auto& c : cases) {
    view->setSearchText(c.search);
    EXPECT_EQ(view->detailStack()->currentIndex(), c.state) << c.search.toStdString();
    EXPECT_EQ(view->imageCountLabel()->text(), "3");
    EXPECT_EQ(view->matchCountLabel()->text(), c.matches) << c.search.toStdString();
    EXPECT_EQ(view->matchRow()->isVisibleTo(view.get()), c.matchRowShown) << c.search.toStdString();
  }
  view->setSearchText("zebra");
  EXPECT_EQ(view->noResultsState()->title(), QString::fromUtf8("No Results for \u201Czebra\u201D"));
  EXPECT_TRUE(view->deleteAllButton()->isEnabled());
}

TEST_F(GalleryFixture, SettingsAreReadValidatedAndWrittenOnEverySet) {
  settings.settings().setValue("gallery.thumbnailSize", 5000);
  settings.settings().setValue("gallery.sortOrder", "sideways");
  folder.add("a.png", kDay, QString("x"));
  auto view = makeView();
  EXPECT_EQ(view->thumbnailSize(), 320);
  EXPECT_EQ(view->sortOrder(), GallerySortOrder::newestFirst);
  EXPECT_EQ(settings.settings().value("gallery.thumbnailSize").toInt(), 5000);  // left alone until set
  for (int step : {0, 3, 21}) {
    view->thumbnailSlider()->setValue(step);
    EXPECT_EQ(settings.settings().value("gallery.thumbnailSize").toDouble(), 110 + 10 * step);
    EXPECT_EQ(view->grid()->thumbnailSize(), 110 + 10 * step);
  }
  view->sortButton(GallerySortOrder::oldestFirst)->click();
  EXPECT_EQ(settings.settings().value("gallery.sortOrder").toString(), "oldestFirst");
  EXPECT_EQ(view->sortOrder(), GallerySortOrder::oldestFirst);
  settings.settings().remove("gallery.sortOrder");
  view->setSortOrder(GallerySortOrder::oldestFirst);  // an equal value is written too
  EXPECT_EQ(settings.settings().value("gallery.sortOrder").toString(), "oldestFirst");
}

TEST_F(GalleryFixture, OldestFirstReversesSectionsAndCells) {
  folder.add("old.png", kDay.addDays(-3), QString("x"));
  folder.add("y1.png", kDay.addDays(-1), QString("x"));
  folder.add("y2.png", kDay.addDays(-1).addSecs(5), QString("x"));
  folder.add("today.png", kDay, QString("x"));
  auto view = makeView();
  EXPECT_EQ(view->itemsModel()->fileNames(), QStringList({"today.png", "y2.png", "y1.png", "old.png"}));
  EXPECT_EQ(view->navigationItemIDs(), view->itemsModel()->fileNames());
  view->setSortOrder(GallerySortOrder::oldestFirst);
  EXPECT_EQ(view->itemsModel()->fileNames(), QStringList({"old.png", "y1.png", "y2.png", "today.png"}));
  EXPECT_EQ(view->itemsModel()->groups().size(), 3);
}

TEST_F(GalleryFixture, CellsTellTheirPictureAsPlainText) {
  folder.add("a.png", kDay, QString("<b>bold</b> & a < b"), QSize(1024, 768));
  folder.add("b.png", kDay.addSecs(-5), std::nullopt, QSize(1024, 768));
  auto view = makeView();
  view->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
  GalleryGridView* grid = view->grid();
  const QRectF first = grid->cellRect(0);
  ASSERT_FALSE(first.isEmpty());
  EXPECT_EQ(first.width(), 190);
  EXPECT_EQ(grid->toolTipAt(first.center().toPoint()), "<b>bold</b> & a < b");
  EXPECT_EQ(grid->toolTipAt(grid->cellRect(1).center().toPoint()), QString::fromUtf8("1024 \u00D7 768 px"));
  EXPECT_EQ(grid->toolTipAt(grid->deleteButtonRect(0).center().toPoint()), "Delete image");
  QAccessibleInterface* gridAccess = QAccessible::queryAccessibleInterface(grid);
  ASSERT_NE(gridAccess, nullptr);
  ASSERT_EQ(gridAccess->childCount(), 2);
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(gridAccess->child(i)->text(QAccessible::Name).startsWith("Open generated image, "));
  }
  EXPECT_EQ(gridAccess->child(0)->role(), QAccessible::Button);
  const QModelIndex index = view->itemsModel()->index(1);
  EXPECT_EQ(index.data(Qt::AccessibleTextRole).toString(), QString::fromUtf8("Open generated image, 1024 \u00D7 768 px"));
}

TEST_F(GalleryFixture, CellsAreRoundedButtonsWithAnAccessibleTrashButton) {
  folder.add("a.png", kDay, QString("x"), QSize(1024, 768));
  auto view = makeView();
  view->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
  GalleryGridView* grid = view->grid();
  QSignalSpy opened(grid, &GalleryGridView::openRequested);
  QSignalSpy deletions(grid, &GalleryGridView::deleteRequested);
  const QRectF cell = grid->cellRect(0);
  // A click in the cut-off corner of the rounded cell opens nothing; one
  // just inside the curve does.
  for (const auto& [point, opens] : {std::pair{cell.topLeft() + QPointF(1, 1), false},
                                     std::pair{cell.bottomLeft() + QPointF(2, -2), false},
                                     std::pair{cell.topLeft() + QPointF(6, 6), true},
                                     std::pair{cell.center(), true}}) {
    opened.clear();
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, point.toPoint());
    EXPECT_EQ(opened.size(), opens ? 1 : 0) << point.x() - cell.left() << "," << point.y() - cell.top();
  }
  EXPECT_TRUE(grid->toolTipAt((cell.topLeft() + QPointF(1, 1)).toPoint()).isEmpty());
  // The trash button is a child of the cell for assistive technologies.
  QAccessibleInterface* cellAccess = QAccessible::queryAccessibleInterface(grid)->child(0);
  ASSERT_NE(cellAccess, nullptr);
  ASSERT_EQ(cellAccess->childCount(), 1);
  QAccessibleInterface* trash = cellAccess->child(0);
  EXPECT_EQ(trash->role(), QAccessible::Button);
  EXPECT_EQ(trash->text(QAccessible::Name), "Delete image");
  EXPECT_EQ(trash->parent(), cellAccess);
  EXPECT_EQ(cellAccess->indexOfChild(trash), 0);
  const QRect trashRect = grid->deleteButtonRect(0).toAlignedRect();
  EXPECT_EQ(trash->rect(), QRect(grid->viewport()->mapToGlobal(trashRect.topLeft()), trashRect.size()));
  EXPECT_EQ(cellAccess->childAt(trash->rect().center().x(), trash->rect().center().y()), trash);
  ASSERT_NE(trash->actionInterface(), nullptr);
  opened.clear();
  trash->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  EXPECT_EQ(deletions.size(), 1);
  EXPECT_TRUE(opened.isEmpty());
}

TEST_F(GalleryFixture, ANewSearchStartsAtTheTopAndDayTitlesUseTheTitleStyle) {
  for (int i = 0; i < 40; ++i) folder.add(QString("p%1.png").arg(i), kDay.addSecs(-60 * i), QString("cat %1").arg(i));
  auto view = makeView();
  view->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
  QScrollBar* bar = view->grid()->verticalScrollBar();
  ASSERT_GT(bar->maximum(), 0);
  bar->setValue(bar->maximum());
  view->setSearchText("cat");
  EXPECT_EQ(bar->value(), 0);
  bar->setValue(bar->maximum() / 2);
  // A store update keeps the place.
  folder.add("late.png", kDay.addSecs(-10000), QString("cat late"));
  folder.reload();
  EXPECT_GT(bar->value(), 0);
  // Day titles: 15 points where the body is 13.
  QFont body = view->grid()->font();
  body.setPointSizeF(13);
  view->grid()->setFont(body);
  EXPECT_NEAR(view->grid()->gridLayout().titleRect(0).height(),
              QFontMetricsF(TextStyles::title3(body)).height(), 0.01);
  EXPECT_NEAR(TextStyles::title3(body).pointSizeF(), 15.0, 1e-9);
}

TEST_F(GalleryFixture, DeleteOneAsksAndCancelDeletesNothing) {
  const QUrl a = folder.add("a.png", kDay, QString("x"));
  folder.add("b.png", kDay.addDays(-1), QString("y"));
  auto view = makeView();
  view->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
  GalleryGridView* grid = view->grid();
  QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, grid->deleteButtonRect(0).center().toPoint());
  ASSERT_EQ(confirmation.questions.size(), 1);
  EXPECT_EQ(confirmation.questions[0].request.title, "Delete this image?");
  EXPECT_EQ(confirmation.questions[0].request.message, "This permanently removes the generated PNG from the gallery.");
  EXPECT_EQ(confirmation.questions[0].request.confirmLabel, "Delete");
  EXPECT_EQ(confirmation.questions[0].parent->window(), view->window());
  EXPECT_TRUE(view->pendingDeletion().has_value());
  confirmation.respond(false);
  EXPECT_FALSE(view->pendingDeletion().has_value());
  EXPECT_TRUE(deleted.isEmpty());

  QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, grid->deleteButtonRect(0).center().toPoint());
  confirmation.respond(true);
  EXPECT_EQ(deleted, QList<QUrl>{a});
  // The last picture of its day takes its section with it.
  EXPECT_EQ(view->itemsModel()->groups().size(), 1);
  EXPECT_EQ(view->imageCountLabel()->text(), "1");
}

TEST_F(GalleryFixture, DeleteAllAsksFirst) {
  folder.add("a.png", kDay, QString("x"));
  auto view = makeView();
  view->deleteAllButton()->click();
  ASSERT_EQ(confirmation.questions.size(), 1);
  EXPECT_EQ(confirmation.questions[0].request.title, "Delete all generated images?");
  EXPECT_EQ(confirmation.questions[0].request.confirmLabel, "Delete All");
  EXPECT_TRUE(view->confirmsDeleteAll());
  confirmation.respond(false);
  EXPECT_EQ(clears, 0);
  EXPECT_FALSE(view->confirmsDeleteAll());
  view->deleteAllButton()->click();
  confirmation.respond(true);
  EXPECT_EQ(clears, 1);
  view->openFolderButton()->click();
  EXPECT_EQ(folderOpens, 1);
  EXPECT_EQ(view->openFolderButton()->toolTip(), "<qt>" + folder.store->rootPath().toHtmlEscaped() + "</qt>");
}

TEST_F(GalleryFixture, ShowingReloadsTheStore) {
  auto view = makeView();
  view->show();
  EXPECT_EQ(view->imageCountLabel()->text(), "0");
  view->hide();
  folder.add("late.png", kDay, QString("x"));  // added outside the application
  view->show();
  ASSERT_TRUE(testing_qt::waitUntil([&] { return view->imageCountLabel()->text() == "1"; }));
}

TEST_F(GalleryFixture, TheKeyboardMovesOpensAndDeletes) {
  // Two days: a b c, then d e.
  folder.add("a.png", kDay, QString("a"));
  folder.add("b.png", kDay.addSecs(-10), QString("b"));
  folder.add("c.png", kDay.addSecs(-20), QString("c"));
  folder.add("d.png", kDay.addDays(-1), QString("d"));
  const QUrl e = folder.add("e.png", kDay.addDays(-1).addSecs(-10), QString("e"));
  auto view = makeView();
  view->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
  GalleryGridView* grid = view->grid();
  ASSERT_GE(grid->gridLayout().columns(), 3);
  grid->setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(grid->hasFocus());
  EXPECT_EQ(grid->currentRow(), 0);
  struct Step {
    Qt::Key key;
    int row;
  } steps[] = {{Qt::Key_Right, 1}, {Qt::Key_Right, 2}, {Qt::Key_Down, 4}, {Qt::Key_Up, 1},
               {Qt::Key_Left, 0},  {Qt::Key_Left, 0},  {Qt::Key_End, 4}};
  for (const auto& step : steps) {
    QTest::keyClick(grid, step.key);
    EXPECT_EQ(grid->currentRow(), step.row) << step.key;
  }
  QTest::keyClick(grid, Qt::Key_Return);
  ASSERT_NE(view->viewer(), nullptr);
  EXPECT_EQ(view->viewer()->item().id(), "e.png");
  view->viewer()->reject();
  ASSERT_TRUE(testing_qt::waitUntil([&] { return view->viewer() == nullptr; }));

  QTest::keyClick(grid, Qt::Key_Delete);
  ASSERT_EQ(confirmation.questions.size(), 1);
  EXPECT_EQ(confirmation.questions[0].request.title, "Delete this image?");
  confirmation.respond(true);
  EXPECT_EQ(deleted, QList<QUrl>{e});
  // The keyboard goes on from the cell that took its place.
  EXPECT_EQ(grid->currentRow(), 3);
  QTest::keyClick(grid, Qt::Key_Space);
  ASSERT_NE(view->viewer(), nullptr);
  EXPECT_EQ(view->viewer()->item().id(), "d.png");
}

TEST_F(GalleryFixture, ClickOpensTheViewerInGridOrderAndReuseReachesTheOwnerOnce) {
  folder.add("a.png", kDay, QString("first"));
  folder.add("b.png", kDay.addSecs(-10), QString("second"));
  folder.add("c.png", kDay.addSecs(-20), QString("other"));
  auto view = makeView();
  view->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
  view->setSearchText("s");  // "first", "second"
  GalleryGridView* grid = view->grid();
  QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, grid->cellRect(1).center().toPoint());
  ASSERT_NE(view->viewer(), nullptr);
  GalleryViewer* viewer = view->viewer();
  EXPECT_EQ(viewer->item().id(), "b.png");
  QStringList order;
  for (const auto& item : viewer->navigationItems()) order << item.id();
  EXPECT_EQ(order, QStringList({"a.png", "b.png"}));
  QSignalSpy closed(view.get(), &GalleryView::viewerClosed);
  viewer->reuseSettings();
  EXPECT_EQ(closed.count(), 1);  // closed first
  EXPECT_TRUE(reused.isEmpty());  // handed over a turn later
  ASSERT_TRUE(testing_qt::waitUntil([&] { return !reused.isEmpty(); }));
  QCoreApplication::processEvents();
  ASSERT_EQ(reused.size(), 1);
  EXPECT_EQ(reused[0].prompt, "second");
}

}  // namespace

namespace {

TEST_F(GalleryFixture, ClosingTheViewerPutsTheKeyWindowBackWhereItWas) {
  folder.add("a.png", kDay, QString("x"));
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto view = makeView();
  layout->addWidget(view.get());
  window.setGeometry(100, 100, 1300, 850);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  QApplication::setActiveWindow(&window);
  ASSERT_EQ(QApplication::activeWindow(), &window);
  const QRect before = window.geometry();
  view->openViewer(folder.store->items().front());
  ASSERT_NE(view->viewer(), nullptr);
  window.setGeometry(0, 0, 900, 600);  // what a sheet may do to its parent
  view->viewer()->reject();
  EXPECT_NE(window.geometry(), before);  // restored on a later turn, not inside the dismissal
  ASSERT_TRUE(testing_qt::waitUntil([&] { return window.geometry() == before; }));
  layout->removeWidget(view.get());
  view->setParent(nullptr);
}

}  // namespace
