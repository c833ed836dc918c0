// The image viewer: stepping, delete-and-advance, refresh, loading, reuse.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimeZone>
#include <QToolButton>

#include "gallery_fixture.h"
#include "qt_test_support.h"
#include "ui/common/animation_switch.h"
#include "ui/common/window_placement.h"
#include "ui/gallery/generation_metadata_sidebar.h"
#include "ui/gallery/gallery_viewer.h"
#include "ui/gallery/image_preview_area.h"
#include "ui/gallery/viewer_navigation.h"

namespace {

using gallery_testing::ImageFolder;
using gallery_testing::RecordingConfirmation;

const QDateTime kDay(QDate(2025, 3, 6), QTime(12, 0), QTimeZone::utc());

GeneratedImageItem named(const QString& name) {
  GeneratedImageItem item;
  item.url = QUrl::fromLocalFile("/g/" + name);
  return item;
}

QStringList ids(const QList<GeneratedImageItem>& items) {
  QStringList result;
  for (const auto& i : items) result << i.id();
  return result;
}

TEST(ViewerNavigation, StepsWrapAndDeletionPicksANeighbour) {
  const QList<GeneratedImageItem> abc = {named("A"), named("B"), named("C")};
  struct StepCase {
    const char* from;
    int offset;
    const char* to;
  } steps[] = {{"B", 1, "C"}, {"C", 1, "A"}, {"A", -1, "C"}, {"B", -1, "A"}};
  for (const auto& c : steps) {
    const auto next = ViewerNavigation::step(abc, named(c.from), c.offset);
    ASSERT_TRUE(next) << c.from;
    EXPECT_EQ(next->id(), c.to) << c.from << c.offset;
  }
  EXPECT_FALSE(ViewerNavigation::step({named("A")}, named("A"), 1));
  EXPECT_FALSE(ViewerNavigation::step(abc, named("Z"), 1));
  struct DeleteCase {
    const char* shown;
    const char* next;
  } deletions[] = {{"A", "B"}, {"B", "C"}, {"C", "B"}};
  for (const auto& c : deletions) {
    EXPECT_EQ(ViewerNavigation::replacementAfterDeletion(abc, named(c.shown))->id(), c.next) << c.shown;
  }
  EXPECT_FALSE(ViewerNavigation::replacementAfterDeletion({named("A")}, named("A")));
  // Names no longer in the store drop out; new ones never enter.
  EXPECT_EQ(ids(ViewerNavigation::navigationItems({"A", "B", "C"}, {named("C"), named("A"), named("D")})),
            QStringList({"A", "C"}));
}

struct ViewerFixture : ::testing::Test {
  ImageFolder folder;
  RecordingConfirmation confirmation;
  QList<QUrl> deleted, exported;
  QList<GenerationMetadata> reused;
  QList<bool> shownAtReuse;  // whether the viewer was still shown when it asked
  QObject receiver;

  ViewerFixture() { AnimationSwitch::setAnimationsEnabled(false); }

  std::unique_ptr<GalleryViewer> open(const QString& name, const QStringList& order, bool reload = true) {
    if (reload) folder.reload();
    GeneratedImageItem shown;
    for (const auto& item : folder.store->items()) {
      if (item.id() == name) shown = item;
    }
    auto viewer = std::make_unique<GalleryViewer>(shown, order, *folder.store);
    confirmation.watch(viewer->deletionAlert());
    QObject::connect(viewer.get(), &GalleryViewer::deleteImageRequested, &receiver, [this](const QUrl& url) {
      deleted.append(url);
      folder.store->deleteImage(url);
    });
    QObject::connect(viewer.get(), &GalleryViewer::exportImageRequested, &receiver,
                     [this](const QUrl& url) { exported.append(url); });
    // Queued, as the gallery takes it.
    GalleryViewer* sender = viewer.get();
    QObject::connect(sender, &GalleryViewer::reuseSettingsRequested, &receiver,
                     [this, sender] { shownAtReuse.append(sender->isVisible()); });
    QObject::connect(
        sender, &GalleryViewer::reuseSettingsRequested, &receiver,
        [this](const GenerationMetadata& m) { reused.append(m); }, Qt::QueuedConnection);
    return viewer;
  }

