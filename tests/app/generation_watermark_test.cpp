#include "app/watermark/generation_watermark.h"

#include <QDir>
#include <QFile>
#include <QFontMetricsF>
#include <QImage>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "qt_test_support.h"
#include "full_file_system.h"

#include <cmath>
#include <thread>
#include <unistd.h>

using namespace GenerationWatermark;

namespace {

using testing_qt::writeFile;
using testing_qt::readAll;

const QString kShortLabel = labelText(QStringLiteral("Mac M2 Pro"), 12);

int luminance(QRgb pixel) { return qRed(pixel) + qGreen(pixel) + qBlue(pixel); }

}  // namespace

TEST(GenerationWatermark, LayoutAtTheImageSizes) {
  struct Case {
    int width, height;
    double scale;
    double bottomEdge;  // whole pixels above the image's bottom
  };
  const Case cases[] = {
      {512, 512, 1, 11},          {1024, 1024, 2, 22},        {512, 288, 1, 10},       {288, 512, 1, 11},
      {1536, 864, 1.6875, 19},    {864, 1536, 1.6875, 33},    {1440, 1440, 2.8125, 31}, {1408, 1056, 2.0625, 23},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
    const Metrics m = metrics(kShortLabel, c.width, c.height);
    EXPECT_DOUBLE_EQ(m.scale, c.scale);
    EXPECT_DOUBLE_EQ(m.pointSize, 9.5 * c.scale);  // the short label fits without shrinking
    const QRectF g = m.glassRect;
    EXPECT_DOUBLE_EQ(g.top(), c.bottomEdge);  // y-up: top() is the lowest edge
    for (double edge : {g.left(), g.right(), g.top(), g.bottom()}) EXPECT_EQ(edge, std::floor(edge));
    const double inset = 0.88 * m.pointSize;
    const double capsuleWidth = m.textWidth + 2 * inset;
    EXPECT_GE(g.width(), capsuleWidth);
    EXPECT_LT(g.width(), capsuleWidth + 2);  // both edges may round outward
    EXPECT_GE(g.height(), m.ascent + m.descent + 1.08 * m.pointSize);
    EXPECT_LT(g.height(), m.ascent + m.descent + 1.08 * m.pointSize + 2);
    EXPECT_LE(std::fabs(g.center().x() - c.width / 2.0), 1.0);
    EXPECT_DOUBLE_EQ(m.textOrigin.x(), g.left() + inset);
    EXPECT_DOUBLE_EQ(m.textOrigin.y(), g.center().y() - (m.ascent - m.descent) / 2);
    EXPECT_EQ(m.ascent, std::ceil(m.ascent));
    EXPECT_EQ(m.descent, std::ceil(m.descent));
  }
}

TEST(GenerationWatermark, WideLabelsShrinkToTheFloorAtMost) {
  // 288 wide: the room for text is 288 - 28 = 260 pixels.
  const QString longLabel = labelText(QStringLiteral("Mac Intel(R) Xeon(R) Platinum 8488C Processor @ 2.40GHz"), 12);
  const Metrics wide = metrics(longLabel, 288, 512);
  EXPECT_DOUBLE_EQ(wide.pointSize, 9.0);  // the floor: still wider than the room
  EXPECT_GT(wide.textWidth, 260);

  // A label a little too wide is set just small enough to fit.
  const QString label = labelText(QStringLiteral("Mac M2"), 12);
  const double natural = std::ceil(QFontMetricsF(labelFont(9.5)).horizontalAdvance(label));
  const int width = int(std::ceil(natural)) + 28 - 6;  // room 6 pixels short
  ASSERT_LT(width, 512);
  const Metrics shrunk = metrics(label, width, 512);
  EXPECT_LT(shrunk.pointSize, 9.5);
  EXPECT_GT(shrunk.pointSize, 9.0);
  EXPECT_NEAR(shrunk.pointSize, 9.5 * (width - 28) / natural, 1e-9);
  EXPECT_LE(shrunk.textWidth, width - 28 + 1);
}

