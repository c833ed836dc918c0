// Start-up time of the application with a large gallery: from the start of
// the process's work to the first paint of the main window, with N stored
// images (PNG + sidecar) in the image folder.
//
//   bench_ui_startup [--images N] [--runs R]
// Runs offscreen unless QT_QPA_PLATFORM says otherwise.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEvent>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <QUuid>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "app/platform/app_paths.h"
#include "app/stores/generated_image_store.h"
#include "ui/shell/launch_environment.h"
#include "ui/shell/main_window.h"
#include "ui/shell/pictorel_app.h"

namespace {

// Counts the first paint of a widget.
class FirstPaint : public QObject {
 public:
  bool painted = false;
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) painted = true;
    return false;
  }
};

void writeGallery(const QString& folder, int count) {
  QDir().mkpath(folder);
  QImage image(64, 64, QImage::Format_RGB32);
  image.fill(QColor(30, 80, 140));
  QByteArray png;
  {
    QFile probe(folder + "/probe.png");
    image.save(&probe, "PNG");
  }
  QFile probe(folder + "/probe.png");
  probe.open(QIODevice::ReadOnly);
  png = probe.readAll();
  probe.close();
  QFile::remove(folder + "/probe.png");
  for (int i = 0; i < count; ++i) {
    const QString base = folder + QStringLiteral("/vorn2-%1").arg(QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper());
    QFile file(base + ".png");
    file.open(QIODevice::WriteOnly);
    file.write(png);
    QJsonObject sidecar{{"prompt", QStringLiteral("prompt number %1").arg(i)},
                        {"pixelWidth", 64},
                        {"pixelHeight", 64},
                        {"fastMode", false},
                        {"loras", QJsonArray()},
                        {"generationSeconds", 12.5}};
    QFile json(base + ".json");
    json.open(QIODevice::WriteOnly);
    json.write(QJsonDocument(sidecar).toJson(QJsonDocument::Compact));
  }
}

}  // namespace

int main(int argc, char** argv) {
  int images = 10000;
  int runs = 3;
  for (int i = 1; i + 1 < argc; ++i) {
    if (!std::strcmp(argv[i], "--images")) images = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--runs")) runs = std::atoi(argv[++i]);
  }
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  useCachedLocalTimeZone();  // as the application does
  QTemporaryDir home;
  for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
    qputenv(name, (home.path() + "/" + name).toUtf8());
  }
  qputenv("XDG_RUNTIME_DIR", (home.path() + "/runtime").toUtf8());
  QDir().mkpath(home.path() + "/runtime");
  QFile::setPermissions(home.path() + "/runtime", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

  QApplication app(argc, argv);
  QApplication::setApplicationName("Pictorel");
  QApplication::setOrganizationName("Pictorel");
  QElapsedTimer prepare;
  prepare.start();
  writeGallery(AppPaths::generationsFolder(), images);
  std::printf("gallery of %d images written in %.1f s\n", images, prepare.elapsed() / 1000.0);

  std::vector<double> times;
  for (int run = 0; run < runs; ++run) {
    QSettings settings(home.path() + "/settings.ini", QSettings::IniFormat);
    settings.setValue("model.vorn2LicenseAccepted.v1", true);
    QElapsedTimer timer;
    timer.start();
    // The store starts listing the folder in the background, as the
    // application's launch does; the window does not wait for it.
    GeneratedImageStore store(AppPaths::generationsFolder(), QString());
    PictorelAppOptions options;
    options.checkForUpdatesAtLaunch = false;
    options.modelDependencies.generatedImages = &store;
    PictorelApp pictorel(settings, options);
    MainWindow* window = pictorel.openMainWindow();
    FirstPaint paint;
    window->installEventFilter(&paint);
    while (!paint.painted && timer.elapsed() < 20000) QApplication::processEvents(QEventLoop::AllEvents, 5);
    const double ms = timer.nsecsElapsed() / 1e6;
    times.push_back(ms);
    while (store.isReloading() && timer.elapsed() < 20000) QApplication::processEvents(QEventLoop::AllEvents, 5);
    const double listed = timer.nsecsElapsed() / 1e6;
    std::printf("run %d: window painted after %.1f ms; %zu images shown in the gallery after %.1f ms\n", run + 1, ms,
                static_cast<size_t>(store.items().size()), listed);
    window->removeEventFilter(&paint);
  }
  std::sort(times.begin(), times.end());
  std::printf("startup with %d images: best %.1f ms, median %.1f ms\n", images, times.front(), times[times.size() / 2]);
  return 0;
}
