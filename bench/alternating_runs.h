// Best times of functions run in turn, so that a noisy spell of a shared
// machine hits all of them alike. Before each timed run the caller sleeps
// for a moment, so that the worker threads of the run before (an OpenMP
// library's, which spin for their next region for milliseconds, or our
// team's) have gone idle and take no cores from it.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace vorn_bench {

inline double steadySeconds() {
  using clock = std::chrono::steady_clock;
  return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

// One warm-up run of each, then `reps` rounds of one timed run of each.
inline std::vector<double> bestAlternatingTimes(int reps,
                                                const std::vector<std::function<void()>>& fs) {
  constexpr auto kSettle = std::chrono::milliseconds(30);
  for (const auto& f : fs) f();
  std::vector<double> best(fs.size(), 1e30);
  for (int i = 0; i < reps; ++i) {
    for (size_t j = 0; j < fs.size(); ++j) {
      std::this_thread::sleep_for(kSettle);
      const double t0 = steadySeconds();
      fs[j]();
      best[j] = std::min(best[j], steadySeconds() - t0);
    }
  }
  return best;
}

}  // namespace vorn_bench
