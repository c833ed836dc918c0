// 8-bit affine quantization: quantize, dequantize and the product with a
// quantized weight. The product never builds the dequantized matrix: few
// input rows stream the packed bytes, more rows dequantize panels of the
// weight while packing them for the blocked product.
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "internal.h"
#include "kernels/gemm.h"
#include "kernels/qgemm.h"
#include "tensor.h"

namespace nd {
namespace {

[[noreturn]] void fail(const std::string& op, const std::string& what) {
  throw std::invalid_argument("[" + op + "] " + what);
}

void check_scheme(const char* op, int group_size, int bits, const std::string& mode) {
  if (mode != "affine") fail(op, "Only the \"affine\" mode is supported, got \"" + mode + "\".");
  if (bits != 8) fail(op, "Only 8-bit quantization is supported, got " + std::to_string(bits) + ".");
  if (group_size != 32 && group_size != 64 && group_size != 128)
    fail(op, "The group size must be 32, 64 or 128, got " + std::to_string(group_size) + ".");
}

bool is_float(Dtype t) { return t == float32 || t == float16 || t == bfloat16; }

kernels::ElemType elem_type(Dtype t) {
  switch (t) {
    case Dtype::float16: return kernels::ElemType::f16;
    case Dtype::bfloat16: return kernels::ElemType::bf16;
    default: return kernels::ElemType::f32;
  }
}

// Checks packed weights, scales and biases of `in` columns and returns `in`.
int64_t check_weights(const char* op, const array& w, const array& scales,
                      const std::optional<array>& biases, int group_size) {
  if (!biases.has_value() || !biases->valid())
    fail(op, "Biases must be provided for affine quantization.");
  detail::require_valid(w, op);
  detail::require_valid(scales, op);
  if (w.dtype() != uint32)
    fail(op, std::string("The weight must be packed uint32, got ") + dtype_name(w.dtype()) + ".");
  if (!is_float(scales.dtype()))
    fail(op, std::string("Scales must be floating, got ") + dtype_name(scales.dtype()) + ".");
  if (biases->dtype() != scales.dtype() || biases->shape() != scales.shape())
    fail(op, "Biases must have the shape and dtype of the scales: " +
                 shape_to_string(biases->shape()) + " " + dtype_name(biases->dtype()) + " vs " +
                 shape_to_string(scales.shape()) + " " + dtype_name(scales.dtype()) + ".");
  if (w.ndim() < 2 || scales.ndim() != w.ndim())
    fail(op, "Weight " + shape_to_string(w.shape()) + " and scales " +
                 shape_to_string(scales.shape()) + " must be matrices of the same rank.");
  const int64_t in = w.shape(-1) * 4;
  Shape lead_w(w.shape().begin(), w.shape().end() - 1);
  Shape lead_s(scales.shape().begin(), scales.shape().end() - 1);
  // Compared by division: the scales of an empty weight may be very wide.
  if (lead_w != lead_s || in % group_size != 0 || scales.shape(-1) != in / group_size)
    fail(op, "Scales " + shape_to_string(scales.shape()) + " do not match the weight " +
                 shape_to_string(w.shape()) + " with group size " + std::to_string(group_size) +
                 ".");
  return in;
}

kernels::QuantView quant_view(const array& w, const array& scales, const array& biases,
                              int group_size) {
  kernels::QuantView v;
  v.q = static_cast<const uint8_t*>(w.raw());
  v.q_rs = w.shape(-1) * 4;
  v.scales = scales.raw();
  v.biases = biases.raw();
  v.param_rs = scales.shape(-1);
  v.param_type = elem_type(scales.dtype());
  v.group = group_size;
  return v;
}

}  // namespace

std::vector<array> quantize(const array& w_in, int group_size, int bits, const std::string& mode) {
  const char* op = "quantize";
  check_scheme(op, group_size, bits, mode);
  detail::require_valid(w_in, op);
  if (!is_float(w_in.dtype()))
    fail(op, std::string("Only floating matrices can be quantized, got ") +
                 dtype_name(w_in.dtype()) + ".");
  if (w_in.ndim() < 2)
    fail(op, "The matrix to be quantized must have at least 2 dimensions, got " +
                 shape_to_string(w_in.shape()) + ".");
  const int64_t cols = w_in.shape(-1);
  if (cols % group_size != 0)
    fail(op, "The last dimension " + std::to_string(cols) +
                 " must be divisible by the group size " + std::to_string(group_size) + ".");
  const array w = contiguous(w_in);
  const int64_t groups = int64_t(w.size()) / group_size;
  Shape qs = w.shape(), ps = w.shape();
  qs.back() = cols / 4;
  ps.back() = cols / group_size;
  array wq = array::empty(qs, uint32);
  array scales = array::empty(ps, w.dtype());
  array biases = array::empty(ps, w.dtype());
  uint8_t* q = static_cast<uint8_t*>(wq.raw());
  const Dtype t = w.dtype();
  detail::parallel_for(groups, 256, [&](int64_t b, int64_t e) {
    std::vector<float> v(static_cast<size_t>(group_size));
    for (int64_t g = b; g < e; ++g) {
      detail::convert_to_float(static_cast<const char*>(w.raw()) + g * group_size * w.itemsize(), t,
                               v.data(), size_t(group_size));
      float lo = v[0], hi = v[0];
      for (float x : v) {
        lo = std::min(lo, x);
        hi = std::max(hi, x);
      }
      // The end of larger magnitude is stored exactly as the bias; the
      // scale is adjusted so that it is a whole number of steps from zero.
      const bool low_edge = std::fabs(lo) > std::fabs(hi);
      float scale = std::max((hi - lo) / 255.0f, 1e-7f);
      if (!low_edge) scale = -scale;
      const float edge = low_edge ? lo : hi;
      const float q0 = std::nearbyint(edge / scale);
      if (q0 != 0.0f) scale = edge / q0;
      for (int i = 0; i < group_size; ++i) {
        const float r = std::nearbyint((v[size_t(i)] - edge) / scale);
        q[g * group_size + i] = uint8_t(std::clamp(r, 0.0f, 255.0f));
      }
      detail::store_from_float(scales.raw(), t, g, scale);
      detail::store_from_float(biases.raw(), t, g, edge);
    }
  });
  return {wq, scales, biases};
}

array dequantize(const array& w_in, const array& scales_in, const std::optional<array>& biases_in,
                 int group_size, int bits, const std::string& mode) {
  const char* op = "dequantize";
  check_scheme(op, group_size, bits, mode);
  const int64_t in = check_weights(op, w_in, scales_in, biases_in, group_size);
  const array w = contiguous(w_in), scales = contiguous(scales_in),
              biases = contiguous(*biases_in);
  Shape out_shape = w.shape();
  out_shape.back() = in;
  const Dtype t = scales.dtype();
  array out = array::empty(out_shape, t);
  const uint8_t* q = static_cast<const uint8_t*>(w.raw());
  const int64_t groups = int64_t(scales.size());
  // Computed in the output type: the product and the sum are each rounded.
  detail::parallel_for(groups, 256, [&](int64_t b, int64_t e) {
    for (int64_t g = b; g < e; ++g) {
      const float s = detail::load_as_float(scales.raw(), t, g);
      const float c = detail::load_as_float(biases.raw(), t, g);
      for (int64_t i = g * group_size; i < (g + 1) * group_size; ++i) {
        const float qv = float(q[i]);
        if (t == float32) {
          const float prod = s * qv;
          static_cast<float*>(out.raw())[i] = prod + c;
        } else {
          detail::store_from_float(out.raw(), t, i, s * qv);
          const float prod = detail::load_as_float(out.raw(), t, i);
          detail::store_from_float(out.raw(), t, i, float(double(prod) + double(c)));
        }
      }
    }
  });
  return out;
}

array quantized_matmul(const array& x_in, const array& w_in, const array& scales_in,
                       const std::optional<array>& biases_in, bool transpose, int group_size,
                       int bits, const std::string& mode) {
  const char* op = "quantized_matmul";
  check_scheme(op, group_size, bits, mode);
  const int64_t k = check_weights(op, w_in, scales_in, biases_in, group_size);
  if (!transpose) fail(op, "Only transpose = true is supported.");
  if (w_in.ndim() != 2) fail(op, "The weight must be a matrix, got " + shape_to_string(w_in.shape()) + ".");
  detail::require_valid(x_in, op);
  if (!is_float(x_in.dtype()))
    fail(op, std::string("The input must be floating, got ") + dtype_name(x_in.dtype()) + ".");
  if (x_in.ndim() < 1 || x_in.shape(-1) != k)
    fail(op, "The last dimension of the input " + shape_to_string(x_in.shape()) +
                 " must match the weight's " + std::to_string(k) + " columns.");
  const int64_t n = w_in.shape(0);
  const Dtype out_type = promote_types(x_in.dtype(), scales_in.dtype());
  Shape out_shape = x_in.shape();
  out_shape.back() = n;
  array out = array::empty(out_shape, out_type);
  if (out.size() == 0) return out;

  const array w = contiguous(w_in), scales = contiguous(scales_in),
              biases = contiguous(*biases_in);
  const kernels::QuantView qv = quant_view(w, scales, biases, group_size);
  // Rows of x: a matrix view is read through its strides, anything else in
  // row-major order.
  const array x = x_in.ndim() == 2 ? x_in : reshape(contiguous(x_in), {-1, k});
  const int64_t m = x.shape(0);

  if (m <= kernels::kQuantStreamRows) {
    // The rows in float32 (and a float32 result for half outputs), from
    // the allocator.
    const size_t x_floats = size_t(m * k);
    const size_t y_floats = out_type == float32 ? 0 : size_t(m * n);
    const std::shared_ptr<Buffer> scratch = Buffer::allocate((x_floats + y_floats) * sizeof(float));
    float* xf = static_cast<float*>(scratch->data());
    for (int64_t r = 0; r < m; ++r)
      for (int64_t c = 0; c < k; ++c)
        xf[size_t(r * k + c)] = detail::load_as_float(
            x.raw(), x.dtype(), r * x.strides()[0] + c * x.strides()[1]);
    if (out_type == float32) {
      kernels::quant_stream(m, n, k, xf, k, qv, static_cast<float*>(out.raw()), n);
    } else {
      float* y = xf + x_floats;
      kernels::quant_stream(m, n, k, xf, k, qv, y, n);
      detail::convert_from_float(y, out_type, out.raw(), y_floats);
    }
    return out;
  }

  kernels::GemmItem item;
  item.a = kernels::MatrixView{x.raw(), elem_type(x.dtype()), x.strides()[0], x.strides()[1]};
  item.b.quant = &qv;
  item.c = out.raw();
  kernels::gemm_batch(m, n, k, &item, 1, elem_type(out_type), n);
  return out;
}

}  // namespace nd
