// Streamed Codex answers through the engine binary: how long after the app-server's own delta
// notification the host has a frame showing that piece (p50, p99), for 1 and 8 panels on one
// app-server, with a sparse stream (a piece every 50 ms, each shown on its own) and a dense one
// (a piece every millisecond, paced into frames 16 ms apart).
//
// With the real Codex app-server (scripts/install-agents) against the scripted model service on
// the loopback: the app-server runs behind a relay (this program, started by the engine in its
// place) that stamps each delta notification with the monotonic clock as it leaves the
// app-server and passes it on; the figure runs from that stamp to the frame's line arriving at
// the host, so the relay's own hop counts against the engine. The app-server's own figure, from
// the model service writing the piece to the app-server's notification, is given beside it.
// With the scripted fake app-server, which stamps each delta when it prints it, the same figures
// are given for comparison (and on a machine without the real agent).
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "support/engine_process.hpp"
#include "support/model_service.hpp"
#include "support/real_agents.hpp"

using namespace std::chrono;
using tavik::Json;
using tavik::test::EngineProcess;
using tavik::test::LocalModelService;
using tavik::test::TempDir;

namespace {

constexpr const char* kRelayTarget = "TAVIK_BENCH_RELAY";
constexpr const char* kRelayLog = "TAVIK_BENCH_RELAY_LOG";
constexpr std::string_view kDelta = "\"item/agentMessage/delta\"";

uint64_t monotonic_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(ts.tv_nsec);
}

bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// ---- the relay: runs the app-server with this program's arguments, passes its input and output
// on, and stamps every delta notification it passes.
int relay(const char* target, const char* log_path, char** argv) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return 111;
  const pid_t child = ::fork();
  if (child < 0) return 111;
  if (child == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    argv[0] = const_cast<char*>(target);
    ::execv(target, argv);
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  const int log = ::open(log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  std::thread([to = in[1]] {
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(0, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || !write_all(to, buffer, static_cast<size_t>(n))) break;
    }
    ::close(to);
  }).detach();
  std::string pending;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const uint64_t stamp = monotonic_ns();
    if (!write_all(1, buffer, static_cast<size_t>(n))) break;
    pending.append(buffer, static_cast<size_t>(n));
    std::string stamped;
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      const std::string_view line(pending.data() + start, nl - start);
      if (line.find(kDelta) != std::string_view::npos)
        stamped.append(std::to_string(stamp)).append(" ").append(line).append("\n");
    }
    pending.erase(0, start);
    if (log >= 0 && !stamped.empty()) (void)write_all(log, stamped.data(), stamped.size());
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// ---- figures

struct Stats {
  std::vector<double> micros;
  void add(double us) { micros.push_back(us); }
  double at(double q) {
    std::sort(micros.begin(), micros.end());
    return micros.empty() ? 0 : micros[std::min(micros.size() - 1, static_cast<size_t>(micros.size() * q))];
  }
};

void report(const std::string& name, Stats engine, Stats agent, size_t expected) {
  std::printf("%-44s %5zu/%-5zu pieces  delta->frame p50 %8.1f us  p99 %8.1f us", name.c_str(), engine.micros.size(),
              expected, engine.at(0.5), engine.at(0.99));
  if (!agent.micros.empty())
    std::printf("   (app-server's own: model->delta p50 %7.1f us  p99 %8.1f us)", agent.at(0.5), agent.at(0.99));
  std::printf("\n");
  std::fflush(stdout);
}

struct Stream {
  const char* name;
  int pieces;
  int every_ms;
};
constexpr Stream kSparse{"sparse (a piece every 50 ms)", 40, 50};
constexpr Stream kDense{"dense (a piece every 1 ms)", 600, 1};

// A text frame as the host received it.
struct Frame {
  std::string panel;
  std::string key;
  std::string text;
  uint64_t ns;
};

// Drives `panels` panels of one engine to one streamed turn each; the text frames, and the
// panels' thread ids. `executable` serves every panel.
struct Run {
  std::vector<Frame> frames;
  std::map<std::string, std::string> threads;  // panel -> thread
  int ready = 0;
};

