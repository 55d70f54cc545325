/*
 * Generates a synthetic home holding agent usage logs from a seeded generator, and records
 * alongside them the exact figures a usage report over those logs should show. generate_usage_home
 * walks from shape.days back to day 0. ClaudeWriter builds sessions, keeping each session's lines
 * and counted messages in memory until finish writes them; CodexWriter writes rollout files.
 * Anything that would end within an hour of now_ms is dropped. One Rng drives every choice in a
 * fixed order, so a given seed, shape and time zone give the same output. expected_report turns
 * the recorded messages into day, week, month, session or five-hour block rows.
 */
#include "support/usage_home.hpp"

#include <sys/time.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <optional>
#include <random>
#include <algorithm>

#include "core/json.hpp"

namespace tavik::test {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kDayMs = 86'400'000;
constexpr int64_t kMinuteMs = 60'000;
constexpr double kLongContextTokens = 200'000;

// Formats in UTC with milliseconds taken from the remainder, so a time ending in 500 ms ends in
// ".500Z".
std::string iso(int64_t ms) {
  const time_t secs = static_cast<time_t>(ms / 1000);
  struct tm tm;
  gmtime_r(&secs, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
  return buf;
}

// Public list prices, US dollars per million tokens: input, output, 5-minute and 1-hour cache
// writes, cache reads.
struct Price {
  // Per-million rates in the order the cost formula in message() multiplies them.
  double input, output, write_5m, write_1h, read;
};

struct Model {
  const char* id;
  Price price;
  bool long_context;  // Sonnet: requests above 200K prompt tokens at the long-context rates
  bool cache_writes;  // the provider reports cache writes
};

// Replaces a long_context model's own prices when one request's prompt tokens exceed
// kLongContextTokens.
constexpr Price kSonnetLong{6, 22.5, 7.5, 12, 0.6};
// pick() is uniform over the entries, so the repeated first entry is drawn twice as often. The
// last entry has cache_writes false, so its messages carry no cache writes.
const Model kClaudeModels[] = {
    {"claude-sonnet-4-5-20250929", {3, 15, 3.75, 6, 0.3}, true, true},
    {"claude-sonnet-4-5-20250929", {3, 15, 3.75, 6, 0.3}, true, true},  // the most used
    {"claude-opus-4-1-20250805", {15, 75, 18.75, 30, 1.5}, false, true},
    {"claude-opus-4-5-20251101", {5, 25, 6.25, 10, 0.5}, false, true},
    {"claude-haiku-4-5-20251001", {1, 5, 1.25, 2, 0.1}, false, true},
    {"claude-3-5-haiku-20241022", {0.8, 4, 1, 1.6, 0.08}, false, true},
    {"claude-sonnet-4-20250514", {3, 15, 3.75, 6, 0.3}, true, true},
    {"glm-4.6", {0.6, 2.2, 0.6, 0.6, 0.11}, false, false},
};
// The repeated name is drawn twice as often as the others.
const char* const kCodexModels[] = {"gpt-5.5", "gpt-5-codex", "gpt-5.1-codex-mini", "gpt-5.5"};
const char* const kProjectNames[] = {"billing-api", "web-app", "infra", "mobile", "data-pipeline",
                                     "docs-site", "auth-service", "cli-tools", "search", "ml-models"};
const char* const kWords[] = {"const", "return", "value", "the", "function", "struct", "if", "for", "std::string",
                              "result", "error", "path", "file", "=", "{", "}", "(", ")", "\n", "  ", "auto", "json",
                              "\"quoted\"", "tab\there", "naïve", "日本"};

using Rng = std::mt19937_64;

// All three reduce rng() by modulo. between() includes both ends, e.g. between(rng, 1, 3) gives 1,
// 2 or 3.
size_t pick(Rng& rng, size_t n) { return static_cast<size_t>(rng() % n); }
bool chance(Rng& rng, int percent) { return static_cast<int>(rng() % 100) < percent; }
int64_t between(Rng& rng, int64_t lo, int64_t hi) { return lo + static_cast<int64_t>(rng() % static_cast<uint64_t>(hi - lo + 1)); }

// Adds whole words plus a space until at least `bytes` long, so the result can be longer by one
// word. The words include quotes, tabs, newlines and multi-byte text, so the generated JSON
// carries escapes and UTF-8.
std::string filler(Rng& rng, size_t bytes) {
  std::string out;
  while (out.size() < bytes) {
    out += kWords[pick(rng, std::size(kWords))];
    out += ' ';
  }
  return out;
}

std::string hex(Rng& rng, int digits) {
  std::string out;
  for (int i = 0; i < digits; ++i) out.push_back("0123456789abcdef"[rng() % 16]);
  return out;
}

std::string uuid(Rng& rng) {
  // The fixed '4' and '8' sit at the version and variant positions of a random UUID.
  return hex(rng, 8) + "-" + hex(rng, 4) + "-4" + hex(rng, 3) + "-8" + hex(rng, 3) + "-" + hex(rng, 12);
}

void set_mtime(const fs::path& path, int64_t ms) {
  struct timeval times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ms / 1000);
  // Milliseconds are split into whole seconds and microseconds; access and modification times are
  // both set.
  times[0].tv_usec = times[1].tv_usec = static_cast<suseconds_t>(ms % 1000 * 1000);
  ::utimes(path.c_str(), times);
}

// The returned byte count is what the home totals add up. The mtime is set after close, so the
// write itself cannot move it afterwards.
uint64_t write_lines(const fs::path& path, const std::vector<std::string>& lines, int64_t mtime) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  uint64_t bytes = 0;
  for (const auto& line : lines) {
    out << line;
    bytes += line.size();
  }
  out.close();
  set_mtime(path, mtime);
  return bytes;
}

