// The thread team behind nd::run_tasks.
//
// A run is published as one 64-bit word (run number << 16 | workers wanted)
// with the job it describes; members 1..workers-1 take tasks from a shared
// counter and check in when the counter runs out, and the caller returns only
// once all of them have checked in, so the job (on the caller's stack)
// outlives every use. Idle members spin briefly for the next run, then sleep
// on a futex word until woken; a caller whose members are still busy spins
// briefly too, then sleeps until the last one checks in (on a shared machine
// a member may be off its core for a long while).
#include <immintrin.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "internal.h"
#include "parallel.h"

namespace nd {
namespace {

using Clock = std::chrono::steady_clock;
// How long an idle member spins for the next run before it sleeps.
constexpr auto kSpinBeforeSleep = std::chrono::microseconds(100);
constexpr int kMaxMembers = 0xffff;

int64_t ns_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count();
}

struct Job {
  TaskFn fn = nullptr;
  void* context = nullptr;
  int64_t tasks = 0;
  std::atomic<int64_t> next{0};
  std::atomic<int> pending{0};  // members other than the caller not yet checked in
  std::atomic<bool> failed{false};
  std::mutex error_mutex;
  std::exception_ptr error;
};

thread_local bool t_in_task = false;

class Team {
 public:
  void run(int64_t tasks, int workers, TaskFn fn, void* context) {
    std::lock_guard<std::mutex> turn(run_mutex_);
    grow(workers - 1);
    Job job;
    job.fn = fn;
    job.context = context;
    job.tasks = tasks;
    job.pending.store(workers - 1, std::memory_order_relaxed);
    job_.store(&job, std::memory_order_relaxed);
    ++run_number_;
    state_.store((run_number_ << 16) | uint64_t(workers));  // publishes the job
    if (sleepers_.load() > 0) {
      wake_.fetch_add(1);
      wake_.notify_all();
    }
    int64_t task_ns = 0, spin_ns = 0;
    const Clock::time_point t0 = Clock::now();
    work(job, 0);
    const Clock::time_point t1 = Clock::now();
    wait_for_members(job, t1);
    task_ns += ns_between(t0, t1);
    spin_ns += ns_between(t1, Clock::now());
    task_ns_.fetch_add(task_ns, std::memory_order_relaxed);
    spin_ns_.fetch_add(spin_ns, std::memory_order_relaxed);
    runs_.fetch_add(1, std::memory_order_relaxed);
    if (job.failed.load(std::memory_order_acquire)) std::rethrow_exception(job.error);
  }

  TeamStats stats() const {
    TeamStats s;
    s.threads_created = created_.load();
    s.runs = runs_.load();
    s.task_seconds = double(task_ns_.load()) * 1e-9;
    s.spin_seconds = double(spin_ns_.load()) * 1e-9;
    return s;
  }

 private:
  // Runs tasks of `job` until none are left (or one failed).
  static void work(Job& job, int worker) {
    t_in_task = true;
    for (;;) {
      if (job.failed.load(std::memory_order_relaxed)) break;
      const int64_t t = job.next.fetch_add(1, std::memory_order_relaxed);
      if (t >= job.tasks) break;
      try {
        job.fn(job.context, t, worker);
      } catch (...) {
        std::lock_guard<std::mutex> lock(job.error_mutex);
        if (!job.failed.load(std::memory_order_relaxed)) {
          job.error = std::current_exception();
          job.failed.store(true, std::memory_order_release);
        }
      }
    }
    t_in_task = false;
  }

  // Returns once every member of the run has checked in.
  void wait_for_members(Job& job, Clock::time_point start) {
    for (int polls = 0; job.pending.load(std::memory_order_acquire) > 0; ++polls) {
      _mm_pause();
      if ((polls & 63) != 63 || Clock::now() - start < kSpinBeforeSleep) continue;
      uint32_t seen = checked_in_.load();
      while (job.pending.load() > 0) {
        checked_in_.wait(seen);
        seen = checked_in_.load();
      }
      return;
    }
  }

  // Starts members until there are `others` besides the caller.
  void grow(int others) {
    while (int(threads_.size()) < others) {
      const int index = int(threads_.size()) + 1;
      threads_.emplace_back([this, index, seen = state_.load()] { member(index, seen); });
      threads_.back().detach();
      created_.fetch_add(1, std::memory_order_relaxed);
    }
  }

  void member(int index, uint64_t seen) {
    int64_t task_ns = 0, spin_ns = 0;
    for (;;) {
      // Wait for a run other than the last one seen.
      Clock::time_point spin_start = Clock::now();
      uint64_t s;
      for (int polls = 0; (s = state_.load(std::memory_order_acquire)) == seen; ++polls) {
        _mm_pause();
        if ((polls & 63) != 63) continue;
        const Clock::time_point t = Clock::now();
        if (t - spin_start < kSpinBeforeSleep) continue;
        spin_ns += ns_between(spin_start, t);
        // Publish the counters before a possibly long sleep.
        task_ns_.fetch_add(task_ns, std::memory_order_relaxed);
        spin_ns_.fetch_add(spin_ns, std::memory_order_relaxed);
        task_ns = spin_ns = 0;
        const uint32_t w = wake_.load();
        sleepers_.fetch_add(1);
        if (state_.load() == seen) wake_.wait(w);
        sleepers_.fetch_sub(1);
        spin_start = Clock::now();
      }
      const Clock::time_point t0 = Clock::now();
      spin_ns += ns_between(spin_start, t0);
      seen = s;
      if (index >= int(s & kMaxMembers)) continue;  // not wanted in this run
      Job& job = *job_.load(std::memory_order_relaxed);
      work(job, index);
      task_ns += ns_between(t0, Clock::now());
      // The last member wakes the caller through a word of the team: the
      // job may be gone as soon as pending reaches zero.
      if (job.pending.fetch_sub(1) == 1) {
        checked_in_.fetch_add(1);
        checked_in_.notify_all();
      }
    }
  }

  std::mutex run_mutex_;
  std::vector<std::thread> threads_;  // detached; the team lives as long as the process
  uint64_t run_number_ = 0;
  std::atomic<uint64_t> state_{0};
  std::atomic<Job*> job_{nullptr};
  std::atomic<uint32_t> wake_{0};
  std::atomic<uint32_t> checked_in_{0};  // bumped when a run's last member checks in
  std::atomic<int> sleepers_{0};
  std::atomic<uint64_t> created_{0}, runs_{0};
  std::atomic<int64_t> task_ns_{0}, spin_ns_{0};
};

Team& team() {
  static Team* t = new Team();  // never destroyed: members may be running at exit
  return *t;
}

}  // namespace

void run_tasks(int64_t tasks, int workers, TaskFn fn, void* context) {
  if (tasks <= 0) return;
  const int most = detail::threads();
  if (workers <= 0 || workers > most) workers = most;
  if (int64_t(workers) > tasks) workers = int(tasks);
  if (workers > kMaxMembers) workers = kMaxMembers;
  if (workers <= 1 || t_in_task) {
    for (int64_t t = 0; t < tasks; ++t) fn(context, t, 0);
    return;
  }
  team().run(tasks, workers, fn, context);
}

TeamStats team_stats() { return team().stats(); }

namespace {
std::atomic<uint64_t> g_product_flops{0};
}  // namespace

double product_flops() { return double(g_product_flops.load(std::memory_order_relaxed)); }
void add_product_flops(double flops) {
  g_product_flops.fetch_add(uint64_t(flops), std::memory_order_relaxed);
}

}  // namespace nd
