// nd: a small eager CPU array library.
//
// `array` is a value type: a shape, strides, a dtype and an element offset
// over shared, reference-counted storage. Copying an array copies the handle;
// view operations (transpose, slice, broadcast_to, expand_dims, squeeze and
// reshape of contiguous data) share storage, everything else allocates.
// Every operation evaluates at once; `eval` exists so that code written for a
// lazy library reads the same.
//
// Errors: shape, dtype and argument errors throw std::invalid_argument with a
// clear text; reading a missing axis throws std::out_of_range; failed
// allocations throw nd::out_of_memory (a std::runtime_error whose text
// contains "out of memory").
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace nd {

// ---------------------------------------------------------------- dtypes

enum class Dtype : uint8_t {
  bool_,
  uint8,
  uint32,
  int32,
  float16,
  bfloat16,
  float32,
  // Storage-only types: read from files so that callers can reject them by
  // name; no operation computes in them.
  int8,
  int16,
  uint16,
  int64,
  uint64,
  float64,
};

inline constexpr Dtype bool_ = Dtype::bool_;
inline constexpr Dtype uint8 = Dtype::uint8;
inline constexpr Dtype uint32 = Dtype::uint32;
inline constexpr Dtype int32 = Dtype::int32;
inline constexpr Dtype float16 = Dtype::float16;
inline constexpr Dtype bfloat16 = Dtype::bfloat16;
inline constexpr Dtype float32 = Dtype::float32;

size_t size_of(Dtype t);            // bytes per element
const char* dtype_name(Dtype t);    // "float32", "bfloat16", ...
bool is_floating(Dtype t);          // float16, bfloat16, float32, float64
bool is_compute_dtype(Dtype t);     // the first seven types
// Result type of a binary operation: same kind keeps the wider type,
// float16 with bfloat16 gives float32, an integer or bool with a float gives
// the float, bool with an integer gives the integer.
Dtype promote_types(Dtype a, Dtype b);

// Half-precision conversions, rounded to nearest even.
uint16_t float_to_half(float f);
float half_to_float(uint16_t h);
uint16_t float_to_bfloat(float f);
float bfloat_to_float(uint16_t b);

// ---------------------------------------------------------------- storage

using Shape = std::vector<int64_t>;
using Strides = std::vector<int64_t>;  // in elements

// One block of memory. Owned blocks come from the allocator (counted in the
// active/peak figures); external blocks (a memory-mapped file) keep their
// owner alive through `keepalive`.
class Buffer {
 public:
  static std::shared_ptr<Buffer> allocate(size_t bytes);
  static std::shared_ptr<Buffer> external(void* data, size_t bytes,
                                          std::shared_ptr<void> keepalive);
  ~Buffer();
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  void* data() const { return data_; }
  size_t bytes() const { return bytes_; }

 private:
  Buffer() = default;
  void* data_ = nullptr;
  size_t bytes_ = 0;
  bool owned_ = false;
  std::shared_ptr<void> keepalive_;
};

class out_of_memory : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ---------------------------------------------------------------- array

class array {
 public:
  // An empty handle (no storage); most operations reject it.
  array() = default;

  // Zero-dimensional constants.
  array(float v);         // float32
  array(int v);           // int32
  array(bool v);          // bool
  array(float v, Dtype t);

  // A new contiguous array holding a copy of `values` (converted to `t`).
  array(std::initializer_list<float> values, Shape shape, Dtype t = float32);
  array(const std::vector<float>& values, Shape shape, Dtype t = float32);
  array(const std::vector<int32_t>& values, Shape shape);
  array(const std::vector<uint32_t>& values, Shape shape);

  // Contiguous, uninitialised.
  static array empty(Shape shape, Dtype t);
  // Copy raw elements of type `t` from `data` (row-major).
  static array from_bytes(const void* data, Shape shape, Dtype t);
  // A view over existing storage.
  array(std::shared_ptr<Buffer> buffer, Shape shape, Strides strides,
        int64_t offset, Dtype t);

  bool valid() const { return buffer_ != nullptr; }
  Dtype dtype() const { return dtype_; }
  const Shape& shape() const { return shape_; }
  // Size of one axis; negative counts from the end. A missing axis throws
  // std::out_of_range("SmallVector out of range.").
  int64_t shape(int axis) const;
  const Strides& strides() const { return strides_; }
  int ndim() const { return static_cast<int>(shape_.size()); }
  size_t size() const;  // element count
  size_t itemsize() const { return size_of(dtype_); }
  size_t nbytes() const { return size() * itemsize(); }
  int64_t offset() const { return offset_; }
  const std::shared_ptr<Buffer>& buffer() const { return buffer_; }

  // Row-major with no gaps (a broadcast or transposed view is not).
  bool is_contiguous() const;

  // Pointer to the first element (at the offset). The element type must match
  // the dtype in size; no conversion.
  template <typename T>
  T* data() {
    return reinterpret_cast<T*>(raw()) ;
  }
  template <typename T>
  const T* data() const {
    return reinterpret_cast<const T*>(raw());
  }
  void* raw() const;

  // The single element of a one-element array, converted to T.
  template <typename T>
  T item() const;

  // All elements in row-major order, converted.
  std::vector<float> to_float_vector() const;
  std::vector<int64_t> to_int_vector() const;

  // Evaluation is eager: nothing to do.
  void eval() const {}

 private:
  std::shared_ptr<Buffer> buffer_;
  Shape shape_;
  Strides strides_;
  int64_t offset_ = 0;
  Dtype dtype_ = Dtype::float32;
};

template <>
float array::item<float>() const;
template <>
double array::item<double>() const;
template <>
int32_t array::item<int32_t>() const;
template <>
int64_t array::item<int64_t>() const;
template <>
uint32_t array::item<uint32_t>() const;
template <>
bool array::item<bool>() const;

// Row-major strides of a shape. Both throw std::invalid_argument for a shape
// whose dimensions, zeros counted as one, multiply to more than 2^60: its
// strides would overflow even when it has no elements.
Strides row_major_strides(const Shape& shape);
// Product of a shape, overflow-checked.
size_t shape_size(const Shape& shape);
std::string shape_to_string(const Shape& shape);

inline void eval(const array&) {}
inline void eval(const std::vector<array>&) {}
inline void synchronize() {}

// ---------------------------------------------------------------- creation

array zeros(const Shape& shape, Dtype t = float32);
array ones(const Shape& shape, Dtype t = float32);
array full(const Shape& shape, float value, Dtype t = float32);
array zeros_like(const array& a);
// [start, stop) by step.
array arange(double start, double stop, double step, Dtype t = float32);
array arange(int64_t stop, Dtype t = int32);

// ---------------------------------------------------------------- conversion and layout

array astype(const array& a, Dtype t);
// A contiguous copy, or `a` itself when it already is contiguous.
array contiguous(const array& a);
array copy(const array& a);  // always a fresh contiguous copy

array reshape(const array& a, Shape shape);  // one axis may be -1
array flatten(const array& a);
array transpose(const array& a, const std::vector<int>& axes);
array transpose(const array& a);  // reverses the axes
array swapaxes(const array& a, int axis1, int axis2);
array expand_dims(const array& a, int axis);
array squeeze(const array& a, int axis);
array squeeze(const array& a);
array broadcast_to(const array& a, const Shape& shape);
Shape broadcast_shapes(const Shape& a, const Shape& b);

// Slices [start, stop) per axis with optional steps (all axes given).
array slice(const array& a, const Shape& start, const Shape& stop);
array slice(const array& a, const Shape& start, const Shape& stop,
            const Shape& steps);
array concatenate(const std::vector<array>& arrays, int axis = 0);
array stack(const std::vector<array>& arrays, int axis = 0);
// Equal parts (must divide the axis) or at the given indices.
std::vector<array> split(const array& a, int parts, int axis = 0);
std::vector<array> split(const array& a, const Shape& indices, int axis = 0);
array repeat(const array& a, int repeats, int axis);
// Gathers along `axis` with integer indices (each checked against the axis).
array take(const array& a, const array& indices, int axis);
// One index: the axis is removed.
array take(const array& a, int64_t index, int axis);

// Zero/constant padding: widths per axis as (before, after).
array pad(const array& a, const std::vector<std::pair<int64_t, int64_t>>& widths,
          const array& value = array(0), const std::string& mode = "constant");
array pad(const array& a, const std::vector<int>& axes, const Shape& low,
          const Shape& high, const array& value = array(0),
          const std::string& mode = "constant");

// ---------------------------------------------------------------- element-wise

array add(const array& a, const array& b);
array subtract(const array& a, const array& b);
array multiply(const array& a, const array& b);
array divide(const array& a, const array& b);
array power(const array& a, const array& b);
array maximum(const array& a, const array& b);
array minimum(const array& a, const array& b);
array equal(const array& a, const array& b);
array not_equal(const array& a, const array& b);
array less(const array& a, const array& b);
array greater(const array& a, const array& b);
array where(const array& cond, const array& a, const array& b);
array clip(const array& a, const array& lo, const array& hi);

array negative(const array& a);
array abs(const array& a);
array square(const array& a);
array sqrt(const array& a);
array rsqrt(const array& a);
array exp(const array& a);
array log(const array& a);
array sin(const array& a);
array cos(const array& a);
array tanh(const array& a);
array sigmoid(const array& a);
array erf(const array& a);
array erfinv(const array& a);
array round(const array& a);  // half to even
array floor(const array& a);
array isfinite(const array& a);

array operator+(const array& a, const array& b);
array operator-(const array& a, const array& b);
array operator*(const array& a, const array& b);
array operator/(const array& a, const array& b);
array operator-(const array& a);

// ---------------------------------------------------------------- reductions
// Floating inputs accumulate in float32 and return the input dtype (sum,
// mean) ; max/min keep the dtype. A fixed summation order per output element.

array sum(const array& a, const std::vector<int>& axes, bool keepdims = false);
array sum(const array& a, int axis, bool keepdims = false);
array sum(const array& a, bool keepdims = false);
array mean(const array& a, const std::vector<int>& axes, bool keepdims = false);
array mean(const array& a, int axis, bool keepdims = false);
array mean(const array& a, bool keepdims = false);
array max(const array& a, int axis, bool keepdims = false);
array max(const array& a, bool keepdims = false);
array min(const array& a, int axis, bool keepdims = false);
array min(const array& a, bool keepdims = false);
array argmax(const array& a, int axis, bool keepdims = false);
bool array_equal(const array& a, const array& b);  // same shape and values
bool allclose(const array& a, const array& b, double rtol = 1e-5,
              double atol = 1e-8);

// Along one axis, accumulated in float32, result in the input dtype.
// `precise` is accepted for compatibility; accumulation is always float32.
array softmax(const array& a, int axis = -1, bool precise = false);
array softmax(const array& a, const std::vector<int>& axes, bool precise = false);

// ---------------------------------------------------------------- products

// Batched matrix product with broadcasting over the leading axes.
// float16/bfloat16 inputs accumulate in float32 and round once.
array matmul(const array& a, const array& b);

// 8-bit affine quantization (group size 64): `w` packed uint32 [out, in/4],
// four bytes per word, the first element in the lowest byte; scales and
// biases [out, in/64]; w = scale * q + bias. With transpose, x [..., in]
// gives x . W^T [..., out]. Missing biases are an error in affine mode.
array quantized_matmul(const array& x, const array& w, const array& scales,
                       const std::optional<array>& biases, bool transpose = true,
                       int group_size = 64, int bits = 8,
                       const std::string& mode = "affine");
// Quantizes a [rows, cols] float matrix; returns {w_packed, scales, biases}
// with scales and biases in w's dtype.
std::vector<array> quantize(const array& w, int group_size = 64, int bits = 8,
                            const std::string& mode = "affine");
array dequantize(const array& w, const array& scales,
                 const std::optional<array>& biases, int group_size = 64,
                 int bits = 8, const std::string& mode = "affine");

// Channels-last convolution (cross-correlation): input [N, H, W, C_in],
// weight [C_out, kH, kW, C_in / groups]. Floating inputs, float32
// accumulation, result in the promoted dtype; groups other than 1 are
// rejected.
array conv2d(const array& input, const array& weight,
             std::pair<int, int> stride = {1, 1},
             std::pair<int, int> padding = {0, 0},
             std::pair<int, int> dilation = {1, 1}, int groups = 1);
// Input [N, T, H, W, C_in], weight [C_out, kT, kH, kW, C_in / groups].
array conv3d(const array& input, const array& weight,
             std::tuple<int, int, int> stride = {1, 1, 1},
             std::tuple<int, int, int> padding = {0, 0, 0},
             std::tuple<int, int, int> dilation = {1, 1, 1}, int groups = 1);

namespace fast {

// x / sqrt(mean(x^2, last axis) + eps) * weight, computed in float32,
// returned in x's dtype. The weight (if given) is one-dimensional with the
// size of x's last axis.
array rms_norm(const array& x, const std::optional<array>& weight, float eps);

// softmax(q . k^T * scale [+ mask]) . v over [B, H, L, D] inputs. k and v may
// have fewer heads: query head h uses key/value head h / (H / H_kv).
// mask_mode "" (none) or "causal" (query i sees keys j <= i + Lk - Lq); a
// mask array (floating: added to the scores; boolean: false hides a key)
// broadcasts to [B, H, Lq, Lk] and excludes "causal". A query that sees no
// key gives zeros. Computed in float32, result in q's dtype.
// Blocked with an online softmax: scratch memory does not grow with Lq * Lk.
array scaled_dot_product_attention(const array& q, const array& k,
                                   const array& v, float scale,
                                   const std::string& mask_mode = "",
                                   const std::optional<array>& mask = std::nullopt);

}  // namespace fast

// ---------------------------------------------------------------- random
// Counter-based Threefry-2x32 (20 rounds) generator; keys are uint32 [2].

namespace random {

array key(uint64_t seed);
// [num, 2] keys; `split(k)` gives two.
array split(const array& key, int num);
std::pair<array, array> split(const array& key);
// Raw 32-bit words for `shape` (width 4 bytes).
array bits(const Shape& shape, int width, const array& key);
array uniform(const Shape& shape, Dtype t, const array& key);
array uniform(const array& low, const array& high, const Shape& shape,
              Dtype t, const array& key);
array normal(const Shape& shape, Dtype t, const array& key);
array normal(const Shape& shape, Dtype t, float loc, float scale,
             const array& key);

}  // namespace random

// ---------------------------------------------------------------- files

using SafetensorsMetadata = std::unordered_map<std::string, std::string>;
using SafetensorsTensors = std::unordered_map<std::string, array>;

// Memory-maps `path` (a regular file) and returns views over the mapping;
// data is paged in on first touch. Every header field, offset and size is
// checked; a bad file throws std::runtime_error naming the file.
std::pair<SafetensorsTensors, SafetensorsMetadata> load_safetensors(
    const std::string& path);
// Parses a safetensors image held in memory (copies nothing; the returned
// arrays keep `keepalive` alive). Same checks as load_safetensors;
// `name` is used in messages.
std::pair<SafetensorsTensors, SafetensorsMetadata> parse_safetensors(
    const void* data, size_t size, std::shared_ptr<void> keepalive,
    const std::string& name);
// Writes atomically (temporary file then rename), tensors sorted by name.
void save_safetensors(const std::string& path, const SafetensorsTensors& tensors,
                      const SafetensorsMetadata& metadata = {});
// Safetensors dtype names ("F32", "BF16", ...) and back.
const char* safetensors_dtype_name(Dtype t);
std::optional<Dtype> dtype_from_safetensors_name(const std::string& name);

// ---------------------------------------------------------------- memory and device

// Process-wide limits; each returns the previous value.
size_t set_wired_limit(size_t bytes);
size_t set_cache_limit(size_t bytes);
size_t get_wired_limit();
size_t get_cache_limit();
// Frees every cached (unused) block and returns freed memory to the system.
void clear_cache();
size_t get_active_memory();  // bytes in live owned buffers
size_t get_peak_memory();    // high-water mark of active memory
void reset_peak_memory();
size_t get_cache_memory();   // bytes held in the free-block cache

// While one lives (scopes nest; the outermost sets the bound), the mappings
// that the cache gives up (over its limit or at clear_cache) and blocks too
// large for it are not unmapped: up to `bytes` of them are kept with their
// pages marked free, so the system reclaims them whenever it needs the
// memory, and later allocations of their sizes reuse them without faulting
// fresh zeroed pages in. Leaving the outermost scope unmaps them. They are
// not counted as cache memory.
class RetainedPages {
 public:
  explicit RetainedPages(size_t bytes);
  ~RetainedPages();
  RetainedPages(const RetainedPages&) = delete;
  RetainedPages& operator=(const RetainedPages&) = delete;
};
size_t get_retained_memory();  // bytes kept by RetainedPages scopes

// Test hooks: test_hooks.h. Streams, devices and compile: runtime_compat.h.

using DeviceInfoValue = std::variant<std::string, size_t>;
using DeviceInfo = std::unordered_map<std::string, DeviceInfoValue>;

namespace gpu {
// "memory_size" (installed memory, lowered to a cgroup limit),
// "max_recommended_working_set_size", "architecture", "device_name".
const DeviceInfo& device_info(int device = 0);
}  // namespace gpu

// The operation-contract version this library implements.
std::string version();

// Worker threads used by the kernels (the thread team of parallel.h; the
// default is OMP_NUM_THREADS, read once, or the cores available). Results do
// not depend on it.
int num_threads();
void set_num_threads(int n);

}  // namespace nd
