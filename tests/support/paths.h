// Locations of test inputs and scratch folders.
#pragma once

#include <filesystem>
#include <string>

namespace vorn_test {

std::filesystem::path sourceDir();
std::filesystem::path binaryDir();
// The real tokenizer file fetched by scripts/fetch-test-data.sh
// ($VORN_TEST_CACHE or <source>/.cache/test-data).
std::filesystem::path tokenizerJsonPath();
// tests/data/reference-ops.safetensors (provenance in tests/data/README.md).
std::filesystem::path referenceVectorsPath();

// A fresh folder under the system temp folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace vorn_test
