// Transcript paging: read_jsonl_window over an 8 MiB window of agent session lines (assistant
// messages with text and tool calls, tool results, user prompts), as the history pages read them.
// Reports bytes per second of window read and parsed.
#include <benchmark/benchmark.h>

#include <string>

#include "core/json.hpp"
#include "platform/files.hpp"
#include "support/temp_dir.hpp"

namespace {

constexpr uint64_t kWindowBytes = 8ull * 1024 * 1024;

std::string agent_line(size_t i) {
  using tavik::Json;
  // Carries non-ASCII characters, one of them beyond the Basic Multilingual Plane, so the parser
  // also handles multibyte UTF-8 and escapes.
  const std::string text = "Looking at the parser again, step " + std::to_string(i) +
                           ": the tokenizer keeps a pending quote across chunks, so "
                           "we must flush it before the next read. \u2014 r\u00e9sum\u00e9 \U0001F680";
  Json line;
  switch (i % 3) {
    case 0:
      line = {{"type", "assistant"},
              {"uuid", "a-" + std::to_string(i)},
              {"timestamp", "2025-01-01T00:00:00.000Z"},
              {"message",
               {{"role", "assistant"},
                {"content", Json::array({Json{{"type", "text"}, {"text", text}},
                                         Json{{"type", "tool_use"},
                                              {"id", "toolu_" + std::to_string(i)},
                                              {"name", "Read"},
                                              {"input", {{"file_path", "/repo/src/parser.rs"}}}}})},
                {"usage", {{"input_tokens", 1200 + i}, {"output_tokens", 87}}}}}};
      break;
    case 1:
      line = {{"type", "user"},
              {"uuid", "u-" + std::to_string(i)},
              {"message",
               {{"role", "user"},
                {"content", Json::array({Json{{"type", "tool_result"},
                                              {"tool_use_id", "toolu_" + std::to_string(i - 1)},
                                              {"content", std::string(600, 'x') + text}}})}}}};
      break;
    default:
      line = {{"type", "user"}, {"uuid", "p-" + std::to_string(i)}, {"message", {{"role", "user"}, {"content", text}}}};
  }
  return tavik::to_compact(line) + "\n";
}

void BM_ReadJsonlWindow(benchmark::State& state) {
  tavik::test::TempDir dir;
  std::string contents;
  // Writes at least 10 MiB (a quarter more than the window), so the file is larger than the 8 MiB
  // window.
  for (size_t i = 0; contents.size() < kWindowBytes + kWindowBytes / 4; ++i) contents += agent_line(i);
  const auto path = dir.write("session.jsonl", contents).string();
  // Overwritten on every iteration; the counters report the values from the last read.
  size_t records = 0;
  uint64_t bytes = 0;
  for (auto _ : state) {
    auto window = tavik::files::read_jsonl_window(path, std::nullopt, kWindowBytes);
    if (!window) {
      state.SkipWithError("read_jsonl_window failed");
      return;
    }
    records = window->records.size();
    // The span of the file the window covers, from its start offset to the file size.
    bytes = window->size - window->start;
    benchmark::DoNotOptimize(window->records.data());
  }
  // Assumes every iteration read a window of the same size, which holds because the file never
  // changes between reads.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["records"] = static_cast<double>(records);
  state.counters["window_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ReadJsonlWindow)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
