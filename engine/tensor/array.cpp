// The array handle: construction, shape queries and element access.
#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>

#include "internal.h"

namespace nd {

// Every position of an array, an empty one included, must have an element
// offset and a byte offset that int64 holds: the product of the dimensions
// with zeros counted as one (the extent the strides span), in bytes of the
// widest element, is bounded. Without the bound a shape such as
// [0, 2^40, 2^40] (no elements at all) overflows its own strides.
constexpr int64_t kMaxExtent = std::numeric_limits<int64_t>::max() / 8;

Strides row_major_strides(const Shape& shape) {
  Strides s(shape.size());
  int64_t acc = 1;
  for (size_t i = shape.size(); i-- > 0;) {
    s[i] = acc;
    if (__builtin_mul_overflow(acc, shape[i] > 0 ? shape[i] : 1, &acc) || acc > kMaxExtent) {
      throw std::invalid_argument("shape " + shape_to_string(shape) + " is too large");
    }
  }
  return s;
}

size_t shape_size(const Shape& shape) {
  size_t n = 1;
  int64_t extent = 1;
  for (int64_t d : shape) {
    if (d < 0) throw std::invalid_argument("negative dimension in shape " + shape_to_string(shape));
    if (__builtin_mul_overflow(n, static_cast<size_t>(d), &n) ||
        n > static_cast<size_t>(std::numeric_limits<int64_t>::max())) {
      throw std::invalid_argument("shape " + shape_to_string(shape) + " has too many elements");
    }
    if (__builtin_mul_overflow(extent, d > 0 ? d : 1, &extent) || extent > kMaxExtent) {
      throw std::invalid_argument("shape " + shape_to_string(shape) + " is too large");
    }
  }
  return n;
}

std::string shape_to_string(const Shape& shape) {
  std::ostringstream out;
  out << '[';
  for (size_t i = 0; i < shape.size(); ++i) out << (i ? ", " : "") << shape[i];
  out << ']';
  return out.str();
}

namespace {

size_t checked_bytes(const Shape& shape, Dtype t) {
  size_t bytes = 0;
  if (__builtin_mul_overflow(shape_size(shape), size_of(t), &bytes)) {
    throw std::invalid_argument("shape " + shape_to_string(shape) + " is too large");
  }
  return bytes;
}

}  // namespace

array::array(float v) : array(v, Dtype::float32) {}

array::array(float v, Dtype t) {
  if (!is_compute_dtype(t)) throw std::invalid_argument(std::string("array: unsupported dtype ") + dtype_name(t));
  buffer_ = Buffer::allocate(size_of(t));
  dtype_ = t;
  detail::store_from_float(buffer_->data(), t, 0, v);
}

array::array(int v) {
  buffer_ = Buffer::allocate(4);
  dtype_ = Dtype::int32;
  *static_cast<int32_t*>(buffer_->data()) = v;
}

array::array(bool v) {
  buffer_ = Buffer::allocate(1);
  dtype_ = Dtype::bool_;
  *static_cast<uint8_t*>(buffer_->data()) = v ? 1 : 0;
}

array::array(std::initializer_list<float> values, Shape shape, Dtype t)
    : array(std::vector<float>(values), std::move(shape), t) {}

array::array(const std::vector<float>& values, Shape shape, Dtype t) {
  if (shape_size(shape) != values.size()) {
    throw std::invalid_argument("array: " + std::to_string(values.size()) +
                                " values do not fill shape " + shape_to_string(shape));
  }
  if (!is_compute_dtype(t)) throw std::invalid_argument(std::string("array: unsupported dtype ") + dtype_name(t));
  *this = empty(std::move(shape), t);
  if (is_floating(t)) {
    detail::convert_from_float(values.data(), t, raw(), values.size());
  } else {
    for (size_t i = 0; i < values.size(); ++i) detail::store_from_float(raw(), t, static_cast<int64_t>(i), values[i]);
  }
}

array::array(const std::vector<int32_t>& values, Shape shape) {
  if (shape_size(shape) != values.size()) {
    throw std::invalid_argument("array: " + std::to_string(values.size()) +
                                " values do not fill shape " + shape_to_string(shape));
  }
  *this = from_bytes(values.data(), std::move(shape), Dtype::int32);
}

array::array(const std::vector<uint32_t>& values, Shape shape) {
  if (shape_size(shape) != values.size()) {
    throw std::invalid_argument("array: " + std::to_string(values.size()) +
                                " values do not fill shape " + shape_to_string(shape));
  }
  *this = from_bytes(values.data(), std::move(shape), Dtype::uint32);
}

array array::empty(Shape shape, Dtype t) {
  const size_t bytes = checked_bytes(shape, t);
  array a;
  a.buffer_ = Buffer::allocate(bytes);
  a.strides_ = row_major_strides(shape);
  a.shape_ = std::move(shape);
  a.dtype_ = t;
  return a;
}

array array::from_bytes(const void* data, Shape shape, Dtype t) {
  array a = empty(std::move(shape), t);
  if (a.nbytes()) std::memcpy(a.raw(), data, a.nbytes());
  return a;
}

array::array(std::shared_ptr<Buffer> buffer, Shape shape, Strides strides, int64_t offset, Dtype t)
    : buffer_(std::move(buffer)), shape_(std::move(shape)), strides_(std::move(strides)), offset_(offset), dtype_(t) {
  if (strides_.size() != shape_.size()) throw std::invalid_argument("array: strides do not match the shape");
}

int64_t array::shape(int axis) const {
  const int n = ndim();
  const int a = axis < 0 ? axis + n : axis;
  if (a < 0 || a >= n) throw std::out_of_range("SmallVector out of range.");
  return shape_[a];
}

size_t array::size() const {
  size_t n = 1;
  for (int64_t d : shape_) n *= static_cast<size_t>(d);
  return n;
}

bool array::is_contiguous() const {
  int64_t expected = 1;
  for (size_t i = shape_.size(); i-- > 0;) {
    if (shape_[i] == 1) continue;
    if (strides_[i] != expected) return false;
    expected *= shape_[i];
  }
  return true;
}

void* array::raw() const {
  if (!buffer_) return nullptr;
  return static_cast<char*>(buffer_->data()) + offset_ * static_cast<int64_t>(size_of(dtype_));
}

namespace {

void require_one(const array& a) {
  if (!a.valid()) throw std::invalid_argument("item: empty array");
  if (a.size() != 1) {
    throw std::invalid_argument("item: array of shape " + shape_to_string(a.shape()) + " has more than one element");
  }
}

}  // namespace

template <>
float array::item<float>() const {
  require_one(*this);
  return detail::load_as_float(raw(), dtype_, 0);
}
template <>
double array::item<double>() const {
  require_one(*this);
  if (dtype_ == Dtype::float64) return *static_cast<const double*>(raw());
  if (is_floating(dtype_)) return detail::load_as_float(raw(), dtype_, 0);
  return static_cast<double>(detail::load_as_int(raw(), dtype_, 0));
}
template <>
int32_t array::item<int32_t>() const {
  require_one(*this);
  return static_cast<int32_t>(is_floating(dtype_) ? detail::load_as_float(raw(), dtype_, 0)
                                                  : detail::load_as_int(raw(), dtype_, 0));
}
template <>
int64_t array::item<int64_t>() const {
  require_one(*this);
  return is_floating(dtype_) ? static_cast<int64_t>(detail::load_as_float(raw(), dtype_, 0))
                             : detail::load_as_int(raw(), dtype_, 0);
}
template <>
uint32_t array::item<uint32_t>() const {
  return static_cast<uint32_t>(item<int64_t>());
}
template <>
bool array::item<bool>() const {
  require_one(*this);
  return is_floating(dtype_) ? detail::load_as_float(raw(), dtype_, 0) != 0.0f
                             : detail::load_as_int(raw(), dtype_, 0) != 0;
}

std::vector<float> array::to_float_vector() const {
  detail::require_valid(*this, "to_float_vector");
  std::vector<float> out(size());
  if (is_contiguous()) {
    detail::convert_to_float(raw(), dtype_, out.data(), out.size());
    return out;
  }
  detail::StridedCursor cur(shape_, strides_);
  for (size_t i = 0; i < out.size(); ++i, cur.next()) out[i] = detail::load_as_float(raw(), dtype_, cur.offset());
  return out;
}

std::vector<int64_t> array::to_int_vector() const {
  detail::require_valid(*this, "to_int_vector");
  std::vector<int64_t> out(size());
  detail::StridedCursor cur(shape_, strides_);
  for (size_t i = 0; i < out.size(); ++i, cur.next()) out[i] = detail::load_as_int(raw(), dtype_, cur.offset());
  return out;
}

namespace detail {

int normalize_axis(int axis, int ndim, const char* op) {
  const int a = axis < 0 ? axis + ndim : axis;
  if (a < 0 || a >= ndim) {
    throw std::invalid_argument(std::string(op) + ": axis " + std::to_string(axis) + " is out of range for " +
                                std::to_string(ndim) + " dimensions");
  }
  return a;
}

void require_valid(const array& a, const char* op) {
  if (!a.valid()) throw std::invalid_argument(std::string(op) + ": empty array");
}

void require_compute_dtype(const array& a, const char* op) {
  require_valid(a, op);
  if (!is_compute_dtype(a.dtype())) {
    throw std::invalid_argument(std::string(op) + ": unsupported dtype " + dtype_name(a.dtype()));
  }
}

void require_float_dtype(const array& a, const char* op) {
  require_valid(a, op);
  const Dtype t = a.dtype();
  if (t != Dtype::float16 && t != Dtype::bfloat16 && t != Dtype::float32) {
    throw std::invalid_argument(std::string(op) + ": expected a floating array, got " + dtype_name(t));
  }
}

StridedCursor::StridedCursor(const Shape& shape, const Strides& strides, int64_t start)
    : shape_(shape), strides_(strides), index_(shape.size(), 0) {
  int64_t rest = start;
  for (size_t i = shape.size(); i-- > 0;) {
    if (shape[i] > 0) {
      index_[i] = rest % shape[i];
      rest /= shape[i];
    }
    offset_ += index_[i] * strides[i];
  }
}

void StridedCursor::next() {
  for (size_t i = shape_.size(); i-- > 0;) {
    offset_ += strides_[i];
    if (++index_[i] < shape_[i]) return;
    offset_ -= strides_[i] * shape_[i];
    index_[i] = 0;
  }
}

int64_t offset_of(int64_t linear, const Shape& shape, const Strides& strides) {
  int64_t off = 0;
  for (size_t i = shape.size(); i-- > 0;) {
    if (shape[i] > 0) {
      off += (linear % shape[i]) * strides[i];
      linear /= shape[i];
    }
  }
  return off;
}

}  // namespace detail
}  // namespace nd
