// Fused attention: softmax(q . k^T * scale [+ mask]) . v, blocked.
//
// Keys and values of every key/value head are first packed into float32
// panels (keys transposed). A task is one block of query rows of one head;
// it walks the key blocks with an online softmax (running maximum and sum
// per row), so its scratch is a few blocks, never Lq x Lk. Every row is
// computed by one task in a fixed order: results do not depend on the
// thread count.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "internal.h"
#include "kernels/attention_kernels.h"
#include "kernels/conv_tile.h"
#include "kernels/isa.h"
#include "parallel.h"

namespace nd::fast {
namespace {

using kernels::TileMode;

constexpr const char* kOp = "scaled_dot_product_attention";

[[noreturn]] void fail(const std::string& what) {
  throw std::invalid_argument(std::string(kOp) + ": " + what);
}

// Strided [B, H, L, D] view of one operand.
struct Operand {
  const char* base;
  Dtype dtype;
  int64_t item;
  int64_t sb, sh, sl, sd;
  Operand(const array& a)
      : base(static_cast<const char*>(a.raw())),
        dtype(a.dtype()),
        item(int64_t(a.itemsize())),
        sb(a.strides()[0]),
        sh(a.strides()[1]),
        sl(a.strides()[2]),
        sd(a.strides()[3]) {}
  // Row (b, h, i) as float32 into dst[0, d).
  void row(int64_t b, int64_t h, int64_t i, int64_t d, float* dst) const {
    const int64_t off = b * sb + h * sh + i * sl;
    if (sd == 1 || d == 1) {
      detail::convert_to_float(base + off * item, dtype, dst, size_t(d));
    } else {
      for (int64_t j = 0; j < d; ++j) dst[j] = detail::load_as_float(base, dtype, off + j * sd);
    }
  }
};

// The additive mask seen as [B, H, Lq, Lk] (broadcast strides); boolean
// masks give 0 where true and -inf where false.
struct Mask {
  const char* base = nullptr;
  Dtype dtype = float32;
  int64_t sb = 0, sh = 0, sq = 0, sk = 0;
  bool present() const { return base != nullptr; }
  void row(int64_t b, int64_t h, int64_t i, int64_t j0, int64_t n, float* dst) const {
    const int64_t off = b * sb + h * sh + i * sq + j0 * sk;
    for (int64_t j = 0; j < n; ++j) {
      const float v = detail::load_as_float(base, dtype, off + j * sk);
      dst[j] = dtype == bool_ ? (v != 0.0f ? 0.0f : -std::numeric_limits<float>::infinity()) : v;
    }
  }
};

struct Plan {
  int64_t B, H, Hkv, Lq, Lk, D, Dv;
  float scale;
  bool causal;
  Mask mask;
  const kernels::TileKernels* tk;
  kernels::SoftmaxRowFn softmax_row;
  int64_t bq, bk;          // query rows and keys per block
  int64_t dv_pad;          // Dv rounded up to the panel width
  int64_t key_panels;      // ceil(Lk / nr)
  const float* kt;         // per (b, kv head): [key panel][D][nr]
  const float* vp;         // per (b, kv head): [Dv panel][Lk][nr]
  int64_t kt_stride, vp_stride;
  char* out;
  Dtype out_dtype;
};

int64_t round_up(int64_t a, int64_t b) { return (a + b - 1) / b * b; }

void pack_kv(const Plan& p, const Operand& k, const Operand& v, float* kt, float* vp) {
  const int nr = p.tk->nr;
  const int64_t dv_panels = p.dv_pad / nr;
  const int64_t tasks = p.B * p.Hkv * p.key_panels;
  // One task per (head, key panel): keys transposed, values in column panels.
  // Per-thread rows are allocated before the parallel region.
  const int threads = int(std::min<int64_t>(detail::threads(), tasks));
  const int64_t width = std::max(p.D, p.Dv);
  std::shared_ptr<Buffer> rows_holder =
      Buffer::allocate(size_t(threads) * size_t(width) * sizeof(float));
  float* rows_base = static_cast<float*>(rows_holder->data());
  auto pack = [&](int64_t t, float* row) {
    const int64_t hh = t / p.key_panels, panel = t % p.key_panels;
    const int64_t b = hh / p.Hkv, h = hh % p.Hkv;
    float* kdst = kt + hh * p.kt_stride + panel * p.D * nr;
    float* vdst = vp + hh * p.vp_stride;
    for (int j = 0; j < nr; ++j) {
      const int64_t key = panel * nr + j;
      if (key >= p.Lk) {
        for (int64_t d = 0; d < p.D; ++d) kdst[d * nr + j] = 0.0f;
        continue;
      }
      k.row(b, h, key, p.D, row);
      for (int64_t d = 0; d < p.D; ++d) kdst[d * nr + j] = row[d];
      v.row(b, h, key, p.Dv, row);
      for (int64_t q = 0; q < dv_panels; ++q) {
        float* dst = vdst + (q * p.Lk + key) * nr;
        for (int c = 0; c < nr; ++c) {
          const int64_t d = q * nr + c;
          dst[c] = d < p.Dv ? row[d] : 0.0f;
        }
      }
    }
  };
  // Eight panels per task: one panel is little work.
  const int64_t groups = (tasks + 7) / 8;
  parallel_run(groups, threads, [&](int64_t g, int worker) {
    for (int64_t t = g * 8; t < std::min(tasks, g * 8 + 8); ++t) pack(t, rows_base + int64_t(worker) * width);
  });
}

struct Scratch {
  float* q;      // [bq][D]
  float* s;      // [bq][bk]
  float* o;      // [bq][dv_pad]
  float* m;      // [bq] running maxima
  float* l;      // [bq] running sums
  float* alpha;  // [bq]
  float* bias;   // [bk] mask row
  static int64_t floats(const Plan& p) {
    return round_up(p.bq * p.D, 16) + p.bq * p.bk + p.bq * p.dv_pad + 3 * round_up(p.bq, 16) +
           round_up(p.bk, 16);
  }
  Scratch(const Plan& p, float* base) {
    q = base;
    s = q + round_up(p.bq * p.D, 16);
    o = s + p.bq * p.bk;
    m = o + p.bq * p.dv_pad;
    l = m + round_up(p.bq, 16);
    alpha = l + round_up(p.bq, 16);
    bias = alpha + round_up(p.bq, 16);
  }
};

void run_task(const Plan& p, const Operand& q, int64_t task, const Scratch& w) {
  const int64_t group = p.H / p.Hkv;
  const int64_t qblocks = (p.Lq + p.bq - 1) / p.bq;
  // Tasks of one key/value head are adjacent; long causal blocks first.
  int64_t rest = task;
  const int64_t g = rest % group;
  rest /= group;
  const int64_t qb = qblocks - 1 - rest % qblocks;
  rest /= qblocks;
  const int64_t hkv = rest % p.Hkv;
  const int64_t b = rest / p.Hkv;
  const int64_t h = hkv * group + g;
  const int64_t i0 = qb * p.bq, i1 = std::min(p.Lq, i0 + p.bq);
  const int64_t rows = i1 - i0;
  const int mr = p.tk->mr, nr = p.tk->nr;
  const int64_t tiles = (rows + mr - 1) / mr;
  const int64_t rows_pad = tiles * mr;

  for (int64_t r = 0; r < rows; ++r) q.row(b, h, i0 + r, p.D, w.q + r * p.D);
  std::memset(w.q + rows * p.D, 0, size_t((rows_pad - rows) * p.D) * sizeof(float));
  std::memset(w.o, 0, size_t(rows_pad * p.dv_pad) * sizeof(float));
  for (int64_t r = 0; r < rows_pad; ++r) {
    w.m[r] = -std::numeric_limits<float>::infinity();
    w.l[r] = 0.0f;
  }

  const float* kt = p.kt + (b * p.Hkv + hkv) * p.kt_stride;
  const float* vp = p.vp + (b * p.Hkv + hkv) * p.vp_stride;
  const int64_t shift = p.Lk - p.Lq;  // causal: row i sees keys j <= i + shift
  int64_t key_end = p.Lk;
  if (p.causal) key_end = std::clamp<int64_t>(i1 - 1 + shift + 1, 0, p.Lk);
  const int64_t dv_panels = p.dv_pad / nr;

  for (int64_t j0 = 0; j0 < key_end; j0 += p.bk) {
    const int64_t nk = std::min(p.bk, p.Lk - j0);
    const int64_t nk_pad = round_up(nk, 16);
    // Scores for this key block, panel by panel.
    const int64_t panel0 = j0 / nr;
    for (int64_t pj = 0; pj * nr < nk; ++pj) {
      const float* kpanel = kt + (panel0 + pj) * p.D * nr;
      kernels::TileArgs a;
      a.lda = p.D;
      a.b = kpanel;
      a.kc = p.D;
      a.ldc = p.bk;
      a.rows = mr;
      a.cols = nr;
      a.mode = TileMode::store;
      for (int64_t t = 0; t < tiles; ++t) {
        a.a = w.q + t * mr * p.D;
        a.c = w.s + t * mr * p.bk + pj * nr;
        p.tk->tile(a);
      }
    }
    // Online softmax per row; padded rows see nothing.
    int64_t used = 0;  // keys with a nonzero weight in any row
    for (int64_t r = 0; r < rows_pad; ++r) {
      int64_t valid = nk;
      if (r >= rows) {
        valid = 0;
      } else if (p.causal) {
        valid = std::clamp<int64_t>(i0 + r + shift - j0 + 1, 0, nk);
      }
      const float* bias = nullptr;
      if (p.mask.present() && valid > 0) {
        p.mask.row(b, h, i0 + r, j0, valid, w.bias);
        bias = w.bias;
      }
      w.alpha[r] = p.softmax_row(w.s + r * p.bk, valid, nk_pad, p.scale, bias, w.m + r, w.l + r);
      used = std::max(used, valid);
    }
    if (used == 0) continue;
    // o = o * alpha + p . v over the keys any row uses.
    for (int64_t dp = 0; dp < dv_panels; ++dp) {
      const float* vpanel = vp + (dp * p.Lk + j0) * nr;
      kernels::TileArgs a;
      a.lda = p.bk;
      a.b = vpanel;
      a.kc = used;
      a.ldc = p.dv_pad;
      a.rows = mr;
      a.cols = nr;
      a.mode = TileMode::scale_add;
      for (int64_t t = 0; t < tiles; ++t) {
        a.a = w.s + t * mr * p.bk;
        a.c = w.o + t * mr * p.dv_pad + dp * nr;
        a.row_scale = w.alpha + t * mr;
        p.tk->tile(a);
      }
    }
  }

  // Normalise and store; a row that saw no key gives zeros, a NaN row NaN.
  const int64_t item = int64_t(size_of(p.out_dtype));
  for (int64_t r = 0; r < rows; ++r) {
    float* o = w.o + r * p.dv_pad;
    const float inv = w.l[r] == 0.0f ? 0.0f : 1.0f / w.l[r];
    for (int64_t d = 0; d < p.Dv; ++d) o[d] *= inv;
    const int64_t dst = ((b * p.H + h) * p.Lq + i0 + r) * p.Dv;
    detail::convert_from_float(o, p.out_dtype, p.out + dst * item, size_t(p.Dv));
  }
}

}  // namespace

array scaled_dot_product_attention(const array& q, const array& k, const array& v, float scale,
                                   const std::string& mask_mode,
                                   const std::optional<array>& mask) {
  detail::require_float_dtype(q, kOp);
  detail::require_float_dtype(k, kOp);
  detail::require_float_dtype(v, kOp);
  if (q.ndim() != 4 || k.ndim() != 4 || v.ndim() != 4) {
    fail("expected [B, H, L, D] queries, keys and values, got " + shape_to_string(q.shape()) +
         ", " + shape_to_string(k.shape()) + " and " + shape_to_string(v.shape()));
  }
  if (mask_mode != "" && mask_mode != "causal") fail("unknown mask mode \"" + mask_mode + "\"");
  const bool causal = mask_mode == "causal";
  if (causal && mask) fail("a mask array cannot be combined with the causal mask mode");
  Plan p;
  p.B = q.shape(0), p.H = q.shape(1), p.Lq = q.shape(2), p.D = q.shape(3);
  p.Hkv = k.shape(1), p.Lk = k.shape(2), p.Dv = v.shape(3);
  if (k.shape(0) != p.B || v.shape(0) != p.B) fail("batch sizes differ");
  if (k.shape(3) != p.D) fail("queries and keys differ in head width");
  if (v.shape(1) != p.Hkv || v.shape(2) != p.Lk) fail("keys and values differ in heads or length");
  if (p.Hkv < 1 || p.H % p.Hkv != 0) {
    fail(std::to_string(p.H) + " query heads are not a multiple of " + std::to_string(p.Hkv) +
         " key/value heads");
  }
  p.scale = scale;
  p.causal = causal;
  if (mask) {
    const array& mk = *mask;
    detail::require_valid(mk, kOp);
    if (mk.dtype() != bool_ && !is_floating(mk.dtype())) fail("the mask must be boolean or floating");
    if (mk.ndim() > 4) fail("the mask has more than four axes");
    const Shape full{p.B, p.H, p.Lq, p.Lk};
    for (int i = 1; i <= mk.ndim(); ++i) {
      const int64_t m = mk.shape(-i), f = full[size_t(4 - i)];
      if (m != 1 && m != f) {
        fail("mask " + shape_to_string(mk.shape()) + " does not broadcast to " +
             shape_to_string(full));
      }
    }
    const array mb = broadcast_to(mk, full);
    p.mask.base = static_cast<const char*>(mb.raw());
    p.mask.dtype = mb.dtype();
    p.mask.sb = mb.strides()[0], p.mask.sh = mb.strides()[1];
    p.mask.sq = mb.strides()[2], p.mask.sk = mb.strides()[3];
  }

  p.out_dtype = q.dtype();
  array out = array::empty({p.B, p.H, p.Lq, p.Dv}, p.out_dtype);
  if (out.size() == 0) return out;
  if (p.Lk == 0 || p.D == 0) {
    std::memset(out.raw(), 0, out.nbytes());
    return out;
  }
  p.out = static_cast<char*>(out.raw());
  // Scores and weighted values of the keys each query sees.
  const double seen = causal && p.Lq <= p.Lk
                          ? double(p.Lq) * double(p.Lk) - double(p.Lq) * double(p.Lq - 1) / 2.0
                          : double(p.Lq) * double(p.Lk);
  add_product_flops(2.0 * double(p.B * p.H) * seen * double(p.D + p.Dv));
  const kernels::KernelSet& ks = kernels::active_kernels();
  p.tk = ks.tile;
  p.softmax_row = ks.softmax_row;
  const int nr = p.tk->nr;
  // Query blocks of 2 to 8 row tiles: every task reads all keys and values
  // of its head, so the largest block whose tasks keep nearly all threads
  // busy in their last round, else the block that keeps the most busy (a
  // row's result does not depend on the block it falls in).
  const int64_t mr = p.tk->mr;
  const int64_t threads_max = detail::threads();
  double best_busy = -1.0;
  for (int64_t bq = 8 * mr; bq >= 2 * mr; bq -= mr) {
    const int64_t tasks = p.B * p.H * ((p.Lq + bq - 1) / bq);
    const int64_t rounds = (tasks + threads_max - 1) / threads_max;
    const double busy = double(tasks) / double(rounds * threads_max);
    if (busy > best_busy + 1e-9) {
      best_busy = busy;
      p.bq = bq;
    }
    if (busy >= 0.9) break;
  }
  p.bk = round_up(p.D >= 64 ? 128 : 256, nr);
  p.dv_pad = round_up(p.Dv, nr);
  p.key_panels = (p.Lk + nr - 1) / nr;
  p.kt_stride = p.key_panels * p.D * nr;
  p.vp_stride = (p.dv_pad / nr) * p.Lk * nr;
  const int64_t heads = p.B * p.Hkv;
  std::shared_ptr<Buffer> packed =
      Buffer::allocate(size_t(heads * (p.kt_stride + p.vp_stride)) * sizeof(float));
  float* kt = static_cast<float*>(packed->data());
  float* vp = kt + heads * p.kt_stride;
  p.kt = kt;
  p.vp = vp;
  pack_kv(p, Operand(k), Operand(v), kt, vp);

  const Operand qo(q);
  const int64_t tasks = p.B * p.H * ((p.Lq + p.bq - 1) / p.bq);
  const int threads = int(std::min<int64_t>(threads_max, tasks));
  const int64_t per_thread = round_up(Scratch::floats(p), 16);
  std::shared_ptr<Buffer> scratch = Buffer::allocate(size_t(per_thread * threads) * sizeof(float));
  float* base = static_cast<float*>(scratch->data());
  parallel_run(tasks, threads, [&](int64_t t, int worker) {
    run_task(p, qo, t, Scratch(p, base + per_thread * worker));
  });
  return out;
}

}  // namespace nd::fast
