// Blocked product driver. A is packed once into row panels (shared by all
// column tiles) when that fits a memory bound; tiles of C, sized by a small
// cost model, are handed to the threads dynamically; each tile walks K in
// fixed blocks, packs its B columns (converting or dequantizing them) into
// column panels and runs the microkernel over the panels.
#include "kernels/gemm.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "internal.h"
#include "kernels/isa.h"
#include "parallel.h"

namespace nd::kernels {
namespace {

constexpr int64_t kKc = 256;         // reduction block: fixed, so sums never depend on tiling
constexpr int64_t kTileRows = 480;   // rows of C per tile (rounded to the panel height)
constexpr int64_t kTileCols = 256;   // columns of C per tile (rounded to the panel width)
constexpr int64_t kTileFloats = 1 << 17;  // C tile (plus the B block) stays in L2
constexpr size_t kSharedPackBytes = size_t(256) << 20;  // most memory for the packed A

inline int64_t ceil_div(int64_t a, int64_t b) { return (a + b - 1) / b; }
inline int64_t round_up(int64_t a, int64_t b) { return ceil_div(a, b) * b; }

void store_converted(const float* src, int64_t ld_src, void* dst, ElemType t, int64_t ldc,
                     int64_t rows, int64_t cols) {
  for (int64_t r = 0; r < rows; ++r) {
    const float* s = src + r * ld_src;
    uint16_t* d = static_cast<uint16_t*>(dst) + r * ldc;
    if (t == ElemType::f16) {
      int64_t j = 0;
      for (; j + 8 <= cols; j += 8)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + j),
                         _mm256_cvtps_ph(_mm256_loadu_ps(s + j), _MM_FROUND_TO_NEAREST_INT));
      for (; j < cols; ++j) d[j] = float_to_half(s[j]);
    } else {
      for (int64_t j = 0; j < cols; ++j) d[j] = float_to_bfloat(s[j]);
    }
  }
}

// Rows per A panel: at most mr, spread evenly so the last panel is not short.
int panel_height(int64_t m, int mr) { return int(ceil_div(m, ceil_div(m, mr))); }

// Workers for a product of `flops`: about 4 MFLOP each at least, since
// waking more costs more than it saves.
int product_workers(double flops) { return int(std::clamp(flops / 4e6, 1.0, double(detail::threads()))); }

std::atomic<TileOrder> g_forced_order{TileOrder::measured};

void gemm_batch_in_order(int64_t m, int64_t n, int64_t k, const GemmItem* items, int64_t count,
                         ElemType c_type, int64_t ldc, TileOrder order);

// The columns-outer order must beat the other by this factor to be chosen.
constexpr double kOrderMargin = 1.03;

// Times both orders on one threaded product of a size that spans many tiles
// (best of three alternating runs each).
TileOrder measure_order() {
  constexpr int64_t kM = 1024, kN = 1024, kK = 1024;
  std::vector<float> a(size_t(kM * kK)), b(size_t(kK * kN)), c(size_t(kM * kN));
  for (size_t i = 0; i < a.size(); ++i) a[i] = float(i % 13) * 0x1p-4f;
  for (size_t i = 0; i < b.size(); ++i) b[i] = float(i % 7) * 0x1p-3f;
  GemmItem item{MatrixView{a.data(), ElemType::f32, kK, 1}, {}, c.data()};
  item.b.dense = MatrixView{b.data(), ElemType::f32, kN, 1};
  auto seconds = [&](TileOrder order) {
    const auto t0 = std::chrono::steady_clock::now();
    gemm_batch_in_order(kM, kN, kK, &item, 1, ElemType::f32, kN, order);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  seconds(TileOrder::rows_outer);  // warm-up: the team's threads, the pages
  double rows = 1e30, columns = 1e30;
  for (int round = 0; round < 3; ++round) {
    rows = std::min(rows, seconds(TileOrder::rows_outer));
    columns = std::min(columns, seconds(TileOrder::columns_outer));
  }
  return rows > kOrderMargin * columns ? TileOrder::columns_outer : TileOrder::rows_outer;
}

TileOrder tile_order() {
  const TileOrder forced = g_forced_order.load(std::memory_order_relaxed);
  return forced == TileOrder::measured ? chosen_tile_order() : forced;
}

}  // namespace

