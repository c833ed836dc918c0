// Channels-last convolution (cross-correlation) as an implicit product: every
// kernel tap contributes input pixels x packed weights, accumulated into the
// output in float32. conv2d is the three-dimensional case with one frame.
//
// Work is split into tasks of a band of output rows x a run of at most
// kChunk pixels (one batch entry and frame) with all output channels, or,
// when that gives too few tasks to keep the threads busy, a group of the
// output-channel panels. Every output pixel sums its taps in a fixed order
// whatever the task shape, so results do not depend on the thread count.
// Float32 channels-last input is read in place; other dtypes and layouts are
// copied, the rows a band needs, into a per-thread window, so scratch memory
// stays bounded by the task size.
#include <algorithm>
#include <cstring>
#include <string>
#include <tuple>

#include "internal.h"
#include "kernels/conv_tile.h"
#include "kernels/conv_window.h"
#include "kernels/isa.h"
#include "parallel.h"

namespace nd {
namespace {

constexpr int64_t kChunk = 256;                      // output pixels per task
constexpr int64_t kWindowBytes = int64_t(512) << 10;  // per-thread copied input
constexpr int64_t kTasksPerThread = 4;                // enough tasks to balance the threads

struct Geometry {
  int64_t n = 0, t = 0, h = 0, w = 0, c = 0;   // input
  int64_t o = 0, kt = 0, kh = 0, kw = 0;       // weight
  int64_t st = 1, sh = 1, sw = 1;
  int64_t pt = 0, ph = 0, pw = 0;
  int64_t dt = 1, dh = 1, dw = 1;
  int64_t to = 0, ho = 0, wo = 0;              // output
  int64_t taps() const { return kt * kh * kw; }
  int64_t depth() const { return taps() * c; }  // reduction length
};

// Input element strides, with the layout [n, t, h, w, c].
struct Source {
  const char* base = nullptr;
  Dtype dtype = float32;
  int64_t sn = 0, st = 0, sh = 0, sw = 0, sc = 0;
  bool direct = false;  // float32 with contiguous channels and pixels
};

int64_t out_size(const char* op, const char* axis, int64_t in, int64_t k, int64_t s,
                 int64_t p, int64_t d) {
  const int64_t span = d * (k - 1) + 1;
  if (in + 2 * p < span) {
    throw std::invalid_argument(std::string(op) + ": kernel extent " + std::to_string(span) +
                                " along " + axis + " exceeds the padded input size " +
                                std::to_string(in + 2 * p));
  }
  return (in + 2 * p - span) / s + 1;
}

Geometry make_geometry(const char* op, const array& x, const array& w, int spatial,
                       const int* stride, const int* pad, const int* dil, int groups) {
  detail::require_float_dtype(x, op);
  detail::require_float_dtype(w, op);
  const int nd = spatial + 2;
  if (x.ndim() != nd || w.ndim() != nd) {
    throw std::invalid_argument(std::string(op) + ": expected input and weight with " +
                                std::to_string(nd) + " axes, got " + shape_to_string(x.shape()) +
                                " and " + shape_to_string(w.shape()));
  }
  if (groups != 1) {
    throw std::invalid_argument(std::string(op) + ": groups other than 1 are not supported (got " +
                                std::to_string(groups) + ")");
  }
  for (int i = 0; i < spatial; ++i) {
    if (stride[i] < 1 || dil[i] < 1 || pad[i] < 0) {
      throw std::invalid_argument(std::string(op) +
                                  ": stride and dilation must be at least 1 and padding "
                                  "at least 0");
    }
  }
  if (x.shape(-1) != w.shape(-1)) {
    throw std::invalid_argument(std::string(op) + ": input has " + std::to_string(x.shape(-1)) +
                                " channels but the weight expects " + std::to_string(w.shape(-1)) +
                                " (input " + shape_to_string(x.shape()) + ", weight " +
                                shape_to_string(w.shape()) + ")");
  }
  Geometry g;
  g.n = x.shape(0);
  g.c = x.shape(-1);
  g.o = w.shape(0);
  const int off = 3 - spatial;  // conv2d has no time axis
  int64_t in[3] = {1, 1, 1}, k[3] = {1, 1, 1}, s[3] = {1, 1, 1}, p[3] = {0, 0, 0},
          d[3] = {1, 1, 1};
  for (int i = 0; i < spatial; ++i) {
    in[off + i] = x.shape(1 + i);
    k[off + i] = w.shape(1 + i);
    s[off + i] = stride[i];
    p[off + i] = pad[i];
    d[off + i] = dil[i];
  }
  for (int i = 0; i < 3; ++i) {
    if (k[i] < 1) throw std::invalid_argument(std::string(op) + ": empty kernel");
  }
  const char* names[3] = {"time", "height", "width"};
  int64_t out[3];
  for (int i = 0; i < 3; ++i) out[i] = out_size(op, names[i], in[i], k[i], s[i], p[i], d[i]);
  g.t = in[0], g.h = in[1], g.w = in[2];
  g.kt = k[0], g.kh = k[1], g.kw = k[2];
  g.st = s[0], g.sh = s[1], g.sw = s[2];
  g.pt = p[0], g.ph = p[1], g.pw = p[2];
  g.dt = d[0], g.dh = d[1], g.dw = d[2];
  g.to = out[0], g.ho = out[1], g.wo = out[2];
  return g;
}

Source make_source(const array& x, int spatial) {
  Source s;
  s.base = static_cast<const char*>(x.raw());
  s.dtype = x.dtype();
  const Strides& st = x.strides();
  s.sn = st[0];
  if (spatial == 3) {
    s.st = st[1], s.sh = st[2], s.sw = st[3];
  } else {
    s.st = 0, s.sh = st[1], s.sw = st[2];
  }
  s.sc = st[spatial + 1];
  const int64_t c = x.shape(-1), w = x.shape(-2);
  s.direct = s.dtype == float32 && (s.sc == 1 || c == 1) && (s.sw == c || w == 1);
  if (c == 1) s.sc = 1;
  if (w == 1) s.sw = c;
  return s;
}

// A 1x1 kernel with unit strides and no padding over directly readable,
// dense frames is one long row of pixels.
void collapse_pointwise(Geometry& g, Source& s) {
  if (g.taps() != 1 || g.st != 1 || g.sh != 1 || g.sw != 1 || g.pt || g.ph || g.pw) return;
  if (!s.direct) return;
  const bool dense_rows = g.h == 1 || s.sh == g.w * g.c;
  const bool dense_frames = g.t == 1 || s.st == g.h * g.w * g.c;
  if (!dense_rows || !dense_frames) return;
  g.w = g.wo = g.t * g.h * g.w;
  g.t = g.h = g.to = g.ho = 1;
}

// Weights [o, taps * c] (any float dtype, any layout) into panels of nr
// columns: packed[(o / nr) * K * nr + k * nr + o % nr], zero padded.
float* pack_weights(const array& weight, int64_t o, int64_t depth, int nr,
                    std::shared_ptr<Buffer>& holder) {
  const array wc = contiguous(weight);
  const int64_t panels = (o + nr - 1) / nr;
  holder = Buffer::allocate(size_t(panels * depth * nr) * sizeof(float));
  float* packed = static_cast<float*>(holder->data());
  const char* src = static_cast<const char*>(wc.raw());
  const Dtype t = wc.dtype();
  const int64_t item = int64_t(wc.itemsize());
  constexpr int64_t kSlice = 512;  // reduction elements converted at a time
  // Per-thread conversion rows, allocated before the parallel region.
  const int threads = int(std::min<int64_t>(detail::threads(), panels));
  std::shared_ptr<Buffer> rows_holder;
  float* rows_base = nullptr;
  if (t != float32) {
    rows_holder = Buffer::allocate(size_t(threads) * size_t(nr * kSlice) * sizeof(float));
    rows_base = static_cast<float*>(rows_holder->data());
  }
  auto pack_panel = [&](int64_t p, float* rows) {
    float* dst = packed + p * depth * nr;
    const int64_t o0 = p * nr, n = std::min<int64_t>(nr, o - o0);
    if (n < nr) std::memset(dst, 0, size_t(depth * nr) * sizeof(float));
    for (int64_t k0 = 0; k0 < depth; k0 += kSlice) {
      const int64_t len = std::min(kSlice, depth - k0);
      const float* block;
      int64_t ld;
      if (t == float32) {
        block = reinterpret_cast<const float*>(src) + o0 * depth + k0;
        ld = depth;
      } else {
        for (int64_t j = 0; j < n; ++j) {
          detail::convert_to_float(src + ((o0 + j) * depth + k0) * item, t, rows + j * kSlice,
                                   size_t(len));
        }
        block = rows;
        ld = kSlice;
      }
      kernels::transpose(block, ld, n, len, dst + k0 * nr, nr);
    }
  };
  parallel_run(panels, threads, [&](int64_t p, int worker) {
    pack_panel(p, rows_base ? rows_base + int64_t(worker) * nr * kSlice : nullptr);
  });
  return packed;
}

struct Plan {
  Geometry g;
  Source src;
  const kernels::TileKernels* kern = nullptr;
  const float* packed = nullptr;
  int64_t chunk = 0;         // output pixels per task segment
  int64_t chunks = 0;        // segments per output row
  int64_t band = 1;          // output rows per task
  int64_t bands = 0;         // tasks per output frame and segment column
  int64_t window_pitch = 0;  // pixels per copied row (padding included)
  int64_t window_rows = 0;   // copied rows per frame
  int64_t patch_pitch = 0;   // pixels per row of a border tile's copy
  int64_t window_floats = 0, patch_floats = 0;
  int64_t stage_floats = 0;  // float32 staging of a task's output (non-float32 results)
  int64_t panels = 0;        // output-channel panels of nr columns
  int64_t groups = 1;        // panel groups (tasks per band and segment)
  Dtype out_dtype = float32;
  char* out = nullptr;
};

struct Scratch {
  float* window;
  float* patch;
  float* stage;
};

int64_t ceil_div(int64_t a, int64_t b) { return a >= 0 ? (a + b - 1) / b : -((-a) / b); }
int64_t floor_div(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// Copies input pixels [x0, x0 + count) of one row (zeros outside the image)
// into dst as float32 [count][c].
void copy_padded(const Plan& pl, const char* row, int64_t x0, int64_t count, float* dst) {
  const Geometry& g = pl.g;
  const Source& s = pl.src;
  const int64_t lo = std::clamp<int64_t>(x0, 0, g.w), hi = std::clamp<int64_t>(x0 + count, 0, g.w);
  if (hi <= lo) {
    std::memset(dst, 0, size_t(count * g.c) * sizeof(float));
    return;
  }
  std::memset(dst, 0, size_t((lo - x0) * g.c) * sizeof(float));
  kernels::gather_row(row + lo * s.sw * int64_t(size_of(s.dtype)), s.dtype, s.sw, s.sc, hi - lo,
                      g.c, dst + (lo - x0) * g.c);
  std::memset(dst + (hi - x0) * g.c, 0, size_t((x0 + count - hi) * g.c) * sizeof(float));
}

// Zeros output channels of panels [p0, p1) of `pixels` pixels at c.
void zero_columns(const Plan& pl, float* c, int64_t pixels, int64_t p0, int64_t p1) {
  const int64_t nr = pl.kern->nr, o = pl.g.o;
  const int64_t j0 = p0 * nr, j1 = std::min(o, p1 * nr);
  if (j0 == 0 && j1 == o) {
    std::memset(c, 0, size_t(pixels * o) * sizeof(float));
    return;
  }
  for (int64_t x = 0; x < pixels; ++x) std::memset(c + x * o + j0, 0, size_t(j1 - j0) * sizeof(float));
}

// Output row `ho`, pixels [w0, w1), output-channel panels [p0, p1),
// temporal tap kt: every tile of pixels sums its taps (kh, kw) and channels
// in registers, one panel of output channels after another. `frame` is the
// input frame; `window` (copied input, rows from h_lo, pixels from x_lo) is
// used when the input is not read in place.
void frame_row(const Plan& pl, const char* frame, int64_t kt, int64_t ho, int64_t w0, int64_t w1,
               int64_t p0, int64_t p1, const float* window, int64_t h_lo, int64_t x_lo,
               float* patch, float* c, kernels::TileMode mode) {
  const Geometry& g = pl.g;
  const Source& s = pl.src;
  const kernels::TileKernels& kn = *pl.kern;
  // Kernel rows that land inside the image.
  const int64_t top = ho * g.sh - g.ph;
  const int64_t kh_lo = std::max<int64_t>(0, ceil_div(-top, g.dh));
  const int64_t kh_hi = std::min(g.kh, floor_div(g.h - 1 - top, g.dh) + 1);
  if (kh_hi <= kh_lo) {
    if (mode == kernels::TileMode::store) zero_columns(pl, c, w1 - w0, p0, p1);
    return;
  }
  const int64_t h0 = top + kh_lo * g.dh;  // first input row used
  kernels::TileArgs t;
  t.kc = g.c;
  t.nh = kh_hi - kh_lo;
  t.b_step_h = g.kw * g.c * kn.nr;
  t.nw = g.kw;
  t.b_step_w = g.c * kn.nr;
  t.ldc = g.o;
  t.mode = mode;
  const float* b0 = pl.packed + (kt * g.kh + kh_lo) * g.kw * g.c * kn.nr;

  // Tiles of nearly equal width; read in place, a tile whose kernel window
  // crosses the left or right border gets its input copied with zeros.
  const int64_t tiles = (w1 - w0 + kn.mr - 1) / kn.mr;
  auto tile_x = [&](int64_t i) { return w0 + (w1 - w0) * i / tiles; };
  auto set_input = [&](int64_t x) {
    const int64_t in0 = x * g.sw - g.pw;  // input pixel of tap kw = 0
    const int64_t count = (t.rows - 1) * g.sw + (g.kw - 1) * g.dw + 1;
    if (!s.direct) {
      t.a = window + ((h0 - h_lo) * pl.window_pitch + (in0 - x_lo)) * g.c;
      t.lda = g.sw * g.c;
      t.a_step_h = g.dh * pl.window_pitch * g.c;
      t.a_step_w = g.dw * g.c;
    } else if (in0 >= 0 && in0 + count <= g.w) {
      t.a = reinterpret_cast<const float*>(frame) + h0 * s.sh + in0 * s.sw;
      t.lda = g.sw * s.sw;
      t.a_step_h = g.dh * s.sh;
      t.a_step_w = g.dw * s.sw;
    } else {
      const int64_t item = int64_t(size_of(s.dtype));
      for (int64_t r = 0; r < t.nh; ++r) {
        copy_padded(pl, frame + (h0 + r * g.dh) * s.sh * item, in0, count,
                    patch + r * pl.patch_pitch * g.c);
      }
      t.a = patch;
      t.lda = g.sw * g.c;
      t.a_step_h = pl.patch_pitch * g.c;
      t.a_step_w = g.dw * g.c;
    }
  };
  for (int64_t i = 0; i < tiles; ++i) {
    const int64_t x = tile_x(i);
    t.rows = int(tile_x(i + 1) - x);
    set_input(x);
    for (int64_t p = p0; p < p1; ++p) {
      t.b = b0 + p * g.depth() * kn.nr;
      t.cols = int(std::min<int64_t>(kn.nr, g.o - p * kn.nr));
      t.c = c + (x - w0) * g.o + p * kn.nr;
      kn.tile(t);
    }
  }
}

// One task: output rows [ho0, ho1) x pixels [w0, w1) of one batch entry and
// output frame. Every output pixel sums its taps in the same order whatever
// the task shape: temporal taps one after another, the rest in registers.
void run_task(const Plan& pl, int64_t task, const Scratch& w) {
  const Geometry& g = pl.g;
  const Source& s = pl.src;
  // Groups of one band and segment are adjacent tasks, so the threads that
  // take them read the same input at about the same time.
  int64_t rest = task;
  const int64_t gi = rest % pl.groups;
  rest /= pl.groups;
  const int64_t p0 = pl.panels * gi / pl.groups, p1 = pl.panels * (gi + 1) / pl.groups;
  const int64_t ci = rest % pl.chunks;
  rest /= pl.chunks;
  const int64_t bi = rest % pl.bands;
  rest /= pl.bands;
  const int64_t to = rest % g.to;
  const int64_t n = rest / g.to;
  const int64_t w0 = ci * pl.chunk, w1 = std::min(g.wo, w0 + pl.chunk);
  const int64_t ho0 = bi * pl.band, ho1 = std::min(g.ho, ho0 + pl.band);
  const int64_t npx = w1 - w0;

  // Output rows of the task (staged in float32 unless the result is float32).
  auto out_row = [&](int64_t ho) { return ((n * g.to + to) * g.ho + ho) * g.wo + w0; };
  auto c_row = [&](int64_t ho) {
    if (pl.out_dtype == float32) return reinterpret_cast<float*>(pl.out) + out_row(ho) * g.o;
    return w.stage + (ho - ho0) * npx * g.o;
  };

  // Input rows and pixels (padding included) the task reads.
  const int64_t x_lo = w0 * g.sw - g.pw;
  const int64_t h_lo = std::max<int64_t>(0, ho0 * g.sh - g.ph);
  const int64_t h_hi = std::min(g.h, (ho1 - 1) * g.sh - g.ph + (g.kh - 1) * g.dh + 1);
  const int64_t item = int64_t(size_of(s.dtype));
  bool first = true;
  for (int64_t a = 0; a < g.kt; ++a) {
    const int64_t t = to * g.st - g.pt + a * g.dt;
    if (t < 0 || t >= g.t) continue;
    const char* frame = s.base + (n * s.sn + t * s.st) * item;
    if (!s.direct) {
      for (int64_t h = h_lo; h < h_hi; ++h) {
        copy_padded(pl, frame + h * s.sh * item, x_lo, pl.window_pitch,
                    w.window + (h - h_lo) * pl.window_pitch * g.c);
      }
    }
    const kernels::TileMode mode = first ? kernels::TileMode::store : kernels::TileMode::add;
    for (int64_t ho = ho0; ho < ho1; ++ho) {
      frame_row(pl, frame, a, ho, w0, w1, p0, p1, w.window, h_lo, x_lo, w.patch, c_row(ho), mode);
    }
    first = false;
  }
  if (first) {  // no temporal tap inside the input
    for (int64_t ho = ho0; ho < ho1; ++ho) zero_columns(pl, c_row(ho), npx, p0, p1);
  }
  if (pl.out_dtype != float32) {
    const int64_t oitem = int64_t(size_of(pl.out_dtype));
    const int64_t j0 = p0 * pl.kern->nr, j1 = std::min(g.o, p1 * pl.kern->nr);
    for (int64_t ho = ho0; ho < ho1; ++ho) {
      const float* src = c_row(ho);
      char* dst = pl.out + out_row(ho) * g.o * oitem;
      if (j0 == 0 && j1 == g.o) {
        detail::convert_from_float(src, pl.out_dtype, dst, size_t(npx * g.o));
        continue;
      }
      for (int64_t x = 0; x < npx; ++x) {
        detail::convert_from_float(src + x * g.o + j0, pl.out_dtype, dst + (x * g.o + j0) * oitem,
                                   size_t(j1 - j0));
      }
    }
  }
}

array convolve(const char* op, const array& input, const array& weight, int spatial,
               const int* stride, const int* pad, const int* dil, int groups) {
  Geometry g = make_geometry(op, input, weight, spatial, stride, pad, dil, groups);
  const Dtype out_dtype = promote_types(input.dtype(), weight.dtype());
  Shape out_shape;
  out_shape.push_back(g.n);
  if (spatial == 3) out_shape.push_back(g.to);
  out_shape.push_back(g.ho);
  out_shape.push_back(g.wo);
  out_shape.push_back(g.o);
  array out = array::empty(out_shape, out_dtype);
  if (out.size() == 0) return out;
  if (g.c == 0) {
    std::memset(out.raw(), 0, out.nbytes());
    return out;
  }

  Plan pl;
  pl.src = make_source(input, spatial);
  collapse_pointwise(g, pl.src);
  pl.g = g;
  pl.kern = kernels::active_kernels().tile;
  pl.out_dtype = out_dtype;
  pl.out = static_cast<char*>(out.raw());
  std::shared_ptr<Buffer> packed_holder;
  pl.packed = pack_weights(weight, g.o, g.depth(), pl.kern->nr, packed_holder);

  const int threads_max = detail::threads();
  // Segments of at most kChunk pixels, split evenly, shorter when three
  // copied rows of one would exceed kWindowBytes.
  auto window_rows = [&](int64_t band) { return (band - 1) * g.sh + (g.kh - 1) * g.dh + 1; };
  auto pitch_of = [&](int64_t px) { return (px - 1) * g.sw + (g.kw - 1) * g.dw + 1; };
  int64_t chunk = std::min(g.wo, kChunk);
  if (!pl.src.direct) {
    while (chunk > pl.kern->mr &&
           window_rows(1) * pitch_of(chunk) * g.c * int64_t(sizeof(float)) > kWindowBytes) {
      chunk = std::max<int64_t>(pl.kern->mr, chunk / 2);
    }
  }
  pl.chunks = (g.wo + chunk - 1) / chunk;
  pl.chunk = (g.wo + pl.chunks - 1) / pl.chunks;
  pl.panels = (g.o + pl.kern->nr - 1) / pl.kern->nr;
  // Copied input rows are shared by the rows of a band: take up to 4 while
  // that leaves several tasks per thread and the window fits kWindowBytes.
  const int64_t columns = g.n * g.to * pl.chunks;
  pl.band = 1;
  if (!pl.src.direct) {
    pl.window_pitch = pitch_of(pl.chunk);
    while (g.kh > 1 && pl.band < 4 && columns * ((g.ho + 2 * pl.band - 1) / (2 * pl.band)) >= 6 * threads_max &&
           window_rows(2 * pl.band) * pl.window_pitch * g.c * int64_t(sizeof(float)) <= kWindowBytes) {
      pl.band *= 2;
    }
    pl.window_rows = std::min(g.h, window_rows(pl.band));
    pl.window_floats = pl.window_rows * pl.window_pitch * g.c;
  } else {
    pl.patch_pitch = pitch_of(pl.kern->mr);
    pl.patch_floats = g.kh * pl.patch_pitch * g.c;
  }
  pl.bands = (g.ho + pl.band - 1) / pl.band;
  // Too few tasks to keep every thread busy: output-channel groups (each
  // copies its input again, so only when needed).
  const int64_t segments = g.n * g.to * pl.chunks * pl.bands;
  while (pl.groups < pl.panels && segments * pl.groups < kTasksPerThread * threads_max) ++pl.groups;
  pl.stage_floats = out_dtype == float32 ? 0 : pl.band * pl.chunk * g.o;

  add_product_flops(2.0 * double(out.size() / size_t(g.o)) * double(g.o) * double(g.depth()));
  const int64_t tasks = segments * pl.groups;
  const int threads = int(std::min<int64_t>(threads_max, tasks));
  auto up16 = [](int64_t f) { return (f + 15) / 16 * 16; };
  const int64_t per_thread = up16(pl.window_floats) + up16(pl.patch_floats) + up16(pl.stage_floats);
  std::shared_ptr<Buffer> scratch;
  float* scratch_base = nullptr;
  if (per_thread > 0) {
    scratch = Buffer::allocate(size_t(per_thread * threads) * sizeof(float));
    scratch_base = static_cast<float*>(scratch->data());
  }
  auto scratch_of = [&](int id) {
    Scratch w{nullptr, nullptr, nullptr};
    if (!scratch_base) return w;
    w.window = scratch_base + per_thread * id;
    w.patch = w.window + up16(pl.window_floats);
    w.stage = w.patch + up16(pl.patch_floats);
    return w;
  };
  parallel_run(tasks, threads, [&](int64_t i, int worker) { run_task(pl, i, scratch_of(worker)); });
  return out;
}

}  // namespace

array conv2d(const array& input, const array& weight, std::pair<int, int> stride,
             std::pair<int, int> padding, std::pair<int, int> dilation, int groups) {
  const int s[2] = {stride.first, stride.second};
  const int p[2] = {padding.first, padding.second};
  const int d[2] = {dilation.first, dilation.second};
  return convolve("conv2d", input, weight, 2, s, p, d, groups);
}

array conv3d(const array& input, const array& weight, std::tuple<int, int, int> stride,
             std::tuple<int, int, int> padding, std::tuple<int, int, int> dilation, int groups) {
  const int s[3] = {std::get<0>(stride), std::get<1>(stride), std::get<2>(stride)};
  const int p[3] = {std::get<0>(padding), std::get<1>(padding), std::get<2>(padding)};
  const int d[3] = {std::get<0>(dilation), std::get<1>(dilation), std::get<2>(dilation)};
  return convolve("conv3d", input, weight, 3, s, p, d, groups);
}

}  // namespace nd
