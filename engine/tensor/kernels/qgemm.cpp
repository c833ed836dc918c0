// Threading of the streaming 8-bit product.
#include "kernels/qgemm.h"

#include <algorithm>

#include "internal.h"
#include "kernels/isa.h"
#include "parallel.h"

namespace nd::kernels {

void quant_stream(int64_t m, int64_t n, int64_t k, const float* x, int64_t ldx,
                  const QuantView& w, float* y, int64_t ldy) {
  const QuantRowsFn rows = active_kernels().quant_rows;
  // Fixed column blocks; each output element is one block's sum, so any
  // number of workers gives the same bits.
  constexpr int64_t kBlock = 32;
  const int64_t blocks = (n + kBlock - 1) / kBlock;
  const double macs = double(m) * double(n) * double(k);
  add_product_flops(2.0 * macs);
  const int threads =
      int(std::clamp<double>(std::min(macs / 1e6, double(blocks)), 1.0, double(detail::threads())));
  parallel_run(blocks, threads, [&](int64_t j, int) {
    const int64_t b = j * kBlock;
    rows(m, k, x, ldx, w, b, std::min(kBlock, n - b), y, ldy);
  });
}

}  // namespace nd::kernels