TileOrder chosen_tile_order() {
  static const TileOrder order = measure_order();
  return order;
}

void force_tile_order(TileOrder order) { g_forced_order.store(order); }

// Tiles for `threads` workers: the sizes that minimise a simple cost model
// (rounds of equal tiles x (multiply-adds + B packing per tile)), so that
// both operands are repacked rarely and all workers stay busy. Any tiling
// gives the same sums.
GemmPlan plan_gemm(const GemmKernels& kk, int64_t m, int64_t n, int64_t k, int64_t count,
                   int threads, bool shared_a) {
  GemmPlan p;
  p.h = panel_height(m, kk.mr);
  const int64_t m_pad = round_up(m, p.h), n_pad = round_up(n, kk.nr);
  // The single-worker tiling, also the fallback should no candidate fit.
  p.mb = std::min(m_pad, round_up(kTileRows, p.h));
  p.nb = std::min(n_pad, round_up(kTileCols, kk.nr));
  if (threads > 1) {
    // Costs in multiply-adds; packing one element costs about kPackCost.
    constexpr double kPackCost = 40.0;
    double best = 1e300;
    const int64_t nb_max = std::max<int64_t>(kk.nr, std::min<int64_t>(n_pad, 16 * kk.nr));
    for (int64_t nb = std::min<int64_t>(2 * kk.nr, nb_max); nb <= nb_max; nb += kk.nr) {
      const int64_t nt = ceil_div(n, nb);
      // Row splits below the first whose tile fits the cache bound (or is
      // at most four panels) are never candidates: start there.
      const int64_t fit_rows = std::max<int64_t>(1, kTileFloats / nb);
      int64_t parts = std::max<int64_t>(1, std::min(ceil_div(m, fit_rows), ceil_div(m, 4 * p.h)));
      int64_t last_mb = -1;
      bool found = false;
      for (;; ++parts) {
        const int64_t mb = round_up(ceil_div(m, parts), p.h);
        const int64_t mt = ceil_div(m, mb);
        // C tiles of all workers stay in the caches: at most kTileFloats each.
        if (mb != last_mb && (mb * nb <= kTileFloats || mb <= 4 * p.h)) {
          found = true;
          // Half a tile of expected idle time at the end (workers differ).
          const double rounds = double(ceil_div(count * mt * nt, threads)) + 0.5;
          // Every column tile streams its rows of the shared A from beyond
          // the core's caches: narrow tiles read A more often (measured on
          // the denoiser's shapes, halving that traffic pays for repacking
          // the weights for more row tiles).
          const double mac = double(mb) * double(nb) * double(k) * (1.0 + kk.nr / double(nb));
          const double pack = kPackCost * double(k) * (double(nb) + (shared_a ? 0.0 : double(mb)));
          const double cost = rounds * (mac + pack);
          if (cost < best) {
            best = cost;
            p.mb = mb;
            p.nb = nb;
          }
        }
        last_mb = mb;
        // Enough tiles to balance the workers, once one tile size fitted.
        if (mb <= 4 * p.h || (found && mt >= 16 * threads)) break;
      }
    }
  }
  p.mt = ceil_div(m, p.mb);
  p.nt = ceil_div(n, p.nb);
  return p;
}

void gemm_batch(int64_t m, int64_t n, int64_t k, const GemmItem* items, int64_t count,
                ElemType c_type, int64_t ldc) {
  // A product too small to thread never asks for the measured order.
  const bool threaded = product_workers(2.0 * double(m) * double(n) * double(k) * double(count)) > 1;
  gemm_batch_in_order(m, n, k, items, count, c_type, ldc,
                      threaded ? tile_order() : TileOrder::rows_outer);
}

