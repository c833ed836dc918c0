// Writes screenshots of the gallery, the viewer, the preview, the main
// window, the model setup sheet and the Settings window, in both themes, for
// a person to look at:
//
//   ui_screenshots OUTPUT_FOLDER
//
// scripts/screenshots.sh runs it on a virtual display with a window manager
// (so that real windows, popups and alerts show) at the scales it is given.
// The application's data and settings live in temporary folders.
#include <QApplication>
#include <QDir>
#include <QLinearGradient>
#include <QLocale>
#include <QPainter>
#include <QRadialGradient>
#include <QScreen>
#include <QSlider>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeZone>

#include <cmath>
#include <cstdio>
#include <memory>

#include "app/download/app_update_checker.h"
#include "gallery_fixture.h"
#include "qt_test_support.h"
#include "shell_fixture.h"
#include "ui/common/animation_switch.h"
#include "ui/common/app_palette.h"
#include "ui/common/info_button.h"
#include "ui/create/model_setup_view.h"
#include "ui/gallery/gallery_grid_view.h"
#include "ui/gallery/gallery_view.h"
#include "ui/gallery/gallery_viewer.h"
#include "ui/gallery/image_preview_area.h"
#include "ui/shell/main_window.h"
#include "ui/shell/settings_view.h"

namespace {

// Builds each view on made-up pictures and temporary settings, then writes what it looks like to
// PNG files. main points the XDG folders at a temporary place, creates the QApplication and sets
// the output folder; only then can the shot functions run, one after another. Each of them applies
// a theme before it builds its widgets, waits for loading and painting, and hands the result to
// save for one widget or saveScreen for the whole display. Both count the files they wrote, and
// that count decides the exit status.
QString outputFolder;
int written = 0;

void waitExposed(QWidget* window) {
  if (!QTest::qWaitForWindowExposed(window)) std::fprintf(stderr, "a window was not exposed\n");
}

void save(QWidget* widget, const QString& name) {
  QCoreApplication::processEvents();
  QTest::qWait(150);
  const QString path = QDir(outputFolder).filePath(name + ".png");
  // grab renders the widget alone, without its window frame or other windows, and only a
  // successful write is counted.
  if (widget->grab().save(path)) ++written;
  std::printf("%s\n", qPrintable(path));
}

void saveScreen(const QString& name) {
  QTest::qWait(300);
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QString path = QDir(outputFolder).filePath(name + ".png");
    // Window 0 means the whole screen, so popups and alerts, which are windows of their own, come
    // out too.
    if (screen->grabWindow(0).save(path)) ++written;
    std::printf("%s\n", qPrintable(path));
  }
}

QImage painting(QSize size, int seed) {
  QImage image(size, QImage::Format_RGB32);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  // Hues step by 47 degrees per seed, with the second a third of the circle further on. Seed 3
  // gives 141 and 261; seed 8 gives 376 % 360 = 16 and 496 % 360 = 136.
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
  // Eleven ridge points between the two bottom corners. The sine keeps them between 0.52 and 0.72
  // of the height, so roughly from 532 to 737 in a picture 1024 high.
  for (int x = 0; x <= 10; ++x) {
    hills << QPointF(size.width() * x / 10.0, size.height() * (0.62 + 0.1 * std::sin(x * 1.3 + seed)));
  }
  hills << QPointF(size.width(), size.height());
  p.drawPolygon(hills);
  return image;
}

// Switches the application to `theme`; returns the file-name suffix.
QString useTheme(AppTheme theme) {
  AppPalette::apply(*qApp, theme);  // the application's style and palette
  return theme == AppTheme::dark ? "-dark" : "-light";
}

const AppTheme kThemes[] = {AppTheme::light, AppTheme::dark};

// Owns the pictures and settings that its views point to, so it must outlive the views it returns.
struct Gallery {
  gallery_testing::ImageFolder folder;
  testing_qt::TemporarySettings settings;

