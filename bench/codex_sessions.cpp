// Sixteen Codex panels on one app-server, all streaming at once, through the engine binary: the
// latency from a notification leaving the app-server's standard output to its event frame
// arriving on the engine's (p50, p99, max). Then the same with one panel whose "turn/start" is
// never answered: the other fifteen stream across the moment its 60 s limit runs out, and the
// figures are given for the whole stream and for the second around the panel's time-out.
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
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "support/engine_process.hpp"

using namespace std::chrono;
using tavik::Json;
using tavik::test::EngineProcess;
using tavik::test::TempDir;

namespace {

constexpr int kPanels = 16;
constexpr int kItems = 600;        // per turn
constexpr int kItemEveryMs = 5;    // per panel: 200 items/s, 3,200/s for sixteen
// The engine's limit for "turn/start", and how long before it runs out the others start streaming
// (so that their 3 s of items straddle it).
constexpr auto kTurnStartLimit = seconds(60);
constexpr auto kStreamLead = milliseconds(1500);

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

struct Sample {
  uint64_t arrived_ns;
  double micros;
};

struct Figures {
  std::vector<Sample> samples;
  int ready = 0;
  uint64_t timed_out_ns = 0;  // when the hung panel's send_failed arrived
  std::string timeout_message;
};

Figures run(bool one_hangs) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "project");
  std::filesystem::create_directories(dir.path() / "home");
  std::filesystem::create_directories(dir.path() / "profile");
  const auto file = dir.write("scenario.txt", scenario(one_hangs));
  const auto log = dir.path() / "app-server.log";
  EngineProcess engine({"--home", (dir.path() / "home").string(), "--profile", (dir.path() / "profile").string()},
                       {{"FAKE_CODEX_SCENARIO", file.string()}, {"FAKE_CODEX_LOG", log.string()},
                        {"HOME", (dir.path() / "home").string()}});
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
  auto send = [&](int p) {
    engine.request(++id, "agent.send", Json{{"panelId", "p" + std::to_string(p)}, {"text", "stream"}});
  };

  int first_streaming = 0;
  if (one_hangs) {
    // p0's turn/start is the first the app-server reads, the one it never answers.
    send(0);
    const auto sent = steady_clock::now();
    while (tavik::test::read_file(log).find("\"turn/start\"") == std::string::npos) {
      if (steady_clock::now() - sent > seconds(10)) {
        std::fprintf(stderr, "the first turn/start never reached the app-server\n");
        std::exit(1);
      }
      std::this_thread::sleep_for(milliseconds(5));
    }
    const auto until = sent + kTurnStartLimit - kStreamLead;
    while (steady_clock::now() < until) engine.read_line(milliseconds(200));
    first_streaming = 1;
  }
  for (int p = first_streaming; p < kPanels; ++p) send(p);

  Figures f;
  const int streaming = kPanels - first_streaming;
  f.samples.reserve(static_cast<size_t>(streaming * kItems));
  std::set<std::string> ready;
  const auto deadline = steady_clock::now() + seconds(60);
  while ((static_cast<int>(ready.size()) < streaming || (one_hangs && f.timed_out_ns == 0)) &&
         steady_clock::now() < deadline) {
    auto line = engine.read_line(seconds(5));
    if (!line) continue;
    const uint64_t arrived = monotonic_ns();
    if (line->find("\"type\":\"text\"") != std::string::npos) {
      auto frame = tavik::try_parse_json(*line);
      if (!frame) continue;
      const uint64_t stamp = std::strtoull((*frame)["event"]["text"].get<std::string>().c_str(), nullptr, 10);
      f.samples.push_back({arrived, static_cast<double>(arrived - stamp) / 1000.0});
    } else if (line->find("\"status\":\"Ready\"") != std::string::npos ||
               line->find("\"type\":\"send_failed\"") != std::string::npos) {
      auto frame = tavik::try_parse_json(*line);
      if (!frame) continue;
      const Json& event = (*frame)["event"];
      const std::string panel = event.value("panelId", "");
      if (event["type"] == "send_failed") {
        f.timed_out_ns = arrived;
        f.timeout_message = event.value("message", "");
      } else if (panel != "p0" || !one_hangs) {
        ready.insert(panel);
      }
    }
  }
  f.ready = static_cast<int>(ready.size());
  if (f.ready < streaming) std::fprintf(stderr, "only %d of %d turns ended\n", f.ready, streaming);
  return f;
}

void report(const char* name, std::vector<double> micros, int expected) {
  std::sort(micros.begin(), micros.end());
  if (micros.empty()) {
    std::printf("%-44s no events\n", name);
    return;
  }
  auto at = [&](double q) { return micros[std::min(micros.size() - 1, static_cast<size_t>(micros.size() * q))]; };
  std::printf("%-44s %5zu/%d events  p50 %7.1f us  p99 %7.1f us  max %8.1f us\n", name, micros.size(), expected,
              at(0.50), at(0.99), micros.back());
}

std::vector<double> all(const Figures& f) {
  std::vector<double> out;
  for (const auto& s : f.samples) out.push_back(s.micros);
  return out;
}

}  // namespace

int main() {
  const Figures plain = run(false);
  report("16 panels streaming", all(plain), kPanels * kItems);

  const Figures hung = run(true);
  report("15 streaming, 1 turn/start timing out", all(hung), (kPanels - 1) * kItems);
  if (hung.timed_out_ns == 0) {
    std::printf("the hung panel's turn/start never timed out\n");
    return 1;
  }
  std::vector<double> around;
  size_t before = 0, after = 0;
  for (const auto& s : hung.samples) {
    const int64_t offset = static_cast<int64_t>(s.arrived_ns) - static_cast<int64_t>(hung.timed_out_ns);
    before += offset < 0;
    after += offset >= 0;
    if (offset > -500'000'000 && offset < 500'000'000) around.push_back(s.micros);
  }
  report("  within 0.5 s of the time-out", around, static_cast<int>(around.size()));
  std::printf("  the hung panel's send_failed: \"%s\" (%zu events before it, %zu after)\n",
              hung.timeout_message.c_str(), before, after);
  return 0;
}
