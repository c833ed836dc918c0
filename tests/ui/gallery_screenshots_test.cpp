// Screenshots of the gallery, the viewer and the preview for a person to look
// at: runs only when PICTOREL_SCREENSHOT_DIR names a folder (best under Xvfb
// with QT_QPA_PLATFORM=xcb, so that real windows, popups and alerts show).
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QLinearGradient>
#include <QPainter>
#include <QRadialGradient>
#include <QScreen>
#include <QSlider>
#include <QTest>
#include <QTimeZone>

#include "gallery_fixture.h"
#include "qt_test_support.h"
#include "ui/common/animation_switch.h"
#include "ui/common/app_palette.h"
#include "ui/common/info_button.h"
#include "ui/gallery/gallery_grid_view.h"
#include "ui/gallery/gallery_view.h"
#include "ui/gallery/gallery_viewer.h"
#include "ui/gallery/image_preview_area.h"

namespace {

QString shotDir() { return qEnvironmentVariable("PICTOREL_SCREENSHOT_DIR"); }

void save(QWidget* widget, const QString& name) {
  QCoreApplication::processEvents();
  QTest::qWait(150);
  widget->grab().save(QDir(shotDir()).filePath(name + ".png"));
}

void saveScreen(const QString& name) {
  QTest::qWait(300);
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    screen->grabWindow(0).save(QDir(shotDir()).filePath(name + ".png"));
  }
}

QImage painting(QSize size, int seed) {
  QImage image(size, QImage::Format_RGB32);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  const QColor a = QColor::fromHsv((seed * 47) % 360, 150, 230);
  const QColor b = QColor::fromHsv((seed * 47 + 120) % 360, 200, 90);
  QLinearGradient sky(0, 0, 0, size.height());
  sky.setColorAt(0, a);
  sky.setColorAt(1, b);
  p.fillRect(image.rect(), sky);
  QRadialGradient sun(size.width() * 0.7, size.height() * 0.3, size.width() * 0.18);
  sun.setColorAt(0, QColor(255, 245, 200));
  sun.setColorAt(1, QColor(255, 245, 200, 0));
  p.setBrush(sun);
  p.setPen(Qt::NoPen);
  p.drawEllipse(QPointF(size.width() * 0.7, size.height() * 0.3), size.width() * 0.18, size.width() * 0.18);
  p.setBrush(b.darker(160));
  QPolygonF hills;
  hills << QPointF(0, size.height());
  for (int x = 0; x <= 10; ++x) {
    hills << QPointF(size.width() * x / 10.0, size.height() * (0.62 + 0.1 * std::sin(x * 1.3 + seed)));
  }
  hills << QPointF(size.width(), size.height());
  p.drawPolygon(hills);
  return image;
}

struct Shots : ::testing::Test {
  gallery_testing::ImageFolder folder;
  testing_qt::TemporarySettings settings;
  QList<QUrl> deleted;

  void SetUp() override {
    if (shotDir().isEmpty()) GTEST_SKIP() << "PICTOREL_SCREENSHOT_DIR not set";
    QDir().mkpath(shotDir());
    AnimationSwitch::setAnimationsEnabled(false);
  }

  void fill(int count) {
    const QDateTime now = QDateTime::currentDateTime();
    const QSize sizes[] = {{1024, 1024}, {1024, 768}, {576, 1024}, {1024, 576}, {1280, 960}};
    for (int i = 0; i < count; ++i) {
      const QString name = QString("vorn2-%1.png").arg(i, 3, 10, QChar('0'));
      const QSize size = sizes[i % 5];
      folder.add(name, now.addSecs(-i * 3600 * 7), std::nullopt, size);
      painting(size, i).save(folder.store->rootPath() + "/" + name);
      if (i % 6 != 5) {
        GenerationMetadata m;
        m.prompt = i % 2 ? "A tiny glass greenhouse floating above a misty pine forest at sunrise, cinematic light"
                         : "Portrait of a red fox in <b>autumn</b> leaves & soft morning fog, 85 mm";
        m.pixelWidth = size.width();
        m.pixelHeight = size.height();
        m.fastMode = i % 3 == 0;
        m.generationSeconds = 12.34 + i;
        m.peakMemoryBytes = 18ull * 1024 * 1024 * 1024 + i * 1000000000ull;
        LoRAItem l1;
        l1.path = "/home/u/LoRAs/watercolor_style_v2.safetensors";
        l1.strength = 0.8;
        LoRAItem l2;
        l2.path = "/home/u/LoRAs/x.safetensors";
        l2.displayName = QString("Film Grain & Halation (very long display name that wraps)");
        l2.strength = 1.25;
        if (i % 2 == 0) m.loras = {l1, l2};
        folder.store->saveMetadata(m, QUrl::fromLocalFile(folder.store->rootPath() + "/" + name));
      }
    }
    folder.reload();
  }

