// Thumbnail keys and sizes, the decode, and dropped late results.
#include <gtest/gtest.h>

#include <QScrollBar>
#include <QSemaphore>
#include <QTemporaryDir>

#include <thread>
#include <QTest>
#include <QTimeZone>

#include <limits>

#include "gallery_fixture.h"
#include "qt_test_support.h"
#include "ui/common/animation_switch.h"
#include "ui/gallery/background_decoder.h"
#include "ui/gallery/gallery_browsing.h"
#include "ui/gallery/gallery_grid_view.h"
#include "ui/gallery/gallery_items_model.h"
#include "ui/gallery/gallery_thumbnail.h"

namespace {

TEST(GalleryThumbnail, SizesAndKeys) {
  struct Case {
    double maximum;
    int decode;
    const char* keySuffix;
  } cases[] = {{380, 380, "-380"},
               {220, 220, "-220"},
               {40, 64, "-40"},
               {380.9, 380, "-380"},
               {std::numeric_limits<double>::quiet_NaN(), 380, "-380"},
               {std::numeric_limits<double>::infinity(), 380, "-380"}};
  const QUrl url = QUrl::fromLocalFile("/g/image.png");
  for (const auto& c : cases) {
    EXPECT_EQ(GalleryThumbnail::decodeSize(c.maximum), c.decode) << c.maximum;
    EXPECT_EQ(GalleryThumbnail::taskKey(url, c.maximum), QString("/g/image.png") + c.keySuffix) << c.maximum;
  }
}

TEST(GalleryThumbnail, DecodesDownscaledNeverEnlargedAndFailsQuietly) {
  QTemporaryDir dir;
  QImage big(1024, 1024, QImage::Format_RGB32);
  big.fill(Qt::green);
  big.save(dir.filePath("big.png"));
  QImage wide(200, 100, QImage::Format_RGB32);
  wide.fill(Qt::blue);
  wide.save(dir.filePath("small.png"));
  QFile junk(dir.filePath("junk.png"));
  junk.open(QIODevice::WriteOnly);
  junk.write("no picture here");
  junk.close();
  EXPECT_EQ(GalleryThumbnail::makeThumbnail(dir.filePath("big.png"), 380).size(), QSize(380, 380));
  EXPECT_EQ(GalleryThumbnail::makeThumbnail(dir.filePath("big.png"), 220).size(), QSize(220, 220));
  EXPECT_EQ(GalleryThumbnail::makeThumbnail(dir.filePath("small.png"), 380).size(), QSize(200, 100));
  EXPECT_EQ(GalleryThumbnail::makeThumbnail(dir.filePath("small.png"), 64).size(), QSize(64, 32));
  EXPECT_TRUE(GalleryThumbnail::makeThumbnail(dir.filePath("junk.png"), 380).isNull());
  EXPECT_TRUE(GalleryThumbnail::makeThumbnail(dir.filePath("missing.png"), 380).isNull());
}

TEST(BackgroundDecoder, WithdrawnAndOrphanedResultsAreDropped) {
  QList<QString> delivered;
  QSemaphore gate;
  auto decoder = std::make_unique<BackgroundDecoder>(1, QThread::LowPriority);
  QObject::connect(decoder.get(), &BackgroundDecoder::decoded, [&](const QString& key, const QImage&) { delivered << key; });
  decoder->request("slow", [&] {
    gate.acquire();
    return QImage(4, 4, QImage::Format_RGB32);
  });
  decoder->request("queued", [] { return QImage(4, 4, QImage::Format_RGB32); });
  decoder->request("kept", [] { return QImage(4, 4, QImage::Format_RGB32); });
  decoder->withdraw("slow");    // already running: its result is dropped
  decoder->withdraw("queued");  // not started: never runs
  gate.release();
  ASSERT_TRUE(testing_qt::waitUntil([&] { return delivered.contains("kept"); }));
  QCoreApplication::processEvents();
  EXPECT_EQ(delivered, QList<QString>{"kept"});

  // A result that arrives after its decoder has gone is dropped without harm.
  QSemaphore second;
  decoder->request("late", [&] {
    second.acquire();
    return QImage(4, 4, QImage::Format_RGB32);
  });
  std::thread releaser([&] {
    QThread::msleep(20);
    second.release();
  });
  decoder.reset();  // waits for the running decode
  releaser.join();
  QCoreApplication::processEvents();
  EXPECT_EQ(delivered, QList<QString>{"kept"});
}

TEST(GalleryGridView, OnlyVisibleCellsDecodeAndAResizeStartsNewKeys) {
  AnimationSwitch::setAnimationsEnabled(false);
  gallery_testing::ImageFolder folder;
  const QDateTime day(QDate(2025, 3, 6), QTime(12, 0), QTimeZone::utc());
  for (int i = 0; i < 60; ++i) folder.add(QString("img%1.png").arg(i, 2, 10, QChar('0')), day.addSecs(-i), QString("p"), QSize(300, 300));
  folder.reload();
  GalleryItemsModel model;
  model.setGroups(GalleryBrowsing::dayGroups(folder.store->items(), GallerySortOrder::newestFirst));
  GalleryGridView grid(&model);
  grid.setThumbnailSize(190, false);
  grid.resize(700, 500);
  grid.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&grid));
  const QList<int> visible = grid.visibleRows();
  ASSERT_FALSE(visible.isEmpty());
  ASSERT_LT(visible.size(), 60);
  ASSERT_TRUE(testing_qt::waitUntil([&] {
    for (int row : visible) {
      if (!grid.hasThumbnail(row)) return false;
    }
    return true;
  }));
  for (int row = 0; row < 60; ++row) {
    if (!visible.contains(row)) {
      EXPECT_FALSE(grid.hasThumbnail(row)) << row;
    }
  }
  EXPECT_TRUE(grid.thumbnailKey(0).endsWith("-380"));
  grid.setThumbnailSize(110, false);
  EXPECT_TRUE(grid.thumbnailKey(0).endsWith("-220"));
  EXPECT_FALSE(grid.hasThumbnail(0));
  ASSERT_TRUE(testing_qt::waitUntil([&] { return grid.hasThumbnail(0); }));

  // A cell scrolled out before its decode ends leaves nothing behind: its
  // request, held behind busy decoding threads, is withdrawn.
  QSemaphore gate;
  constexpr int kHolds = 8;  // more than the decoder's threads
  for (int i = 0; i < kHolds; ++i) {
    grid.decoder().request(QString("hold-%1").arg(i), [&gate] {
      gate.acquire();
      return QImage();
    });
  }
  grid.setThumbnailSize(320, false);
  const QString key = grid.thumbnailKey(0);
  ASSERT_TRUE(testing_qt::waitUntil([&] { return grid.decoder().isPending(key); }));
  grid.verticalScrollBar()->setValue(grid.verticalScrollBar()->maximum());
  EXPECT_TRUE(testing_qt::waitUntil([&] { return !grid.decoder().isPending(key); }, std::chrono::seconds(5)));
  gate.release(kHolds);
  grid.decoder().waitForDone();
  for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
  EXPECT_FALSE(grid.hasThumbnail(0));
  EXPECT_FALSE(grid.visibleRows().contains(0));
}

}  // namespace