// A counted message and where it lands.
using Counted = GeneratedMessage;

// Keeps everything after the second-to-last slash, e.g. "/Users/dev/work/infra" gives
// "work/infra".
std::string project_name(const std::string& cwd) {
  const size_t last = cwd.rfind('/');
  const size_t before = cwd.rfind('/', last - 1);
  return cwd.substr(before + 1);
}

void add_to_day(std::map<std::string, DayFigures>& days, const Counted& c) {
  // Days are keyed by local date in the process time zone, and `sessions` collects distinct
  // session ids.
  DayFigures& d = days[local_date_of(c.stamp)];
  d.input += c.input;
  d.output += c.output;
  d.cache_write += c.cache_write;
  d.cache_read += c.cache_read;
  d.reasoning += c.reasoning;
  d.cost += c.cost;
  d.messages += 1;
  d.sessions.insert(c.session);
}

// ---- Claude Code ----

struct ClaudeWriter {
  Rng& rng;
  UsageHome& home;
  // The key is message id, a NUL byte and request id. std::map::insert keeps the first entry, so a
  // message copied into a resumed session's log is counted once.
  std::map<std::string, Counted> messages;  // by message id and request id: each counted once

  struct Pending {
    fs::path file;
    std::vector<std::string> lines;
    int64_t mtime;
  };

  struct Session {
    std::string id, cwd;
    fs::path file;
    std::vector<std::string> lines;
    // Only non-sidechain records raise this count; torn lines never do.
    int64_t listed = 0;  // the listing's message count
    std::string last_prompt;
    int64_t t = 0;       // the time of the next record
    std::string parent = "null";
    // Kept until the session is written: a session that would end too late is dropped whole.
    std::vector<std::pair<std::string, Counted>> counted;
    std::vector<Pending> subagents;
  };

  Json base(const Session& s, const char* type, bool sidechain) {
    Json r = Json::object();
    r["parentUuid"] = s.parent;
    r["isSidechain"] = sidechain;
    r["userType"] = "external";
    r["cwd"] = s.cwd;
    r["sessionId"] = s.id;
    r["version"] = "2.1.346";
    r["gitBranch"] = "main";
    r["type"] = type;
    return r;
  }

  // Each record becomes one compact JSON line ending in a newline.
  void emit(Session& s, const Json& record, bool listed) {
    s.lines.push_back(to_compact(record) + "\n");
    if (listed) ++s.listed;
  }

  // Half of a record, as an interrupted write leaves it: never a valid line.
  void torn(Session& s, bool at_end) {
    Json r = base(s, "assistant", false);
    r["message"] = {{"id", "msg_torn_" + hex(rng, 12)}, {"model", kClaudeModels[0].id},
                    {"usage", {{"input_tokens", 900000}, {"output_tokens", 900000}}}};
    r["timestamp"] = iso(s.t);
    std::string line = to_compact(r);
    // Cutting the compact text in half always leaves unbalanced braces. The large token counts
    // would stand out in any total that wrongly took them in.
    line.resize(line.size() / 2);
    // At the end of a file the half line gets no newline, leaving the log's last line
    // unterminated.
    if (!at_end) line.push_back('\n');
    s.lines.push_back(std::move(line));
    ++home.torn_lines;
  }