  std::unique_ptr<GalleryView> gallery() {
    GalleryActions actions;
    actions.deleteImage = [this](const QUrl& url) { folder.store->deleteImage(url); };
    GalleryViewDependencies deps;
    deps.settings = &settings.settings();
    auto view = std::make_unique<GalleryView>(*folder.store, actions, [](const GenerationMetadata&) {}, deps);
    view->setWindowTitle("Pictorel");
    view->resize(1400, 900);
    return view;
  }

  // Switches the application to `theme`; returns the file-name suffix.
  static QString useTheme(AppTheme theme) {
    qApp->setPalette(AppPalette::palette(theme));
    return theme == AppTheme::dark ? "-dark" : "-light";
  }

  // A gallery view, shown and exposed.
  std::unique_ptr<GalleryView> shownGallery() {
    auto view = gallery();
    view->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    return view;
  }
};

TEST_F(Shots, Gallery) {
  fill(23);
  for (AppTheme theme : {AppTheme::light, AppTheme::dark}) {
    const QString suffix = useTheme(theme);
    auto view = shownGallery();
    testing_qt::waitUntil([&] { return view->grid()->hasThumbnail(0); }, std::chrono::seconds(5));
    QTest::qWait(500);
    save(view.get(), "gallery" + suffix);
    view->setSearchText("fox");
    QTest::qWait(400);
    save(view.get(), "gallery-search" + suffix);
    view->setSearchText("zebra");
    save(view.get(), "gallery-no-results" + suffix);
    view->setSearchText("");
    view->thumbnailSlider()->setValue(0);
    QTest::qWait(500);
    save(view.get(), "gallery-small" + suffix);
  }
}

TEST_F(Shots, EmptyGallery) {
  qApp->setPalette(AppPalette::palette(AppTheme::light));
  auto view = gallery();
  view->show();
  save(view.get(), "gallery-empty");
  auto* info = view->findChild<InfoButton*>();
  ASSERT_NE(info, nullptr);
  info->click();
  saveScreen("gallery-info-popover-screen");
}

TEST_F(Shots, Viewer) {
  fill(7);
  for (AppTheme theme : {AppTheme::light, AppTheme::dark}) {
    const QString suffix = useTheme(theme);
    auto view = shownGallery();
    view->openViewer(folder.store->items().at(1));
    GalleryViewer* viewer = view->viewer();
    ASSERT_NE(viewer, nullptr);
    testing_qt::waitUntil([&] { return !viewer->isLoading(); });
    QTest::qWait(300);
    save(viewer, "viewer" + suffix);
    viewer->previewArea()->requestActualSize();
    QTest::qWait(300);
    save(viewer, "viewer-100" + suffix);
    viewer->navigate(+1);
    viewer->navigate(+1);
    viewer->navigate(+1);
    viewer->navigate(+1);  // item 5 has no metadata
    testing_qt::waitUntil([&] { return !viewer->isLoading(); });
    QTest::qWait(300);
    save(viewer, "viewer-no-metadata" + suffix);
    if (theme == AppTheme::light) {
      viewer->confirmDeletion();
      saveScreen("viewer-delete-alert-screen");
      for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->inherits("QMessageBox")) w->close();
      }
    }
    viewer->reject();
    QCoreApplication::processEvents();
  }
}

TEST_F(Shots, PreviewWithBackdropAndPill) {
  for (AppTheme theme : {AppTheme::light, AppTheme::dark}) {
    const QString suffix = useTheme(theme);
    ImagePreviewArea area;
    area.resize(900, 600);
    area.show();
    area.setImage(painting(QSize(576, 1024), 3));
    QTest::qWait(300);
    save(&area, "preview-portrait" + suffix);
    area.setImage(painting(QSize(400, 300), 5));
    QTest::qWait(300);
    save(&area, "preview-small" + suffix);
    area.setImage(painting(QSize(2400, 1600), 8));
    QTest::qWait(300);
    save(&area, "preview-large-fitted" + suffix);
    area.requestActualSize();
    QTest::qWait(300);
    save(&area, "preview-large-100" + suffix);
    area.requestZoomOut();
    QTest::qWait(300);
    save(&area, "preview-large-80" + suffix);
  }
}

}  // namespace
