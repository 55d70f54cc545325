/*
 * Counts threads for parallel_for: online processors, capped by max_threads and count; zero when
 * sysconf fails or reports one processor.
 */
#include "services/parallel.hpp"

#include <unistd.h>

namespace tavik {

unsigned parallel_threads(size_t count, size_t min_items, unsigned max_threads) {
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (online < 2 || count < min_items) return 0;
  return static_cast<unsigned>(std::min<long>({online, static_cast<long>(max_threads), static_cast<long>(count)}));
}

}  // namespace tavik
