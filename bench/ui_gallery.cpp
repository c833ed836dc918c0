// The gallery with 10,000 generated images: how long the store takes to
// list them, how long the gallery takes to open, how long a search over all
// prompts and LoRA names takes, and whether scrolling through the grid ever
// stalls the main thread, with the number of thumbnails actually decoded.
//
//   bench_ui_gallery [count]      (default 10000; offscreen by default)
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QScrollBar>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimeZone>
#include <QTimer>
#include <QtConcurrent>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "app/stores/generated_image_store.h"
#include "app/records/records_json.h"
#include "ui/common/animation_switch.h"
#include "ui/common/app_palette.h"
#include "ui/gallery/background_decoder.h"
#include "ui/gallery/gallery_browsing.h"
#include "ui/gallery/gallery_grid_view.h"
#include "ui/gallery/gallery_items_model.h"
#include "ui/gallery/gallery_view.h"
#include "ui/gallery/gallery_viewer.h"

namespace {

const char* kWords[] = {"glass", "greenhouse", "forest", "fox", "harbour", "neon", "misty", "sunrise", "castle",
                        "river", "portrait", "city", "desert", "ocean", "storm", "garden", "robot", "lantern"};

void writeImage(const QString& folder, int i) {
  QImage image(384, 288, QImage::Format_RGB32);  // a realistic decode, quick to write
  QPainter painter(&image);
  QLinearGradient gradient(0, 0, 0, image.height());
  gradient.setColorAt(0, QColor::fromHsv((i * 37) % 360, 160, 230));
  gradient.setColorAt(1, QColor::fromHsv((i * 37 + 140) % 360, 200, 80));
  painter.fillRect(image.rect(), gradient);
  painter.end();
  const QString path = QString("%1/vorn2-%2.png").arg(folder).arg(i, 5, 10, QChar('0'));
  image.save(path, "PNG", 90);
  GenerationMetadata metadata;
  metadata.prompt = QString("A %1 %2 above a %3 %4 at %5, cinematic light, %6")
                        .arg(kWords[i % 18], kWords[(i / 18) % 18], kWords[(i / 7) % 18], kWords[(i / 3) % 18],
                             kWords[(i / 11) % 18])
                        .arg(i);
  metadata.pixelWidth = 1024;
  metadata.pixelHeight = 768;
  LoRAItem lora;
  lora.path = QString("/home/user/LoRAs/style_%1.safetensors").arg(i % 97);
  if (i % 3 == 0) lora.displayName = QString("Style %1").arg(i % 41);
  metadata.loras = {lora};
  metadata.generationSeconds = 10 + i % 7;
  QFile sidecar(GeneratedImageStore::sidecarPath(path));
  if (sidecar.open(QIODevice::WriteOnly)) sidecar.write(RecordsJson::encodeSidecar(metadata));
}

double ms(qint64 ns) { return ns / 1e6; }

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  AnimationSwitch::setAnimationsEnabled(false);
  AppPalette::apply(app);
  const int count = argc > 1 ? std::max(1, atoi(argv[1])) : 10000;

  QTemporaryDir dir;
  const QString folder = dir.filePath("Generations");
  QDir().mkpath(folder);
  std::vector<int> indices(count);
  for (int i = 0; i < count; ++i) indices[i] = i;
  QElapsedTimer timer;
  timer.start();
  QtConcurrent::blockingMap(indices, [&](int i) { writeImage(folder, i); });
  std::printf("fixture: %d PNG files (384 x 288) with sidecars written in %.0f ms\n", count, ms(timer.nsecsElapsed()));

