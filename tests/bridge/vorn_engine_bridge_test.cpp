#include "bridge/vorn_engine_bridge.h"

#include <gtest/gtest.h>
#include <png.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>

#include "paths.h"
#include "synthetic_checkpoint.h"
#include "tensor/test_hooks.h"

namespace {

struct Report {
  double fraction;
  std::string message;
  double seconds;
};

std::pair<int, int> pngSize(const std::string& path) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&png, path.c_str())) return {0, 0};
  png.format = PNG_FORMAT_RGB;
  std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(png));
  const bool ok = png_image_finish_read(&png, nullptr, pixels.data(), 0, nullptr) != 0;
  return ok ? std::make_pair(static_cast<int>(png.width), static_cast<int>(png.height)) : std::make_pair(0, 0);
}

class BridgeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    checkpoint = new std::filesystem::path(vorn_test::tinyCheckpointFolder());
  }
  static void TearDownTestSuite() { delete checkpoint; }

  // The tiny checkpoint's own neutral adapter.
  static VornEngineBridge::Options resources() { return {vorn_test::syntheticResourceFolder(*checkpoint)}; }

  // One call with the application's fixed seed and step count.
  std::optional<std::string> run(VornEngineBridge& bridge, int width, int height, bool fast,
                                 InferenceError* error, std::vector<Report>* reports = nullptr,
                                 const std::vector<std::string>& loras = {}, const std::vector<double>& strengths = {},
                                 const std::string& folder = "", const std::function<void(const Report&)>& hook = {}) {
    generatedCalls = 0;
    return bridge.generatePrompt(
        "a red fox in the snow", folder.empty() ? checkpoint->string() : folder, (out / "image.png").string(), 0, 8,
        width, height, fast, loras, strengths,
        [&](double f, const std::string& m, double s) {
          std::lock_guard<std::mutex> lock(reportMutex);
          if (reports) reports->push_back({f, m, s});
          if (hook) hook({f, m, s});
        },
        [&](const std::string&) { ++generatedCalls; }, error);
  }

  static std::filesystem::path* checkpoint;
  vorn_test::TempDir out;
  std::mutex reportMutex;
  int generatedCalls = 0;
};

std::filesystem::path* BridgeTest::checkpoint = nullptr;

TEST(InferenceDimension, FastModeScalesToNinetyPercentInSixteens) {
  struct Case {
    long long size;
    int32_t fast, normal;
  };
  for (Case c : {Case{1024, 928, 1024}, Case{720, 656, 720}, Case{512, 464, 512}, Case{1280, 1152, 1280},
                 Case{1440, 1296, 1440}, Case{16, 16, 16}, Case{96, 80, 96}}) {
    EXPECT_EQ(VornEngineBridge::inferenceDimension(c.size, true), c.fast) << c.size;
    EXPECT_EQ(VornEngineBridge::inferenceDimension(c.size, false), c.normal) << c.size;
  }
  // The limit applies to the requested size, which is the PNG's size in
  // Fast Mode as well.
  const std::string divisible = "Vorn 2 image dimensions must be positive and divisible by 16";
  const std::string atMost = "Vorn 2 image dimensions must be at most 16384";
  EXPECT_EQ(VornEngineBridge::inferenceDimension(16384, false), 16384);
  EXPECT_EQ(VornEngineBridge::inferenceDimension(16384, true), 14752);
  const struct {
    long long size;
    const std::string& message;
  } bad[] = {{0, divisible},     {-16, divisible},       {1000, divisible},       {17, divisible},
             {16400, atMost},    {1LL << 31, atMost},    {1LL << 40, atMost}};
  for (const auto& c : bad) {
    for (const bool fast : {false, true}) {
      try {
        VornEngineBridge::inferenceDimension(c.size, fast);
        ADD_FAILURE() << c.size << " accepted";
      } catch (const std::invalid_argument& e) {
        EXPECT_EQ(e.what(), c.message) << c.size << (fast ? " fast" : "");
      }
    }
  }
}

TEST(InstalledMemory, ReportsTheDevicesMemorySizeAndZeroWithoutOne) {
  constexpr size_t kGiB = size_t{1} << 30;
  const struct {
    nd::DeviceInfo info;
    unsigned long long bytes;
  } cases[] = {
      {{{"memory_size", 24 * kGiB}, {"max_recommended_working_set_size", 18 * kGiB}}, 24ull * kGiB},
      {{{"memory_size", size_t{0}}}, 0},
      {{{"max_recommended_working_set_size", 18 * kGiB}}, 0},
      {{{"memory_size", std::string("24 GiB")}}, 0},
  };
  for (const auto& c : cases) {
    nd::gpu::set_device_info_override(c.info);
    EXPECT_EQ(VornEngineBridge::installedMemoryBytes(), c.bytes);
  }
  nd::gpu::set_device_info_override(std::nullopt);
  EXPECT_GT(VornEngineBridge::installedMemoryBytes(), 0u);
}

