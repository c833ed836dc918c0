// Private helpers for the general operations: errors and axes, row views,
// the parallel chunk loop and broadcast iteration plans. Not part of the
// public interface.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "element_convert.h"
#include "internal.h"
#include "tensor.h"

namespace nd::op {

// ---------------------------------------------------------------- errors and axes

[[noreturn]] inline void fail(const std::string& what) { throw std::invalid_argument(what); }

inline std::string shape_str(const Shape& s) { return shape_to_string(s); }

// Normalises a possibly negative axis; throws invalid_argument naming the op.
inline int axis_or_throw(int axis, int ndim, const char* opname) {
  if (axis < -ndim || axis >= ndim) {
    fail(std::string(opname) + ": axis " + std::to_string(axis) +
         " is out of range for an array with " + std::to_string(ndim) + " dimensions");
  }
  return axis < 0 ? axis + ndim : axis;
}

inline void require_valid(const array& a, const char* opname) {
  if (!a.valid()) fail(std::string(opname) + ": empty array handle");
}

inline void require_compute(const array& a, const char* opname) {
  require_valid(a, opname);
  if (!is_compute_dtype(a.dtype())) {
    fail(std::string(opname) + ": unsupported dtype " + dtype_name(a.dtype()));
  }
}

inline int64_t prod(const Shape& s, size_t from = 0, size_t to = SIZE_MAX) {
  const size_t end = std::min(to, s.size());
  int64_t p = 1;
  for (auto it = s.begin() + std::min(from, end); it != s.begin() + end; ++it) p *= *it;
  return p;
}

// Merges neighbouring axes of a strided layout where possible (size-1 axes
// dropped); the result keeps the row-major order of the elements.
inline void collapse_axes(Shape& sh, Strides& st) {
  Shape s2;
  Strides t2;
  for (size_t d = 0; d < sh.size(); ++d) {
    if (sh[d] == 1) continue;
    if (!s2.empty() && t2.back() == st[d] * sh[d]) {
      s2.back() *= sh[d];
      t2.back() = st[d];
    } else {
      s2.push_back(sh[d]);
      t2.push_back(st[d]);
    }
  }
  sh = std::move(s2);
  st = std::move(t2);
}

// Element offset of the `linear`-th row-major index of a strided layout.
inline int64_t offset_of(int64_t linear, const Shape& sh, const Strides& st) {
  int64_t off = 0;
  for (int d = int(sh.size()) - 1; d >= 0; --d) {
    off += (linear % sh[d]) * st[d];
    linear /= sh[d];
  }
  return off;
}

// An array seen as rows over its last `trailing` axes: each row holds `len`
// elements `stride` apart. Rows are walked in the source's memory order
// (walk index i -> source offset and row-major output row), so that views
// with permuted leading axes are read sequentially. Views whose trailing
// axes do not merge into one strided axis are copied first.
struct Rows {
  array a;
  int64_t count = 0, len = 1, stride = 1;
  Shape walk;
  Strides src_st, out_st;
  void locate(int64_t i, int64_t& src, int64_t& row) const {
    src = 0;
    row = 0;
    for (int d = int(walk.size()) - 1; d >= 0; --d) {
      const int64_t k = i % walk[d];
      i /= walk[d];
      src += k * src_st[d];
      row += k * out_st[d];
    }
  }
};

inline Rows rows_of(const array& x, int trailing) {
  Rows r;
  r.a = x;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int n = r.a.ndim();
    Shape tsh(r.a.shape().end() - trailing, r.a.shape().end());
    Strides tst(r.a.strides().end() - trailing, r.a.strides().end());
    r.len = prod(tsh);
    collapse_axes(tsh, tst);
    if (tsh.size() > 1) {
      r.a = nd::copy(r.a);
      continue;
    }
    r.stride = tst.empty() ? 1 : tst[0];
    const int lead = n - trailing;
    Strides rows_st(static_cast<size_t>(lead));
    int64_t acc = 1;
    for (int d = lead - 1; d >= 0; --d) {
      rows_st[size_t(d)] = acc;
      acc *= r.a.shape()[d];
    }
    r.count = acc;
    std::vector<int> order;
    for (int d = 0; d < lead; ++d) {
      if (r.a.shape()[d] != 1) order.push_back(d);
    }
    std::stable_sort(order.begin(), order.end(), [&](int p, int q) {
      return std::abs(r.a.strides()[p]) > std::abs(r.a.strides()[q]);
    });
    for (int d : order) {
      r.walk.push_back(r.a.shape()[d]);
      r.src_st.push_back(r.a.strides()[d]);
      r.out_st.push_back(rows_st[size_t(d)]);
    }
    return r;
  }
  return r;
}

