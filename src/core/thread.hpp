// Thread start-up. A thread that cannot be created is a start-up fault the engine cannot work
// around, so it ends the process with a message instead of unwinding.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

namespace tavik {

template <class F>
std::thread start_thread(F&& body) {
  try {
    return std::thread(std::forward<F>(body));
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "tavik-engine: cannot start a thread: %s\n", e.what());
    std::abort();
  }
}

}  // namespace tavik