TEST(GenerationWatermark, LetterSpacingCounts) {
  // Spacing of 0.012 x the size after every character must show in the width.
  QFont plain = labelFont(95);
  plain.setLetterSpacing(QFont::AbsoluteSpacing, 0);
  const double spaced = QFontMetricsF(labelFont(95)).horizontalAdvance(kShortLabel);
  const double unspaced = QFontMetricsF(plain).horizontalAdvance(kShortLabel);
  EXPECT_NEAR(spaced - unspaced, 0.012 * 95 * kShortLabel.size(), 0.05 * kShortLabel.size());
}

TEST(GenerationWatermark, LabelText) {
  struct Case {
    double seconds;
    const char* text;
  };
  for (const Case& c : {Case{12.5, "Made with Pictorel · Mac · 13 sec"}, Case{12.49, "Made with Pictorel · Mac · 12 sec"},
                        Case{0.5, "Made with Pictorel · Mac · 1 sec"}, Case{2.5, "Made with Pictorel · Mac · 3 sec"},
                        Case{0, "Made with Pictorel · Mac · 0 sec"}, Case{125.0, "Made with Pictorel · Mac · 125 sec"}}) {
    EXPECT_EQ(labelText("Mac", c.seconds), QString::fromUtf8(c.text)) << c.seconds;
  }
}

TEST(GenerationWatermark, MachineNames) {
  struct Case {
    const char* name;
    HardwareInfo info;
    const char* expected;
  };
  const Case cases[] = {
      {"laptop", {true, "MacBook Pro", "Apple M3 Max", std::nullopt}, "MacBook M3 Max"},
      {"desktop", {true, "Mac Studio", "Apple M2 Ultra", std::nullopt}, "Mac Studio M2 Ultra"},
      {"brand only", {false, std::nullopt, std::nullopt, "Apple M2 Pro"}, "PC M2 Pro"},
      {"nothing", {false, std::nullopt, std::nullopt, std::nullopt}, "PC"},
      {"machine without chip", {true, "ThinkPad X1", std::nullopt, "ignored"}, "ThinkPad X1"},
      {"overview without machine", {true, std::nullopt, "Intel(R) Core(TM) i7", std::nullopt}, "PC Intel(R) Core(TM) i7"},
      {"every Apple removed", {true, "Apple Box", "Apple Apple M1", std::nullopt}, "Apple Box M1"},
      {"x86 brand", {false, std::nullopt, std::nullopt, "Intel(R) Xeon(R) Processor @ 2.00GHz"},
       "PC Intel(R) Xeon(R) Processor @ 2.00GHz"},
  };
  for (const Case& c : cases) EXPECT_EQ(machineNameFrom(c.info), QString::fromUtf8(c.expected)) << c.name;
}