// Two float32 rows of a task's scratch (in: `in_len`, out: `out_len`
// floats; either may be 0), from the allocator like every other buffer.
struct RowScratch {
  std::shared_ptr<Buffer> buffer;
  float* in = nullptr;
  float* out = nullptr;
  RowScratch(int64_t in_len, int64_t out_len) {
    if (in_len + out_len == 0) return;
    buffer = Buffer::allocate(size_t(in_len + out_len) * sizeof(float));
    float* base = static_cast<float*>(buffer->data());
    if (in_len) in = base;
    if (out_len) out = base + in_len;
  }
};

// ---------------------------------------------------------------- parallel loop

// Elements per task below which work stays on the calling thread.
inline constexpr int64_t kSerialElements = 1 << 15;

// Runs f(i) for i in [0, tasks). Tasks are independent; results never depend
// on the thread count.
template <typename F>
inline void parallel_tasks(int64_t tasks, int64_t work_per_task, F&& f) {
  if (tasks <= 1 || tasks * work_per_task < 2 * kSerialElements || detail::threads() == 1) {
    for (int64_t i = 0; i < tasks; ++i) f(i);
    return;
  }
  parallel_run(tasks, 0, [&](int64_t i, int) { f(i); });
}

// Splits [0, n) into ranges of `grain` items and runs f(begin, end); each
// item costs about `item_work` element operations.
template <typename F>
inline void parallel_ranges(int64_t n, int64_t grain, F&& f, int64_t item_work = 1) {
  if (n <= 0) return;
  grain = std::max<int64_t>(grain, 1);
  int64_t tasks = (n + grain - 1) / grain;
  parallel_tasks(tasks, grain * std::max<int64_t>(item_work, 1), [&](int64_t t) {
    int64_t b = t * grain;
    f(b, std::min(n, b + grain));
  });
}

// f(begin, end) over rows that each cost `row_work` element operations,
// grouped so that a task holds about kSerialElements of work.
template <typename F>
inline void parallel_rows(int64_t rows, int64_t row_work, F&& f) {
  row_work = std::max<int64_t>(row_work, 1);
  parallel_ranges(rows, std::max<int64_t>(1, kSerialElements / row_work), f, row_work);
}

// ---------------------------------------------------------------- broadcast plans

// Strides of `a` seen in an output of shape `out` (trailing axes aligned, zero
// strides on broadcast axes). The caller has checked compatibility.
inline Strides broadcast_strides(const array& a, const Shape& out) {
  Strides st(out.size(), 0);
  int off = int(out.size()) - a.ndim();
  for (int i = 0; i < a.ndim(); ++i) {
    if (a.shape()[i] != 1) st[off + i] = a.strides()[i];
  }
  return st;
}

// An iteration space over a row-major output with N strided inputs, with
// neighbouring axes merged where every operand allows it.
template <int N>
struct Plan {
  Shape shape;                        // collapsed output shape (at least one axis)
  std::array<Strides, N> strides;     // per operand, per collapsed axis
  std::array<int64_t, N> offsets{};   // element offsets of element 0
  int lead = -1;                      // operand whose memory order the walk follows
  int64_t size() const { return prod(shape); }
};

template <int N>
inline Plan<N> make_plan(const Shape& out, const std::array<Strides, N>& st,
                         const std::array<int64_t, N>& offsets) {
  Plan<N> p;
  p.offsets = offsets;
  for (size_t d = 0; d < out.size(); ++d) {
    if (out[d] == 1) continue;
    if (!p.shape.empty()) {
      bool merge = true;
      for (int k = 0; k < N; ++k) {
        if (p.strides[k].back() != st[k][d] * out[d]) merge = false;
      }
      if (merge) {
        p.shape.back() *= out[d];
        for (int k = 0; k < N; ++k) p.strides[k].back() = st[k][d];
        continue;
      }
    }
    p.shape.push_back(out[d]);
    for (int k = 0; k < N; ++k) p.strides[k].push_back(st[k][d]);
  }
  if (p.shape.empty()) {
    p.shape.push_back(1);
    for (int k = 0; k < N; ++k) p.strides[k].push_back(0);
  }
  return p;
}

// Largest run handed to a block function.
inline constexpr int64_t kBlock = 1024;