TEST_F(BridgeTest, WritesPngsOfTheRequestedSizeAndReportsProgress) {
  VornEngineBridge bridge(resources());
  std::vector<Report> reports;
  InferenceError error;
  auto path = run(bridge, 64, 48, false, &error, &reports);
  ASSERT_TRUE(path) << error.message;
  EXPECT_EQ(pngSize(*path), std::make_pair(64, 48));
  EXPECT_EQ(generatedCalls, 1);
  EXPECT_GT(bridge.lastGenerationPeakMemoryBytes(), 0u);

  ASSERT_GE(reports.size(), 8u);
  EXPECT_EQ(reports.front().message, "Loading model");
  EXPECT_DOUBLE_EQ(reports.front().fraction, 0.01);
  EXPECT_EQ(reports[1].message, "Loading image adapters");
  EXPECT_EQ(reports[2].message, "Encoding prompt");
  EXPECT_EQ(reports.back().message, "Ready");
  EXPECT_DOUBLE_EQ(reports.back().fraction, 1.0);
  EXPECT_EQ(reports.back().seconds, 0);
  bool sawDenoising = false, sawDecoding = false;
  for (size_t i = 1; i < reports.size(); ++i) {
    EXPECT_GE(reports[i].fraction + 1e-12, reports[i - 1].fraction) << reports[i].message;
    sawDenoising |= reports[i].message == "Denoising 8 of 8";
    sawDecoding |= reports[i].message == "Decoding image";
    EXPECT_NE(reports[i].message, "Resizing and sharpening");
  }
  EXPECT_TRUE(sawDenoising);
  EXPECT_TRUE(sawDecoding);

  // Fast Mode: the network runs smaller and the PNG comes back at full size.
  struct Size {
    int w, h;
  };
  for (Size s : {Size{96, 96}, Size{128, 96}, Size{64, 112}}) {
    reports.clear();
    path = run(bridge, s.w, s.h, true, &error, &reports);
    ASSERT_TRUE(path) << error.message;
    EXPECT_EQ(pngSize(*path), std::make_pair(s.w, s.h));
    EXPECT_EQ(reports.front().message, "Loading image adapters");  // engine reused
    ASSERT_GE(reports.size(), 2u);
    EXPECT_EQ(reports[reports.size() - 2].message, "Resizing and sharpening");
  }
}

// The widths come from the checkpoint: the tiny one runs with its own
// neutral adapter at the requested size, and a folder whose tensors
// disagree fails with a message naming the tensor.
TEST_F(BridgeTest, TakesTheWidthsFromTheCheckpoint) {
  namespace fs = std::filesystem;
  VornEngineBridge bridge(resources());
  InferenceError error;
  auto path = run(bridge, 80, 48, false, &error);
  ASSERT_TRUE(path) << error.message;
  EXPECT_EQ(pngSize(*path), std::make_pair(80, 48));

  // The same files, with one tensor overridden by a shard that sorts first.
  const auto bad = out.path() / "mismatched";
  fs::create_directory(bad);
  for (const auto& entry : fs::directory_iterator(*checkpoint)) {
    if (entry.is_directory()) fs::create_directory_symlink(entry.path(), bad / entry.path().filename());
    else fs::create_symlink(entry.path(), bad / entry.path().filename());
  }
  const std::string name = "blocks.9.attn.qknorm.knorm.scale";
  nd::save_safetensors((bad / "a-override.safetensors").string(), {{name, nd::zeros({12}, nd::bfloat16)}});
  EXPECT_FALSE(run(bridge, 32, 32, false, &error, nullptr, {}, {}, bad.string()));
  EXPECT_EQ(error.code, 1);
  EXPECT_NE(error.message.find(name), std::string::npos) << error.message;
  // The good folder still runs.
  ASSERT_TRUE(run(bridge, 32, 32, false, &error)) << error.message;
}

TEST_F(BridgeTest, RebuildsTheEngineForAnotherFolderPath) {
  VornEngineBridge bridge(resources());
  InferenceError error;
  ASSERT_TRUE(run(bridge, 32, 32, false, &error)) << error.message;
  // The same folder through a symbolic link compares unequal as a path.
  const auto link = out.path() / "link";
  std::filesystem::create_directory_symlink(*checkpoint, link);
  std::vector<Report> reports;
  ASSERT_TRUE(run(bridge, 32, 32, false, &error, &reports, {}, {}, link.string())) << error.message;
  EXPECT_EQ(reports.front().message, "Loading model");
  reports.clear();
  ASSERT_TRUE(run(bridge, 32, 32, false, &error, &reports, {}, {}, link.string()));
  EXPECT_EQ(reports.front().message, "Loading image adapters");
}