TEST(GenerationWatermark, HardwareFromTheSystemFiles) {
  QTemporaryDir dir;
  const QString cpuinfo = "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Xeon(R) Processor @ 2.00GHz\n"
                          "processor\t: 1\nmodel name\t: Other\n";
  struct Case {
    const char* name;
    std::optional<QByteArray> productName;
    std::optional<QByteArray> deviceTreeModel;
    std::optional<QString> cpu;
    const char* expected;
  };
  const Case cases[] = {
      {"DMI and CPU", QByteArray("OptiPlex 7090\n"), std::nullopt, cpuinfo, "OptiPlex 7090 Intel(R) Xeon(R) Processor @ 2.00GHz"},
      {"device tree", std::nullopt, QByteArray("Raspberry Pi 5 Model B Rev 1.0\0", 31), QString("Features: fp\n"),
       "Raspberry Pi 5 Model B Rev 1.0"},
      {"CPU only", std::nullopt, std::nullopt, cpuinfo, "PC Intel(R) Xeon(R) Processor @ 2.00GHz"},
      {"blank DMI", QByteArray("  \n"), std::nullopt, cpuinfo, "PC Intel(R) Xeon(R) Processor @ 2.00GHz"},
      {"nothing", std::nullopt, std::nullopt, std::nullopt, "PC"},
      {"O.E.M. placeholder", QByteArray("To Be Filled By O.E.M.\n"), std::nullopt, cpuinfo,
       "PC Intel(R) Xeon(R) Processor @ 2.00GHz"},
      {"board placeholder", QByteArray("System Product Name\n"), std::nullopt, std::nullopt, "PC"},
      {"placeholder in other case", QByteArray("DEFAULT STRING"), std::nullopt, cpuinfo,
       "PC Intel(R) Xeon(R) Processor @ 2.00GHz"},
      {"placeholder, then device tree", QByteArray("Not Specified\n"), QByteArray("Pine64 RockPro64\0", 17),
       std::nullopt, "Pine64 RockPro64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString root = dir.path() + "/" + c.name;
    if (c.productName) writeFile(root + "/sys/class/dmi/id/product_name", *c.productName);
    if (c.deviceTreeModel) writeFile(root + "/sys/firmware/devicetree/base/model", *c.deviceTreeModel);
    if (c.cpu) writeFile(root + "/proc/cpuinfo", c.cpu->toUtf8());
    EXPECT_EQ(machineNameFrom(readHardwareInfo(root)), QString::fromUtf8(c.expected));
  }
  // The real machine gives some name without running anything.
  EXPECT_FALSE(machineNameFrom(readHardwareInfo()).isEmpty());
}

TEST(GenerationWatermark, NameIsComputedOncePerProcess) {
  int calls = 0;
  const auto first = [&] {
    ++calls;
    return HardwareInfo{true, "Mac Studio", "Apple M2 Ultra", std::nullopt};
  };
  EXPECT_EQ(thisMachineName(first), "Mac Studio M2 Ultra");
  EXPECT_EQ(thisMachineName([] { return HardwareInfo{}; }), "Mac Studio M2 Ultra");
  EXPECT_EQ(thisMachineName(first), "Mac Studio M2 Ultra");
  EXPECT_EQ(calls, 1);
}

TEST(GenerationWatermark, RedrawsThePNGInPlace) {
  QTemporaryDir dir;
  const QString path = dir.path() + "/vorn2-x.png";
  const QColor flat(40, 120, 200);
  QImage source(512, 512, QImage::Format_RGB32);
  source.fill(flat);
  ASSERT_TRUE(source.save(path, "PNG"));

  apply(path, 12.5, QStringLiteral("Mac M2 Pro"));
  QImage result(path);
  ASSERT_FALSE(result.isNull());
  EXPECT_EQ(result.size(), QSize(512, 512));
  result = result.convertToFormat(QImage::Format_ARGB32);

  const Metrics m = metrics(labelText("Mac M2 Pro", 12.5), 512, 512);
  // Painter rows are counted from the top.
  const QRect glass(int(m.glassRect.left()), 512 - int(m.glassRect.bottom()), int(m.glassRect.width()),
                    int(m.glassRect.height()));
  const QRect influence = glass.adjusted(-40, -40, 40, 40);
  int changedOutside = 0, darkerInside = 0, brightInside = 0, inside = 0;
  for (int y = 0; y < 512; ++y) {
    for (int x = 0; x < 512; ++x) {
      const QRgb pixel = result.pixel(x, y);
      if (!influence.contains(x, y)) {
        changedOutside += pixel != flat.rgb();
      } else if (glass.adjusted(4, 4, -4, -4).contains(x, y)) {
        ++inside;
        darkerInside += luminance(pixel) < luminance(flat.rgb());
        brightInside += luminance(pixel) > 600;
      }
    }
  }
  EXPECT_EQ(changedOutside, 0);
  EXPECT_GT(inside, 0);
  EXPECT_GT(darkerInside, inside / 2);  // the glass darkens the flat colour
  EXPECT_GT(brightInside, 20);          // the white text
  // The shadow falls below the capsule, not above it.
  EXPECT_LT(luminance(result.pixel(glass.center().x(), glass.bottom() + 4)), luminance(flat.rgb()));
  EXPECT_EQ(result.pixel(glass.center().x(), glass.top() - 12), flat.rgb());
  // Nothing but the file itself in the folder.
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList{"vorn2-x.png"});
}

