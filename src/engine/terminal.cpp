#include "engine/terminal.hpp"

#include <sys/stat.h>

#include <simdjson.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cstring>

#include "core/text.hpp"
#include "core/thread.hpp"
#include "core/validate.hpp"
#include "engine/protocol.hpp"

namespace tavik {

namespace {

// A safety net only: requests, terminal output and exits, and shutdown all wake the worker.
constexpr auto kIdleWait = Millis(1000);
constexpr auto kHangupGrace = Millis(250);
// Output already waiting is joined into frames of at most this much text: one frame (one
// serialization, one write) per 32 KiB rather than per read of the PTY.
constexpr size_t kFrameText = 32 * 1024;
// Output that keeps coming (polls finding text less than kStreamGap apart) has, past
// kStreamText, come from a program writing as fast as it can: while its polls find less than a
// frame's worth, the worker then lets output gather for a moment before each poll. Waking once
// per small block costs more than the block; the pause is far below what a person notices, and
// short output, typing above all, goes out at once. A program that fills whole blocks (the
// reader gathers up to a frame's worth per wake-up) needs no pause.
constexpr size_t kStreamText = 16 * 1024;
constexpr auto kStreamGap = Millis(2);
constexpr auto kBurstPause = std::chrono::microseconds(500);
// How long shutdown waits for killed programs to be reaped before leaving them to their waiters.
constexpr auto kReapGrace = Millis(1000);
constexpr auto kReapCheck = Millis(2);
constexpr size_t kEventsPerPoll = 64;
constexpr size_t kMaxInputUnits = 65536;
constexpr size_t kInputPieceBytes = 65536;
constexpr uint64_t kMaxGeneration = 9007199254740991ULL;  // 2^53 - 1, exact in the host's numbers
constexpr size_t kMaxArgs = 32;
constexpr size_t kMaxArgBytes = 4096;
constexpr size_t kMaxEnvEntries = 4096;
constexpr uint32_t kDefaultCols = 80;
constexpr uint32_t kDefaultRows = 24;
constexpr int64_t kMaxDimension = kTerminalMaxDimension;
constexpr uint32_t kFailureExitCode = 1;

constexpr std::string_view kInvalidString = "Invalid terminal string";
constexpr std::string_view kInvalidPanel = "Invalid terminal panel";
constexpr std::string_view kInvalidGeneration = "Invalid terminal generation";
constexpr std::string_view kInvalidDimensions = "Invalid terminal dimensions";
constexpr std::string_view kStaleGeneration = "Stale terminal generation";
constexpr std::string_view kTooManyTerminals = "Too many terminals";
constexpr std::string_view kInputOverLimit = "Terminal input exceeds limit";
constexpr std::string_view kInvalidExecutable = "Invalid terminal executable";
constexpr std::string_view kInvalidDirectory = "Invalid terminal directory";
constexpr std::string_view kNotAbsolute = "not an absolute path without .. parts";
constexpr std::string_view kNoSuchFolder = "no such folder";
constexpr std::string_view kInvalidArguments = "Invalid terminal arguments";
constexpr std::string_view kTooManyArguments = "Too many terminal arguments";
constexpr std::string_view kInvalidArgument = "Invalid terminal argument";
constexpr std::string_view kInvalidEnvironment = "Invalid terminal environment";
constexpr std::string_view kEnvironmentOverLimit = "Terminal environment exceeds limit";
constexpr std::string_view kOperationFailed = "Terminal operation failed";

// The refusals of a request, each naming what was wrong: the engine's own texts, which the host
// is told as they are (after ": " some add the parameter or the reason). Any other failure
// carries the system's own words, which the host is not told.
constexpr std::string_view kRefusals[] = {
    kInvalidString,       kInvalidPanel,     kInvalidGeneration,  kInvalidDimensions, kStaleGeneration,
    kTooManyTerminals,    kInputOverLimit,   kInvalidExecutable,  kInvalidDirectory,  kInvalidArguments,
    kTooManyArguments,    kInvalidArgument,  kInvalidEnvironment, kEnvironmentOverLimit,
};

Error invalid(std::string_view text) { return Error::message(std::string(text)); }
Error invalid(std::string_view text, std::string_view detail) {
  return Error::message(std::string(text) + ": " + std::string(detail));
}

// What the host is told of a failed request.
std::string reply_message(const Error& error) {
  if (error.kind() == ErrorKind::Message) {
    const std::string text = error.display();
    for (std::string_view refusal : kRefusals)
      if (text.starts_with(refusal) && (text.size() == refusal.size() || text.compare(refusal.size(), 2, ": ") == 0))
        return text;
  }
  return std::string(kOperationFailed);
}

Result<std::string> string(const Json& params, std::string_view key) {
  auto value = member_string(params, key);
  if (!value) return fail(invalid(kInvalidString, key));
  return std::string(*value);
}

std::optional<int64_t> integer(const Json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) {
    const auto n = v->get<uint64_t>();
    if (n > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(n);
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  return std::nullopt;
}

Result<uint32_t> dimension(const Json& params, std::string_view key, uint32_t fallback) {
  const Json* v = member(params, key);
  if (!v) return fallback;
  auto n = integer(v);
  if (!n || *n < 1 || *n > kMaxDimension) return fail(invalid(kInvalidDimensions));
  return static_cast<uint32_t>(*n);
}

Result<std::string> panel_id(const Json& params) {
  auto panel = string(params, "panelId");
  if (!panel) return panel;
  if (!valid_id(*panel)) return fail(invalid(kInvalidPanel));
  return panel;
}

Result<uint64_t> generation(const Json& params) {
  auto n = integer(member(params, "generation"));
  if (!n || *n < 1 || static_cast<uint64_t>(*n) > kMaxGeneration) return fail(invalid(kInvalidGeneration));
  return static_cast<uint64_t>(*n);
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Json ok_true() {
  Json result = Json::object();
  result["ok"] = true;
  return result;
}

Json data_event(const std::string& panel, uint64_t generation, std::string text) {
  Json body = Json::object();
  body["type"] = "terminal.data";
  body["panelId"] = panel;
  body["generation"] = generation;
  body["data"] = std::move(text);
  return body;
}

Json exit_event(const std::string& panel, uint64_t generation, uint32_t code) {
  Json body = Json::object();
  body["type"] = "terminal.exit";
  body["panelId"] = panel;
  body["generation"] = generation;
  body["code"] = code;
  return body;
}

bool valid_utf8(std::string_view s) { return simdjson::validate_utf8(s.data(), s.size()); }

std::string lossy(std::string_view s) { return valid_utf8(s) ? std::string(s) : utf8_lossy(s); }

bool continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Length of a sequence announced by lead byte `b`, 0 when `b` cannot start one.
size_t sequence_length(unsigned char b) {
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}

// Whether `b` may follow lead byte `lead` as its first continuation (this excludes overlong
// forms, surrogates and code points past U+10FFFF).
bool valid_second(unsigned char lead, unsigned char b) {
  switch (lead) {
    case 0xE0: return b >= 0xA0 && b <= 0xBF;
    case 0xED: return b >= 0x80 && b <= 0x9F;
    case 0xF0: return b >= 0x90 && b <= 0xBF;
    case 0xF4: return b >= 0x80 && b <= 0x8F;
    default: return continuation(b);
  }
}

// Bytes at the end of `s` that begin a valid sequence still waiting for its rest.
size_t incomplete_tail(std::string_view s) {
  const size_t look = std::min<size_t>(s.size(), 3);
  for (size_t k = 1; k <= look; ++k) {
    const size_t start = s.size() - k;
    const auto lead = static_cast<unsigned char>(s[start]);
    if (continuation(lead)) continue;
    if (sequence_length(lead) <= k) return 0;
    for (size_t j = start + 1; j < s.size(); ++j) {
      const auto b = static_cast<unsigned char>(s[j]);
      if (j == start + 1 ? !valid_second(lead, b) : !continuation(b)) return 0;
    }
    return k;
  }
  return 0;
}

}  // namespace

std::string Utf8Stream::push(std::string_view bytes, bool final) {
  if (pending_.empty() && !final) {
    // The common case: no carried bytes, so decode straight from the input.
    const size_t held = incomplete_tail(bytes);
    std::string text = lossy(bytes.substr(0, bytes.size() - held));
    pending_.assign(bytes.substr(bytes.size() - held));
    return text;
  }
  pending_.append(bytes);
  const size_t held = final ? 0 : incomplete_tail(pending_);
  std::string text = lossy(std::string_view(pending_).substr(0, pending_.size() - held));
  pending_.erase(0, pending_.size() - held);
  return text;
}

std::string Utf8Stream::push_owned(std::string&& bytes, bool final) {
  if (pending_.empty() && !final) {
    const size_t held = incomplete_tail(bytes);
    if (valid_utf8(std::string_view(bytes).substr(0, bytes.size() - held))) {
      pending_.assign(bytes, bytes.size() - held, held);
      bytes.resize(bytes.size() - held);
      return std::move(bytes);
    }
  }
  return push(std::string_view(bytes), final);
}

TerminalHost::TerminalHost(std::shared_ptr<Wakeup> wakeup) : wakeup_(std::move(wakeup)) {}
TerminalHost::~TerminalHost() { shutdown(); }

std::optional<Result<Json>> TerminalHost::dispatch(std::string_view method, const Json& params) {
  using Handler = Result<Json> (TerminalHost::*)(const std::string&, uint64_t, const Json&);
  Handler handler = nullptr;
  if (method == "terminal.start") handler = &TerminalHost::start;
  else if (method == "terminal.input") handler = &TerminalHost::input;
  else if (method == "terminal.resize") handler = &TerminalHost::resize;
  else if (method == "terminal.kill") handler = &TerminalHost::kill;
  else if (method == "terminal.killAll") {
    shutdown();
    return Result<Json>(ok_true());
  } else {
    return std::nullopt;
  }
  auto panel = panel_id(params);
  if (!panel) return Result<Json>(fail(panel.error()));
  auto gen = generation(params);
  if (!gen) return Result<Json>(fail(gen.error()));
  return (this->*handler)(*panel, *gen, params);
}

TerminalHost::Entry* TerminalHost::live(const std::string& panel, uint64_t generation) {
  auto it = terminals_.find(panel);
  if (it == terminals_.end() || it->second.generation != generation) return nullptr;
  return &it->second;
}

Result<Json> TerminalHost::start(const std::string& panel, uint64_t gen, const Json& params) {
  auto existing = terminals_.find(panel);
  if (existing != terminals_.end()) {
    if (existing->second.generation > gen) return fail(invalid(kStaleGeneration));
    if (existing->second.generation == gen) {
      auto cols = dimension(params, "cols", kDefaultCols);
      if (!cols) return fail(cols.error());
      auto rows = dimension(params, "rows", kDefaultRows);
      if (!rows) return fail(rows.error());
      auto resized = existing->second.terminal->resize(*cols, *rows);
      if (!resized) return fail(resized.error());
      return ok_true();
    }
  } else if (terminals_.size() + exiting_.size() >= kMaxTerminals) {
    return fail(invalid(kTooManyTerminals));
  }

  auto executable = string(params, "executable");
  if (!executable) return fail(executable.error());
  auto cwd = string(params, "cwd");
  if (!cwd) return fail(cwd.error());
  if (!safe_absolute_path(*executable)) return fail(invalid(kInvalidExecutable, kNotAbsolute));
  if (!safe_absolute_path(*cwd)) return fail(invalid(kInvalidDirectory, kNotAbsolute));
  if (!is_directory(*cwd)) return fail(invalid(kInvalidDirectory, kNoSuchFolder));

  const Json* args_value = member(params, "args");
  if (!args_value || !args_value->is_array()) return fail(invalid(kInvalidArguments));
  if (args_value->size() > kMaxArgs) return fail(invalid(kTooManyArguments));
  std::vector<std::string> args;
  for (const auto& a : *args_value) {
    if (!a.is_string()) return fail(invalid(kInvalidArgument));
    const auto& s = a.get_ref<const std::string&>();
    if (s.size() > kMaxArgBytes || s.find('\0') != std::string::npos) return fail(invalid(kInvalidArgument));
    args.push_back(s);
  }

  const Json* env_value = member(params, "env");
  if (!env_value || !env_value->is_object()) return fail(invalid(kInvalidEnvironment));
  if (env_value->size() > kMaxEnvEntries) return fail(invalid(kEnvironmentOverLimit));
  std::map<std::string, std::string> env;
  for (const auto& [name, value] : env_value->items()) {
    if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos ||
        !value.is_string() || value.get_ref<const std::string&>().find('\0') != std::string::npos)
      return fail(invalid(kInvalidEnvironment));
    env.insert_or_assign(name, value.get<std::string>());
  }

  auto cols = dimension(params, "cols", kDefaultCols);
  if (!cols) return fail(cols.error());
  auto rows = dimension(params, "rows", kDefaultRows);
  if (!rows) return fail(rows.error());

  auto terminal = Terminal::spawn(*executable, args, *cwd, env, *cols, *rows, wakeup_);
  if (!terminal) {
    Json result = Json::object();
    result["ok"] = false;
    result["error"] = terminal.error().display();
    return result;
  }
  Entry entry;
  entry.terminal = std::move(*terminal);
  entry.generation = gen;
  // Assigning drops the older terminal, which shuts it down without an exit event.
  terminals_.insert_or_assign(panel, std::move(entry));
  return ok_true();
}

Result<Json> TerminalHost::input(const std::string& panel, uint64_t gen, const Json& params) {
  Entry* entry = live(panel, gen);
  if (!entry) return ok_true();
  auto data = string(params, "data");
  if (!data) return fail(data.error());
  if (utf16_len(*data) > kMaxInputUnits) return fail(invalid(kInputOverLimit));
  std::string_view rest = *data;
  while (!rest.empty()) {
    const size_t n = std::min(rest.size(), kInputPieceBytes);
    auto written = entry->terminal->input(rest.substr(0, n));
    if (!written) return fail(written.error());
    rest.remove_prefix(n);
  }
  return ok_true();
}

Result<Json> TerminalHost::resize(const std::string& panel, uint64_t gen, const Json& params) {
  Entry* entry = live(panel, gen);
  if (!entry) return ok_true();
  auto cols = dimension(params, "cols", kDefaultCols);
  if (!cols) return fail(cols.error());
  auto rows = dimension(params, "rows", kDefaultRows);
  if (!rows) return fail(rows.error());
  // A program that is already gone cannot be resized; its exit event tells the host.
  (void)entry->terminal->resize(*cols, *rows);
  return ok_true();
}

Result<Json> TerminalHost::kill(const std::string& panel, uint64_t gen, const Json& params) {
  auto it = terminals_.find(panel);
  if (it == terminals_.end() || it->second.generation != gen) return ok_true();
  Entry entry = std::move(it->second);
  terminals_.erase(it);
  const Json* silent = member(params, "silent");
  if (silent && silent->is_boolean() && silent->get<bool>()) return ok_true();  // dropped: shut down
  entry.terminal->hangup();
  exiting_.push_back(Exiting{panel, std::move(entry), SteadyClock::now()});
  return ok_true();
}

void TerminalHost::finish(const std::string& panel, Entry& entry, uint32_t code, std::vector<Json>& out) {
  std::string text = entry.stream.push({}, true);
  if (!text.empty()) out.push_back(data_event(panel, entry.generation, std::move(text)));
  out.push_back(exit_event(panel, entry.generation, code));
}

TerminalHost::Drained TerminalHost::drain(const std::string& panel, Entry& entry, std::vector<Json>& out) {
  std::string text;  // decoded output not yet in a frame
  auto flush = [&] {
    polled_text_ += text.size();
    if (!text.empty()) out.push_back(data_event(panel, entry.generation, std::move(text)));
    text.clear();
  };
  for (size_t i = 0; i < kEventsPerPoll; ++i) {
    auto event = entry.terminal->try_recv();
    if (!event) {
      flush();
      return event.error() == RecvError::Disconnected ? Drained::Disconnected : Drained::Empty;
    }
    if (auto* output = std::get_if<TerminalOutput>(&*event)) {
      std::string piece = entry.stream.push_owned(std::move(output->bytes), false);
      if (text.size() + piece.size() > kFrameText) flush();
      if (piece.size() > kFrameText) {
        // A whole block with a character held back from the last one, or bytes that became
        // replacement characters, can be more than a frame holds: it goes out in frames cut
        // between characters.
        std::string_view rest = piece;
        while (rest.size() > kFrameText) {
          size_t cut = kFrameText;
          while (continuation(static_cast<unsigned char>(rest[cut]))) --cut;
          text.assign(rest.substr(0, cut));
          flush();
          rest.remove_prefix(cut);
        }
        text.assign(rest);
      } else if (text.empty()) {
        text = std::move(piece);
      } else {
        text += piece;
      }
      continue;
    }
    flush();
    const auto* exit = std::get_if<TerminalExit>(&*event);
    finish(panel, entry, exit ? exit->code : kFailureExitCode, out);
    return Drained::Exited;
  }
  flush();
  backlog_ = true;
  return Drained::More;
}

std::vector<Json> TerminalHost::poll() {
  release_finished();
  std::vector<Json> out;
  polled_text_ = 0;
  backlog_ = false;
  const auto now = SteadyClock::now();
  for (size_t i = 0; i < exiting_.size();) {
    auto& x = exiting_[i];
    const bool overdue = now - x.hung_up >= kHangupGrace;
    if (overdue) {
      x.entry.terminal->shutdown();  // repeated calls do nothing
      x.forced = true;
    }
    const Drained drained = drain(x.panel, x.entry, out);
    bool done = drained == Drained::Exited;
    if (!done && overdue && drained != Drained::More) {
      // A terminal shut down by force sends no exit event of its own; its status tells.
      if (auto code = x.entry.terminal->exit_code()) {
        finish(x.panel, x.entry, *code, out);
        done = true;
      }
    }
    if (done) {
      finished_.push_back(std::move(x.entry.terminal));
      exiting_.erase(exiting_.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
  for (auto it = terminals_.begin(); it != terminals_.end();) {
    const Drained drained = drain(it->first, it->second, out);
    bool done = drained == Drained::Exited;
    if (drained == Drained::Disconnected) {
      // A reader that gave up waiting for the exit status (the program closed the terminal but
      // kept running) sends no exit event; report the exit once the waiter has seen it, so the
      // panel is never left open on a finished program.
      if (auto code = it->second.terminal->exit_code()) {
        finish(it->first, it->second, *code, out);
        done = true;
      }
    }
    if (done) {
      finished_.push_back(std::move(it->second.terminal));
      it = terminals_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

std::optional<Instant> TerminalHost::next_deadline() const {
  std::optional<Instant> next;
  for (const auto& x : exiting_) {
    // Once forced down, what is left (the end of its events, its exit status) wakes the worker.
    if (x.forced) continue;
    const Instant due = x.hung_up + kHangupGrace;
    if (!next || due < *next) next = due;
  }
  return next;
}

void TerminalHost::release_finished() { finished_.clear(); }

void TerminalHost::shutdown() {
  release_finished();
  std::vector<std::unique_ptr<Terminal>> all;
  for (auto& [panel, entry] : terminals_) all.push_back(std::move(entry.terminal));
  for (auto& x : exiting_) all.push_back(std::move(x.entry.terminal));
  terminals_.clear();
  exiting_.clear();
  if (all.empty()) return;
  // Kill every group first so the programs die together, then give their waiters a moment to
  // reap them: nothing the engine started is left running or unreaped when this returns.
  for (auto& t : all) t->shutdown();
  const auto deadline = SteadyClock::now() + kReapGrace;
  for (auto& t : all)
    while (!t->reaped() && SteadyClock::now() < deadline) std::this_thread::sleep_for(kReapCheck);
  all.clear();
}

std::thread spawn_terminal_worker(Receiver<frame::Request> requests, Sender<Json> output,
                                  std::shared_ptr<std::atomic<bool>> shutdown, std::shared_ptr<Wakeup> wakeup,
                                  std::function<void()> on_end) {
  return start_thread([requests = std::move(requests), output = std::move(output), shutdown = std::move(shutdown),
                       wakeup = std::move(wakeup), on_end = std::move(on_end)]() mutable {
    TerminalHost host(wakeup);
    size_t stream_text = 0;  // text of the polls since output last paused for kStreamGap
    Instant last_text{};
    while (!shutdown->load(std::memory_order_acquire)) {
      // Read before looking for work: whatever arrives after this is seen by the wait below.
      const uint64_t seen = wakeup->sequence();
      auto request = requests.try_recv();
      if (request) {
        auto outcome = host.dispatch(request->method, request->params);
        Json reply;
        if (!outcome)
          reply = frame::error(request->id, "method_not_found", "Unknown terminal method");
        else if (*outcome)
          reply = frame::ok(request->id, std::move(**outcome));
        else
          reply = frame::error(request->id, "terminal_error", reply_message(outcome->error()));
        if (!emit(output, *shutdown, std::move(reply))) break;
      } else if (request.error() == RecvError::Disconnected) {
        break;
      }
      auto events = host.poll();
      bool failed = false;
      for (auto& body : events) {
        if (!emit(output, *shutdown, frame::event(std::move(body)))) {
          failed = true;
          break;
        }
      }
      if (failed) break;
      host.release_finished();  // after the exits went out, not before
      if (host.polled_text() > 0) {
        const Instant now = SteadyClock::now();
        stream_text = now - last_text < kStreamGap ? stream_text + host.polled_text() : host.polled_text();
        last_text = now;
        // Behind a terminal (more waited than one poll takes), the worker goes straight on.
        if (stream_text >= kStreamText && host.polled_text() < kFrameText && !host.backlogged())
          std::this_thread::sleep_for(kBurstPause);
      }
      // A terminal may hold more than one poll takes, and the queue more requests.
      if (request || !events.empty()) continue;
      auto wait = kIdleWait;
      if (auto deadline = host.next_deadline())
        wait = std::clamp(std::chrono::duration_cast<Millis>(*deadline - SteadyClock::now() + Millis(1)), Millis(0),
                          kIdleWait);
      wakeup->wait(seen, wait);
    }
    host.shutdown();
    if (on_end) on_end();
  });
}

namespace {

// Writes the JSON escape of `c` (a quote, a backslash or a control character) at `out`, the
// way to_compact does: short escapes where JSON has them, \u00xx for the others.
char* put_escape(char* out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  char letter = 0;
  switch (c) {
    case '"': letter = '"'; break;
    case '\\': letter = '\\'; break;
    case '\b': letter = 'b'; break;
    case '\t': letter = 't'; break;
    case '\n': letter = 'n'; break;
    case '\f': letter = 'f'; break;
    case '\r': letter = 'r'; break;
    default: break;
  }
  *out++ = '\\';
  if (letter != 0) {
    *out++ = letter;
    return out;
  }
  const char escape[] = {'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
  std::memcpy(out, escape, sizeof escape);
  return out + sizeof escape;
}

bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// The longest a string of `n` bytes becomes: every byte a \u00xx escape, and the quotes.
constexpr size_t kMaxEscapeGrowth = 6;

// `s`, valid UTF-8, appended to `out` as a JSON string the way to_compact writes it; every byte
// that needs no escape is copied as it is. Terminal text has an escape (the "\r\n" of each line)
// every few dozen bytes, so the bytes are stored sixteen at a time and the first one that needs
// an escape is found from one mask, with no per-byte branch and no per-piece append.
void append_json_string(std::string& out, std::string_view s) {
  const size_t base = out.size();
  out.resize_and_overwrite(base + s.size() * kMaxEscapeGrowth + 2, [&](char* buffer, size_t) {
    char* o = buffer + base;
    *o++ = '"';
    const char* p = s.data();
    const char* const end = p + s.size();
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), top_control = _mm_set1_epi8(0x1F);
    while (end - p >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
      const __m128i flagged = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                           _mm_cmpeq_epi8(_mm_min_epu8(v, top_control), v));  // v <= 0x1F
      const auto mask = static_cast<unsigned>(_mm_movemask_epi8(flagged));
      if (mask == 0) {
        p += 16;
        o += 16;
        continue;
      }
      const int at = std::countr_zero(mask);
      p += at;
      o = put_escape(o + at, static_cast<unsigned char>(*p++));
    }
#endif
    for (; p < end; ++p) {
      const auto c = static_cast<unsigned char>(*p);
      if (needs_escape(c))
        o = put_escape(o, c);
      else
        *o++ = static_cast<char>(c);
    }
    *o++ = '"';
    return static_cast<size_t>(o - buffer);
  });
}

}  // namespace

bool append_terminal_data_frame(const Json& frame, std::string& out) {
  if (!frame.is_object() || frame.size() != 1 || frame.begin().key() != "event") return false;
  const Json& body = frame.begin().value();
  if (!body.is_object() || body.size() != 4) return false;
  auto it = body.begin();
  const Json& type = (it++).value();
  if (body.begin().key() != "type" || !type.is_string() || type.get_ref<const std::string&>() != "terminal.data")
    return false;
  if (it.key() != "panelId" || !it.value().is_string()) return false;
  const std::string& panel = (it++).value().get_ref<const std::string&>();
  if (it.key() != "generation" || !(it.value().is_number_unsigned() || it.value().is_number_integer())) return false;
  const Json& generation = (it++).value();
  if (it.key() != "data" || !it.value().is_string()) return false;
  const std::string& data = it.value().get_ref<const std::string&>();
  if (!valid_utf8(panel) || !valid_utf8(data)) return false;
  out += R"({"event":{"type":"terminal.data","panelId":)";
  append_json_string(out, panel);
  out += R"(,"generation":)";
  out += generation.is_number_unsigned() ? std::to_string(generation.get<uint64_t>())
                                         : std::to_string(generation.get<int64_t>());
  out += R"(,"data":)";
  append_json_string(out, data);
  out += "}}";
  return true;
}

}  // namespace tavik