  void prompt(Session& s, const std::string& text, bool sidechain) {
    Json u = base(s, "user", sidechain);
    u["message"] = {{"role", "user"}, {"content", text}};
    u["uuid"] = "u-" + hex(rng, 12);
    u["timestamp"] = iso(s.t);
    // Sidechain prompts are neither listed nor kept as the session's last prompt.
    emit(s, u, !sidechain);
    if (!sidechain) s.last_prompt = text;
  }

  // One streamed message: a record per content block, each with the message's usage so far.
  // `counted_session`: the session its tokens count for.
  void message(Session& s, const Model& model, double context, bool sidechain, const std::string& counted_session) {
    const std::string id = "msg_01" + hex(rng, 22);
    const std::string request = "req_011" + hex(rng, 21);
    const double input = static_cast<double>(between(rng, 1, 40));
    const double cache_read = context;
    const double write_5m = model.cache_writes ? static_cast<double>(between(rng, 50, 6000)) : 0;
    const double write_1h = model.cache_writes && chance(rng, 15) ? static_cast<double>(between(rng, 100, 3000)) : 0;
    const double output = static_cast<double>(between(rng, 20, 2500));
    const int blocks = static_cast<int>(between(rng, 1, 3));
    // Every block repeats the same usage except output_tokens, which grows; for output 1000 over 3
    // blocks the blocks show 1, 333 and 1000. Only the last block is counted.
    for (int b = 0; b < blocks; ++b) {
      const bool last = b + 1 == blocks;
      // Token counts are integers in the agents' logs.
      auto whole = [](double v) { return static_cast<int64_t>(v); };
      Json usage = {{"input_tokens", whole(input)},
                    {"cache_creation_input_tokens", whole(write_5m + write_1h)},
                    {"cache_read_input_tokens", whole(cache_read)},
                    {"cache_creation", {{"ephemeral_5m_input_tokens", whole(write_5m)}, {"ephemeral_1h_input_tokens", whole(write_1h)}}},
                    {"output_tokens", whole(last ? output : std::max(1.0, std::floor(output * b / blocks)))},
                    {"service_tier", "standard"}};
      Json block;
      // With several blocks the first is thinking, the last of three is a tool_use, and the rest
      // are text; a single block is text.
      if (b == 0 && blocks > 1) {
        block = {{"type", "thinking"}, {"thinking", filler(rng, 300)}, {"signature", hex(rng, 64)}};
      } else if (last && blocks == 3) {
        block = {{"type", "tool_use"}, {"id", "toolu_" + hex(rng, 20)}, {"name", "Read"},
                 {"input", {{"file_path", s.cwd + "/src/main.cpp"}}}};
      } else {
        block = {{"type", "text"}, {"text", filler(rng, 200)}};
      }
      Json a = base(s, "assistant", sidechain);
      a["message"] = {{"model", model.id},      {"id", id},         {"type", "message"},
                      {"role", "assistant"},    {"content", {block}}, {"stop_reason", nullptr},
                      {"stop_sequence", nullptr}, {"usage", usage}};
      a["requestId"] = request;
      a["uuid"] = "a-" + hex(rng, 12);
      a["timestamp"] = iso(s.t);
      emit(s, a, !sidechain);
      if (last) {
        // For example a context of 195000 with input 20 and writes of 6000 exceeds 200000, so the
        // long-context prices apply.
        const bool long_context = model.long_context && input + write_5m + write_1h + cache_read > kLongContextTokens;
        const Price& p = long_context ? kSonnetLong : model.price;
        if (long_context) ++home.long_context_requests;
        Counted c;
        c.stamp = s.t;
        c.session = counted_session;
        c.model = model.id;
        c.cwd = s.cwd;
        c.project = project_name(s.cwd);
        c.input = input;
        c.output = output;
        c.cache_write = write_5m + write_1h;
        c.cache_read = cache_read;
        // For example input 10, output 1000, a 5-minute write of 1000 and a cache read of 20000 at
        // the base rates give (30 + 15000 + 3750 + 6000) / 1e6 = 0.02478 dollars.
        c.cost = (input * p.input + output * p.output + write_5m * p.write_5m + write_1h * p.write_1h + cache_read * p.read) / 1e6;
        s.counted.emplace_back(id + '\0' + request, c);
      }
      // Time advances after every block, so the blocks of one message carry different timestamps
      // and the counted stamp is the last block's.
      s.t += between(rng, 200, 1500);
    }
  }