TEST(GenerationWatermark, RunsOnAWorkerThread) {
  // The generation worker applies it, away from the main thread.
  QTemporaryDir dir;
  const QString path = dir.path() + "/vorn2-worker.png";
  QImage source(288, 512, QImage::Format_RGB32);
  source.fill(Qt::darkGreen);
  ASSERT_TRUE(source.save(path, "PNG"));
  const QByteArray before = readAll(path);
  bool failed = false;
  std::thread worker([&] {
    try {
      apply(path, 7.4, QStringLiteral("Mac"));
    } catch (...) {
      failed = true;
    }
  });
  worker.join();
  EXPECT_FALSE(failed);
  EXPECT_NE(readAll(path), before);
  EXPECT_EQ(QImage(path).size(), QSize(288, 512));
}

TEST(GenerationWatermark, FailuresLeaveTheFileUntouched) {
  QTemporaryDir dir;
  const QString garbage = dir.path() + "/garbage.png";
  writeFile(garbage, "not a png at all");
  try {
    apply(garbage, 3, "Mac");
    ADD_FAILURE() << "no error";
  } catch (const Error& error) {
    EXPECT_EQ(error.kind(), ErrorKind::unreadableImage);
    EXPECT_EQ(error.localizedDescription(), "The generated image could not be read for watermarking.");
  }
  EXPECT_EQ(readAll(garbage), "not a png at all");
  EXPECT_THROW(apply(dir.path() + "/missing.png", 3, "Mac"), Error);
  EXPECT_FALSE(QFileInfo::exists(dir.path() + "/missing.png"));
  QDir().mkpath(dir.path() + "/folder.png");
  EXPECT_THROW(apply(dir.path() + "/folder.png", 3, "Mac"), Error);

  EXPECT_EQ(Error::description(ErrorKind::renderingFailed), "The watermark could not be rendered.");
  EXPECT_EQ(Error::description(ErrorKind::encodingFailed), "The watermarked PNG could not be saved.");
  EXPECT_THROW(render(QImage(), "x"), Error);

  if (::geteuid() != 0) {
    const QString locked = dir.path() + "/locked";
    QDir().mkpath(locked);
    QImage image(64, 64, QImage::Format_RGB32);
    image.fill(Qt::red);
    ASSERT_TRUE(image.save(locked + "/x.png", "PNG"));
    const QByteArray before = readAll(locked + "/x.png");
    QFile::setPermissions(locked, QFile::ReadOwner | QFile::ExeOwner);
    EXPECT_THROW(apply(locked + "/x.png", 3, "Mac"), AppError);
    QFile::setPermissions(locked, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    EXPECT_EQ(readAll(locked + "/x.png"), before);
  }
}

TEST(GenerationWatermark, AFullDiskFailsWithItsCauseAndLeavesThePNG) {
  testing_qt::FullFileSystem disk;
  if (!disk.mounted()) GTEST_SKIP() << disk.skipReason().toStdString();
  const QString path = disk.path() + "/vorn2-full.png";
  QImage source(64, 64, QImage::Format_RGB32);
  source.fill(Qt::darkBlue);
  ASSERT_TRUE(source.save(path, "PNG"));
  const QByteArray before = readAll(path);
  disk.fill();
  try {
    apply(path, 3, QStringLiteral("Mac"));
    ADD_FAILURE() << "reported success";
  } catch (const AppError& error) {
    EXPECT_TRUE(error.localizedDescription().contains("No space left on device"))
        << error.localizedDescription().toStdString();
  }
  EXPECT_EQ(readAll(path), before);
  EXPECT_EQ(testing_qt::FullFileSystem::entries(disk.path()), QStringList{"vorn2-full.png"});
}
