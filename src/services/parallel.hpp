// Work over many files spread on the machine's processors: `parallel_for` runs one call per index
// on a few scoped threads, each with state of its own (a parser, a read buffer), and returns when
// every index is done. Indexes are handed out one at a time, so a few large files do not leave
// the other threads idle; each call writes only its own index's result, so the outcome is the
// same as a sequential run in index order.
#pragma once

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <new>
#include <thread>
#include <vector>

#include "core/thread.hpp"

namespace tavik {

// Threads worth starting for `count` items: one per online processor (at most `max_threads`),
// none when there is a single processor or fewer than `min_items` items (the caller works alone).
unsigned parallel_threads(size_t count, size_t min_items, unsigned max_threads);

// Calls `work(state, i)` for every i in [0, count), where `state` is made by `make_state()` once
// per thread. With `threads` below 2 everything runs on the calling thread. An allocation failure
// on a thread stops the others and is raised again on the caller, like one on the caller itself.
template <class MakeState, class Work>
void parallel_for(size_t count, unsigned threads, const char* thread_name, MakeState&& make_state,
                  Work&& work) {
  if (threads < 2 || count < 2) {
    auto state = make_state();
    for (size_t i = 0; i < count; ++i) work(state, i);
    return;
  }
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::vector<std::exception_ptr> failures(threads);
  std::vector<std::thread> pool;
  pool.reserve(threads);
  for (unsigned k = 0; k < threads; ++k) {
    pool.push_back(start_thread([&, k] {
      char name[16] = {};  // the kernel keeps 15 bytes of a thread name
      std::memcpy(name, thread_name, std::min(sizeof name - 1, std::strlen(thread_name)));
      pthread_setname_np(pthread_self(), name);
      try {
        auto state = make_state();
        for (size_t i; !failed.load(std::memory_order_relaxed) && (i = next.fetch_add(1)) < count;) work(state, i);
      } catch (const std::bad_alloc&) {
        failures[k] = std::current_exception();
        failed = true;
      }
    }));
  }
  for (auto& t : pool) t.join();
  for (const auto& failure : failures)
    if (failure) std::rethrow_exception(failure);
}

}  // namespace tavik
