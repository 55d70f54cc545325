// Sixteen Codex panels on one app-server, all streaming at once, through the engine binary: the
// latency from a notification leaving the app-server's standard output to its event frame
// arriving on the engine's (p50, p99, max), and the same with one panel whose "turn/start" is
// never answered (it waits out its 60 s limit) while the other fifteen stream.
//
// The fake app-server stamps each message with the monotonic clock when it prints it; the reader
// takes the clock when the frame's line arrives, so the figure is the whole path: the client's
// pump, the runtime's loop, the session host, the frame loop and the writer.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "support/engine_process.hpp"

using namespace std::chrono;
using tavik::Json;
using tavik::test::EngineProcess;
using tavik::test::TempDir;

namespace {

constexpr int kPanels = 16;
constexpr int kItems = 300;        // per turn
constexpr int kItemEveryMs = 5;    // per panel: 200 items/s, 3,200/s for sixteen

std::string scenario(bool one_hangs) {
  std::string s = R"(
on thread/start
  result {"thread":{"id":"thr-$SEQ"}}
)";
  if (one_hangs) s += "on turn/start\n  none\n";
  s += "on turn/start\n"
       "  result {\"turn\":{\"id\":\"turn-$SEQ\"}}\n"
       "  stream " + std::to_string(kItems) + " " + std::to_string(kItemEveryMs) +
       " {\"method\":\"item/completed\",\"params\":{\"threadId\":$P.threadId,\"item\":{\"type\":\"agentMessage\",\"id\":\"m-$SEQ-$N\",\"text\":\"$NOW\"}}}\n"
       "  sleep " + std::to_string(kItems * kItemEveryMs + 50) + "\n"
       "  print {\"method\":\"turn/completed\",\"params\":{\"threadId\":$P.threadId,\"turn\":{\"id\":\"turn-$SEQ\",\"status\":\"completed\"}}}\n";
  return s;
}

uint64_t monotonic_ns() {
  return static_cast<uint64_t>(duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count());
}

struct Figures {
  std::vector<double> micros;
  int ready = 0;
};

Figures run(bool one_hangs) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "project");
  std::filesystem::create_directories(dir.path() / "home");
  std::filesystem::create_directories(dir.path() / "profile");
  const auto file = dir.write("scenario.txt", scenario(one_hangs));
  EngineProcess engine({"--home", (dir.path() / "home").string(), "--profile", (dir.path() / "profile").string()},
                       {{"FAKE_CODEX_SCENARIO", file.string()}, {"HOME", (dir.path() / "home").string()}});
  uint64_t id = 0;
  auto call = [&](const std::string& method, const Json& params) {
    engine.request(++id, method, params);
    auto reply = engine.read_reply(id, seconds(60));
    if (!reply) {
      std::fprintf(stderr, "no reply to %s\n", method.c_str());
      std::exit(1);
    }
    return *reply;
  };
  for (int p = 0; p < kPanels; ++p) {
    Json start{{"panelId", "p" + std::to_string(p)}, {"engine", "codex"}, {"cwd", (dir.path() / "project").string()},
               {"executable", tavik::test::fixture_binary("fake_codex")}, {"mode", "workspace-write"}};
    call("agent.start", start);
  }
  // Every turn sent at once: the first to reach the app-server is the one that hangs, if any.
  for (int p = 0; p < kPanels; ++p)
    engine.request(++id, "agent.send", Json{{"panelId", "p" + std::to_string(p)}, {"text", "stream"}});

  Figures f;
  const int streaming = one_hangs ? kPanels - 1 : kPanels;
  f.micros.reserve(static_cast<size_t>(streaming * kItems));
  const auto deadline = steady_clock::now() + seconds(40);
  while (f.ready < streaming && steady_clock::now() < deadline) {
    auto line = engine.read_line(seconds(5));
    if (!line) break;
    const uint64_t arrived = monotonic_ns();
    if (line->find("\"type\":\"text\"") != std::string::npos) {
      auto frame = tavik::try_parse_json(*line);
      if (!frame) continue;
      const uint64_t stamp = std::strtoull((*frame)["event"]["text"].get<std::string>().c_str(), nullptr, 10);
      f.micros.push_back(static_cast<double>(arrived - stamp) / 1000.0);
    } else if (line->find("\"status\":\"Ready\"") != std::string::npos) {
      ++f.ready;
    }
  }
  if (f.ready < streaming) std::fprintf(stderr, "only %d of %d turns ended\n", f.ready, streaming);
  return f;
}

void report(const char* name, Figures f, int expected) {
  std::sort(f.micros.begin(), f.micros.end());
  if (f.micros.empty()) {
    std::printf("%-34s no events\n", name);
    return;
  }
  auto at = [&](double q) { return f.micros[std::min(f.micros.size() - 1, static_cast<size_t>(f.micros.size() * q))]; };
  std::printf("%-34s %5zu/%d events  p50 %7.1f us  p99 %7.1f us  max %8.1f us\n", name, f.micros.size(), expected,
              at(0.50), at(0.99), f.micros.back());
}

}  // namespace

int main() {
  report("16 panels streaming", run(false), kPanels * kItems);
  report("15 streaming, 1 turn/start hung", run(true), (kPanels - 1) * kItems);
  return 0;
}