namespace {

void gemm_batch_in_order(int64_t m, int64_t n, int64_t k, const GemmItem* items, int64_t count,
                         ElemType c_type, int64_t ldc, TileOrder order) {
  if (m <= 0 || n <= 0 || count <= 0) return;
  const size_t esize = c_type == ElemType::f32 ? 4 : 2;
  if (k <= 0) {
    for (int64_t i = 0; i < count; ++i)
      for (int64_t r = 0; r < m; ++r)
        std::memset(static_cast<char*>(items[i].c) + r * ldc * esize, 0, size_t(n) * esize);
    return;
  }
  const GemmKernels& kk = *active_kernels().gemm;
  const double flops = 2.0 * double(m) * double(n) * double(k) * double(count);
  add_product_flops(flops);
  int threads = product_workers(flops);
  const int64_t kblocks = ceil_div(k, kKc);
  // Pack A once for all column tiles unless that takes too much memory.
  const size_t per_item = size_t(round_up(m, panel_height(m, kk.mr))) * size_t(k);
  const bool shared_a = per_item * size_t(count) * 4 <= kSharedPackBytes;
  const GemmPlan p = plan_gemm(kk, m, n, k, count, threads, shared_a);

  const int64_t tiles = count * p.mt * p.nt;
  const int pack_workers = threads;
  threads = int(std::min<int64_t>(threads, tiles));

  // All packing memory of the call, from the allocator (so a failure is an
  // out_of_memory before any worker starts): per worker a B block, an A
  // block unless A is shared, and a float32 C tile for half outputs; then
  // the shared A.
  auto floats16 = [](size_t f) { return (f + 15) / 16 * 16; };
  const bool pack_shared = shared_a && p.nt > 1;
  const size_t b_floats = floats16(size_t(kKc) * size_t(p.nb));
  const size_t a_floats = pack_shared ? 0 : floats16(size_t(p.mb) * size_t(kKc));
  const size_t out_floats = c_type == ElemType::f32 ? 0 : floats16(size_t(p.mb) * size_t(p.nb));
  const size_t per_worker = b_floats + a_floats + out_floats;
  const size_t shared_floats = pack_shared ? per_item * size_t(count) : 0;
  const std::shared_ptr<Buffer> scratch =
      Buffer::allocate((per_worker * size_t(threads) + shared_floats) * sizeof(float));
  float* const scratch_base = static_cast<float*>(scratch->data());
  float* const shared_block = pack_shared ? scratch_base + per_worker * size_t(threads) : nullptr;

  if (pack_shared) {
    const size_t floats = shared_floats;
    const int64_t jobs = count * p.mt * kblocks;
    auto pack_job = [&](int64_t j) {
      const int64_t item = j / (p.mt * kblocks), mi = (j / kblocks) % p.mt;
      const int64_t pc = (j % kblocks) * kKc, kc = std::min(kKc, k - pc);
      const int64_t m0 = mi * p.mb, mc = std::min(p.mb, m - m0);
      kk.pack_a(items[item].a, m0, mc, pc, kc, p.h,
                shared_block + item * per_item + m0 * k + round_up(mc, p.h) * pc);
    };
    // A worker per 128K floats at most: small blocks pack on the caller.
    const int pack_threads =
        int(std::clamp<int64_t>(int64_t(floats >> 17), 1, std::min<int64_t>(pack_workers, jobs)));
    parallel_run(jobs, pack_threads, [&](int64_t j, int) { pack_job(j); });
  }

  auto run_tile = [&](int64_t t, int worker) {
    const int64_t item = t / (p.mt * p.nt);
    const int64_t mi = (t / p.nt) % p.mt, ni = t % p.nt;
    const GemmItem& it = items[item];
    const int64_t m0 = mi * p.mb, mc = std::min(p.mb, m - m0);
    const int64_t n0 = ni * p.nb, nc = std::min(p.nb, n - n0);
    float* const own = scratch_base + per_worker * size_t(worker);
    float* bp = own;
    float* ap_local = shared_block ? nullptr : own + b_floats;
    float* c;
    int64_t c_ld;
    if (c_type == ElemType::f32) {
      c = static_cast<float*>(it.c) + m0 * ldc + n0;
      c_ld = ldc;
    } else {
      c = own + b_floats + a_floats;
      c_ld = p.nb;
    }
    for (int64_t pc = 0; pc < k; pc += kKc) {
      const int64_t kc = std::min(kKc, k - pc);
      const float* ap;
      if (shared_block) {
        ap = shared_block + item * per_item + m0 * k + round_up(mc, p.h) * pc;
      } else {
        kk.pack_a(it.a, m0, mc, pc, kc, p.h, ap_local);
        ap = ap_local;
      }
      kk.pack_b(it.b, pc, kc, n0, nc, bp);
      auto micro = [&](int64_t ir, int64_t jr) {
        const int rows = int(std::min<int64_t>(p.h, mc - ir));
        const int cols = int(std::min<int64_t>(kk.nr, nc - jr));
        kk.micro(kc, ap + ir * kc, p.h, bp + jr * kc, c + ir * c_ld + jr, c_ld, rows, cols, pc > 0);
      };
      if (order == TileOrder::columns_outer) {
        for (int64_t jr = 0; jr < nc; jr += kk.nr)
          for (int64_t ir = 0; ir < mc; ir += p.h) micro(ir, jr);
      } else {
        for (int64_t ir = 0; ir < mc; ir += p.h)
          for (int64_t jr = 0; jr < nc; jr += kk.nr) micro(ir, jr);
      }
    }
    if (c_type != ElemType::f32)
      store_converted(c, c_ld, static_cast<char*>(it.c) + (m0 * ldc + n0) * esize, c_type, ldc,
                      mc, nc);
  };

  parallel_run(tiles, threads, run_tile);
}

}  // namespace