// A block of output elements handed to a block function: `rows` x `len`
// consecutive output elements; element (r, i) of operand k is at
// off[k] + r * row_step[k] + i * step[k].
template <int N>
struct Run {
  int64_t out = 0;
  int64_t rows = 1, len = 0;
  std::array<int64_t, N> off{}, step{}, row_step{};
  int64_t size() const { return rows * len; }
  bool scalar(int k) const { return step[k] == 0 && (rows == 1 || row_step[k] == 0); }
  // operand k is one contiguous stretch of size() elements
  bool dense(int k) const { return step[k] == 1 && (rows == 1 || row_step[k] == len); }
};

// Calls fn(run) over the output in parallel chunks. Runs follow the innermost
// collapsed axis; when that axis is short, a run covers several rows of it
// (along the next axis) so that the per-call cost is spread over a block.
// The axes outside the run are walked in the memory order of operand
// `p.lead` when one is set (a transposed view is then read front to back
// while each run still fills consecutive output elements).
template <int N, typename Fn>
inline void for_each_run(const Plan<N>& p, Fn&& fn) {
  const int64_t total = p.size();
  if (total == 0) return;
  const int nd = int(p.shape.size());
  const int64_t inner = p.shape[nd - 1];
  const bool short_rows = nd >= 2 && inner < kBlock / 4;
  const int c = short_rows ? nd - 2 : nd - 1;  // axis cut into runs
  const int64_t unit = short_rows ? inner : 1;
  const int64_t per_call = short_rows ? std::max<int64_t>(1, kBlock / inner) : kBlock;

  // walk order: the axes before c, outermost first, then c
  int ord[16];
  std::vector<int> ord_big;
  int* order = ord;
  if (nd > 16) {
    ord_big.resize(size_t(nd));
    order = ord_big.data();
  }
  for (int d = 0; d < c; ++d) order[d] = d;
  if (p.lead >= 0 && c > 1) {
    const Strides& ls = p.strides[p.lead];
    std::stable_sort(order, order + c, [&](int a, int b) {
      return std::abs(ls[a]) > std::abs(ls[b]);
    });
  }
  order[c] = c;
  Strides ost(static_cast<size_t>(nd));
  int64_t acc = 1;
  for (int d = nd - 1; d >= 0; --d) {
    ost[size_t(d)] = acc;
    acc *= p.shape[d];
  }

  Run<N> proto;
  for (int k = 0; k < N; ++k) proto.step[k] = p.strides[k][nd - 1];
  std::array<int64_t, N> c_st;
  for (int k = 0; k < N; ++k) c_st[k] = p.strides[k][c];
  const int64_t units = total / unit;
  const int64_t grain = std::max<int64_t>(1, std::max(kSerialElements, kBlock) / unit);
  parallel_ranges(units, grain, [&](int64_t begin, int64_t end) {
    int64_t idx[16];
    std::vector<int64_t> idx_big;
    int64_t* ix = idx;
    if (nd > 16) {
      idx_big.resize(size_t(nd));
      ix = idx_big.data();
    }
    std::array<int64_t, N> off = p.offsets;
    int64_t out = 0;
    int64_t rem = begin;
    for (int j = c; j >= 0; --j) {
      const int d = order[j];
      ix[d] = rem % p.shape[d];
      rem /= p.shape[d];
      for (int k = 0; k < N; ++k) off[k] += ix[d] * p.strides[k][d];
      out += ix[d] * ost[size_t(d)];
    }
    const int64_t extent = p.shape[c];
    int64_t pos = begin;
    while (pos < end) {
      int64_t cnt = std::min({extent - ix[c], end - pos, per_call});
      Run<N> r = proto;
      r.out = out;
      r.off = off;
      if (short_rows) {
        r.rows = cnt;
        r.len = inner;
        r.row_step = c_st;
      } else {
        r.rows = 1;
        r.len = cnt;
      }
      fn(r);
      pos += cnt;
      ix[c] += cnt;
      for (int k = 0; k < N; ++k) off[k] += cnt * c_st[k];
      out += cnt * ost[size_t(c)];
      if (ix[c] == extent && pos < end) {
        for (int k = 0; k < N; ++k) off[k] -= extent * c_st[k];
        out -= extent * ost[size_t(c)];
        ix[c] = 0;
        for (int j = c - 1; j >= 0; --j) {
          const int d = order[j];
          ++ix[d];
          for (int k = 0; k < N; ++k) off[k] += p.strides[k][d];
          out += ost[size_t(d)];
          if (ix[d] < p.shape[d]) break;
          for (int k = 0; k < N; ++k) off[k] -= p.shape[d] * p.strides[k][d];
          out -= p.shape[d] * ost[size_t(d)];
          ix[d] = 0;
        }
      }
    }
  }, unit);
}

}  // namespace nd::op
