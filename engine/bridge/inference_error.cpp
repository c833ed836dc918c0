#include "bridge/inference_error.h"

#include <cctype>
#include <new>

#include "pipeline/engine.h"
#include "tensor.h"

InferenceError InferenceError::make(InferenceErrorCode code, std::string message) {
  InferenceError e;
  e.code = static_cast<long>(code);
  e.message = std::move(message);
  return e;
}

bool isOutOfMemoryError(const std::exception& e) {
  // A failed allocation of the standard library is out of memory too.
  if (dynamic_cast<const std::bad_alloc*>(&e)) return true;
  std::string text = e.what();
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* needle : {"insufficient memory", "outofmemory", "out of memory", "resource limit", "metal::malloc"}) {
    if (text.find(needle) != std::string::npos) return true;
  }
  return false;
}

InferenceError makeInferenceError(const std::exception& e) {
  if (isOutOfMemoryError(e)) return InferenceError::make(InferenceErrorCode::outOfMemory, kOutOfMemoryText);
  return InferenceError::make(InferenceErrorCode::failed, e.what());
}

void synchronizeIgnoringErrors() {
  try {
    nd::synchronize();
  } catch (...) {
  }
}

void releaseWeightsIgnoringErrors(vorn2::Engine* engine) {
  if (!engine) return;
  try {
    engine->releaseWeights();
  } catch (...) {
  }
}

void clearCacheIgnoringErrors() {
  try {
    nd::clear_cache();
  } catch (...) {
  }
}