  timer.restart();
  GeneratedImageStore store(folder, QString());
  while (store.isReloading()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  std::printf("store: listed %lld items in %.0f ms (the store's own listing, in the background)\n",
              static_cast<long long>(store.items().size()), ms(timer.nsecsElapsed()));

  QTemporaryDir settingsDir;
  QSettings settings(settingsDir.filePath("s.ini"), QSettings::IniFormat);
  GalleryViewDependencies deps;
  deps.settings = &settings;

  // Opening: construction, grouping and the first paint (the reload of the
  // show is measured above and left out here by showing before timing).
  timer.restart();
  GalleryView view(store, deps);
  view.resize(1400, 900);
  const qint64 constructed = timer.nsecsElapsed();
  view.show();
  QApplication::processEvents();
  timer.restart();
  view.grid()->viewport()->repaint();
  const qint64 firstPaint = timer.nsecsElapsed();
  std::printf("open: view built in %.1f ms (filter, sort, day groups of %d items), first paint %.1f ms, %lld rows visible\n",
              ms(constructed), count, ms(firstPaint), static_cast<long long>(view.grid()->visibleRows().size()));

  // Search: the pure filter, and the whole update the view does per keystroke.
  GalleryBrowsing::InstantCache instants;
  instants.rebuild(store.items());
  const QStringList queries = {"fox", "Style 7", "style_42", "zzz-no-match", "CASTLE", "a"};
  for (const QString& query : queries) {
    qint64 best = std::numeric_limits<qint64>::max(), bestView = best, bestGroups = best;
    qsizetype matches = 0;
    for (int round = 0; round < 5; ++round) {
      timer.restart();
      matches = GalleryBrowsing::filteredItems(store.items(), query).size();
      best = std::min(best, timer.nsecsElapsed());
      const auto filtered = GalleryBrowsing::filteredItems(store.items(), query);
      timer.restart();
      const auto groups =
          GalleryBrowsing::dayGroups(filtered, GallerySortOrder::newestFirst, QTimeZone::systemTimeZone(), std::cref(instants));
      bestGroups = std::min(bestGroups, timer.nsecsElapsed());
      view.setSearchText(QString());
      timer.restart();
      view.setSearchText(query);
      view.grid()->viewport()->repaint();
      bestView = std::min(bestView, timer.nsecsElapsed());
    }
    std::printf("search %-14s %5lld matches: filter %.2f ms, pure sort and day groups %.2f ms, view update (filters the kept order) incl. paint %.2f ms\n",
                ("\"" + query + "\"").toUtf8().constData(), static_cast<long long>(matches), ms(best), ms(bestGroups),
                ms(bestView));
  }
  view.setSearchText(QString());

  // Scrolling: 1,500 steps of 90 points per 16 ms tick (a steady scroll),
  // then flings of 5,000 points per tick to the bottom; each tick paints
  // synchronously, and the gap between ticks shows any stall of the main
  // thread (decoded results arrive in between).
  QScrollBar* bar = view.grid()->verticalScrollBar();
  bar->setValue(0);
  QApplication::processEvents();
  view.grid()->decoder().waitForDone();
  QApplication::processEvents();
  const qint64 requestsBefore = view.grid()->decoder().requestCount();
  const qint64 runsBefore = view.grid()->decoder().runCount();
  std::vector<double> gaps, paints;
  QElapsedTimer clock;
  clock.start();
  qint64 last = clock.nsecsElapsed();
  QEventLoop loop;
  QTimer ticker;
  ticker.setInterval(16);
  QObject::connect(&ticker, &QTimer::timeout, [&] {
    const qint64 now = clock.nsecsElapsed();
    gaps.push_back(ms(now - last));
    last = now;
    if (bar->value() >= bar->maximum()) {
      loop.quit();
      return;
    }
    const int step = gaps.size() <= 1500 ? 90 : 5000;
    bar->setValue(std::min(bar->maximum(), bar->value() + step));
    QElapsedTimer paint;
    paint.start();
    view.grid()->viewport()->repaint();
    paints.push_back(ms(paint.nsecsElapsed()));
  });
  ticker.start();
  loop.exec();
  const double seconds = clock.nsecsElapsed() / 1e9;
  std::sort(gaps.begin(), gaps.end());
  std::sort(paints.begin(), paints.end());
  auto pct = [](const std::vector<double>& v, double p) { return v.empty() ? 0.0 : v[std::min(v.size() - 1, size_t(p * v.size()))]; };
  const double maxGap = gaps.empty() ? 0 : gaps.back();
  std::printf("scroll: %zu steps over %.0f points in %.1f s; tick gap median %.1f ms, p99 %.1f ms, max %.1f ms "
              "(stall = max - 16 = %.1f ms); paint median %.2f ms, max %.2f ms\n",
              gaps.size(), double(bar->maximum()), seconds, pct(gaps, 0.5), pct(gaps, 0.99), maxGap, maxGap - 16,
              pct(paints, 0.5), paints.empty() ? 0.0 : paints.back());
  view.grid()->decoder().waitForDone();
  std::printf("decode: %lld thumbnail requests while scrolling, %lld decodes actually ran (of %d items; cells that "
              "left the view before their turn were never decoded)\n",
              static_cast<long long>(view.grid()->decoder().requestCount() - requestsBefore),
              static_cast<long long>(view.grid()->decoder().runCount() - runsBefore), count);
  return maxGap - 16 > 50 ? 1 : 0;
}
