#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tensor/internal.h"
#include "tensor/parallel.h"
#include "tensor/tensor.h"

namespace nd {
namespace {

class ThreadTeam : public ::testing::Test {
 protected:
  void SetUp() override { set_num_threads(6); }
  void TearDown() override { set_num_threads(0); }
};

TEST_F(ThreadTeam, RunsEveryTaskOnceOnWorkersInRange) {
  for (int workers : {0, 1, 2, 6, 50}) {
    for (int64_t tasks : {1, 3, 7, 1000}) {
      std::vector<std::atomic<int>> seen(static_cast<size_t>(tasks));
      std::atomic<int> bad_worker{0};
      const int most = workers <= 0 || workers > 6 ? 6 : workers;
      parallel_run(tasks, workers, [&](int64_t t, int w) {
        if (w < 0 || w >= most) ++bad_worker;
        ++seen[size_t(t)];
      });
      for (int64_t t = 0; t < tasks; ++t) ASSERT_EQ(seen[size_t(t)].load(), 1) << workers << "/" << tasks;
      EXPECT_EQ(bad_worker.load(), 0);
    }
  }
}

TEST_F(ThreadTeam, CarriesTheFirstExceptionToTheCaller) {
  std::atomic<int> ran{0};
  EXPECT_THROW(parallel_run(2000, 0,
                            [&](int64_t t, int) {
                              ++ran;
                              if (t == 5) throw out_of_memory("out of memory: injected");
                              std::this_thread::sleep_for(std::chrono::microseconds(200));
                            }),
               out_of_memory);
  EXPECT_LT(ran.load(), 2000);  // tasks after the failure are skipped
  // The team is usable again.
  std::atomic<int64_t> sum{0};
  parallel_run(100, 0, [&](int64_t t, int) { sum += t; });
  EXPECT_EQ(sum.load(), 4950);
}

TEST_F(ThreadTeam, NestedRunsStayOnTheirWorker) {
  std::atomic<int64_t> sum{0};
  parallel_run(8, 0, [&](int64_t, int outer) {
    parallel_run(8, 0, [&](int64_t t, int inner) {
      EXPECT_EQ(inner, 0);
      (void)outer;
      sum += t;
    });
  });
  EXPECT_EQ(sum.load(), 8 * 28);
}

TEST_F(ThreadTeam, SmallerRunsRetireNoThreads) {
  // Runs of varying width (as the operations of a generation ask) start no
  // thread once the team has its full size.
  parallel_run(64, 6, [](int64_t, int) {});
  const uint64_t created = team_stats().threads_created;
  for (int i = 0; i < 200; ++i) {
    const int workers = 1 + i % 6;
    parallel_run(64, workers, [](int64_t, int) {});
  }
  EXPECT_EQ(team_stats().threads_created, created);
  EXPECT_GE(team_stats().runs, 150u);
}

TEST_F(ThreadTeam, CallersOnTwoThreadsTakeTurns) {
  std::atomic<int64_t> total{0};
  auto caller = [&] {
    for (int i = 0; i < 50; ++i) parallel_run(100, 0, [&](int64_t t, int) { total += t; });
  };
  std::thread a(caller), b(caller);
  a.join();
  b.join();
  EXPECT_EQ(total.load(), 2 * 50 * 4950);
}

// The default worker count honours OMP_NUM_THREADS as the test scripts set
// it; a value that is not a positive count is ignored (0: use the CPUs).
TEST(ThreadCount, OmpNumThreadsGivesTheDefault) {
  struct Case {
    const char* value;
    int count;
  };
  for (const Case c : {Case{"3", 3}, Case{"4,2", 4}, Case{" 2 ", 2}, Case{"16,8,1", 16}, Case{"0", 0},
                       Case{"-2", 0}, Case{"abc", 0}, Case{"3x", 0}, Case{"", 0}, Case{",4", 0},
                       Case{"99999999999", 0}}) {
    EXPECT_EQ(detail::parse_thread_count(c.value), c.count) << '"' << c.value << '"';
  }
  EXPECT_EQ(detail::parse_thread_count(nullptr), 0);
}

}  // namespace
}  // namespace nd
