/*
 * Tests parallel_for, which calls a body once per index across a number of threads and gives each
 * thread its own state built by an init callback. The cases include zero threads and zero indices,
 * and an exception thrown on a worker reaches the caller.
 */
#include "services/parallel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <set>
#include <thread>
#include <vector>

namespace tavik {
namespace {

TEST(ParallelFor, EveryIndexOnceEachThreadWithItsOwnState) {
  for (unsigned threads : {0u, 1u, 2u, 5u}) {
    for (size_t count : {0u, 1u, 2u, 7u, 300u}) {
      std::vector<int> done(count, 0);
      std::atomic<int> states{0};
      parallel_for(
          count, threads, "test worker",
          [&] {
            ++states;
            return std::vector<size_t>{};
          },
          [&](std::vector<size_t>& mine, size_t i) {
            mine.push_back(i);  // state private to its thread: no race here
            ++done[i];
          });
      EXPECT_EQ(done, std::vector<int>(count, 1)) << threads << " " << count;
      // Init runs at most once per thread, with zero threads counted as one.
      EXPECT_LE(states.load(), static_cast<int>(std::max(threads, 1u)));
    }
  }
}

TEST(ParallelFor, AnAllocationFailureOnAThreadReachesTheCaller) {
  EXPECT_THROW(parallel_for(
                   100, 3, "test worker", [] { return 0; },
                   [](int&, size_t i) {
                     if (i == 42) throw std::bad_alloc();
                   }),
               std::bad_alloc);
}

}  // namespace
}  // namespace tavik