  void fill(int count) {
    const QDateTime now = QDateTime::currentDateTime();
    const QSize sizes[] = {{1024, 1024}, {1024, 768}, {576, 1024}, {1024, 576}, {1280, 960}};
    for (int i = 0; i < count; ++i) {
      const QString name = QString("vorn2-%1.png").arg(i, 3, 10, QChar('0'));
      const QSize size = sizes[i % 5];
      // Each picture is seven hours older than the one before; number 22 is 154 hours old, so a
      // full gallery spans several days.
      folder.add(name, now.addSecs(-i * 3600 * 7), std::nullopt, size);
      painting(size, i).save(folder.store->rootPath() + "/" + name);
      // Numbers 5, 11 and 17 get no metadata, which the viewer shots rely on for number 5.
      if (i % 6 != 5) {
        GenerationMetadata m;
        // Even numbers get the fox prompt, whose tags and ampersand reveal a label that treats
        // text as markup. The word fox is what the search shot looks for; neither prompt contains
        // zebra.
        m.prompt = i % 2 ? "A tiny glass greenhouse floating above a misty pine forest at sunrise, cinematic light"
                         : "Portrait of a red fox in <b>autumn</b> leaves & soft morning fog, 85 mm";
        m.pixelWidth = size.width();
        m.pixelHeight = size.height();
        m.fastMode = i % 3 == 0;
        m.generationSeconds = 12.34 + i;
        // 18 GiB plus a billion bytes per picture; number 2 gets 21,327,352,832. The ull suffixes
        // keep the product from overflowing an int.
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
    // Comes last so that the reload sees all the files and their metadata.
    folder.reload();
  }

  // A gallery view, shown and exposed.
  std::unique_ptr<GalleryView> shown() {
    GalleryViewDependencies deps;
    deps.settings = &settings.settings();
    auto view = std::make_unique<GalleryView>(*folder.store, deps);
    QObject::connect(view.get(), &GalleryView::deleteImageRequested, view.get(),
                     [this](const QUrl& url) { folder.store->deleteImage(url); });
    view->setWindowTitle("Pictorel");
    view->resize(1400, 900);
    view->show();
    waitExposed(view.get());
    return view;
  }
};

void galleryShots() {
  Gallery g;
  g.fill(23);
  for (AppTheme theme : kThemes) {
    const QString suffix = useTheme(theme);
    auto view = g.shown();
    // Thumbnails arrive after the view is shown. The result is not checked: after 5 seconds the
    // shot is taken as it stands.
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

void emptyGalleryShots() {
  useTheme(AppTheme::light);
  Gallery g;
  auto view = g.shown();
  save(view.get(), "gallery-empty");
  if (auto* info = view->findChild<InfoButton*>()) {
    info->click();
    saveScreen("gallery-info-popover-screen");
  }
}

void closeAlerts() {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    // Matches by class name through Qt's meta-object, so no AlertDialog header is needed here.
    if (w->inherits("AlertDialog")) w->close();
  }
}

void viewerShots() {
  Gallery g;
  g.fill(7);
  for (AppTheme theme : kThemes) {
    const QString suffix = useTheme(theme);
    auto view = g.shown();
    view->openViewer(g.folder.store->items().at(1));
    GalleryViewer* viewer = view->viewer();
    if (!viewer) return;
    testing_qt::waitUntil([&] { return !viewer->isLoading(); });
    QTest::qWait(300);
    save(viewer, "viewer" + suffix);
    viewer->previewArea()->requestActualSize();
    QTest::qWait(300);
    save(viewer, "viewer-100" + suffix);
    // From index 1, four steps forward end at index 5.
    for (int i = 0; i < 4; ++i) viewer->navigate(+1);  // item 5 has no metadata
    testing_qt::waitUntil([&] { return !viewer->isLoading(); });
    QTest::qWait(300);
    save(viewer, "viewer-no-metadata" + suffix);
    if (theme == AppTheme::light) {
      viewer->confirmDeletion();
      saveScreen("viewer-delete-alert-screen");
      closeAlerts();
    }
    viewer->reject();
    QCoreApplication::processEvents();
  }
}

void previewShots() {
  for (AppTheme theme : kThemes) {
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
    // Both sides need a scale of 0.375 to fit 900 by 600 (900 / 2400 and 600 / 1600), so this
    // picture fits only when shrunk.
    area.setImage(painting(QSize(2400, 1600), 8));
    QTest::qWait(300);
    save(&area, "preview-large-fitted" + suffix);
    area.requestActualSize();
    QTest::qWait(300);
    save(&area, "preview-large-100" + suffix);
    // One step out from actual size, so it has to follow requestActualSize.
    area.requestZoomOut();
    QTest::qWait(300);
    save(&area, "preview-large-80" + suffix);
  }
}

// The main window at first launch (with its setup sheet) and the Settings
// window, as placed on the screen.
void shellShots() {
  for (AppTheme theme : kThemes) {
    const QString suffix = useTheme(theme);
    // Without a checkpoint or accepted terms the window is in the first-launch state that brings
    // up the setup sheet.
    shell_test::ModelFixture f(/*completeCheckpoint=*/false, /*consent=*/false);
    AppUpdateChecker checker{
        AppUpdateCheckerOptions{QUrl("http://127.0.0.1:9"), 100, 100, [] { return QString("1.4"); }}};
    MainWindow window(*f.model, checker);
    window.show();
    waitExposed(&window);
    testing_qt::waitUntil([&] { return window.setupSheet() && window.setupSheet()->isVisible(); },
                          std::chrono::seconds(5));
    save(&window, "main-window" + suffix);
    if (window.setupSheet()) save(window.setupSheet(), "setup-sheet" + suffix);
    saveScreen("main-window-with-setup-sheet-screen" + suffix);
    SettingsViewDependencies deps;
    // An empty optional reports success; nothing is deleted here, and quit below does nothing.
    deps.deleteAllData = [] { return std::optional<QString>(); };
    deps.quit = [] {};
    SettingsView settings(*f.model, deps);
    settings.show();
    waitExposed(&settings);
    save(&settings, "settings" + suffix);
    saveScreen("settings-screen" + suffix);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A leading dash is refused too, so an option such as --help prints the usage and does not
  // become a folder name.
  if (argc != 2 || QString(argv[1]).startsWith('-')) {
    std::fprintf(stderr, "usage: %s OUTPUT_FOLDER\n", argv[0]);
    return 2;
  }
  // Declared before the QApplication, so the folder is removed after the application has gone.
  QTemporaryDir home;
  if (!home.isValid()) return 1;
  for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
    // Set before QApplication exists, so that standard paths and settings resolve into the
    // temporary folder from the start.
    qputenv(name, (home.path() + "/" + name).toUtf8());
  }
  QApplication app(argc, argv);
  QApplication::setApplicationName("Pictorel");
  QApplication::setOrganizationName("Pictorel");
  // A fixed locale keeps dates and numbers in the same format, whatever the machine is set to.
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  // Running animations would let a shot catch a half-finished transition.
  AnimationSwitch::setAnimationsEnabled(false);
  outputFolder = QDir(QString::fromLocal8Bit(argv[1])).absolutePath();
  if (!QDir().mkpath(outputFolder)) {
    std::fprintf(stderr, "cannot create %s\n", argv[1]);
    return 1;
  }
  galleryShots();
  emptyGalleryShots();
  viewerShots();
  previewShots();
  shellShots();
  std::printf("%d screenshots in %s\n", written, qPrintable(outputFolder));
  return written > 0 ? 0 : 1;
}
