// The library's thread team: one set of worker threads for the life of the
// process, started on first use, grown to the largest worker count asked for
// and never shrunk. Every parallel loop of the engine runs on it, so threads
// (and what they have warmed) are not retired and recreated between loops.
#pragma once

#include <cstdint>
#include <type_traits>

namespace nd {

using TaskFn = void (*)(void* context, int64_t task, int worker);

// Runs fn(context, task, worker) for every task in [0, tasks) on up to
// `workers` members of the team (<= 0: nd::num_threads()); the caller is
// worker 0, the others are numbered 1.. in order, so `worker` can index
// per-worker scratch of `workers` entries. Tasks are taken in order by
// whichever worker is free. The first exception a task throws is rethrown on
// the caller once every worker has stopped; tasks not yet started are then
// skipped. A call from inside a task, or with one worker or one task, runs
// on the caller alone; calls from two threads at once take turns.
void run_tasks(int64_t tasks, int workers, TaskFn fn, void* context);

template <typename F>
void parallel_run(int64_t tasks, int workers, F&& body) {
  using Body = std::remove_reference_t<F>;
  run_tasks(
      tasks, workers,
      [](void* c, int64_t task, int worker) { (*static_cast<Body*>(c))(task, worker); },
      const_cast<void*>(static_cast<const void*>(&body)));
}

// f(begin, end) over [0, n) in ranges of `grain` items (the last shorter),
// on all members. The ranges depend on n and grain only.
template <typename F>
void parallel_ranges(int64_t n, int64_t grain, F&& f) {
  if (n <= 0) return;
  if (grain < 1) grain = 1;
  parallel_run((n + grain - 1) / grain, 0, [&](int64_t c, int) {
    const int64_t b = c * grain;
    f(b, b + grain < n ? b + grain : n);
  });
}

// Team counters since the process started, for benchmarks.
struct TeamStats {
  uint64_t threads_created = 0;  // worker threads started
  uint64_t runs = 0;             // parallel runs that used more than one worker
  double task_seconds = 0;       // time members spent running tasks
  double spin_seconds = 0;       // time members spent spin-waiting for work, and callers waiting for the others at the end of a run
};
TeamStats team_stats();

// Floating-point operations (2 per multiply-add) the product kernels
// (matmul, quantized_matmul, convolutions, attention) have been asked for
// since the process started, for benchmarks; padding is not counted.
double product_flops();
void add_product_flops(double flops);

}  // namespace nd
