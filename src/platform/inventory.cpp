/*
 * Backs the inventory interface with a fixed model catalog, Antigravity id and label parsing,
 * model-name checks and a bounded child runner. provider_model looks up ids through bundled_models
 * and the two split functions. run_probe_bounded starts one child with piped output and hands each
 * pipe to a detached reader thread. Each reader fills a shared ProbeStream. The calling thread
 * polls waitpid until the child exits, the flag is set or the deadline passes. It then kills the
 * group, tells the readers to stop, waits a short grace period and copies out whatever they
 * buffered. Cleanup covers the early returns once the readers' shared state exists.
 */
#include "platform/inventory.hpp"

#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "core/text.hpp"
#include "core/thread.hpp"
#include "core/validate.hpp"
#include "platform/owned_process.hpp"

namespace tavik::inventory {

namespace {

// The bundled catalog, kept as the indented text it is shipped as.
constexpr std::string_view kCatalog = R"catalog({
  "claude": [
    {
      "id": "claude-fable-5",
      "label": "Fable 5"
    },
    {
      "id": "claude-opus-5",
      "label": "Opus 5",
      "description": "Requires Claude Code 2.1.219 or later"
    },
    {
      "id": "claude-opus-4-8",
      "label": "Opus 4.8",
      "isDefault": true
    },
    {
      "id": "sonnet",
      "label": "Sonnet"
    },
    {
      "id": "haiku",
      "label": "Haiku"
    }
  ],
  "codex": [
    {
      "id": "gpt-5.6-sol",
      "label": "GPT-5.6 Sol",
      "efforts": [
        "low",
        "medium",
        "high",
        "xhigh",
        "max",
        "ultra"
      ],
      "defaultEffort": "low"
    },
    {
      "id": "gpt-5.6-terra",
      "label": "GPT-5.6 Terra",
      "efforts": [
        "low",
        "medium",
        "high",
        "xhigh",
        "max",
        "ultra"
      ],
      "defaultEffort": "medium"
    },
    {
      "id": "gpt-5.6-luna",
      "label": "GPT-5.6 Luna",
      "efforts": [
        "low",
        "medium",
        "high",
        "xhigh",
        "max"
      ],
      "defaultEffort": "medium"
    },
    {
      "id": "gpt-5.5",
      "label": "GPT-5.5",
      "efforts": [
        "low",
        "medium",
        "high",
        "xhigh"
      ],
      "defaultEffort": "medium",
      "isDefault": true
    },
    {
      "id": "gpt-5.4",
      "label": "GPT-5.4",
      "efforts": [
        "low",
        "medium",
        "high",
        "xhigh"
      ],
      "defaultEffort": "medium"
    },
    {
      "id": "gpt-5.4-mini",
      "label": "GPT-5.4 Mini",
      "efforts": [
        "low",
        "medium",
        "high",
        "xhigh"
      ],
      "defaultEffort": "medium"
    },
    {
      "id": "gpt-5.3-codex-spark",
      "label": "GPT-5.3 Spark",
      "efforts": [
        "low",
        "medium",
        "high",
        "xhigh"
      ],
      "defaultEffort": "high"
    }
  ],
  "antigravity": [
    {
      "id": "gemini-3.5-flash",
      "label": "Gemini 3.5 Flash",
      "cliValue": "Gemini 3.5 Flash (Medium)",
      "efforts": [
        "low",
        "medium",
        "high"
      ],
      "defaultEffort": "medium"
    },
    {
      "id": "gemini-3.1-pro",
      "label": "Gemini 3.1 Pro",
      "cliValue": "Gemini 3.1 Pro (High)",
      "efforts": [
        "low",
        "high"
      ],
      "defaultEffort": "high",
      "isDefault": true
    },
    {
      "id": "claude-sonnet-4.6-thinking",
      "label": "Claude Sonnet 4.6 (Thinking)",
      "cliValue": "Claude Sonnet 4.6 (Thinking)"
    },
    {
      "id": "claude-opus-4.6-thinking",
      "label": "Claude Opus 4.6 (Thinking)",
      "cliValue": "Claude Opus 4.6 (Thinking)"
    },
    {
      "id": "gpt-oss-120b-medium",
      "label": "GPT-OSS 120B (Medium)",
      "cliValue": "GPT-OSS 120B (Medium)"
    }
  ]
}
)catalog";