TEST_F(BridgeTest, MapsBadRequestsToCodeOne) {
  VornEngineBridge bridge(resources());
  InferenceError error;
  struct Case {
    std::string folder;
    int width;
    std::vector<std::string> loras;
    std::vector<double> strengths;
    std::string message;
    bool fast = false;
  };
  const std::vector<std::string> eleven(11, "x.safetensors");
  const Case cases[] = {
      {out.path().string(), 32, {}, {}, "The selected folder is not a Vorn 2 checkpoint."},
      {"", 1000, {}, {}, "Vorn 2 image dimensions must be positive and divisible by 16"},
      {"", 16400, {}, {}, "Vorn 2 image dimensions must be at most 16384", true},
      {"", 32, eleven, std::vector<double>(11, 1.0), "LoRA configuration is invalid"},
      {"", 32, {"a.safetensors"}, {}, "LoRA configuration is invalid"},
  };
  for (const auto& c : cases) {
    error = {};
    EXPECT_FALSE(run(bridge, c.width, 32, c.fast, &error, nullptr, c.loras, c.strengths, c.folder));
    EXPECT_EQ(error.domain, "com.tolvane.vorn2.inference");
    EXPECT_EQ(error.code, 1);
    EXPECT_EQ(error.message, c.message);
    EXPECT_FALSE(std::filesystem::exists(out / "image.png")) << c.message;
  }
  // Without an error pointer a failure still returns nothing.
  EXPECT_FALSE(run(bridge, 1000, 32, false, nullptr));

  // A missing built-in adapter.
  VornEngineBridge bare(VornEngineBridge::Options{out.path()});
  EXPECT_FALSE(run(bare, 32, 32, false, &error));
  EXPECT_EQ(error.message, "A required built-in image adapter is missing from the app bundle.");
}

TEST_F(BridgeTest, IncompatibleLoRAIsCodeThreeWithItsPath) {
  // A pair whose input width does not fit the patch embedding layer.
  const auto lora = out.path() / "wrong.safetensors";
  nd::save_safetensors(lora.string(), {{"first.lora_A.weight", nd::zeros({4, 7})},
                                       {"first.lora_B.weight", nd::zeros({vorn_test::tinyDimensions().modelWidth, 4})}});
  VornEngineBridge bridge(resources());
  InferenceError error;
  EXPECT_FALSE(run(bridge, 32, 32, false, &error, nullptr, {lora.string()}, {1.0}));
  EXPECT_EQ(error.code, 3);
  EXPECT_EQ(error.userInfo.at("LoRAPath"), lora.string());
  EXPECT_NE(error.message.find("wrong.safetensors is incompatible at first"), std::string::npos) << error.message;
  // The engine survives with its weights released; the next call works.
  ASSERT_TRUE(run(bridge, 32, 32, false, &error)) << error.message;
}

TEST_F(BridgeTest, OutOfMemoryDropsTheEngine) {
  VornEngineBridge bridge(resources());
  InferenceError error;
  ASSERT_TRUE(run(bridge, 32, 32, false, &error)) << error.message;
  nd::set_allocation_failure(50, 1024);
  EXPECT_FALSE(run(bridge, 32, 32, false, &error));
  nd::set_allocation_failure(std::nullopt);
  EXPECT_EQ(error.code, 4);
  EXPECT_EQ(error.message, kOutOfMemoryText);
  std::vector<Report> reports;
  ASSERT_TRUE(run(bridge, 32, 32, false, &error, &reports)) << error.message;
  EXPECT_EQ(reports.front().message, "Loading model");
}