Run drive(EngineProcess& engine, const std::string& executable, const std::string& cwd, int panels) {
  Run run;
  uint64_t id = 0;
  for (int p = 0; p < panels; ++p) {
    Json start{{"panelId", "p" + std::to_string(p)}, {"engine", "codex"}, {"cwd", cwd},
               {"executable", executable}, {"mode", "workspace-write"}};
    engine.request(++id, "agent.start", start);
    auto reply = engine.read_reply(id, seconds(120));
    if (!reply || (*reply)["result"]["ok"] != true) {
      std::fprintf(stderr, "agent.start failed: %s\n", reply ? tavik::to_compact(*reply).c_str() : "no reply");
      std::exit(1);
    }
  }
  for (const Json& frame : engine.skipped) {
    const Json& event = frame.value("event", Json::object());
    if (event.value("type", "") == "session") run.threads[event["panelId"]] = event["id"];
  }
  engine.skipped.clear();
  for (int p = 0; p < panels; ++p)
    engine.request(++id, "agent.send", Json{{"panelId", "p" + std::to_string(p)}, {"text", "Stream."}});
  const auto deadline = steady_clock::now() + seconds(120);
  while (run.ready < panels && steady_clock::now() < deadline) {
    auto line = engine.read_line(seconds(10));
    if (!line) continue;
    const uint64_t arrived = monotonic_ns();
    if (line->find("\"event\"") == std::string::npos) continue;
    auto frame = tavik::try_parse_json(*line);
    if (!frame) continue;
    const Json& event = (*frame)["event"];
    const std::string type = event.value("type", "");
    if (type == "text") {
      run.frames.push_back({event["panelId"], event["key"], event["text"], arrived});
    } else if (type == "status" && event.value("status", "") == "Ready" && event.value("dispatch_id", 0) != 0) {
      ++run.ready;
    } else if (type == "session") {
      run.threads[event["panelId"]] = event["id"];
    } else if (type == "error" || type == "send_failed") {
      std::fprintf(stderr, "  %s\n", line->c_str());
    }
  }
  if (run.ready < panels) std::fprintf(stderr, "only %d of %d turns ended\n", run.ready, panels);
  return run;
}

