#include "paths.h"

#include <atomic>
#include <cstdlib>
#include <random>
#include <system_error>

#include <unistd.h>

namespace vorn_test {

std::filesystem::path sourceDir() { return VORN_SOURCE_DIR; }
std::filesystem::path binaryDir() { return VORN_BINARY_DIR; }

std::filesystem::path tokenizerJsonPath() {
  if (const char* cache = std::getenv("VORN_TEST_CACHE")) {
    return std::filesystem::path(cache) / "tokenizer.json";
  }
  return sourceDir() / ".cache" / "test-data" / "tokenizer.json";
}

std::filesystem::path referenceVectorsPath() {
  return sourceDir() / "tests" / "data" / "reference-ops.safetensors";
}

TempDir::TempDir() {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  const auto base = std::filesystem::temp_directory_path();
  for (;;) {
    auto candidate = base / ("vorn-test-" + std::to_string(::getpid()) + "-" +
                             std::to_string(counter++) + "-" + std::to_string(rd() % 100000));
    if (std::filesystem::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace vorn_test
