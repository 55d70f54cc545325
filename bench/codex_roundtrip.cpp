// Request/reply round trips per second through CodexClient against the fake app-server playing
// a minimal echo script: the cost of numbering, the pending table, the write, the pump and the
// reply channel, with the peer doing next to nothing.
#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>

#include "platform/codex.hpp"
#include "support/engine_process.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace tavik;

struct EchoServer {
  test::TempDir dir;
  std::shared_ptr<CodexClient> client;

  EchoServer() {
    auto scenario = dir.write("echo.txt", "on echo\n  echo\n");
    ProcessSpec spec(test::fixture_binary("fake_codex"));
    spec.arguments = {"app-server", "--stdio", "--scenario", scenario.string()};
    auto launched = CodexClient::launch_spec_cancellable(
        spec, kCodexClientVersion, std::make_shared<std::atomic<bool>>(false));
    if (launched) client = *launched;
  }
};

EchoServer& server() {
  static EchoServer s;
  return s;
}

void BM_CodexRoundTrip(benchmark::State& state) {
  auto& client = server().client;
  if (!client) {
    state.SkipWithError("fake app-server did not start");
    return;
  }
  Json params = Json::object();
  params["text"] = "ping";
  for (auto _ : state) {
    auto r = client->request("echo", params, std::chrono::seconds(10));
    if (!r) {
      state.SkipWithError(r.error().display().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CodexRoundTrip)->UseRealTime();
BENCHMARK(BM_CodexRoundTrip)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