// The real app-server, behind the relay.
void real_run(const std::string& codex, int panels, const Stream& stream) {
  TempDir dir;
  const auto home = dir.path() / "home";
  std::filesystem::create_directories(dir.path() / "project");
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(dir.path() / "profile");
  // One reply per panel, with pieces that name it, so that each notification can be matched to
  // the moment its piece left the model service.
  std::vector<LocalModelService::Reply> script;
  for (int r = 0; r < panels; ++r) {
    std::vector<std::string> pieces;
    for (int k = 0; k < stream.pieces; ++k) pieces.push_back("r" + std::to_string(r) + "." + std::to_string(k) + " ");
    script.push_back(LocalModelService::streamed(std::move(pieces), milliseconds(stream.every_ms)));
  }
  LocalModelService service(std::move(script));
  if (!service.listening()) {
    std::fprintf(stderr, "no model service\n");
    std::exit(1);
  }
  service.configure_codex(home);
  const auto log = dir.path() / "relay.log";
  EngineProcess engine({"--home", home.string(), "--profile", (dir.path() / "profile").string()},
                       {{"HOME", home.string()}, {kRelayTarget, codex}, {kRelayLog, log.string()}},
                       {"CODEX_HOME", "OPENAI_API_KEY", "CODEX_API_KEY", "OPENAI_BASE_URL"});
  const Run run = drive(engine, std::filesystem::read_symlink("/proc/self/exe").string(),
                        (dir.path() / "project").string(), panels);

  // Each delta notification: when it left the app-server, and how long the text of its item was
  // with it.
  struct Piece {
    size_t end;
    uint64_t ns;
  };
  std::map<std::pair<std::string, std::string>, std::vector<Piece>> notified;  // (thread, item)
  Stats agent;
  const auto sent = service.piece_times();
  std::map<std::string, uint64_t> sent_at;  // piece text -> when the service wrote it
  for (size_t r = 0; r < sent.size(); ++r) {
    // Requests arrive in any order: a request's pieces are found by the panel number in its
    // text, which its place in the script gave it.
    for (size_t k = 0; k < sent[r].size(); ++k) sent_at["r" + std::to_string(r) + "." + std::to_string(k) + " "] = sent[r][k];
  }
  for (const std::string& line : [&] {
         std::vector<std::string> lines;
         std::string text = tavik::test::read_file(log);
         for (size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
           lines.push_back(text.substr(start, nl - start));
         return lines;
       }()) {
    const size_t space = line.find(' ');
    auto json = tavik::try_parse_json(line.substr(space + 1));
    if (!json) continue;
    const uint64_t ns = std::strtoull(line.c_str(), nullptr, 10);
    const Json& params = (*json)["params"];
    auto& list = notified[{params["threadId"], params["itemId"]}];
    const std::string delta = params["delta"];
    list.push_back({(list.empty() ? 0 : list.back().end) + delta.size(), ns});
    if (auto it = sent_at.find(delta); it != sent_at.end() && ns > it->second)
      agent.add(static_cast<double>(ns - it->second) / 1000.0);
  }
  Stats engine_figure;
  std::map<std::pair<std::string, std::string>, size_t> shown;  // pieces already shown
  for (const Frame& f : run.frames) {
    auto thread = run.threads.find(f.panel);
    if (thread == run.threads.end()) continue;
    const auto key = std::make_pair(thread->second, f.key);
    auto& list = notified[key];
    size_t& next = shown[key];
    for (; next < list.size() && list[next].end <= f.text.size(); ++next)
      if (f.ns > list[next].ns) engine_figure.add(static_cast<double>(f.ns - list[next].ns) / 1000.0);
  }
  report("real, " + std::to_string(panels) + (panels == 1 ? " panel, " : " panels, ") + stream.name, engine_figure,
         agent, static_cast<size_t>(panels * stream.pieces));
}

// The fake app-server, stamping each piece with the clock as it prints it.
void fake_run(int panels, const Stream& stream) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "project");
  std::filesystem::create_directories(dir.path() / "home");
  std::filesystem::create_directories(dir.path() / "profile");
  const std::string scenario =
      "on thread/start\n  result {\"thread\":{\"id\":\"thr-$SEQ\"}}\n"
      "on turn/start\n  result {\"turn\":{\"id\":\"turn-$SEQ\"}}\n"
      "  print {\"method\":\"turn/started\",\"params\":{\"threadId\":$P.threadId,\"turn\":{\"id\":\"turn-$SEQ\"}}}\n"
      "  stream " + std::to_string(stream.pieces) + " " + std::to_string(stream.every_ms) +
      " {\"method\":\"item/agentMessage/delta\",\"params\":{\"threadId\":$P.threadId,\"itemId\":\"m-1\",\"delta\":\"$NOW;\"}}\n"
      "  sleep " + std::to_string(stream.pieces * stream.every_ms + 100) + "\n"
      "  print {\"method\":\"turn/completed\",\"params\":{\"threadId\":$P.threadId,\"turn\":{\"id\":\"turn-$SEQ\",\"status\":\"completed\"}}}\n";
  const auto file = dir.write("scenario.txt", scenario);
  EngineProcess engine({"--home", (dir.path() / "home").string(), "--profile", (dir.path() / "profile").string()},
                       {{"FAKE_CODEX_SCENARIO", file.string()}, {"HOME", (dir.path() / "home").string()}});
  const Run run = drive(engine, tavik::test::fixture_binary("fake_codex"), (dir.path() / "project").string(), panels);
  Stats figure;
  std::map<std::string, size_t> shown;  // panel -> stamps already shown
  for (const Frame& f : run.frames) {
    size_t& next = shown[f.panel];
    std::vector<uint64_t> stamps;
    for (size_t start = 0, end; (end = f.text.find(';', start)) != std::string::npos; start = end + 1)
      stamps.push_back(std::strtoull(f.text.c_str() + start, nullptr, 10));
    for (; next < stamps.size(); ++next)
      if (f.ns > stamps[next]) figure.add(static_cast<double>(f.ns - stamps[next]) / 1000.0);
  }
  report("fake, " + std::to_string(panels) + (panels == 1 ? " panel, " : " panels, ") + stream.name, figure, Stats{},
         static_cast<size_t>(panels * stream.pieces));
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* target = std::getenv(kRelayTarget)) {
    const char* log = std::getenv(kRelayLog);
    return relay(target, log ? log : "/dev/null", argv);
  }
  (void)argc;
  const auto codex = tavik::test::real_codex();
  if (codex) {
    for (int panels : {1, 8})
      for (const Stream* stream : {&kSparse, &kDense}) real_run(*codex, panels, *stream);
  } else {
    std::printf("real Codex not installed (scripts/install-agents): only the fake app-server's figures\n");
  }
  for (int panels : {1, 8})
    for (const Stream* stream : {&kSparse, &kDense}) fake_run(panels, *stream);
  return 0;
}