  void tool_result(Session& s, bool sidechain) {
    Json r = base(s, "user", sidechain);
    // About one result in eight is 20,000 bytes, which makes some very long lines.
    const std::string content = filler(rng, chance(rng, 12) ? 20'000 : static_cast<size_t>(between(rng, 200, 3000)));
    r["message"] = {{"role", "user"},
                    {"content", {{{"tool_use_id", "toolu_" + hex(rng, 20)}, {"type", "tool_result"}, {"content", content}}}}};
    r["uuid"] = "r-" + hex(rng, 12);
    r["timestamp"] = iso(s.t);
    r["toolUseResult"] = {{"stdout", content.substr(0, content.size() / 2)}, {"stderr", ""}, {"interrupted", false}};
    emit(s, r, !sidechain);
  }

  // A sub-agent's own log beside the session's.
  void subagent(Session& s, const fs::path& project_dir, const Model& model) {
    Session a;
    a.id = s.id;
    a.cwd = s.cwd;
    a.t = s.t;
    a.file = project_dir / s.id / "subagents" / ("agent-" + hex(rng, 16) + ".jsonl");
    prompt(a, "Search the code base for " + filler(rng, 40), true);
    const int steps = static_cast<int>(between(rng, 1, 3));
    for (int i = 0; i < steps; ++i) {
      a.t += between(rng, 1000, 20'000);
      message(a, model, static_cast<double>(between(rng, 5000, 30'000)), true, s.id);
      tool_result(a, true);
    }
    s.subagents.push_back({a.file, std::move(a.lines), a.t});
    for (auto& c : a.counted) s.counted.push_back(std::move(c));
    s.t = a.t + between(rng, 500, 5000);
  }

  // Turns of one session from its time on; the context grows turn by turn.
  void turns(Session& s, const fs::path& project_dir, const Model& model, int count, double& context) {
    for (int turn = 0; turn < count; ++turn) {
      prompt(s, "Please look at " + filler(rng, static_cast<size_t>(between(rng, 20, 300))) + "now", false);
      const int steps = static_cast<int>(between(rng, 1, 4));
      for (int step = 0; step < steps; ++step) {
        s.t += between(rng, 2000, 40'000);
        message(s, model, context, false, s.id);
        context += static_cast<double>(between(rng, 1000, 12'000));
        tool_result(s, false);
        if (chance(rng, 3)) torn(s, false);
      }
      if (chance(rng, 8)) {  // a sub-agent as older versions logged it: sidechain records inline
        prompt(s, "Sub-task: " + filler(rng, 50), true);
        s.t += between(rng, 1000, 9000);
        // The inline sidechain message uses a quarter of the context and is counted for this
        // session, but not listed.
        message(s, model, std::floor(context / 4), true, s.id);
      }
      if (chance(rng, 10)) subagent(s, project_dir, model);
      s.t += between(rng, 30'000, 20 * kMinuteMs);  // the user reads and types
    }
  }

  // Counted messages join `messages` here, so those of a session dropped before finish are never
  // counted. Subagent files are written before the main log, and each file's mtime is its last
  // record's time.
  void finish(Session& s, bool torn_end) {
    if (torn_end) torn(s, true);
    for (auto& c : s.counted) messages.insert(std::move(c));
    s.counted.clear();
    for (const auto& a : s.subagents) {
      home.claude_bytes += write_lines(a.file, a.lines, a.mtime);
      home.claude_files.push_back(a.file);
      ++home.subagent_files;
    }
    s.subagents.clear();
    home.claude_bytes += write_lines(s.file, s.lines, s.t);
    home.claude_files.push_back(s.file);
    // One listing entry per written session: its count of listed records and last non-sidechain
    // prompt.
    home.sessions.push_back({"claude", s.id, s.file, s.listed, s.last_prompt});
  }
};

// ---- Codex ----

struct CodexWriter {
  Rng& rng;
  UsageHome& home;
  // Size in bytes of each exec_command output.
  size_t tool_output;
  std::vector<Counted> reports;

  // Nothing is written when the rollout would end later than `latest`.
  void write(const fs::path& root, int64_t start, const std::string& cwd, int turns_count, bool new_format, int64_t latest) {
    const std::string id = uuid(rng);
    const time_t secs = static_cast<time_t>(start / 1000);
    struct tm tm;
    localtime_r(&secs, &tm);
    char dir[96], stamp[96];  // room for every field at its widest
    std::snprintf(dir, sizeof dir, "%04d/%02d/%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    const fs::path file = root / dir / ("rollout-" + std::string(stamp) + "-" + id + ".jsonl");
    std::vector<std::string> lines;
    int64_t t = start;
    int64_t listed = 0;
    std::string last_prompt;
    // Every record advances the clock by 50 to 900 ms, so stamps strictly increase within a
    // rollout.
    auto emit = [&](const char* type, Json payload) {
      lines.push_back(to_compact(Json{{"timestamp", iso(t)}, {"type", type}, {"payload", std::move(payload)}}) + "\n");
      t += between(rng, 50, 900);
    };
    auto passthrough = [](const char* provenance) {
      return Json{{"content_item_metadata", Json::array({{{"provenance", {{"type", provenance}}}}})}};
    };
    emit("session_meta", {{"id", id}, {"timestamp", iso(t)}, {"cwd", cwd}, {"originator", "codex_cli_rs"}, {"cli_version", "0.171.0"}});
    Json env = {{"type", "message"}, {"role", "user"},
                {"content", Json::array({{{"type", "input_text"}, {"text", "<environment_context>\n  <cwd>" + cwd + "</cwd>\n</environment_context>"}}})}};
    if (new_format) env["internal_chat_message_metadata_passthrough"] = passthrough("harness");
    emit("response_item", env);
    // Running totals feed total_token_usage; only last_token_usage of each report becomes a
    // counted message.
    double total_in = 0, total_out = 0;
    std::vector<Counted> counted;
    const char* model = kCodexModels[pick(rng, std::size(kCodexModels))];
    for (int turn = 0; turn < turns_count; ++turn) {
      if (chance(rng, 20)) model = kCodexModels[pick(rng, std::size(kCodexModels))];
      const std::string turn_id = "turn-" + hex(rng, 8);
      emit("turn_context", {{"turn_id", turn_id}, {"cwd", cwd}, {"approval_policy", "on-request"}, {"model", model}});
      emit("event_msg", {{"type", new_format ? "task_started" : "turn_started"}, {"turn_id", turn_id}});
      const std::string text = "Step " + std::to_string(turn) + ": " + filler(rng, static_cast<size_t>(between(rng, 20, 200))) + "go";
      Json user = {{"type", "message"}, {"role", "user"}, {"content", Json::array({{{"type", "input_text"}, {"text", text}}})}};
      if (new_format) {
        user["internal_chat_message_metadata_passthrough"] = passthrough("user");
        emit("response_item", user);
      } else {  // older versions report the prompt twice: as an event and as an item
        emit("response_item", user);
        emit("event_msg", {{"type", "user_message"}, {"message", text}, {"images", Json::array()}});
      }
      ++listed;
      last_prompt = text;
      const int steps = static_cast<int>(between(rng, 1, 4));
      for (int step = 0; step < steps; ++step) {
        t += between(rng, 1000, 30'000);
        emit("response_item", {{"type", "reasoning"}, {"summary", Json::array({{{"type", "summary_text"}, {"text", filler(rng, 120)}}})},
                               {"encrypted_content", hex(rng, 200)}});
        const std::string call = "call_" + hex(rng, 10);
        if (chance(rng, 50)) {
          emit("response_item", {{"type", "function_call"}, {"name", "exec_command"}, {"arguments", R"({"cmd":"rg -n retry src"})"}, {"call_id", call}});
          emit("response_item", {{"type", "function_call_output"}, {"call_id", call},
                                 {"output", to_compact(Json{{"output", filler(rng, tool_output)}, {"metadata", {{"exit_code", 0}}}})}});
        } else {
          emit("response_item", {{"type", "custom_tool_call"}, {"name", "apply_patch"}, {"call_id", call},
                                 {"input", "*** Begin Patch\n*** Add File: notes.txt\n+" + filler(rng, 80) + "\n*** End Patch\n"}});
          emit("response_item", {{"type", "custom_tool_call_output"}, {"call_id", call}, {"output", "Success. Updated the following files:\nA notes.txt\n"}});
        }
        const double in = static_cast<double>(between(rng, 3000, 60'000));
        const double cached = static_cast<double>(between(rng, 0, static_cast<int64_t>(in)));
        const double out = static_cast<double>(between(rng, 10, 3000));
        const double reasoning = static_cast<double>(between(rng, 0, static_cast<int64_t>(out)));
        total_in += in;
        total_out += out;
        auto whole = [](double v) { return static_cast<int64_t>(v); };
        Json report = {{"type", "token_count"},
                       {"info", {{"total_token_usage", {{"input_tokens", whole(total_in)}, {"cached_input_tokens", 0}, {"output_tokens", whole(total_out)}}},
                                 {"last_token_usage", {{"input_tokens", whole(in)}, {"cached_input_tokens", whole(cached)}, {"output_tokens", whole(out)},
                                                       {"reasoning_output_tokens", whole(reasoning)}, {"total_tokens", whole(in + out)}}},
                                 {"model_context_window", 272000}}},
                       {"rate_limits", {{"primary", {{"used_percent", 12.0}, {"window_minutes", 300}, {"resets_at", (t + 3'600'000) / 1000}}}}}};
        const int64_t at = t;
        emit("event_msg", report);
        // The cached part and the reasoning part are split out of the request's input and output:
        // in 10000 with 4000 cached and out 500 with 200 reasoning record input 6000, output 300,
        // cache read 4000 and reasoning 200.
        counted.push_back({at, id, model, cwd, project_name(cwd), in - cached, out - reasoning, 0, cached, reasoning, 0});
        // Only the first copy was added to `counted`, so expected figures count the report once.
        if (chance(rng, 25)) emit("event_msg", report);  // the same report again
        // A report with null info adds nothing to the expected figures.
        if (chance(rng, 10)) emit("event_msg", {{"type", "token_count"}, {"info", nullptr}, {"rate_limits", {{"primary", nullptr}}}});
        // The half record gets a newline, so the next record starts on a line of its own.
        if (chance(rng, 3)) {
          std::string torn = to_compact(Json{{"timestamp", iso(t)}, {"type", "event_msg"}, {"payload", report}});
          torn.resize(torn.size() / 2);
          lines.push_back(torn + "\n");
          ++home.torn_lines;
        }
      }
      if (chance(rng, 10)) {  // the user interrupted: Codex leaves a notice of its own
        Json notice = {{"type", "message"}, {"role", "user"},
                       {"content", Json::array({{{"type", "input_text"}, {"text", "<turn_aborted>\nThe previous turn was interrupted on purpose.\n</turn_aborted>"}}})}};
        if (new_format) notice["internal_chat_message_metadata_passthrough"] = passthrough("harness");
        emit("response_item", notice);
        emit("event_msg", {{"type", "turn_aborted"}, {"turn_id", turn_id}, {"reason", "interrupted"}});
      } else {
        emit("response_item", {{"type", "message"}, {"role", "assistant"},
                               {"content", Json::array({{{"type", "output_text"}, {"text", filler(rng, 200)}}})}});
        ++listed;
        emit("event_msg", {{"type", new_format ? "task_complete" : "turn_complete"}, {"turn_id", turn_id}});
      }
      t += between(rng, 60'000, 30 * kMinuteMs);
    }
    // A rollout ending after `latest` is discarded with its counted messages, though its random
    // draws are already spent.
    if (t > latest) return;
    reports.insert(reports.end(), counted.begin(), counted.end());
    home.codex_bytes += write_lines(file, lines, t);
    home.codex_files.push_back(file);
    home.sessions.push_back({"codex", id, file, listed, last_prompt});
  }
};

// One prompt and one answer of a session at its time.
void prompt_and_answer(ClaudeWriter& claude, ClaudeWriter::Session& s, const Model& model, double& context) {
  claude.prompt(s, "Keep going with " + filler(claude.rng, 40), false);
  s.t += 3000;
  claude.message(s, model, context, false, s.id);
  context += 2000;
  claude.tool_result(s, false);
}

}  // namespace

std::string iso_of(int64_t ms) { return iso(ms); }

std::string local_date_of(int64_t ms) {
  // Rounds toward earlier time for negative values: ms = -1 gives -1 second, not 0.
  const time_t secs = static_cast<time_t>(ms / 1000 - (ms % 1000 < 0 ? 1 : 0));
  struct tm tm;
  localtime_r(&secs, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

namespace {

void add_figures(DayFigures& d, const GeneratedMessage& c) {
  d.input += c.input;
  d.output += c.output;
  d.cache_write += c.cache_write;
  d.cache_read += c.cache_read;
  d.reasoning += c.reasoning;
  d.cost += c.cost;
  d.messages += 1;
}

void add_to_row(ExpectedRow& row, const GeneratedMessage& c) {
  add_figures(row.figures, c);
  add_figures(row.models[c.model], c);
  // A `first` of 0 means unset, so the first message's stamp is taken.
  row.first = row.first == 0 ? c.stamp : std::min(row.first, c.stamp);
  row.last = std::max(row.last, c.stamp);
}

// The Monday of a "YYYY-MM-DD" date, in the same form.
std::string monday_of(const std::string& date) {
  struct tm tm = {};
  tm.tm_year = std::stoi(date.substr(0, 4)) - 1900;
  tm.tm_mon = std::stoi(date.substr(5, 2)) - 1;
  tm.tm_mday = std::stoi(date.substr(8, 2));
  const time_t t = timegm(&tm);
  struct tm back;
  gmtime_r(&t, &back);
  const int back_days = (back.tm_wday + 6) % 7;  // days since Monday
  const time_t monday = t - back_days * 86'400;
  gmtime_r(&monday, &back);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &back);
  return buf;
}

}  // namespace

// since and until compare as YYYY-MM-DD strings, inclusive, and an empty one leaves that side
// open.
std::vector<ExpectedRow> expected_report(const std::vector<GeneratedMessage>& messages, const std::string& group,
                                         const std::string& since, const std::string& until,
                                         const std::string& project, int64_t now_ms) {
  auto in_range = [&](const std::string& date) { return (since.empty() || date >= since) && (until.empty() || date <= until); };
  std::vector<ExpectedRow> rows;
  // Blocks cover messages of every project, so the project filter does not move block boundaries;
  // only messages of the filtered project add figures.
  if (group == "block") {
    std::vector<const GeneratedMessage*> sorted;
    for (const auto& m : messages) sorted.push_back(&m);
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->stamp < b->stamp; });
    std::vector<ExpectedRow> blocks;
    std::vector<int64_t> last_any;
    for (const GeneratedMessage* m : sorted) {
      // A message at or after the current block's end opens a new block starting at its hour in
      // epoch time: one at 10:37 opens 10:00 to 15:00, and one at exactly 15:00 opens the next.
      if (blocks.empty() || m->stamp >= blocks.back().end) {
        ExpectedRow& b = blocks.emplace_back();
        b.start = m->stamp / 3'600'000 * 3'600'000;
        b.end = b.start + 5 * 3'600'000;
        b.key = iso(b.start);
        last_any.push_back(0);
      }
      last_any.back() = std::max(last_any.back(), m->stamp);
      if (project.empty() || m->project == project) add_to_row(blocks.back(), *m);
    }
    for (size_t i = 0; i < blocks.size(); ++i) {
      ExpectedRow& b = blocks[i];
      // Active means now is before the block's end and its latest message of any project is under
      // five hours old.
      b.active = now_ms < b.end && now_ms - last_any[i] < 5 * 3'600'000;
      // Blocks without matching messages are dropped, and the range is tested on the local date of
      // the block's start.
      if (b.figures.messages > 0 && in_range(local_date_of(b.start))) rows.push_back(std::move(b));
    }
    return rows;
  }
  std::map<std::string, ExpectedRow> keyed;
  for (const auto& m : messages) {
    if (!project.empty() && m.project != project) continue;
    const std::string date = local_date_of(m.stamp);
    if (!in_range(date)) continue;
    // Any group other than day, week or month keys by session.
    std::string key = group == "day"     ? date
                      : group == "week"  ? monday_of(date)
                      : group == "month" ? date.substr(0, 7)
                                         : m.session;
    ExpectedRow& row = keyed[key];
    row.key = key;
    // A row takes the project of its last added message.
    row.project = m.project;
    add_to_row(row, m);
  }
  for (auto& [key, row] : keyed) rows.push_back(std::move(row));
  // Session rows are ordered by latest stamp; the others keep the map's key order.
  if (group == "session")
    std::stable_sort(rows.begin(), rows.end(), [](const ExpectedRow& a, const ExpectedRow& b) { return a.last < b.last; });
  return rows;
}

UsageHome generate_usage_home(const fs::path& home_dir, const UsageHomeShape& shape) {
  Rng rng(shape.seed);
  UsageHome home;
  ClaudeWriter claude{rng, home, {}};
  CodexWriter codex{rng, home, shape.tool_output_bytes, {}};
  const fs::path projects = home_dir / ".claude/projects";
  const fs::path rollouts = home_dir / ".codex/sessions";
  // The project count is capped at the number of names available.
  const int project_count = std::min<int>(shape.projects, static_cast<int>(std::size(kProjectNames)));
  // The last session of each project, to be resumed now and then.
  std::vector<std::optional<ClaudeWriter::Session>> last(static_cast<size_t>(project_count));
  for (int day = shape.days; day >= 0; --day) {
    // Each day gets between 0 and sessions_per_day sessions.
    const int sessions = static_cast<int>(pick(rng, static_cast<size_t>(shape.sessions_per_day) + 1));
    for (int n = 0; n < sessions; ++n) {
      const size_t p = pick(rng, static_cast<size_t>(project_count));
      const std::string cwd = std::string("/Users/dev/work/") + kProjectNames[p];
      const fs::path project_dir = projects / ("-Users-dev-work-" + std::string(kProjectNames[p]));
      const Model& model = kClaudeModels[pick(rng, std::size(kClaudeModels))];
      // Every session ends an hour before now at the latest.
      int64_t start = shape.now_ms - day * kDayMs - between(rng, 2, 20) * 3'600'000 + between(rng, 0, 3'600'000);
      const int turns = static_cast<int>(between(rng, shape.turns_min, shape.turns_max));
      ClaudeWriter::Session s;
      s.id = uuid(rng);
      s.cwd = cwd;
      s.file = project_dir / (s.id + ".jsonl");
      double context = static_cast<double>(between(rng, 12'000, 40'000));
      // A resumed session: the earlier log's lines copied whole into the new one, then more turns.
      if (last[p] && last[p]->t < start && chance(rng, 25)) {
        s.lines = last[p]->lines;
        // A torn last line gets a newline so that the copied half stays a line of its own and new
        // records start fresh.
        if (!s.lines.empty() && !s.lines.back().ends_with('\n')) s.lines.back().push_back('\n');
        s.listed = last[p]->listed;
        s.last_prompt = last[p]->last_prompt;
        context = 120'000;  // a resumed conversation starts with its history
        ++home.resumed;
      }
      s.t = start;
      claude.turns(s, project_dir, model, turns, context);
      // The dropped session's lines and counted messages are discarded, and last[p] keeps the
      // previous session.
      if (s.t >= shape.now_ms - 3'600'000) continue;  // would end too close to now: dropped
      // About one written session in twenty ends in a torn, unterminated line.
      claude.finish(s, chance(rng, 5));
      last[p] = std::move(s);
      if (shape.codex && chance(rng, 60)) {
        int64_t begin = shape.now_ms - day * kDayMs - between(rng, 3, 20) * 3'600'000;
        codex.write(rollouts, begin, cwd, static_cast<int>(between(rng, shape.turns_min, shape.turns_max)), chance(rng, 60),
                    shape.now_ms - 3'600'000);
      }
    }
  }
  // Unlike the generated sessions, this one is written even though its last messages are within
  // the final hour, so the home holds a session active at now_ms.
  if (shape.active_session) {
    const size_t p = 0;
    ClaudeWriter::Session s;
    s.id = uuid(rng);
    s.cwd = std::string("/Users/dev/work/") + kProjectNames[p];
    s.file = projects / ("-Users-dev-work-" + std::string(kProjectNames[p])) / (s.id + ".jsonl");
    const Model& model = kClaudeModels[0];
    double context = 30'000;
    for (const int64_t minutes_ago : {150, 110, 70, 35, 10}) {
      s.t = shape.now_ms - minutes_ago * kMinuteMs;
      prompt_and_answer(claude, s, model, context);
    }
    claude.finish(s, false);
    home.active_session = s.id;
  }
  // Claude messages count once, for the session whose log held them first (the copies in a
  // resumed session's log are older than its own messages, but the earlier log was written first).
  for (const auto& [key, c] : claude.messages) {
    add_to_day(home.claude_days, c);
    home.claude_messages.push_back(c);
  }
  // Codex reports need no de-duplication; each counted report was recorded once, when its rollout
  // was written.
  for (const auto& c : codex.reports) {
    add_to_day(home.codex_days, c);
    home.codex_messages.push_back(c);
  }
  return home;
}

}  // namespace tavik::test
