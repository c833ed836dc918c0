// Softmax over trailing axes: float32 per row (maximum subtracted, exp,
// sum in a fixed order), rounded once to the input dtype.
#include <cmath>
#include <numeric>

#include "op_support.h"
#include "tensor.h"
#include "vector_math.h"

namespace nd {

namespace {

using op::fail;

constexpr int kLanes = 32;

float row_max(const float* x, int64_t n) {
  float lanes[kLanes];
  for (int l = 0; l < kLanes; ++l) lanes[l] = -std::numeric_limits<float>::infinity();
  int64_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    for (int l = 0; l < kLanes; ++l) lanes[l] = x[i + l] > lanes[l] ? x[i + l] : lanes[l];
  }
  for (; i < n; ++i) lanes[i % kLanes] = x[i] > lanes[i % kLanes] ? x[i] : lanes[i % kLanes];
  float m = lanes[0];
  for (int l = 1; l < kLanes; ++l) m = lanes[l] > m ? lanes[l] : m;
  return m;
}

float row_sum(const float* x, int64_t n) {
  float lanes[kLanes] = {};
  int64_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    for (int l = 0; l < kLanes; ++l) lanes[l] += x[i + l];
  }
  for (; i < n; ++i) lanes[i % kLanes] += x[i];
  for (int w = kLanes / 2; w >= 1; w /= 2) {
    for (int l = 0; l < w; ++l) lanes[l] += lanes[l + w];
  }
  return lanes[0];
}

// Softmax of the rows of `rows` into the contiguous `out`.
void softmax_rows(const op::Rows& rows, array& out) {
  const int64_t len = rows.len;
  const Dtype t = rows.a.dtype(), ot = out.dtype();
  const void* src = rows.a.raw();
  void* dst = out.raw();
  op::parallel_rows(rows.count, len,
                      [&](int64_t b, int64_t e) {
    const bool direct_in = t == float32 && rows.stride == 1;
    const bool direct_out = ot == float32;
    // float32 rows for what is not read or written in place
    const op::RowScratch scratch(direct_in ? 0 : len, direct_out ? 0 : len);
    for (int64_t i = b; i < e; ++i) {
      int64_t at, r;
      rows.locate(i, at, r);
      const float* x = direct_in ? static_cast<const float*>(src) + at : scratch.in;
      if (!direct_in) op::load_any<float>(t, src, at, rows.stride, scratch.in, len);
      float* y = direct_out ? static_cast<float*>(dst) + r * len : scratch.out;
      // a NaN passes through exp into the sum and so into the whole row
      const float m = row_max(x, len);
      for (int64_t i = 0; i < len; ++i) y[i] = x[i] - m;
      op::vexp(y, y, len);
      const float s = row_sum(y, len);
      for (int64_t i = 0; i < len; ++i) y[i] = y[i] / s;
      if (!direct_out) op::store_any<float>(ot, dst, r * len, y, len);
    }
  });
}

}  // namespace

array softmax(const array& a, const std::vector<int>& axes0, bool /*precise*/) {
  op::require_compute(a, "softmax");
  const int n = a.ndim();
  if (axes0.empty()) fail("softmax: no axes given");
  std::vector<bool> sel(size_t(n), false);
  for (int ax : axes0) {
    int x = op::axis_or_throw(ax, n, "softmax");
    if (sel[size_t(x)]) fail("softmax: duplicate axis " + std::to_string(ax));
    sel[size_t(x)] = true;
  }
  const int k = int(axes0.size());
  // Move the softmax axes to the end (in ascending order) when they are not.
  std::vector<int> perm;
  for (int d = 0; d < n; ++d) {
    if (!sel[size_t(d)]) perm.push_back(d);
  }
  for (int d = 0; d < n; ++d) {
    if (sel[size_t(d)]) perm.push_back(d);
  }
  bool trailing = true;
  for (int d = 0; d < n; ++d) trailing = trailing && perm[size_t(d)] == d;
  array x = trailing ? a : transpose(a, perm);
  const Dtype rt = is_floating(a.dtype()) ? a.dtype() : float32;
  array out = array::empty(x.shape(), rt);
  if (out.size() > 0) softmax_rows(op::rows_of(x, k), out);
  if (trailing) return out;
  std::vector<int> inv(static_cast<size_t>(n));
  for (int d = 0; d < n; ++d) inv[size_t(perm[size_t(d)])] = d;
  return contiguous(transpose(out, inv));
}

array softmax(const array& a, int axis, bool precise) {
  return softmax(a, std::vector<int>{axis}, precise);
}

}  // namespace nd
