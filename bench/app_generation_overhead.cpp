// The application's own work per generation against the engine's time for
// the same size.
//
//   bench_app_generation_overhead [--runs N] [--gallery N]
//
// App work: a view-model run with an engine stand-in that only writes a
// finished PNG (its time is taken off), so what remains is the hop to the
// worker, the watermark, the rename, the decode for display, the sidecar
// and the store update; each piece is also timed alone. Engine time: the
// denoiser's multiply-adds at production widths (six network evaluations of
// the eight steps, two steps reuse a prediction; the text encoder and the
// VAE are left out, so this is a lower bound) at the rate of this machine's
// 8-bit product measured on the denoiser's MLP shape.
#include "app/stores/generated_image_store.h"
#include "app/model/generation_engine.h"
#include "app/model/generation_model.h"
#include "app/watermark/generation_watermark.h"
#include "app/stores/lora_file_store.h"
#include "app/stores/lora_preset_store.h"
#include "app/platform/notification_service.h"
#include "app/platform/system_activity.h"
#include "model/dimensions.h"
#include "qt_test_support.h"
#include "tensor.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The clock is steady_clock, so a change of the system time during a run cannot distort a result.
double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Takes the vector by value and sorts that copy, leaving the caller's run order intact. With an
// even count it returns the upper of the two middle values (index 2 of 4). The vector must not be
// empty, which main ensures by raising the run count to at least 1.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Soft colour fields with grain, like a generation.
QByteArray samplePNG(int width, int height) {
  QImage image(width, height, QImage::Format_RGB888);
  auto* random = QRandomGenerator::global();
  for (int y = 0; y < height; ++y) {
    uchar* line = image.scanLine(y);
    for (int x = 0; x < width; ++x) {
      // One grain value from 0 to 11 is shared by the three channels of a pixel, so the noise is
      // grey. It also keeps the PNG from compressing as well as a smooth gradient would, which
      // matters to write and decode times.
      const int grain = int(random->bounded(12));
      line[3 * x] = uchar(std::clamp(int(120 + 100 * std::sin(x * 0.004)) + grain, 0, 255));
      line[3 * x + 1] = uchar(std::clamp(int(110 + 90 * std::cos(y * 0.003)) + grain, 0, 255));
      line[3 * x + 2] = uchar(std::clamp(int(140 + 80 * std::sin((x + y) * 0.002)) + grain, 0, 255));
    }
  }
  // The buffer writes straight into bytes and does not own it, so bytes has to be declared first
  // and outlive it.
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

// Writes the prepared PNG as the engine would; records its own time.
class WritingEngine : public GenerationEngine {
 public:
  // Both pointers are borrowed: the PNG bytes and the timing slot must outlive every engine built
  // by the factory. In main they are locals declared ahead of the model, so they are destroyed
  // after it.
  explicit WritingEngine(const QByteArray* png, double* seconds) : _png(png), _seconds(seconds) {}
  std::optional<QString> generate(const QString&, const QString&, const QString& outputPath, long long, long long,
                                  long long, long long, bool, const QStringList&, const QList<double>&,
                                  const Progress& progress, EngineError*) override {
    // Timing ends once the file is closed and before the progress burst, so the cost of handling
    // the hundred reports stays in the app's share and is not subtracted with the write.
    const auto start = Clock::now();
    QFile file(outputPath);
    file.open(QIODevice::WriteOnly);
    file.write(*_png);
    file.close();
    *_seconds = secondsSince(start);
    // The engine's report stream: one every 100 ms of a run, here a burst.
    for (int i = 0; i < 100; ++i) progress(0.12 + 0.0072 * i, QStringLiteral("Denoising 1 of 8"), 10);
    return outputPath;
  }
  void cancelGeneration() override {}
  void resetCancellation() override {}
  // The quint64 has to come before the shift: 20 << 30 is 21474836480, which does not fit in a
  // 32-bit int.
  quint64 lastGenerationPeakMemoryBytes() const override { return quint64{20} << 30; }

 private:
  const QByteArray* _png;
  double* _seconds;
};

class SilentNotifier : public GenerationNotifier {
 public:
  void postGenerationComplete() override {}
  // Answers within the call itself, so no run ever waits on a permission prompt.
  void requestAuthorization(AuthorizationAnswer answer) override { answer(true, std::nullopt); }
};

// Builds only the skeleton of a checkpoint: a tokenizer file and, for the root, text_encoder and
// vae, an index that names one shard. Each shard is a single byte, which suffices here because
// WritingEngine ignores every path except the output path.
void writeCheckpointLayout(const QString& folder) {
  const QDir dir(folder);
  auto write = [](const QString& path, const QByteArray& bytes) {
    // QFile does not create missing folders when it opens a file for writing, so the parent path
    // is made first.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(bytes);
  };
  write(dir.filePath("tokenizer/tokenizer.json"), "{}");
  // The empty first part puts an index and a shard directly in the checkpoint root.
  for (const QString& part : {QString(), QStringLiteral("text_encoder/"), QStringLiteral("vae/")}) {
    write(dir.filePath(part + "model.safetensors.index.json"), R"({"weight_map": {"a": "m.safetensors"}})");
    write(dir.filePath(part + "m.safetensors"), "w");
  }
}

// Denoiser multiply-adds x2 for one network evaluation at `width` x `height`.
double denoiserFlops(const vorn2::ModelDimensions& d, int width, int height, int64_t mlpWidth) {
  // One token stands for a 16 x 16 pixel patch: 1536 x 864 gives 96 * 54 = 5184 tokens, 1440 x
  // 1440 gives 90 * 90 = 8100.
  const double tokens = double(width / 16) * double(height / 16);
  const double D = double(d.modelWidth);
  const double kv = double(d.denoiserKvHeads) * double(d.denoiserHeadDim());
  // Per token this counts two D x D matrices, two D x kv matrices and three D x mlpWidth matrices;
  // the leading 2 counts the multiply and the add separately.
  const double perToken = 2.0 * (2 * D * D + 2 * D * kv + 3 * D * double(mlpWidth));
  // Scores and weighted sum each cost tokens * tokens * D multiply-adds, hence the 4. This term
  // grows with the square of the token count: going from 5184 to 8100 tokens raises it about 2.44
  // times, the per-token part only 1.56 times.
  const double attention = 4.0 * tokens * tokens * D;
  return double(d.denoiserBlocks) * (perToken * tokens + attention);
}

// Best-of rate of the 8-bit product on [tokens, D] x [D -> inner] in FLOP/s.
double productRate(int64_t rows, int64_t D, int64_t inner) {
  const nd::array key = nd::random::key(7);
  const nd::array x = nd::random::normal({rows, D}, nd::bfloat16, key);
  const nd::array w = nd::random::normal({inner, D}, nd::bfloat16, nd::random::key(8));
  // The weights are stored as [inner, D] and multiplied transposed, so the quantized groups of 64
  // run along D, the axis shared with x.
  const std::vector<nd::array> q = nd::quantize(w, 64, 8, "affine");
  double best = 0;
  for (int run = 0; run < 3; ++run) {
    const auto start = Clock::now();
    nd::array y = nd::quantized_matmul(x, q[0], q[1], q[2], true, 64, 8, "affine");
    // Evaluated inside the timed span, so the product is finished before the clock is read.
    nd::eval(y);
    const double seconds = secondsSince(start);
    // The fastest of the three runs counts. A higher rate shortens the engine estimate and so
    // raises the app's percentage, which keeps the comparison from flattering the app.
    best = std::max(best, 2.0 * double(rows) * double(D) * double(inner) / seconds);
  }
  return best;
}

// Describes one output twice: in pixels for the sample PNG and the FLOP count, and as the choices
// set on the model. The two must agree, or the app and engine columns would refer to different
// sizes.
struct Sizes {
  int width, height;
  ImageSize size;
  ImageAspectRatio ratio;
};

}  // namespace

