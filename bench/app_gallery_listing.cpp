// Rebuilds the gallery list of a folder of generated images with sidecars.
//
//   bench_app_gallery_listing [--images N] [--runs N] [--size WxH] [--noise]
//
// The images are real PNGs (one encoded image copied N times) with a
// metadata sidecar each; the store reads only their headers and sidecars.
// Reports the whole listing (synchronous reload) and, for the background
// reload and the store's creation, how long the main thread is held at most:
// a 1 ms timer on the main thread records the longest gap between its ticks.
#include "app/stores/generated_image_store.h"
#include "app/records/records_json.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct MainThreadTimes {
  double longestBlock = 0;  // longest gap between main-thread timer ticks
  double untilPublished = 0;
};

// Runs `start` on the main thread and spins the event loop until the store
// publishes, timing the main thread's longest block meanwhile.
template <typename Start>
MainThreadTimes timeUntilPublished(Start start, const std::function<GeneratedImageStore*()>& store) {
  MainThreadTimes times;
  QTimer probe;
  probe.setTimerType(Qt::PreciseTimer);
  probe.setInterval(1);
  Clock::time_point last = Clock::now();
  QObject::connect(&probe, &QTimer::timeout, [&] {
    const Clock::time_point now = Clock::now();
    times.longestBlock = std::max(times.longestBlock, std::chrono::duration<double, std::milli>(now - last).count());
    last = now;
  });
  probe.start();
  const Clock::time_point begin = Clock::now();
  last = begin;
  start();
  bool published = false;
  QMetaObject::Connection connection =
      QObject::connect(store(), &GeneratedImageStore::itemsChanged, [&] { published = true; });
  while (!published || store()->isReloading()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  times.longestBlock = std::max(times.longestBlock, millisecondsSince(last));
  times.untilPublished = millisecondsSince(begin);
  QObject::disconnect(connection);
  return times;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  int images = 10000, runs = 5, width = 1024, height = 1024;
  for (int i = 1; i + 1 < argc; ++i) {
    if (!std::strcmp(argv[i], "--images")) images = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--runs")) runs = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--size")) std::sscanf(argv[i + 1], "%dx%d", &width, &height);
  }

  QTemporaryDir dir;
  const QString root = dir.path() + "/Generations";
  QDir().mkpath(root);
  // A smooth image compresses to a few kilobytes, which keeps the folder
  // small; the store reads only the header, so the pixel data's size does
  // not enter the time (--noise writes full-size files to check that).
  const bool noise = std::find_if(argv, argv + argc, [](const char* a) { return !std::strcmp(a, "--noise"); }) != argv + argc;
  QImage image(width, height, QImage::Format_RGB32);
  auto* random = QRandomGenerator::global();
  for (int y = 0; y < height; ++y) {
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < width; ++x) line[x] = noise ? random->generate() | 0xff000000u : qRgb(x & 255, y & 255, 128);
  }
  const QString first = root + "/seed.png";
  image.save(first, "PNG");
  QFile seed(first);
  seed.open(QIODevice::ReadOnly);
  const QByteArray png = seed.readAll();
  seed.close();
  QFile::remove(first);

  LoRAItem lora;
  lora.path = "/home/u/.local/share/Vorn 2/LoRAs/5C1D2E3F-4A5B-4C6D-8E9F-0A1B2C3D4E5F.safetensors";
  lora.displayName = "style.safetensors";
  lora.strength = 0.8;
  const auto makeStart = Clock::now();
  for (int i = 0; i < images; ++i) {
    const QString base = root + "/vorn2-" + uuidText(QUuid::createUuid());
    QFile file(base + ".png");
    file.open(QIODevice::WriteOnly);
    file.write(png);
    file.close();
    const GenerationMetadata metadata{QStringLiteral("A tiny glass greenhouse floating above a misty pine forest %1").arg(i),
                                      1024, 1024, false, {lora}, 12.5 + i % 7, 21474836480ull};
    QFile sidecar(base + ".json");
    sidecar.open(QIODevice::WriteOnly);
    sidecar.write(RecordsJson::encodeSidecar(metadata));
  }
  std::printf("folder: %d PNGs of %dx%d (%.1f MB each) with sidecars, written in %.0f ms\n", images, width, height,
              png.size() / 1e6, millisecondsSince(makeStart));

  // Creation: the first listing runs in the background.
  std::unique_ptr<GeneratedImageStore> created;
  const MainThreadTimes creation = timeUntilPublished(
      [&] { created = std::make_unique<GeneratedImageStore>(root, QString()); }, [&] { return created.get(); });
  if (created->items().size() != images) {
    std::fprintf(stderr, "listed %lld of %d images\n", static_cast<long long>(created->items().size()), images);
    return 1;
  }
  created.reset();
  GeneratedImageStore store(root, QString());
  store.reloadNow();
  std::vector<double> times;
  for (int r = 0; r < runs; ++r) {
    const auto start = Clock::now();
    store.reloadNow();
    times.push_back(millisecondsSince(start));
  }
  std::sort(times.begin(), times.end());
  // Let the sync runs' freed lists go before timing the main thread.
  QThread::msleep(1000);
  std::vector<double> blocks, published;
  for (int r = 0; r < runs; ++r) {
    const MainThreadTimes background = timeUntilPublished([&] { store.reload(); }, [&] { return &store; });
    blocks.push_back(background.longestBlock);
    if (std::getenv("BENCH_VERBOSE")) std::printf("  run %d: blocked %.1f ms, published %.1f ms\n", r, background.longestBlock, background.untilPublished);
    published.push_back(background.untilPublished);
    if (store.items().size() != images) return 1;
  }
  // The folder listing alone, as the store asks for it.
  std::vector<double> listing;
  for (int r = 0; r < runs; ++r) {
    const auto start = Clock::now();
    const QFileInfoList entries =
        QDir(root).entryInfoList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    listing.push_back(millisecondsSince(start));
    if (entries.size() != 2 * images) return 1;
  }
  std::sort(listing.begin(), listing.end());
  std::printf("listing alone: median %.1f ms\n", listing[listing.size() / 2]);
  int withMetadata = 0;
  for (const GeneratedImageItem& item : store.items()) withMetadata += item.metadata.has_value();
  std::printf("whole listing of %d images (%d with metadata, %d threads): best %.1f ms, median %.1f ms over %d runs\n",
              images, withMetadata, std::clamp(QThread::idealThreadCount() - 1, 1, 3) + 1, times.front(),
              times[times.size() / 2], runs);
  std::printf("background reload: published after median %.1f ms; main thread blocked at most %.1f ms "
              "(median over runs %.1f ms; goal < 50 ms)\n",
              median(published), *std::max_element(blocks.begin(), blocks.end()), median(blocks));
  std::printf("store creation: first list published after %.1f ms; main thread blocked at most %.1f ms\n",
              creation.untilPublished, creation.longestBlock);
  return 0;
}