  void addABC() {
    folder.add("A.png", kDay, QString("a"), QSize(96, 64));
    folder.add("B.png", kDay.addSecs(-1), QString("b"), QSize(80, 60));
    folder.add("C.png", kDay.addSecs(-2), std::nullopt, QSize(64, 64));
  }
};

TEST_F(ViewerFixture, LoadsOffTheMainThreadAndOpensFitted) {
  folder.add("A.png", kDay, QString("a"), QSize(1024, 768));
  auto viewer = open("A.png", {"A.png"});
  viewer->show();
  EXPECT_TRUE(viewer->isLoading());
  EXPECT_EQ(viewer->title(), QString::fromUtf8("1024 \u00D7 768 px"));
  ASSERT_TRUE(testing_qt::waitUntil([&] { return !viewer->isLoading(); }));
  EXPECT_EQ(viewer->image().size(), QSize(1024, 768));
  EXPECT_EQ(viewer->previewArea()->zoomState().actualSizeRequest, 1);
  ASSERT_TRUE(testing_qt::waitUntil([&] { return viewer->previewArea()->zoomState().zoomLevel < 1.0; }));
  // At least 1100 x 740, unless the screen has less room.
  const QSize room = WindowPlacement::room(viewer->screen());
  EXPECT_GE(viewer->width(), std::min(1100, room.width()));
  EXPECT_GE(viewer->height(), std::min(740, room.height()));
}

TEST_F(ViewerFixture, ArrowKeysStepAndWrap) {
  addABC();
  auto viewer = open("B.png", {"A.png", "B.png", "C.png"});
  viewer->show();
  // Right steps forward and Left back, whichever control of the viewer has focus.
  QWidget* focused = viewer->findChild<QToolButton*>("saveButton");
  ASSERT_TRUE(focused);
  QTest::keyClick(focused, Qt::Key_Right);
  EXPECT_EQ(viewer->item().id(), "C.png");
  QTest::keyClick(viewer.get(), Qt::Key_Right);
  EXPECT_EQ(viewer->item().id(), "A.png");
  QTest::keyClick(focused, Qt::Key_Left);
  EXPECT_EQ(viewer->item().id(), "C.png");
  // A picture added meanwhile is not in the order.
  folder.add("D.png", kDay.addSecs(10), QString("d"));
  folder.reload();
  viewer->navigate(+1);
  EXPECT_EQ(viewer->item().id(), "A.png");
}

TEST_F(ViewerFixture, TwoQuickStepsEndTwoStepsOnWhateverOrderTheReadingsFinish) {
  addABC();
  auto viewer = open("A.png", {"A.png", "B.png", "C.png"});
  viewer->show();
  viewer->navigate(+1);
  viewer->navigate(+1);
  ASSERT_TRUE(testing_qt::waitUntil([&] { return !viewer->isLoading(); }));
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  EXPECT_EQ(viewer->item().id(), "C.png");
  EXPECT_EQ(viewer->image().size(), QSize(64, 64));
}

TEST_F(ViewerFixture, DeleteAdvancesAsTheTableSays) {
  addABC();
  auto viewer = open("A.png", {"A.png", "B.png", "C.png"});
  viewer->show();
  confirmation.answer = true;
  struct Step {
    const char* shownAfter;
  } steps[] = {{"B.png"}, {"C.png"}};
  for (const auto& s : steps) {
    viewer->confirmDeletion();
    EXPECT_EQ(viewer->item().id(), s.shownAfter);
  }
  EXPECT_EQ(deleted.size(), 2);
  // The last one left: deleting it closes the viewer.
  viewer->confirmDeletion();
  EXPECT_FALSE(viewer->isVisible());
  EXPECT_EQ(deleted.size(), 3);
  ASSERT_EQ(confirmation.questions.size(), 3);
  EXPECT_EQ(confirmation.questions[0].parent, viewer.get());  // the alert belongs to the viewer
  EXPECT_EQ(confirmation.questions[0].request.title, "Delete this image?");
}

TEST_F(ViewerFixture, DeletingTheLastOfTheOrderShowsThePreviousAndArrowsWaitForTheAlert) {
  addABC();
  auto viewer = open("C.png", {"A.png", "B.png", "C.png"});
  viewer->show();
  viewer->confirmDeletion();  // unanswered: the alert is open
  viewer->navigate(+1);       // arrows go to the alert, not the viewer
  EXPECT_EQ(viewer->item().id(), "C.png");
  confirmation.respond(true);
  EXPECT_EQ(deleted.front().fileName(), "C.png");
  EXPECT_EQ(viewer->item().id(), "B.png");
  viewer->confirmDeletion();
  confirmation.respond(false);
  EXPECT_EQ(deleted.size(), 1);
}

TEST_F(ViewerFixture, RefreshTakesTheStoresItemWithoutReading) {
  addABC();
  auto viewer = open("C.png", {"A.png", "B.png", "C.png"});
  viewer->show();
  ASSERT_TRUE(testing_qt::waitUntil([&] { return !viewer->isLoading(); }));
  const int loads = viewer->loadCount();
  EXPECT_FALSE(viewer->item().metadata.has_value());
  GenerationMetadata metadata;
  metadata.prompt = "now with details";
  folder.store->saveMetadata(metadata, viewer->item().url);
  EXPECT_TRUE(viewer->item().metadata.has_value());
  EXPECT_EQ(viewer->loadCount(), loads);
  EXPECT_FALSE(viewer->isLoading());
}

TEST_F(ViewerFixture, ReuseWithoutMetadataDoesNothingWithItClosesThenHandsOver) {
  addABC();
  auto viewer = open("C.png", {"A.png", "B.png", "C.png"});
  viewer->show();
  EXPECT_FALSE(viewer->sidebar()->reuseButton()->isEnabled());
  viewer->reuseSettings();
  QCoreApplication::processEvents();
  EXPECT_TRUE(viewer->isVisible());
  EXPECT_TRUE(reused.isEmpty());
  viewer->navigate(-1);  // B, with metadata
  viewer->savePNG();
  EXPECT_EQ(exported.front().fileName(), "B.png");
  viewer->reuseSettings();
  EXPECT_FALSE(viewer->isVisible());
  EXPECT_TRUE(reused.isEmpty());
  QCoreApplication::processEvents();
  ASSERT_EQ(reused.size(), 1);
  EXPECT_EQ(reused[0].prompt, "b");
  EXPECT_EQ(shownAtReuse, QList<bool>{false});  // closed before it asked
}

TEST_F(ViewerFixture, UnreadablePictureKeepsOpeningImage) {
  folder.add("A.png", kDay, QString("a"));
  folder.reload();
  QFile file(folder.store->items().front().url.toLocalFile());
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write("not a picture");
  file.close();
  auto viewer = open("A.png", {"A.png"}, false);
  viewer->show();
  QTest::qWait(100);
  EXPECT_TRUE(viewer->isLoading());
  viewer->navigate(1);  // a single picture: nothing happens
  EXPECT_EQ(viewer->item().id(), "A.png");
}

}  // namespace