void gemm(int64_t m, int64_t n, int64_t k, const MatrixView& a, const BSource& b, float* c,
          int64_t ldc) {
  const GemmItem item{a, b, c};
  gemm_batch(m, n, k, &item, 1, ElemType::f32, ldc);
}

void sgemm_tile(int64_t m, int64_t n, int64_t k, const float* a, int64_t lda, const float* bt,
                int64_t ldb, float* c, int64_t ldc, bool accumulate) {
  if (m <= 0 || n <= 0) return;
  if (k <= 0) {
    if (!accumulate)
      for (int64_t r = 0; r < m; ++r) std::memset(c + r * ldc, 0, size_t(n) * 4);
    return;
  }
  const GemmKernels& kk = *active_kernels().gemm;
  const int h = panel_height(m, kk.mr);
  const int64_t mb = std::min(round_up(m, h), round_up(kTileRows, h));
  const int64_t nb = std::min(round_up(n, kk.nr), int64_t(kTileCols));
  const MatrixView av{a, ElemType::f32, lda, 1};
  BSource bs;
  bs.dense = MatrixView{bt, ElemType::f32, 1, ldb};
  const size_t a_floats = (size_t(mb) * size_t(kKc) + 15) / 16 * 16;
  const std::shared_ptr<Buffer> scratch =
      Buffer::allocate((a_floats + size_t(kKc) * size_t(nb)) * sizeof(float));
  float* ap = static_cast<float*>(scratch->data());
  float* bp = ap + a_floats;
  for (int64_t n0 = 0; n0 < n; n0 += nb) {
    const int64_t nc = std::min(nb, n - n0);
    for (int64_t pc = 0; pc < k; pc += kKc) {
      const int64_t kc = std::min(kKc, k - pc);
      kk.pack_b(bs, pc, kc, n0, nc, bp);
      for (int64_t m0 = 0; m0 < m; m0 += mb) {
        const int64_t mc = std::min(mb, m - m0);
        kk.pack_a(av, m0, mc, pc, kc, h, ap);
        for (int64_t ir = 0; ir < mc; ir += h) {
          const int rows = int(std::min<int64_t>(h, mc - ir));
          for (int64_t jr = 0; jr < nc; jr += kk.nr) {
            const int cols = int(std::min<int64_t>(kk.nr, nc - jr));
            kk.micro(kc, ap + ir * kc, h, bp + jr * kc, c + (m0 + ir) * ldc + n0 + jr, ldc, rows,
                     cols, accumulate || pc > 0);
          }
        }
      }
    }
  }
}

}  // namespace nd::kernels