// The last case cancels while the PNG is being written, after the final
// poll: the call fails too, since a success always calls `generated`.
TEST_F(BridgeTest, CancelsFromAnotherThreadAtEachPhase) {
  const struct {
    std::string phase;
    bool fast;
  } cases[] = {{"Loading model", false},
               {"Encoding prompt", false},
               {"Denoising 1 of 8", false},
               {"Decoding image", false},
               {"Resizing and sharpening", true}};
  for (const auto& [phase, fast] : cases) {
    const int side = fast ? 96 : 32;
    std::filesystem::remove(out / "image.png");
    VornEngineBridge bridge(resources());
    std::mutex m;
    std::condition_variable cv;
    bool reached = false, done = false, stored = false;
    std::thread canceller([&] {
      std::unique_lock<std::mutex> lock(m);
      cv.wait(lock, [&] { return reached || done; });
      if (reached) bridge.cancelGeneration();
      stored = true;
      cv.notify_all();
    });
    InferenceError error;
    std::vector<Report> reports;
    auto result = run(bridge, side, side, fast, &error, &reports, {}, {}, "", [&](const Report& r) {
      if (r.message != phase) return;
      std::unique_lock<std::mutex> lock(m);
      if (reached) return;
      reached = true;
      cv.notify_all();
      cv.wait(lock, [&] { return stored; });
    });
    {
      std::lock_guard<std::mutex> lock(m);
      done = true;
      cv.notify_all();
    }
    canceller.join();
    EXPECT_FALSE(result) << phase;
    EXPECT_EQ(error.code, 2) << phase << ": " << error.message;
    EXPECT_EQ(error.message, "Generation cancelled");
    EXPECT_EQ(generatedCalls, 0);
    EXPECT_NE(reports.back().message, "Ready");
    EXPECT_FALSE(std::filesystem::exists(out / "image.png")) << phase;

    // The flag stays set: the next call fails as cancelled without reports.
    reports.clear();
    EXPECT_FALSE(run(bridge, 32, 32, false, &error, &reports));
    EXPECT_EQ(error.code, 2);
    EXPECT_TRUE(reports.empty());
    bridge.resetCancellation();
    EXPECT_TRUE(run(bridge, 32, 32, false, &error)) << error.message;
  }
}

TEST_F(BridgeTest, EmptyBlocksAreNeverCalled) {
  VornEngineBridge bridge(resources());
  InferenceError error;
  const auto path = (out / "image.png").string();
  for (const bool fast : {false, true}) {
    error = {};
    const auto result = bridge.generatePrompt("a red fox", checkpoint->string(), path, 0, 2, 32, 32, fast, {}, {},
                                              {}, {}, &error);
    ASSERT_TRUE(result) << error.message;
    EXPECT_EQ(pngSize(*result), std::make_pair(32, 32));
  }
}

TEST_F(BridgeTest, StepCountsOutsideTheRangeAreRefused) {
  VornEngineBridge bridge(resources());
  struct Case {
    long long steps;
    const char* message;
  };
  // 2^32 + 1 must not wrap to a single step.
  for (const Case c : {Case{0, "steps must be positive"}, Case{-3, "steps must be positive"},
                       Case{(1LL << 32) + 1, "steps must be at most 10000"},
                       Case{10001, "steps must be at most 10000"}}) {
    InferenceError error;
    int generated = 0;
    EXPECT_FALSE(bridge.generatePrompt("a red fox", checkpoint->string(), (out / "image.png").string(), 0, c.steps,
                                       32, 32, false, {}, {}, {}, [&](const std::string&) { ++generated; },
                                       &error));
    EXPECT_EQ(error.code, 1) << c.steps;
    EXPECT_EQ(error.message, c.message) << c.steps;
    EXPECT_EQ(generated, 0);
    EXPECT_FALSE(std::filesystem::exists(out / "image.png"));
  }
}

// The built-in adapter fits every sound checkpoint: a checkpoint tensor it
// targets that is damaged or missing is the checkpoint's fault (code 1), not
// an incompatible LoRA file (code 3).
TEST_F(BridgeTest, ADamagedTensorTheAdapterTargetsIsABadCheckpoint) {
  const auto damaged = [&](const std::string& name, const std::function<void(nd::SafetensorsTensors&)>& damage) {
    const auto folder = out.path() / name;
    std::filesystem::copy(*checkpoint, folder, std::filesystem::copy_options::recursive);
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      if (entry.path().extension() != ".safetensors") continue;
      nd::SafetensorsTensors tensors = nd::load_safetensors(entry.path().string()).first;
      if (!tensors.count("first.weight")) continue;
      damage(tensors);
      nd::save_safetensors(entry.path().string(), tensors);
    }
    return folder;
  };
  const int64_t width = vorn_test::tinyDimensions().modelWidth;
  const struct {
    std::filesystem::path folder;
  } cases[] = {
      {damaged("missing", [](nd::SafetensorsTensors& t) {
         for (const char* suffix : {".weight", ".scales", ".biases", ".bias"}) t.erase(std::string("first") + suffix);
       })},
      {damaged("narrow", [&](nd::SafetensorsTensors& t) {
         t.erase("first.scales");
         t.erase("first.biases");
         t["first.weight"] = nd::zeros({width, 63}, nd::bfloat16);
       })},
  };
  VornEngineBridge bridge(resources());
  for (const auto& c : cases) {
    InferenceError error;
    EXPECT_FALSE(run(bridge, 32, 32, false, &error, nullptr, {}, {}, c.folder.string())) << c.folder;
    EXPECT_EQ(error.code, 1) << error.message;
    EXPECT_EQ(error.userInfo.count("LoRAPath"), 0u) << error.message;
    EXPECT_NE(error.message.find("first"), std::string::npos) << error.message;
  }
  InferenceError error;
  EXPECT_TRUE(run(bridge, 32, 32, false, &error)) << error.message;
}