// Upper bound for both model_name checks; a 101-byte name fails even if every character is
// allowed.
constexpr size_t kMaxModelBytes = 100;
constexpr size_t kProbeReadChunk = 4096;
// Sleep of a reader whose non-blocking pipe is momentarily empty, and of the post-run wait for the
// readers.
constexpr auto kProbeReadIdle = std::chrono::milliseconds(1);
constexpr auto kProbeWaitPoll = std::chrono::milliseconds(5);
// Longest the runner waits for both readers to finish after the child is gone; past it, only what
// is buffered by then is returned.
constexpr auto kProbeReaderGrace = std::chrono::milliseconds(100);

// Antigravity effort words: lower-case form and the form written in labels.
constexpr std::pair<std::string_view, std::string_view> kEfforts[] = {
    {"low", "Low"}, {"medium", "Medium"}, {"high", "High"}, {"xhigh", "XHigh"}, {"max", "Max"}};

// Only ASCII letters are folded, so "HIGH" and "High" both give "high". A word outside kEfforts
// gives nullopt, including the empty suffix of an id ending in '-'.
std::optional<std::string> effort_word(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const auto& [word, label] : kEfforts)
    if (word == lower) return lower;
  return std::nullopt;
}

// Maps a lower-case effort to its label form, for example "xhigh" to "XHigh". A word not in the
// table comes back unchanged.
std::string_view effort_label(std::string_view word) {
  for (const auto& [w, label] : kEfforts)
    if (w == word) return label;
  return word;
}

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// A name is 1..kMaxModelBytes bytes and begins with an ASCII letter or digit. Every byte, the
// first included, must be alphanumeric or accepted by `extra`.
template <class Extra>
bool model_name(std::string_view s, Extra extra) {
  if (s.empty() || s.size() > kMaxModelBytes || !ascii_alnum(s.front())) return false;
  return std::all_of(s.begin(), s.end(), [&](char c) { return ascii_alnum(c) || extra(c); });
}

// One output stream of a probe child: bytes kept up to the limit, and whether its reader is done.
struct ProbeStream {
  // Guards `bytes`, which the reader thread appends to while the runner may copy it.
  std::mutex mutex;
  std::string bytes;
  // Set by the reader only after it has closed its descriptor. The release store pairs with the
  // runner's acquire loads.
  std::atomic<bool> done{false};
};

// Reads until end of file or a hard error. The stop flag is only consulted when the non-blocking
// pipe is empty, so data already waiting is still drained first.
void read_stream(UniqueFd fd, std::shared_ptr<ProbeStream> stream, std::shared_ptr<std::atomic<bool>> stop,
                 size_t limit) {
  char chunk[kProbeReadChunk];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n > 0) {
      std::lock_guard lock(stream->mutex);
      // Room left under the cap, kept from underflowing once the buffer is full. With limit 10, 8
      // bytes kept and a 5-byte read, 2 bytes are appended.
      const size_t room = limit - std::min(limit, stream->bytes.size());
      stream->bytes.append(chunk, std::min(room, static_cast<size_t>(n)));
      continue;  // past the limit the pipe is still drained, so the child never blocks on it
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (stop->load(std::memory_order_acquire)) break;
      std::this_thread::sleep_for(kProbeReadIdle);
      continue;
    }
    break;
  }
  fd.reset();
  stream->done.store(true, std::memory_order_release);
}

// Kills the group on every way out of the runner once the readers exist.
struct Cleanup {
  // Both members are shared with the reader threads and the owned-process registry, so they
  // outlive this object if needed.
  std::shared_ptr<ProcessGroup> group;
  std::shared_ptr<std::atomic<bool>> stop;
  // Runs on every return after construction, including failures, so no reader spins forever on an
  // empty pipe.
  ~Cleanup() {
    stop->store(true, std::memory_order_release);
    group->signal(SIGKILL);
  }
};

