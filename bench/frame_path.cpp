// End-to-end cost of the frame path: a client process writes requests to the engine binary and
// reads the replies. Reports requests per second (pipelined) and the round-trip latency of one
// request at a time (p50, p99) for engine.hello (answered on the main thread) and for a service
// method (answered by the general worker), and the engine's resident memory when idle.
//
// Then large frames, in the shapes that cost a parser most, each parsed on the engine's main
// thread: the round trip of one such frame (writing it, parsing it, the reply), and the parse
// helpers that agent lines and files go through, on documents of the same shapes.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "core/json_line.hpp"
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

struct Shape {
  const char* name;
  std::string params;
};

// Documents of about `bytes` bytes.
std::vector<Shape> shapes(size_t bytes) {
  std::vector<Shape> out;
  std::string objects = "[{}";
  while (objects.size() + 4 < bytes) objects += ",{}";
  out.push_back({"empty objects", objects + "]"});
  std::string keys = "{";
  for (int i = 0; keys.size() + 16 < bytes; ++i) keys += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  out.push_back({"one object, many keys", keys + "}"});
  const size_t depth = bytes / 2;
  out.push_back({"nested arrays", std::string(depth, '[') + std::string(depth, ']')});
  std::string numbers = "[0";
  while (numbers.size() + 8 < bytes) numbers += ",-123.5e3";
  out.push_back({"numbers", numbers + "]"});
  out.push_back({"one string", "\"" + std::string(bytes - 2, 'x') + "\""});
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void large_frames(EngineProcess& engine, uint64_t& next_id) {
  constexpr size_t kFrameBytes = 4 * 1024 * 1024 - 64;  // under the limit with the envelope
  constexpr int kRuns = 5;
  std::printf("\n4 MiB frame, round trip through the engine (median of %d):\n", kRuns);
  for (const auto& shape : shapes(kFrameBytes)) {
    std::vector<double> millis;
    for (int run = 0; run < kRuns; ++run) {
      const std::string line =
          "{\"id\":" + std::to_string(next_id++) + ",\"method\":\"engine.ping\",\"params\":" + shape.params + "}\n";
      const auto start = steady_clock::now();
      engine.write_raw(line);
      if (!engine.read_line(seconds(600))) {
        std::fprintf(stderr, "no reply\n");
        std::exit(1);
      }
      millis.push_back(duration<double, std::milli>(steady_clock::now() - start).count());
    }
    const double ms = median(millis);
    std::printf("  %-24s %8.1f ms  %7.1f MB/s\n", shape.name, ms, shape.params.size() / ms / 1000.0);
  }
  // The sizes the slow parser was first caught on.
  std::string objects = "[{}";
  for (int i = 1; i < 200000; ++i) objects += ",{}";
  std::string keys = "{";
  for (int i = 0; i < 160000; ++i) keys += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  for (const Shape& shape : {Shape{"200,000 empty objects", objects + "]"}, Shape{"160,000 keys", keys + "}"}}) {
    std::vector<double> millis;
    for (int run = 0; run < kRuns; ++run) {
      const auto start = steady_clock::now();
      engine.write_raw("[" + std::to_string(next_id++) + ",\"engine.ping\"," + shape.params + "]\n");
      if (!engine.read_line(seconds(600))) std::exit(1);
      millis.push_back(duration<double, std::milli>(steady_clock::now() - start).count());
    }
    std::printf("  %-24s %8.1f ms  (%zu bytes)\n", shape.name, median(millis), shape.params.size());
  }
}

void parse_helpers() {
  constexpr size_t kBytes = 4 * 1024 * 1024;
  constexpr int kRuns = 5;
  std::printf("\n4 MiB document, parse helpers in this process (median of %d):\n", kRuns);
  std::printf("  %-24s %14s %16s\n", "", "try_parse_json", "parse_json_line");
  for (const auto& shape : shapes(kBytes)) {
    double results[2];
    for (int helper = 0; helper < 2; ++helper) {
      std::vector<double> millis;
      for (int run = 0; run < kRuns; ++run) {
        const auto start = steady_clock::now();
        auto value = helper == 0 ? tavik::try_parse_json(shape.params) : tavik::parse_json_line(shape.params);
        millis.push_back(duration<double, std::milli>(steady_clock::now() - start).count());
        if (!value) std::exit(1);
      }
      results[helper] = median(millis);
    }
    std::printf("  %-24s %11.1f ms %13.1f ms\n", shape.name, results[0], results[1]);
  }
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
  large_frames(engine, id);
  parse_helpers();
  engine.close_input();
  return engine.wait_exit(seconds(10)) == 0 ? 0 : 1;
}
