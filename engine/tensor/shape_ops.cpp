// Shape operations that return views over the same storage: reshape (when
// the strides allow it), transpose, expand_dims, squeeze, broadcast_to,
// slice, split and single-index take.
#include <numeric>

#include "op_support.h"
#include "tensor.h"

namespace nd {

namespace {

using op::fail;

array view(const array& a, Shape shape, Strides strides, int64_t offset) {
  return array(a.buffer(), std::move(shape), std::move(strides), offset, a.dtype());
}

// Strides for `shape` over the same elements as `a` without moving data, if
// they exist (axes are merged or split only where `a` is dense across them).
std::optional<Strides> reshape_strides(const array& a, const Shape& shape) {
  Shape od;
  Strides os;
  for (int i = 0; i < a.ndim(); ++i) {
    if (a.shape()[i] != 1) {
      od.push_back(a.shape()[i]);
      os.push_back(a.strides()[i]);
    }
  }
  const int on = int(od.size()), nn = int(shape.size());
  Strides ns(nn, 1);
  int oi = 0, oj = 1, ni = 0, nj = 1;
  while (ni < nn && oi < on) {
    int64_t np = shape[ni], opr = od[oi];
    while (np != opr) {
      if (np < opr) {
        np *= shape[nj++];
      } else {
        opr *= od[oj++];
      }
    }
    for (int k = oi; k < oj - 1; ++k) {
      if (os[k] != od[k + 1] * os[k + 1]) return std::nullopt;
    }
    ns[nj - 1] = os[oj - 1];
    for (int k = nj - 1; k > ni; --k) ns[k - 1] = ns[k] * shape[k];
    ni = nj++;
    oi = oj++;
  }
  // trailing axes of size 1
  for (int k = ni; k < nn; ++k) ns[k] = 1;
  return ns;
}

}  // namespace

Shape broadcast_shapes(const Shape& a, const Shape& b) {
  const size_t n = std::max(a.size(), b.size());
  Shape out(n);
  for (size_t i = 0; i < n; ++i) {
    int64_t x = i < n - a.size() ? 1 : a[i - (n - a.size())];
    int64_t y = i < n - b.size() ? 1 : b[i - (n - b.size())];
    if (x == y || y == 1) {
      out[i] = x;
    } else if (x == 1) {
      out[i] = y;
    } else {
      fail("broadcast_shapes: shapes " + shape_to_string(a) + " and " + shape_to_string(b) +
           " cannot be broadcast");
    }
  }
  return out;
}

array broadcast_to(const array& a, const Shape& shape) {
  op::require_valid(a, "broadcast_to");
  const int n = int(shape.size());
  auto bad = [&]() {
    fail("broadcast_to: cannot broadcast shape " + shape_to_string(a.shape()) + " to " +
         shape_to_string(shape));
  };
  if (n < a.ndim()) bad();
  Strides st(n, 0);
  const int off = n - a.ndim();
  for (int i = 0; i < n; ++i) {
    if (shape[i] < 0) bad();
    if (i < off) continue;
    int64_t d = a.shape()[i - off];
    if (d == shape[i]) {
      st[i] = a.strides()[i - off];
    } else if (d != 1) {
      bad();
    }
  }
  if (a.shape() == shape) return a;
  return view(a, shape, std::move(st), a.offset());
}

array reshape(const array& a, Shape shape) {
  op::require_valid(a, "reshape");
  const int64_t size = int64_t(a.size());
  int infer = -1;
  int64_t known = 1;
  for (int i = 0; i < int(shape.size()); ++i) {
    if (shape[i] == -1) {
      if (infer >= 0) fail("reshape: more than one axis is -1 in " + shape_to_string(shape));
      infer = i;
    } else if (shape[i] < 0) {
      fail("reshape: invalid size in " + shape_to_string(shape));
    } else if (__builtin_mul_overflow(known, shape[i], &known)) {
      fail("reshape: shape " + shape_to_string(shape) + " is too large");
    }
  }
  if (infer >= 0) {
    if (known == 0 || size % known != 0) {
      fail("reshape: cannot reshape array of shape " + shape_to_string(a.shape()) +
           " into shape " + shape_to_string(shape));
    }
    shape[infer] = size / known;
    known = size;
  }
  if (known != size) {
    fail("reshape: cannot reshape array of shape " + shape_to_string(a.shape()) +
         " into shape " + shape_to_string(shape));
  }
  if (a.is_contiguous() || size == 0) {
    return view(a, shape, row_major_strides(shape), a.offset());
  }
  if (auto st = reshape_strides(a, shape)) return view(a, shape, std::move(*st), a.offset());
  array c = copy(a);
  return view(c, shape, row_major_strides(shape), c.offset());
}

array flatten(const array& a) { return reshape(a, {-1}); }

array transpose(const array& a, const std::vector<int>& axes) {
  op::require_valid(a, "transpose");
  const int n = a.ndim();
  auto bad = [&]() {
    std::string s = "[";
    for (size_t i = 0; i < axes.size(); ++i) s += (i ? ", " : "") + std::to_string(axes[i]);
    fail("transpose: axes " + s + "] are not a permutation of the " + std::to_string(n) +
         " axes of an array of shape " + shape_to_string(a.shape()));
  };
  if (int(axes.size()) != n) bad();
  std::vector<bool> seen(n, false);
  Shape sh(n);
  Strides st(n);
  for (int i = 0; i < n; ++i) {
    int ax = axes[i];
    if (ax < -n || ax >= n) bad();
    if (ax < 0) ax += n;
    if (seen[ax]) bad();
    seen[ax] = true;
    sh[i] = a.shape()[ax];
    st[i] = a.strides()[ax];
  }
  return view(a, std::move(sh), std::move(st), a.offset());
}

array transpose(const array& a) {
  std::vector<int> axes(a.ndim());
  std::iota(axes.rbegin(), axes.rend(), 0);
  return transpose(a, axes);
}

array swapaxes(const array& a, int axis1, int axis2) {
  op::require_valid(a, "swapaxes");
  int x = op::axis_or_throw(axis1, a.ndim(), "swapaxes");
  int y = op::axis_or_throw(axis2, a.ndim(), "swapaxes");
  std::vector<int> axes(a.ndim());
  std::iota(axes.begin(), axes.end(), 0);
  std::swap(axes[x], axes[y]);
  return transpose(a, axes);
}

array expand_dims(const array& a, int axis) {
  op::require_valid(a, "expand_dims");
  const int n = a.ndim() + 1;
  int ax = op::axis_or_throw(axis, n, "expand_dims");
  Shape sh = a.shape();
  Strides st = a.strides();
  int64_t s = ax < a.ndim() ? a.strides()[ax] * a.shape()[ax] : 1;
  sh.insert(sh.begin() + ax, 1);
  st.insert(st.begin() + ax, s);
  return view(a, std::move(sh), std::move(st), a.offset());
}

array squeeze(const array& a, int axis) {
  op::require_valid(a, "squeeze");
  int ax = op::axis_or_throw(axis, a.ndim(), "squeeze");
  if (a.shape()[ax] != 1) {
    fail("squeeze: axis " + std::to_string(axis) + " of shape " + shape_to_string(a.shape()) +
         " does not have size 1");
  }
  Shape sh = a.shape();
  Strides st = a.strides();
  sh.erase(sh.begin() + ax);
  st.erase(st.begin() + ax);
  return view(a, std::move(sh), std::move(st), a.offset());
}

array squeeze(const array& a) {
  op::require_valid(a, "squeeze");
  Shape sh;
  Strides st;
  for (int i = 0; i < a.ndim(); ++i) {
    if (a.shape()[i] != 1) {
      sh.push_back(a.shape()[i]);
      st.push_back(a.strides()[i]);
    }
  }
  return view(a, std::move(sh), std::move(st), a.offset());
}

array slice(const array& a, const Shape& start, const Shape& stop, const Shape& steps) {
  op::require_valid(a, "slice");
  const int n = a.ndim();
  if (int(start.size()) != n || int(stop.size()) != n || int(steps.size()) != n) {
    fail("slice: start " + shape_to_string(start) + ", stop " + shape_to_string(stop) +
         " and steps " + shape_to_string(steps) + " must each give all " + std::to_string(n) +
         " axes of shape " + shape_to_string(a.shape()));
  }
  Shape sh(n);
  Strides st(n);
  int64_t offset = a.offset();
  for (int i = 0; i < n; ++i) {
    const int64_t size = a.shape()[i], step = steps[i];
    if (step == 0) fail("slice: step 0 on axis " + std::to_string(i));
    int64_t b = start[i], e = stop[i];
    if (b < 0) b += size;
    if (e < 0) e += size;
    int64_t count;
    if (step > 0) {
      b = std::clamp<int64_t>(b, 0, size);
      e = std::clamp<int64_t>(e, 0, size);
      count = e > b ? (e - b + step - 1) / step : 0;
    } else {
      b = std::clamp<int64_t>(b, -1, size - 1);
      e = std::clamp<int64_t>(e, -1, size - 1);
      count = b > e ? (b - e + (-step) - 1) / (-step) : 0;
    }
    sh[i] = count;
    st[i] = a.strides()[i] * step;
    if (count > 0) offset += b * a.strides()[i];
  }
  return view(a, std::move(sh), std::move(st), offset);
}

array slice(const array& a, const Shape& start, const Shape& stop) {
  return slice(a, start, stop, Shape(start.size(), 1));
}

std::vector<array> split(const array& a, const Shape& indices, int axis) {
  op::require_valid(a, "split");
  int ax = op::axis_or_throw(axis, a.ndim(), "split");
  const int64_t size = a.shape()[ax];
  Shape start(a.ndim(), 0), stop = a.shape();
  std::vector<array> out;
  int64_t prev = 0;
  for (size_t i = 0; i <= indices.size(); ++i) {
    int64_t e = i < indices.size() ? indices[i] : size;
    if (e < 0) e += size;
    e = std::clamp<int64_t>(e, 0, size);
    int64_t b = std::min(prev, size);
    start[ax] = b;
    stop[ax] = std::max(b, e);
    out.push_back(slice(a, start, stop));
    prev = std::max(b, e);
  }
  return out;
}

std::vector<array> split(const array& a, int parts, int axis) {
  op::require_valid(a, "split");
  int ax = op::axis_or_throw(axis, a.ndim(), "split");
  const int64_t size = a.shape()[ax];
  if (parts <= 0 || size % parts != 0) {
    fail("split: axis " + std::to_string(axis) + " of shape " + shape_to_string(a.shape()) +
         " cannot be split into " + std::to_string(parts) + " equal parts");
  }
  Shape idx;
  for (int i = 1; i < parts; ++i) idx.push_back(i * (size / parts));
  return split(a, idx, ax);
}

array take(const array& a, int64_t index, int axis) {
  op::require_valid(a, "take");
  int ax = op::axis_or_throw(axis, a.ndim(), "take");
  const int64_t size = a.shape()[ax];
  int64_t i = index < 0 ? index + size : index;
  if (i < 0 || i >= size) {
    fail("take: index " + std::to_string(index) + " is out of bounds for axis " +
         std::to_string(axis) + " with size " + std::to_string(size));
  }
  Shape sh = a.shape();
  Strides st = a.strides();
  int64_t offset = a.offset() + i * st[ax];
  sh.erase(sh.begin() + ax);
  st.erase(st.begin() + ax);
  return view(a, std::move(sh), std::move(st), offset);
}

}  // namespace nd
