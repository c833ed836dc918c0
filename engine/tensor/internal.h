// Helpers shared by the array library's implementation files (not public).
#pragma once


#include <cstring>
#include <string>

#include "parallel.h"
#include "tensor.h"

namespace nd::detail {

// Axis in [-ndim, ndim) to [0, ndim); throws std::invalid_argument naming op.
int normalize_axis(int axis, int ndim, const char* op);

// Throws std::invalid_argument unless `a` holds storage.
void require_valid(const array& a, const char* op);
// Throws std::invalid_argument unless a's dtype is one the kernels compute in.
void require_compute_dtype(const array& a, const char* op);
// Throws std::invalid_argument unless a's dtype is float16, bfloat16 or float32.
void require_float_dtype(const array& a, const char* op);

// ---------------------------------------------------------------- threads

// Most workers of a parallel run: nd::set_num_threads, else by default the
// count OMP_NUM_THREADS gives at first use, else the CPUs this process may
// run on.
int threads();
// The count an OMP_NUM_THREADS value asks for: the first entry of its comma
// list when that is a positive integer (blanks around it allowed), else 0.
int parse_thread_count(const char* text);

// Calls f(begin, end) over [0, n) in chunks of `grain` items on the thread
// team. The partition depends on n and grain only, never on the thread
// count, so results that are reduced per chunk are reproducible.
template <typename F>
void parallel_for(int64_t n, int64_t grain, F&& f) {
  parallel_ranges(n, grain, f);
}

// ---------------------------------------------------------------- elements

inline float load_as_float(const void* base, Dtype t, int64_t i) {
  switch (t) {
    case Dtype::float32: return static_cast<const float*>(base)[i];
    case Dtype::float16: return half_to_float(static_cast<const uint16_t*>(base)[i]);
    case Dtype::bfloat16: return bfloat_to_float(static_cast<const uint16_t*>(base)[i]);
    case Dtype::int32: return static_cast<float>(static_cast<const int32_t*>(base)[i]);
    case Dtype::uint32: return static_cast<float>(static_cast<const uint32_t*>(base)[i]);
    case Dtype::uint8: return static_cast<float>(static_cast<const uint8_t*>(base)[i]);
    case Dtype::bool_: return static_cast<const uint8_t*>(base)[i] ? 1.0f : 0.0f;
    case Dtype::int8: return static_cast<float>(static_cast<const int8_t*>(base)[i]);
    case Dtype::int16: return static_cast<float>(static_cast<const int16_t*>(base)[i]);
    case Dtype::uint16: return static_cast<float>(static_cast<const uint16_t*>(base)[i]);
    case Dtype::int64: return static_cast<float>(static_cast<const int64_t*>(base)[i]);
    case Dtype::uint64: return static_cast<float>(static_cast<const uint64_t*>(base)[i]);
    case Dtype::float64: return static_cast<float>(static_cast<const double*>(base)[i]);
  }
  return 0.0f;
}

inline int64_t load_as_int(const void* base, Dtype t, int64_t i) {
  switch (t) {
    case Dtype::int32: return static_cast<const int32_t*>(base)[i];
    case Dtype::uint32: return static_cast<const uint32_t*>(base)[i];
    case Dtype::uint8: return static_cast<const uint8_t*>(base)[i];
    case Dtype::bool_: return static_cast<const uint8_t*>(base)[i] ? 1 : 0;
    case Dtype::int8: return static_cast<const int8_t*>(base)[i];
    case Dtype::int16: return static_cast<const int16_t*>(base)[i];
    case Dtype::uint16: return static_cast<const uint16_t*>(base)[i];
    case Dtype::int64: return static_cast<const int64_t*>(base)[i];
    case Dtype::uint64: return static_cast<int64_t>(static_cast<const uint64_t*>(base)[i]);
    default: return static_cast<int64_t>(load_as_float(base, t, i));
  }
}

inline void store_from_float(void* base, Dtype t, int64_t i, float v) {
  switch (t) {
    case Dtype::float32: static_cast<float*>(base)[i] = v; return;
    case Dtype::float16: static_cast<uint16_t*>(base)[i] = float_to_half(v); return;
    case Dtype::bfloat16: static_cast<uint16_t*>(base)[i] = float_to_bfloat(v); return;
    case Dtype::int32: static_cast<int32_t*>(base)[i] = static_cast<int32_t>(v); return;
    case Dtype::uint32: static_cast<uint32_t*>(base)[i] = static_cast<uint32_t>(v); return;
    case Dtype::uint8: static_cast<uint8_t*>(base)[i] = static_cast<uint8_t>(v); return;
    case Dtype::bool_: static_cast<uint8_t*>(base)[i] = v != 0.0f; return;
    case Dtype::int8: static_cast<int8_t*>(base)[i] = static_cast<int8_t>(v); return;
    case Dtype::int16: static_cast<int16_t*>(base)[i] = static_cast<int16_t>(v); return;
    case Dtype::uint16: static_cast<uint16_t*>(base)[i] = static_cast<uint16_t>(v); return;
    case Dtype::int64: static_cast<int64_t*>(base)[i] = static_cast<int64_t>(v); return;
    case Dtype::uint64: static_cast<uint64_t*>(base)[i] = static_cast<uint64_t>(v); return;
    case Dtype::float64: static_cast<double*>(base)[i] = v; return;
  }
}

// Contiguous block conversions (vectorised for the float types).
void convert_to_float(const void* src, Dtype t, float* dst, size_t n);
void convert_from_float(const float* src, Dtype t, void* dst, size_t n);

// ---------------------------------------------------------------- strided walks

// Walks the elements of a strided layout in row-major order, starting at a
// linear index; `offset` is the element offset (relative to the array's own
// offset) of the current element.
class StridedCursor {
 public:
  StridedCursor(const Shape& shape, const Strides& strides, int64_t start = 0);
  int64_t offset() const { return offset_; }
  void next();

 private:
  const Shape& shape_;
  const Strides& strides_;
  std::vector<int64_t> index_;
  int64_t offset_ = 0;
};

// Element offset of a linear (row-major) index in a strided layout.
int64_t offset_of(int64_t linear, const Shape& shape, const Strides& strides);

}  // namespace nd::detail
