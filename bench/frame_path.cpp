// End-to-end cost of the frame path: a client process writes requests to the engine binary and
// reads the replies. Reports requests per second (pipelined) and the round-trip latency of one
// request at a time (p50, p99) for engine.hello (answered on the main thread) and for a service
// method (answered by the general worker), and the engine's resident memory when idle.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/engine_process.hpp"

using namespace std::chrono;
using tavik::test::EngineProcess;
using tavik::test::TempDir;

namespace {

long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

std::string request_line(uint64_t id, const std::string& method) {
  if (method == "services.configure")
    return "{\"id\":" + std::to_string(id) + ",\"method\":\"services.configure\",\"params\":{\"projectDirs\":[\"/tmp\"]}}\n";
  return "{\"id\":" + std::to_string(id) + ",\"method\":\"" + method + "\"}\n";
}

void measure(EngineProcess& engine, const std::string& method, uint64_t& next_id) {
  // Latency: one request in flight at a time.
  constexpr int kRoundTrips = 5000;
  std::vector<double> micros;
  micros.reserve(kRoundTrips);
  for (int i = 0; i < kRoundTrips; ++i) {
    const auto start = steady_clock::now();
    engine.write_raw(request_line(next_id++, method));
    if (!engine.read_line(seconds(10))) {
      std::fprintf(stderr, "no reply\n");
      std::exit(1);
    }
    micros.push_back(duration<double, std::micro>(steady_clock::now() - start).count());
  }
  std::sort(micros.begin(), micros.end());
  const double p50 = micros[micros.size() / 2], p99 = micros[micros.size() * 99 / 100];

  // Throughput: batches of requests written ahead of their replies, within the queue limits.
  constexpr int kBatch = 12, kBatches = 4000;
  const auto start = steady_clock::now();
  for (int b = 0; b < kBatches; ++b) {
    std::string burst;
    for (int i = 0; i < kBatch; ++i) burst += request_line(next_id++, method);
    engine.write_raw(burst);
    for (int i = 0; i < kBatch; ++i)
      if (!engine.read_line(seconds(10))) {
        std::fprintf(stderr, "no reply\n");
        std::exit(1);
      }
  }
  const double secs = duration<double>(steady_clock::now() - start).count();
  std::printf("%-20s  %9.0f requests/s   latency p50 %7.1f us  p99 %7.1f us\n", method.c_str(),
              kBatch * kBatches / secs, p50, p99);
}

}  // namespace

int main() {
  TempDir dir;
  EngineProcess engine = EngineProcess::with_temp_home(dir);
  uint64_t id = 1;
  engine.write_raw(request_line(id++, "engine.hello"));
  engine.read_line(seconds(10));
  std::this_thread::sleep_for(milliseconds(300));
  std::printf("idle resident memory  %ld KiB\n", rss_kib(engine.pid()));
  measure(engine, "engine.hello", id);
  measure(engine, "services.configure", id);
  std::printf("resident memory after %ld KiB\n", rss_kib(engine.pid()));
  engine.close_input();
  return engine.wait_exit(seconds(10)) == 0 ? 0 : 1;
}