int main(int argc, char** argv) {
  // Has to happen before QGuiApplication is constructed, since that is when Qt picks its platform
  // plugin. A value already in the environment wins.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  int runs = 7;
  int gallery = 200;
  // Options are read in flag and value pairs. A last flag without a value is ignored, and so is an
  // unknown pair.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--runs")) runs = std::max(1, std::atoi(argv[i + 1]));
    if (!std::strcmp(argv[i], "--gallery")) gallery = std::max(0, std::atoi(argv[i + 1]));
  }

  const vorn2::ModelDimensions production;
  const int64_t mlpWidth = 16384;
  const Sizes sizes[] = {{1536, 864, ImageSize::extraLarge, ImageAspectRatio::landscape16x9},
                         {1440, 1440, ImageSize::extraLarge, ImageAspectRatio::square}};
  std::printf("runs %d, gallery of %d images\n", runs, gallery);
  std::printf("%-10s %9s %9s %9s %9s %9s | %9s %11s %9s\n", "size", "app ms", "wmark ms", "decode ms", "sidecar",
              "rename ms", "TFLOP", "engine s", "app %");

  for (const Sizes& s : sizes) {
    // Each size gets its own root, so the gallery, the settings and the images of one size do not
    // affect the next; the folder is removed at the end of the iteration.
    QTemporaryDir root;
    const QString images = root.filePath("Generations");
    QDir().mkpath(images);
    // A gallery that already holds images (small ones: listing cost only).
    const QByteArray small = samplePNG(64, 64);
    for (int i = 0; i < gallery; ++i) {
      QFile f(QDir(images).filePath(QString("vorn2-%1.png").arg(i, 6, 10, QChar('0'))));
      f.open(QIODevice::WriteOnly);
      f.write(small);
    }
    GeneratedImageStore store(images, QString());
    LoRAFileStore loraFiles(root.filePath("LoRAs"));
    LoRAPresetStore presets(root.filePath("LoRAs/presets.json"));
    SilentNotifier notifier;
    testing_qt::TemporarySettings settings;
    const QString checkpoint = root.filePath("ckpt");
    writeCheckpointLayout(checkpoint);
    // Both settings are written before the model is constructed, so it finds the accepted licence
    // and the checkpoint path whenever it reads them.
    settings.settings().setValue("model.vorn2LicenseAccepted.v1", true);
    settings.settings().setValue("generation.modelPath", checkpoint);

    const QByteArray png = samplePNG(s.width, s.height);
    double engineSeconds = 0;
    double watermarkSeconds = 0;
    GenerationModelDependencies d;
    d.settings = &settings.settings();
    d.generatedImages = &store;
    d.loraFiles = &loraFiles;
    d.loraPresets = &presets;
    d.notifier = &notifier;
    d.engineFactory = [&] { return std::make_unique<WritingEngine>(&png, &engineSeconds); };
    // A fixed 32 GiB is reported, so decisions based on memory do not vary with the machine
    // running the benchmark.
    d.physicalMemory = [] { return quint64{32} << 30; };
    d.beginActivity = [](const QString&) { return std::unique_ptr<SystemActivity>(); };
    // Wraps the real watermark step in a timer. Its time is reported in a column of its own but
    // also remains part of the app time. The fixed processor name keeps the drawn label the same
    // on every machine.
    d.applyWatermark = [&](const QString& path, double seconds) {
      const auto start = Clock::now();
      GenerationWatermark::apply(path, seconds, QStringLiteral("Intel Xeon Processor"));
      watermarkSeconds = secondsSince(start);
    };
    d.defaultModelDirectory = checkpoint;
    GenerationModel model(d);
    model.setSelectedAspectRatio(s.ratio);
    model.setSelectedImageSize(s.size);
    model.setPrompt(QStringLiteral("a lighthouse on a cliff at dusk"));

    std::vector<double> appTimes, watermarkTimes, decodeTimes, sidecarTimes, renameTimes;
    for (int run = 0; run < runs; ++run) {
      const auto start = Clock::now();
      model.generate();
      // A run ends when isGenerating() turns false, not when generate() returns. engineSeconds and
      // watermarkSeconds are overwritten by each run, so they are read only after this wait.
      testing_qt::waitUntil([&] { return !model.isGenerating(); }, std::chrono::minutes(2));
      const double total = secondsSince(start);
      appTimes.push_back(total - engineSeconds);
      watermarkTimes.push_back(watermarkSeconds);
    }
    // The pieces alone, on the last image.
    const QString last = model.currentImageURL()->toLocalFile();
    for (int run = 0; run < runs; ++run) {
      auto start = Clock::now();
      QFile file(last);
      file.open(QIODevice::ReadOnly);
      // Covers reading the file as well as decoding it.
      const QImage decoded = QImage::fromData(file.readAll());
      decodeTimes.push_back(secondsSince(start));
      GenerationMetadata metadata;
      metadata.prompt = QStringLiteral("a lighthouse on a cliff at dusk");
      metadata.pixelWidth = s.width;
      metadata.pixelHeight = s.height;
      metadata.generationSeconds = 300;
      metadata.peakMemoryBytes = quint64{20} << 30;
      start = Clock::now();
      store.saveMetadata(metadata, QUrl::fromLocalFile(last));
      sidecarTimes.push_back(secondsSince(start));
      const QString moved = last + QStringLiteral(".moved.png");
      start = Clock::now();
      // Renaming there and back restores the name that the next pass opens; the pair is timed
      // together, so the result is halved.
      QFile::rename(last, moved);
      QFile::rename(moved, last);
      renameTimes.push_back(secondsSince(start) / 2);
      (void)decoded;
    }

    const double flops = 6 * denoiserFlops(production, s.width, s.height, mlpWidth);
    const double rate = productRate(int64_t(s.width / 16) * (s.height / 16), production.modelWidth, mlpWidth);
    // Treats all of the denoiser's work as if it ran at the 8-bit product's rate: 600 TFLOP at 2
    // TFLOP/s would be 300 s.
    const double engine = flops / rate;
    const double appMs = median(appTimes) * 1e3;
    // The last column turns milliseconds back into seconds before dividing: 300 ms of app work
    // against 300 engine seconds prints 0.100.
    std::printf("%4dx%-5d %9.1f %9.1f %9.1f %9.2f %9.3f | %9.0f %11.0f %9.3f\n", s.width, s.height, appMs,
                median(watermarkTimes) * 1e3, median(decodeTimes) * 1e3, median(sidecarTimes) * 1e3,
                median(renameTimes) * 1e3, flops / 1e12, engine, appMs / 1e3 / engine * 100);
    std::printf("           8-bit product rate %.2f TFLOP/s on [%d x %lld] x [%lld -> %lld]\n", rate / 1e12,
                (s.width / 16) * (s.height / 16), (long long)production.modelWidth, (long long)production.modelWidth,
                (long long)mlpWidth);
  }
  return 0;
}
