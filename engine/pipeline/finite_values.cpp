#include "pipeline/finite_values.h"

#include <cfloat>
#include <cmath>
#include <stdexcept>

namespace vorn2 {

void requireFinite(const nd::array& values) {
  const nd::array f =
      nd::contiguous(values.dtype() == nd::float32 ? values : nd::astype(values, nd::float32));
  const float* p = f.data<float>();
  bool finite = true;
  for (size_t i = 0, n = f.size(); i < n; ++i) finite &= std::fabs(p[i]) <= FLT_MAX;
  if (!finite) {
    throw std::runtime_error(
        "The model produced values that are not numbers (NaN or infinity); the checkpoint or a LoRA "
        "file may be damaged.");
  }
}

}  // namespace vorn2