// Retries only on EINTR and returns the raw status word for the W* macros.
Result<int> wait_blocking(pid_t pid) {
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) >= 0) return status;
    if (errno != EINTR) return fail(Error::io_errno(errno));
  }
}

// stat follows symbolic links, so a link to a directory counts as one.
bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Json bundled_models(std::string_view provider) {
  // A parse failure of the catalog yields an empty array rather than an error.
  auto catalog = try_parse_json(kCatalog);
  if (!catalog) return Json::array();
  const Json* models = member(*catalog, provider);
  return models ? *models : Json::array();
}

std::optional<std::pair<std::string, std::string>> split_antigravity_id(std::string_view id) {
  // Splitting at the last '-' keeps dashes inside the base: "gemini-3.1-pro-low" gives base
  // "gemini-3.1-pro" and effort "low".
  const size_t dash = id.rfind('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view base = id.substr(0, dash);
  if (!valid_token(base)) return std::nullopt;
  auto effort = effort_word(id.substr(dash + 1));
  if (!effort) return std::nullopt;
  return std::pair{std::string(base), std::move(*effort)};
}

std::optional<std::pair<std::string, std::string>> split_antigravity_label(std::string_view label) {
  if (!label.ends_with(')')) return std::nullopt;
  // Searches backwards from the closing ')', so the last '(' opens the effort. For "Gemini 3.1 Pro
  // (High)", open is 15, the inner text is "High" and the trimmed base is "Gemini 3.1 Pro".
  const size_t open = label.rfind('(', label.size() - 1);
  if (open == std::string_view::npos) return std::nullopt;
  std::string_view base = trim(label.substr(0, open));
  if (base.empty()) return std::nullopt;
  auto effort = effort_word(label.substr(open + 1, label.size() - 1 - (open + 1)));
  if (!effort) return std::nullopt;
  return std::pair{std::string(base), std::move(*effort)};
}

// An exact id with a cliValue wins. For Antigravity, "gemini-3.1-pro-low" has no entry, so it is
// split, the base's cliValue "Gemini 3.1 Pro (High)" is cut back to "Gemini 3.1 Pro", and "Gemini
// 3.1 Pro (Low)" is returned. If a cliValue's parenthesis is not an effort, the whole cliValue is
// kept as the base. Ids of the other providers have no cliValue and fall through unchanged.
std::string provider_model(std::string_view provider, std::string_view model) {
  const Json models = bundled_models(provider);
  auto find = [&](std::string_view id) -> const Json* {
    for (const Json& entry : models)
      if (auto entry_id = member_string(entry, "id"); entry_id && *entry_id == id) return &entry;
    return nullptr;
  };
  if (const Json* entry = find(model))
    if (auto cli = member_string(*entry, "cliValue")) return std::string(*cli);
  if (provider == "antigravity") {
    if (auto split = split_antigravity_id(model)) {
      if (const Json* entry = find(split->first)) {
        if (auto cli = member_string(*entry, "cliValue")) {
          auto label = split_antigravity_label(*cli);
          std::string base = label ? label->first : std::string(*cli);
          return base + " (" + std::string(effort_label(split->second)) + ")";
        }
      }
    }
  }
  return std::string(model);
}

bool safe_claude_model(std::string_view s) {
  return model_name(s, [](char c) { return c == '-' || c == '.' || c == '[' || c == ']' || c == '_'; });
}

bool safe_model_label(std::string_view s) {
  return model_name(s, [](char c) {
    return c == ' ' || c == '(' || c == ')' || c == '+' || c == '-' || c == '.' || c == '_';
  });
}

Result<ProbeOutput> run_probe_bounded(const ProcessSpec& spec, std::chrono::milliseconds time_limit,
                                      const OwnerFlag& cancel, size_t output_limit) {
  // Out-of-range arguments are capped, not refused. A negative time limit becomes zero, so a child
  // still running at the first poll is killed at once.
  output_limit = std::min(output_limit, kMaxProbeOutputBytes);
  time_limit = std::clamp(time_limit, std::chrono::milliseconds(0), kMaxProbeTime);
  if (!safe_absolute_path(spec.program) ||
      (spec.working_directory &&
       (!safe_absolute_path(*spec.working_directory) || !is_directory(*spec.working_directory))))
    return fail_message("Invalid probe executable or working directory");
  // An empty flag means the run can never be cancelled.
  auto cancelled = [&] { return cancel && cancel->load(std::memory_order_acquire); };
  if (cancelled()) return fail(Error::closed());

  auto child = spawn_child(spec, ChildStdio{StdioMode::Null, StdioMode::Pipe, StdioMode::Pipe});
  if (!child) return fail(child.error());
  const pid_t pid = child->pid;
  auto group = std::make_shared<ProcessGroup>(pid);
  if (cancel) owned_process::register_key(group, cancel);

  auto out = std::make_shared<ProbeStream>();
  auto err = std::make_shared<ProbeStream>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // Created before anything else can fail, so every later return kills the group and releases the
  // readers.
  Cleanup cleanup{group, stop};

  // The readers rely on non-blocking reads to notice `stop`. If this fails, no reader owns the
  // pipes yet, so the child and the descriptors are cleaned up here.
  for (int fd : {child->output.get(), child->error.get()}) {
    if (auto nb = set_nonblocking(fd); !nb) {
      kill_and_reap(pid);
      child->output.reset();
      child->error.reset();
      return fail(nb.error());
    }
  }
  // The threads are detached and own their descriptor and shared pointers, so the buffers stay
  // alive even if the runner returns before they finish.
  start_thread([fd = std::move(child->output), out, stop, output_limit]() mutable {
    read_stream(std::move(fd), std::move(out), std::move(stop), output_limit);
  }).detach();
  start_thread([fd = std::move(child->error), err, stop, output_limit]() mutable {
    read_stream(std::move(fd), std::move(err), std::move(stop), output_limit);
  }).detach();

  const auto deadline = std::chrono::steady_clock::now() + time_limit;
  int status = 0;
  bool timed_out = false;
  for (;;) {
    // WNOHANG returns 0 while the child runs; the loop then sleeps kProbeWaitPoll and checks
    // cancellation and the deadline.
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      kill_and_reap(pid);
      return fail(Error::io_errno(e));
    }
    if (r == pid) break;
    // Cancellation also takes this branch and marks the run timed out, but the check after the
    // grace period turns it into the closed error.
    if (cancelled() || std::chrono::steady_clock::now() >= deadline) {
      group->signal(SIGKILL);
      (void)::kill(pid, SIGKILL);
      auto reaped = wait_blocking(pid);
      if (!reaped) return fail(reaped.error());
      status = *reaped;
      timed_out = true;
      break;
    }
    std::this_thread::sleep_for(kProbeWaitPoll);
  }

  // Whatever the child left behind in its group (and holding the pipes) goes now.
  group->signal(SIGKILL);
  // Stop is set only after the group kill, so pipes whose writers are gone reach end of file and
  // the readers exit on their own.
  stop->store(true, std::memory_order_release);
  const auto grace_end = std::chrono::steady_clock::now() + kProbeReaderGrace;
  while ((!out->done.load(std::memory_order_acquire) || !err->done.load(std::memory_order_acquire)) &&
         std::chrono::steady_clock::now() < grace_end)
    std::this_thread::sleep_for(kProbeReadIdle);

  // A cancellation seen after the child exited still discards the output.
  if (cancelled()) return fail(Error::closed());
  ProbeOutput result;
  {
    std::lock_guard lock(out->mutex);
    result.standard_output = utf8_lossy(out->bytes);
  }
  {
    std::lock_guard lock(err->mutex);
    result.standard_error = utf8_lossy(err->bytes);
  }
  // A timed-out or signalled child leaves exit_code empty.
  if (!timed_out && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  result.timed_out = timed_out;
  return result;
}

}  // namespace tavik::inventory
