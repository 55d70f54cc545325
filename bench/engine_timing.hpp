// Helpers of the end-to-end benchmarks over the engine's services: timing one request through the
// engine binary, processor time, and small statistics over repeated runs (the machine's load and
// a process's processor time come from peer.hpp).
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "peer.hpp"
#include "support/engine_process.hpp"

namespace tavik::bench {

struct Spread {
  double min = 0, median = 0, p90 = 0, max = 0;
};

inline Spread spread(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 9 / 10)], v.back()};
}

// "min … median … p90 … max …" in milliseconds, or as plain ratios with `unit` "x".
inline std::string spread_text(const Spread& s, const char* unit = "ms") {
  char buf[160];
  const char* f = unit[0] == 'x' ? "min %7.2f  median %7.2f  p90 %7.2f  max %7.2f %s" : "min %7.1f  median %7.1f  p90 %7.1f  max %7.1f %s";
  std::snprintf(buf, sizeof buf, f, s.min, s.median, s.p90, s.max, unit);
  return buf;
}

// Processor time of this process (all its threads) or of its reaped children, in milliseconds.
inline double rusage_cpu_ms(int who) {
  struct rusage ru;
  ::getrusage(who, &ru);
  auto ms = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) * 1000.0 + static_cast<double>(tv.tv_usec) / 1000.0; };
  return ms(ru.ru_utime) + ms(ru.ru_stime);
}

inline double millis_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Sends one request and waits for its reply; the wall time from writing the request to reading
// the whole reply line, as the host sees it. Exits the benchmark when no reply comes.
inline double timed_request(test::EngineProcess& engine, uint64_t id, const std::string& method,
                            const Json& params, Json* reply = nullptr) {
  const auto start = std::chrono::steady_clock::now();
  engine.request(id, method, params);
  auto frame = engine.read_reply(id, std::chrono::seconds(120));
  const double ms = millis_since(start);
  if (!frame || !frame->contains("result")) {
    std::fprintf(stderr, "%s: no result (%s)\n", method.c_str(), frame ? to_compact(*frame).c_str() : "no reply");
    std::exit(1);
  }
  if (reply) *reply = std::move(*frame);
  return ms;
}

}  // namespace tavik::bench
