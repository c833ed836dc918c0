// RMS normalisation over the last axis, computed in float32 per row and
// rounded once to x's dtype.
#include <cmath>

#include "op_support.h"
#include "tensor.h"

namespace nd::fast {

namespace {

// Sum of squares in 32 interleaved partial sums, combined pairwise.
float sum_squares(const float* v, int64_t d) {
  constexpr int kLanes = 32;
  float lanes[kLanes] = {};
  int64_t i = 0;
  for (; i + kLanes <= d; i += kLanes) {
    for (int l = 0; l < kLanes; ++l) lanes[l] += v[i + l] * v[i + l];
  }
  for (; i < d; ++i) lanes[i % kLanes] += v[i] * v[i];
  for (int w = kLanes / 2; w >= 1; w /= 2) {
    for (int l = 0; l < w; ++l) lanes[l] += lanes[l + w];
  }
  return lanes[0];
}

}  // namespace

array rms_norm(const array& x, const std::optional<array>& weight, float eps) {
  op::require_compute(x, "rms_norm");
  if (!is_floating(x.dtype())) {
    op::fail(std::string("rms_norm: x must be floating, got ") + dtype_name(x.dtype()));
  }
  const int64_t d = x.shape(-1);
  std::vector<float> w;
  if (weight) {
    op::require_compute(*weight, "rms_norm");
    if (weight->ndim() != 1 || weight->shape()[0] != d) {
      op::fail("rms_norm: weight of shape " + shape_to_string(weight->shape()) +
               " does not match the last axis of x " + shape_to_string(x.shape()));
    }
    w.resize(size_t(d));
    op::load_any<float>(weight->dtype(), weight->raw(), 0, weight->strides()[0], w.data(), d);
  }
  array out = array::empty(x.shape(), x.dtype());
  if (out.size() == 0) return out;
  const op::Rows rows = op::rows_of(x, 1);
  const Dtype t = x.dtype();
  const void* src = rows.a.raw();
  void* dst = out.raw();
  const float* wp = weight ? w.data() : nullptr;
  const bool direct_in = t == float32 && rows.stride == 1;
  const bool direct_out = t == float32;
  op::parallel_rows(rows.count, d, [&](int64_t b, int64_t e) {
    // float32 rows for what is not read or written in place
    const op::RowScratch scratch(direct_in ? 0 : d, direct_out ? 0 : d);
    for (int64_t i = b; i < e; ++i) {
      int64_t at, r;
      rows.locate(i, at, r);
      const float* v = direct_in ? static_cast<const float*>(src) + at : scratch.in;
      if (!direct_in) op::load_any<float>(t, src, at, rows.stride, scratch.in, d);
      float* y = direct_out ? static_cast<float*>(dst) + r * d : scratch.out;
      const float scale = 1.0f / std::sqrt(sum_squares(v, d) / float(d) + eps);
      if (wp) {
        for (int64_t j = 0; j < d; ++j) y[j] = (v[j] * scale) * wp[j];
      } else {
        for (int64_t j = 0; j < d; ++j) y[j] = v[j] * scale;
      }
      if (!direct_out) op::store_any<float>(t, dst, r * d, y, d);
    }
  });
  return out;
}

}  // namespace nd::fast