// NaN or infinity in a checkpoint's tensors, or values so large that the
// networks overflow, fail the call instead of writing a black picture.
TEST_F(BridgeTest, ValuesThatAreNotNumbersFailWithoutAPng) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  // A copy of the tiny checkpoint (links to its files) whose tensor `name`
  // in `part` is filled with `value`.
  const auto damaged = [&](const std::string& part, const std::string& name, float value) {
    const auto folder = out.path() / (name + "-" + std::to_string(value));
    for (const auto& entry : std::filesystem::recursive_directory_iterator(*checkpoint)) {
      const auto target = folder / std::filesystem::relative(entry.path(), *checkpoint);
      if (entry.is_directory()) {
        std::filesystem::create_directories(target);
        continue;
      }
      std::filesystem::create_directories(target.parent_path());
      nd::SafetensorsTensors tensors;
      if (entry.path().extension() == ".safetensors" && entry.path().parent_path() == (part.empty() ? *checkpoint : *checkpoint / part)) {
        tensors = nd::load_safetensors(entry.path().string()).first;
      }
      const auto found = tensors.find(name);
      if (found == tensors.end()) {
        std::filesystem::create_symlink(entry.path(), target);
        continue;
      }
      found->second = nd::full(found->second.shape(), value, found->second.dtype());
      nd::save_safetensors(target.string(), tensors);
    }
    return folder;
  };
  const auto hugeLoRA = out.path() / "huge.safetensors";
  const int64_t width = vorn_test::tinyDimensions().modelWidth;
  nd::save_safetensors(hugeLoRA.string(), {{"first.lora_A.weight", nd::full({1, 64}, 1e30f, nd::bfloat16)},
                                           {"first.lora_B.weight", nd::full({width, 1}, 1e30f, nd::bfloat16)}});
  const struct {
    std::filesystem::path folder;
    std::vector<std::string> loras;
  } cases[] = {
      {damaged("", "blocks.0.attn.wq.scales", kNaN), {}},
      {damaged("", "blocks.0.mlp.up.biases", kInf), {}},
      {damaged("", "blocks.0.prenorm.scale", kNaN), {}},
      {damaged("text_encoder", "embed_tokens.weight", kNaN), {}},
      {damaged("vae", "decoder.conv_out.conv3d.weight", -kInf), {}},
      {*checkpoint, {hugeLoRA.string()}},
  };
  VornEngineBridge bridge(resources());
  for (const auto& c : cases) {
    std::filesystem::remove(out / "image.png");
    InferenceError error;
    EXPECT_FALSE(run(bridge, 32, 32, false, &error, nullptr, c.loras, std::vector<double>(c.loras.size(), 1.0),
                     c.folder.string()))
        << c.folder;
    EXPECT_EQ(error.code, 1) << c.folder;
    EXPECT_NE(error.message.find("values that are not numbers"), std::string::npos) << error.message;
    EXPECT_EQ(generatedCalls, 0);
    EXPECT_FALSE(std::filesystem::exists(out / "image.png")) << c.folder;
  }
  InferenceError error;
  EXPECT_TRUE(run(bridge, 32, 32, false, &error)) << error.message;
}

// Bridges on two threads share the process-wide settings (streams, limits);
// both run to the end (under ThreadSanitizer: without a race).
TEST_F(BridgeTest, TwoBridgesRunAtOnce) {
  std::vector<std::optional<std::string>> results(2);
  std::vector<InferenceError> errors(2);
  std::vector<vorn_test::TempDir> dirs(2);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&, i] {
        VornEngineBridge bridge(resources());
        for (int k = 0; k < 2 && !(k && !results[i]); ++k) {
          results[i] = bridge.generatePrompt("a red fox", checkpoint->string(), (dirs[i] / "image.png").string(), i,
                                             2, 32, 32, k == 1, {}, {}, [](double, const std::string&, double) {},
                                             [](const std::string&) {}, &errors[i]);
        }
      });
    }
  }
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(results[i]) << errors[i].message;
}

}  // namespace
