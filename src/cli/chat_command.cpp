// tavik chat: one agent session, line by line. The user's lines become "agent.send" prompts;
// the session's events come back as streamed text, one line per tool call, and prompts for the
// agent's permission requests and questions, answered with "agent.permission" and
// "agent.userInput". Ctrl-C sends "agent.interrupt" during a turn; a second Ctrl-C, Ctrl-C while
// idle, Ctrl-D or /quit end the session, and closing the engine's input ends its agents.
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cli/app.hpp"
#include "cli/commands.hpp"
#include "cli/format.hpp"
#include "cli/signals.hpp"

namespace tavik::cli {

namespace {

// Printed once under the session's header when the chat starts, and again whenever the user types
// /help.
constexpr const char* kChatCommands =
    "Commands: /mode MODE changes the permission mode, /quit ends the session.\n"
    "Ctrl-C interrupts a turn; Ctrl-C again, or Ctrl-D, quits.\n";

// Every request this chat sends carries this panel id, except agent.title. on_event drops any
// event whose panelId differs.
constexpr const char* kPanel = "tavik-chat";
// Used as the input prompt only when standard input is a terminal; on a pipe the prompt is empty.
constexpr const char* kPromptMark = "› ";

// The permission modes each agent accepts, checked for both --mode and /mode. The first mode of
// each list is the default when --mode is not given.
const std::map<std::string, std::vector<std::string>> kModes = {
    {"claude", {"approve", "acceptEdits", "plan", "bypass"}},
    {"codex", {"workspace-write", "read-only", "bypass"}},
    {"antigravity", {"accept-edits", "plan", "bypass"}},
};

// "approve, acceptEdits, plan, bypass".
std::string mode_list(const std::string& agent) {
  // Joins the agent's modes with ", ". kModes.at throws for an agent missing from the table.
  std::string list;
  for (const auto& m : kModes.at(agent)) list += (list.empty() ? "" : ", ") + m;
  return list;
}

// The program name looked up for each agent; it differs from the agent's name for antigravity.
const std::map<std::string, std::string> kBinaries = {{"claude", "claude"}, {"codex", "codex"}, {"antigravity", "agy"}};

// True only for a regular file this process may execute. The error_code overload makes a missing
// or unreadable path give false instead of throwing.
bool is_executable_file(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

// The agent's program on PATH or in the folders package managers install into.
std::optional<std::string> find_binary(const std::string& name, const std::string& home) {
  // Search order: the PATH entries in their order, then three folders under the home, then
  // /usr/local/bin and /opt/homebrew/bin. The first executable file found wins.
  std::vector<std::string> dirs;
  if (const char* path = std::getenv("PATH")) {
    std::string p = path;
    size_t start = 0;
    // Using <= also visits the segment after the last colon. Empty segments ("a::b") and relative
    // ones are skipped, so the current folder is never searched.
    while (start <= p.size()) {
      size_t colon = p.find(':', start);
      if (colon == std::string::npos) colon = p.size();
      std::string dir = p.substr(start, colon - start);
      if (!dir.empty() && dir.front() == '/') dirs.push_back(dir);
      start = colon + 1;
    }
  }
  // Appended to the home as given, so an empty home yields root paths such as "/.local/bin".
  for (const char* extra : {"/.local/bin", "/.nvm/current/bin", "/.cargo/bin"}) dirs.push_back(home + extra);
  dirs.push_back("/usr/local/bin");
  dirs.push_back("/opt/homebrew/bin");
  for (const auto& dir : dirs) {
    const std::string candidate = dir + "/" + name;
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

// Strips spaces, tabs and carriage returns from both ends. Newlines are kept, but lines read from
// input never contain one.
std::string trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// "4.0 MiB", "512 KiB", "300 bytes".
std::string size_text(size_t bytes) {
  // Uses powers of 1024, with whole numbers below a MiB. For example, 1536 bytes gives "1 KiB"
  // through integer division, and 1572864 gives "1.5 MiB".
  char buf[32];
  if (bytes >= 1024 * 1024) std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  else if (bytes >= 1024) std::snprintf(buf, sizeof buf, "%zu KiB", bytes / 1024);
  else std::snprintf(buf, sizeof buf, "%zu bytes", bytes);
  return buf;
}

std::string lower(std::string s) {
  // The cast to unsigned char keeps std::tolower defined for bytes above 127. Only ASCII letters
  // change in the default locale.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Echo off while a secret is typed on a terminal.
void set_echo(bool on) {
  struct termios t {};
  // When standard input is not a terminal, tcgetattr fails and nothing is changed.
  if (::tcgetattr(STDIN_FILENO, &t) != 0) return;
  if (on) t.c_lflag |= ECHO;
  else t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  ::tcsetattr(STDIN_FILENO, TCSANOW, &t);
}

struct Input {
  std::string text;
  // Decides in took_line whether the line must be shown again, because the terminal did not echo
  // it after the prompt.
  bool typed_at_prompt = false;  // read from a terminal while the prompt was showing
};

struct Settings {
  std::string agent, cwd, mode, model, resume, executable;
  // Left empty unless --idle is given; only then is idleSeconds sent with agent.start.
  std::optional<uint64_t> idle;  // seconds
};

// A request of the agent that waits for the user: a permission or a question set.
struct Held {
  std::string id;
  bool question = false;
  Json request;
  // ask compares this with next_question, so each question, or the single permission prompt, is
  // printed once. A value of -1 also tells a request_cancelled note that the user never saw the
  // request.
  int shown_for = -1;        // the question (0 for a permission) last put to the user
  size_t next_question = 0;  // questions answered so far
  // Collects one entry per answered question, keyed by the question's id or text. It is sent whole
  // with agent.userInput once the last question is answered.
  Json answers = Json::object();
};

// Owns the engine link for the whole session. run's loop feeds engine frames, signals and input
// lines to the handlers below, which share the state held in the fields.
class Chat {
 public:
  Chat(Context& ctx, Settings settings, std::unique_ptr<EngineLink> engine)
      : ctx_(ctx), s_(std::move(settings)), engine_(std::move(engine)) {}

  int run();

 private:
  // Starting lasts until agent.start succeeds. Idle takes a new message. Sending waits for the
  // reply to agent.send, and Turn runs until its turn_complete event. Ctrl-C interrupts only in
  // Sending or Turn.
  enum class Phase { Starting, Idle, Sending, Turn };

  // ---- output ----
  void end_line() {
    // open_line_ records that the cursor sits mid-line. Ending the line also hides the prompt, so
    // show_hint prints it again.
    if (open_line_) out("\n");
    open_line_ = false;
    hint_visible_ = false;
  }
  // The prompt for the next line of input, shown again after anything else was printed.
  void show_hint() {
    // Does nothing when hint_ is empty, which is the case while a turn runs with no request held.
    // The prompt then stays off screen.
    if (hint_visible_ || hint_.empty()) return;
    end_line();
    out(hint_);
    open_line_ = true;
    hint_visible_ = true;
  }
  // A line of input was taken. The terminal echoed it after the prompt only when it was typed
  // there; otherwise (a pipe, or typed ahead while other output ran) it is shown here.
  void took_line(const Input& in) {
    // Only a line taken while the prompt was visible needs handling. Lines typed ahead were
    // already shown by the terminal among other output.
    if (!hint_visible_) return;
    if (!in.typed_at_prompt) out(in.text + "\n");
    open_line_ = false;
    hint_visible_ = false;
  }
  void line(const std::string& text) {
    end_line();
    out(text + "\n");
  }
  void note(const std::string& text) { line(dim(ctx_.term, text)); }
  void error_line(const std::string& text) { line(red(ctx_.term, text)); }

  // ---- engine ----
  uint64_t request(const char* method, Json params) {
    // Returns the request id that on_reply matches against start_id_, send_id_ and the other
    // stored ids.
    params["panelId"] = kPanel;
    return engine_->send(method, std::move(params));
  }
  // Whether the request would be longer than the engine reads; says so when it would.
  bool too_long(const char* method, Json params) {
    // params is a copy, so the panelId added here does not reach the caller's object. Sizes are
    // measured the way the engine link would send them.
    params["panelId"] = kPanel;
    const size_t bytes = engine_->request_bytes(method, params);
    if (bytes <= kMaxRequestBytes) return false;
    line("  That answer is too long to send (" + size_text(bytes) + "; the engine takes at most " +
         size_text(kMaxRequestBytes) + "). Please answer again.");
    return true;
  }
  void on_frame(Json& frame);
  void on_reply(uint64_t id, const Json& frame);
  void on_event(const Json& event);
  void on_text(const std::string& key, const std::string& text, bool pending);
  void on_tool(const Json& event);
  void turn_over(const Json& event);

  // ---- user ----
  void read_input();
  void on_signal(int number);
  void submit(const std::string& text);
  void ask(Held& held);
  void answer(Held& held, const Input& in);
  void answer_without_user(Held& held);
  ApprovalView approval(const Held& held, bool fold) const {
    // Codex puts its own thread, turn and item ids beside what it asks to run.
    static const std::vector<std::string> codex_ids = {"threadId", "turnId", "itemId"};
    // fold lets the view shorten a long input and set view.folded; "?" asks for the unfolded view.
    // Codex's own ids are passed so the view can set them apart.
    return approval_view(held.request.value("input", Json()), current_width(ctx_.term), fold,
                         s_.agent == "codex" ? codex_ids : std::vector<std::string>{});
  }
  void show_title();
  void quit(int status) {
    // Only marks the session as ended. run's loop checks done_ and then does the closing steps
    // after the loop.
    done_ = true;
    status_ = status;
  }

  Context& ctx_;
  Settings s_;
  std::unique_ptr<EngineLink> engine_;
  Phase phase_ = Phase::Starting;
  bool done_ = false;
  int status_ = 0;

  // The ids of the last agent.start, agent.send, agent.title and agent.mode requests. on_reply
  // sets send_id_ back to 0 once its reply arrives.
  uint64_t start_id_ = 0, send_id_ = 0, title_id_ = 0, mode_id_ = 0;
  // The dispatch id from agent.send's reply. Once known, a turn_complete carrying another dispatch
  // id is ignored.
  std::optional<uint64_t> dispatch_;
  // Allows one agent.interrupt per turn; turn_over clears it. Set before either an interrupt or a
  // second Ctrl-C, which then quits.
  bool interrupting_ = false;
  // Applied to s_.mode only when the agent.mode reply succeeds.
  std::string pending_mode_;
  std::string session_id_;

  bool title_asked_ = false;
  // Held back by show_title until nothing is being streamed mid-line. Shown at most once.
  std::optional<std::string> title_;  // known, not yet shown
  bool title_shown_ = false;

  // Bytes read after the last newline. They become a line at the next newline, or at end of input.
  std::string in_buffer_;
  std::deque<Input> lines_;
  bool in_eof_ = false;
  std::string hint_;  // what the next line of input answers, as the user sees it
  bool hint_visible_ = false;
  bool echo_off_ = false;

  bool open_line_ = false;
  // The text key whose stream is printed on the open line. A different key, or a visible prompt,
  // starts a new line first.
  std::string stream_key_;
  // Cleared by turn_over, so keys are compared only within a turn.
  std::map<std::string, std::string> streamed_;  // text key -> text printed so far
  // Cleared by submit. An error event whose message matches one of these texts is not printed
  // again.
  std::set<std::string> said_;                    // the agent's whole texts since the last prompt
  // Each set holds keys already printed, so repeated events for a tool, a thinking block or a
  // failure print once.
  std::set<std::string> tools_shown_, thinking_shown_, failures_shown_;
  // Kept in arrival order. Only the front one is asked; answering or withdrawing it moves on to
  // the next.
  std::deque<Held> held_;
};

void Chat::on_text(const std::string& key, const std::string& raw, bool pending) {
  // The text stays in the streamed_ map per key, so each event may carry the whole text so far and
  // only the new part is printed.
  const std::string text = clean(raw, true);
  std::string& printed = streamed_[key];
  // Starts on a fresh line when another stream takes over, or when the prompt is on screen.
  if (key != stream_key_ || hint_visible_) {
    end_line();
    stream_key_ = key;
  }
  // Prints only what extends the text already printed. For example, "Hel" then "Hello" prints
  // "lo". A pending text that no longer starts with what was printed prints nothing until its
  // final form arrives.
  if (text.size() >= printed.size() && text.compare(0, printed.size(), printed) == 0) {
    const std::string delta = text.substr(printed.size());
    if (!delta.empty()) {
      out(delta);
      open_line_ = delta.back() != '\n';
    }
  } else if (!pending) {
    // The agent rewrote what it had streamed: show the final text whole.
    end_line();
    out(text);
    // A final text that does not end in a newline leaves the line open; end_line below closes it.
    open_line_ = !text.empty() && text.back() != '\n';
  }
  // The new text becomes the reference even when nothing was printed, so later deltas are measured
  // against it.
  printed = text;
  if (!pending) {
    // A final text ends its stream. Its trimmed form is remembered for the error check in
    // on_event.
    end_line();
    stream_key_.clear();
    said_.insert(trimmed(text));
  }
}

void Chat::on_tool(const Json& event) {
  // The tool line waits until the input is known, or until the status has moved past running. The
  // same key then never prints it again.
  const std::string key = text_of(event, "key");
  const std::string status = text_of(event, "status");
  const std::string name = clean(text_of(event, "name"), false);
  const Json input = event.value("input", Json());
  // Both null and an empty object count as no input yet.
  const bool has_input = !(input.is_null() || (input.is_object() && input.empty()));
  if (!tools_shown_.count(key) && (has_input || status != "running")) {
    tools_shown_.insert(key);
    const std::string summary = tool_summary(input);
    // Leaves room for the indent, the mark and the name. The summary gets at least 10 columns,
    // even on a narrow terminal.
    const int room = current_width(ctx_.term) - 6 - display_width(name);
    line("  " + yellow(ctx_.term, "⏺ " + name) + (summary.empty() ? "" : "  " + fit(summary, std::max(room, 10))));
  }
  // A failure line is printed at most once per key, whatever other statuses follow.
  if ((status == "error" || status == "failed") && !failures_shown_.count(key)) {
    failures_shown_.insert(key);
    line("  " + red(ctx_.term, "✗ " + name + " failed"));
  }
}

void Chat::turn_over(const Json& event) {
  const std::string outcome = text_of(event, "outcome");
  std::vector<std::string> facts;
  const Json duration = event.value("duration_ms", Json());
  // Duration and a cost above zero are joined with " · " into the parentheses after the outcome. A
  // zero or missing cost is left out.
  if (duration.is_number()) facts.push_back(span(static_cast<int64_t>(number(duration))));
  const Json cost = event.value("cost_usd", Json());
  if (cost.is_number() && number(cost) > 0) facts.push_back(dollars(number(cost)));
  std::string joined;
  for (const auto& f : facts) joined += (joined.empty() ? "" : " · ") + f;
  end_line();
  if (outcome == "interrupted") {
    line(yellow(ctx_.term, "⏹ Interrupted.") + (joined.empty() ? "" : " " + dim(ctx_.term, "(" + joined + ")")));
  } else if (outcome == "failed") {
    const std::string reason = clean(text_of(event, "failure_reason"), false);
    line(red(ctx_.term, "✗ The turn failed" + (reason.empty() ? std::string(".") : ": " + reason)));
  } else {
    note("✓ Done" + (joined.empty() ? std::string() : " (" + joined + ")"));
  }
  // Ends the turn: the session goes back to Idle, and the next turn's dispatch id and interrupt
  // start fresh.
  phase_ = Phase::Idle;
  dispatch_.reset();
  interrupting_ = false;
  // Requests of a finished turn are void; the engine has withdrawn them.
  held_.clear();
  streamed_.clear();
  stream_key_.clear();
}

void Chat::on_event(const Json& event) {
  // Events of other panels on the same engine are not this session's.
  if (text_of(event, "panelId") != kPanel) return;
  const std::string type = text_of(event, "type");
  if (type == "text") {
    on_text(text_of(event, "key"), text_of(event, "text"), event.value("pending", false));
  } else if (type == "block") {
    const std::string kind = text_of(event, "kind");
    const std::string key = text_of(event, "key");
    const bool pending = event.value("pending", false);
    // Text blocks from the assistant stream like plain text events. Blocks from the tool role
    // print once as a dim note, only in their final form.
    if (kind == "text" && text_of(event, "role") == "assistant") {
      on_text(key, text_of(event, "text"), pending);
    } else if (kind == "text" && text_of(event, "role") == "tool" && !pending) {
      // The engine's own notice (a session that could not be resumed starts anew).
      note(clean(text_of(event, "text"), false));
    } else if (kind == "thinking" && !pending && !thinking_shown_.count(key)) {
      // Shows only the first line of each thinking block, once per key, fitted to the width.
      thinking_shown_.insert(key);
      const std::string first = first_line(text_of(event, "text"));
      if (!first.empty()) note("  ✻ " + fit(first, current_width(ctx_.term) - 6));
    }
  } else if (type == "tool") {
    on_tool(event);
  } else if (type == "permission" || type == "user_input") {
    const Json request = event.value("request", Json::object());
    Held h;
    h.id = text_of(request, "requestId");
    h.question = type == "user_input";
    h.request = request;
    // The permission prompt stands for this tool call, so its own tool line is marked as shown and
    // will not be printed.
    if (const std::string tool = text_of(request, "toolUseId"); !tool.empty()) tools_shown_.insert(tool);
    // A request without an id could not be answered, so it is not held.
    if (!h.id.empty()) held_.push_back(std::move(h));
  } else if (type == "request_cancelled") {
    const std::string id = text_of(event, "request_id");
    // Removes only the first held request with that id, and notes the removal only when the user
    // had been shown it.
    for (auto it = held_.begin(); it != held_.end(); ++it) {
      if (it->id != id) continue;
      if (it->shown_for >= 0) note("  (the agent withdrew the request)");
      held_.erase(it);
      break;
    }
  } else if (type == "error") {
    // Claude Code tells some failures twice, as the answer's text and as the error of the turn
    // ("Not logged in · Please run /login"): once on the screen is enough.
    const std::string message = clean(text_of(event, "message"), false);
    // Compared trimmed, the same way on_text stores texts in said_.
    if (!said_.count(trimmed(message))) error_line("✗ " + message);
  } else if (type == "send_failed") {
    error_line("✗ Could not send: " + clean(text_of(event, "message"), false));
  } else if (type == "turn_complete") {
    const Json id = event.value("dispatch_id", Json());
    // Ends the turn when no dispatch id is known yet, or the event has none, or the ids match. A
    // stale dispatch's completion is ignored.
    if (!dispatch_ || !id.is_number_unsigned() || id.get<uint64_t>() == *dispatch_) turn_over(event);
  } else if (type == "exit") {
    const Json code = event.value("code", Json());
    // A missing code or 0 prints nothing.
    if (!code.is_null() && number(code) != 0)
      note("The agent's process ended (code " + std::to_string(static_cast<int>(number(code))) + ").");
  } else if (type == "mode") {
    const std::string mode = text_of(event, "mode");
    // Reports only a real change, so the echo of a mode set by /mode, already applied in on_reply,
    // stays silent.
    if (!mode.empty() && mode != s_.mode) {
      s_.mode = mode;
      note("Mode: " + clean(mode, false));
    }
  } else if (type == "session") {
    // Kept for the resume hint printed when the session ends.
    session_id_ = text_of(event, "id");
  } else if (type == "status" && text_of(event, "status") == "Sleeping") {
    note("The agent sleeps until your next message.");
  }
}

void Chat::on_reply(uint64_t id, const Json& frame) {
  // Replies are told apart only by comparing their id with the ids stored when each request was
  // sent.
  auto result = result_of(frame);
  if (id == start_id_) {
    if (!result) {
      error_line("✗ The session could not start: " + result.error());
      return quit(kExitFailure);
    }
    // The engine answered, but the agent did not start: the reply's error text is shown, or "no
    // reason given".
    if (!result->is_object() || !result->value("ok", false)) {
      error_line("✗ " + agent_title(s_.agent) + " could not start: " +
                 clean(text_of(*result, "error").empty() ? "no reason given" : text_of(*result, "error"), false));
      return quit(kExitFailure);
    }
    // Only now does the loop show the prompt and read messages.
    phase_ = Phase::Idle;
  } else if (id == send_id_) {
    send_id_ = 0;
    if (!result) {
      error_line("✗ " + result.error());
      phase_ = Phase::Idle;
      return;
    }
    const Json dispatch = result->value("dispatchId", Json());
    if (dispatch.is_number_unsigned()) dispatch_ = dispatch.get<uint64_t>();
    // A turn that already ended, when turn_complete came first, stays Idle.
    if (phase_ == Phase::Sending) phase_ = Phase::Turn;
  } else if (id == title_id_) {
    // An empty or non-string title is ignored, so no title is ever shown.
    if (result && result->is_string() && !result->get<std::string>().empty()) title_ = clean(result->get<std::string>(), false);
  } else if (id == mode_id_) {
    if (result) {
      // The mode the user chose is taken only once the engine accepts it.
      s_.mode = pending_mode_;
      note("Mode: " + clean(pending_mode_, false));
    } else {
      error_line("✗ " + result.error());
    }
  } else if (!result) {
    // Answers to permissions and questions: only a refusal is worth a line.
    error_line("✗ " + result.error());
  }
}

void Chat::on_frame(Json& frame) {
  // A frame that is an event goes to on_event. Anything else is a reply only if its id is an
  // unsigned number; other frames are dropped.
  if (const Json* event = event_of(frame)) return on_event(*event);
  const Json id = frame.value("id", Json());
  if (id.is_number_unsigned()) on_reply(id.get<uint64_t>(), frame);
}

void Chat::show_title() {
  // Waits while a stream is mid-line, but not for the prompt. line moves past the prompt, and
  // show_hint prints it again.
  if (!title_ || title_shown_ || (open_line_ && !hint_visible_)) return;
  title_shown_ = true;
  line(bold(ctx_.term, "≡ " + *title_));
  // Sets the terminal window's title as well, only on a terminal output that is not dumb. run
  // clears it at the end.
  if (ctx_.term.out_tty && !ctx_.term.dumb) out("\x1b]2;" + *title_ + "\x07");
}

void Chat::submit(const std::string& text) {
  // These commands are handled here and never sent to the agent.
  if (text == "/quit" || text == "/exit") return quit(0);
  if (text == "/help") {
    line(kChatCommands);
    return;
  }
  if (text == "/mode" || text.starts_with("/mode ")) {
    // Takes everything after the five characters of "/mode". A bare "/mode" gives "", which shows
    // the current mode and the choices.
    const std::string mode = trimmed(text.substr(5));
    if (mode.empty()) {
      note("Mode: " + s_.mode + " (one of " + mode_list(s_.agent) + ")");
      return;
    }
    const auto& modes = kModes.at(s_.agent);
    if (std::find(modes.begin(), modes.end(), mode) == modes.end()) {
      const std::string hint = did_you_mean(mode, modes);
      error_line("✗ '" + clean(mode, false) + "' is not a mode of " + agent_title(s_.agent) + (hint.empty() ? "." : hint) +
                 " Modes: " + mode_list(s_.agent) + ".");
      return;
    }
    pending_mode_ = mode;
    // The mode changes only when on_reply sees this id succeed.
    mode_id_ = request("agent.mode", Json{{"mode", mode}});
    return;
  }
  // The engine ends, and every session with it, on a line longer than it reads: a message that
  // would make one is refused here.
  Json params{{"text", text}, {"panelId", kPanel}};
  // The size is measured with the panel id included, exactly as the request would be sent.
  if (const size_t bytes = engine_->request_bytes("agent.send", params); bytes > kMaxRequestBytes) {
    error_line("✗ The message is too long to send: " + size_text(bytes) + " as a request, and the engine takes at most " +
               size_text(kMaxRequestBytes) + ". Nothing was sent.");
    return;
  }
  send_id_ = engine_->send("agent.send", std::move(params));
  // The said_ set restarts for the new turn, and the previous dispatch id no longer matches.
  said_.clear();
  phase_ = Phase::Sending;
  dispatch_.reset();
  // A title is asked once per session, built from the first message sent, and applies the same
  // model.
  if (!title_asked_) {
    title_asked_ = true;
    Json params{{"executable", s_.executable}, {"cwd", s_.cwd}, {"engine", s_.agent}, {"prompt", text}};
    if (!s_.model.empty()) params["model"] = s_.model;
    // agent.title takes no panel: it runs on a session of its own.
    title_id_ = engine_->send("agent.title", std::move(params));
  }
}

void Chat::ask(Held& held) {
  // The request's current question, or its permission prompt, is already on screen, so it is not
  // printed again.
  if (held.shown_for == static_cast<int>(held.next_question)) return;
  end_line();
  const Term& t = ctx_.term;
  if (!held.question) {
    held.shown_for = 0;
    const Json& r = held.request;
    std::string tool = text_of(r, "displayName");
    if (tool.empty()) tool = text_of(r, "toolName");
    // What is approved is the whole input: every line of a command and every field of a tool
    // this program knows nothing about, never only the part a model chose to describe.
    const ApprovalView view = approval(held, true);
    out(yellow(t, "? ") + bold(t, "Allow " + clean(tool, false, true)) + "\n");
    for (const auto& l : view.lines) out(l + "\n");
    const std::string description = clean(text_of(r, "description"), false, true);
    if (!description.empty()) out("  " + dim(t, description) + "\n");
    hint_ = std::string("  [y]es, [a]lways for this session, [n]o (add a reason after n)") +
            (view.folded ? ", [?] show all" : "") + ": ";
    return;
  }
  const Json questions = held.request.value("questions", Json::array());
  // Returns when no question is left, which also covers a request whose list is empty or missing.
  if (held.next_question >= questions.size()) return;
  held.shown_for = static_cast<int>(held.next_question);
  const Json& q = questions[held.next_question];
  const std::string header = clean(text_of(q, "header"), false);
  out(yellow(t, "? ") + (header.empty() ? "" : dim(t, "[" + header + "] ")) + bold(t, clean(text_of(q, "question"), false)) + "\n");
  const Json options = q.value("options", Json::array());
  for (size_t i = 0; i < options.size(); ++i) {
    const std::string description = clean(text_of(options[i], "description"), false);
    out("  " + std::to_string(i + 1) + ". " + clean(text_of(options[i], "label"), false) +
        (description.empty() ? "" : dim(t, " — " + description)) + "\n");
  }
  const bool multi = q.value("multiSelect", false);
  const bool other = q.value("isOther", false);
  // The prompt says what answer answer() accepts: free text, one number or comma-separated
  // numbers, and text as well when isOther is set.
  std::string how = options.empty() ? "your answer" : multi ? "numbers separated by commas" : "a number";
  if (!options.empty() && other) how += ", or your own answer";
  hint_ = "  (" + how + "): ";
  // Echo is turned off only when input is a terminal. answer, on_signal or the end of run turns it
  // on again.
  if (q.value("isSecret", false) && ctx_.term.in_tty) {
    set_echo(false);
    echo_off_ = true;
  }
}

void Chat::answer(Held& held, const Input& in) {
  // With echo off, the typed secret must not be printed by took_line, so an empty line stands in
  // for it.
  if (echo_off_) {
    set_echo(true);
    echo_off_ = false;
    took_line(Input{"", false});
  } else {
    took_line(in);
  }
  const std::string reply = trimmed(in.text);
  if (!held.question) {
    // The first word decides, case-insensitively. For example, "N too risky" gives "n" with the
    // reason "too risky". A reply without a space is taken whole.
    const std::string word = lower(reply.substr(0, reply.find(' ')));
    Json decision = Json::object();
    std::string scope = "once";
    if (word == "y" || word == "yes") {
      decision["behavior"] = "allow";
    } else if (word == "a" || word == "always") {
      decision["behavior"] = "allow";
      scope = "session";
    } else if (word == "n" || word == "no") {
      decision["behavior"] = "deny";
      const std::string reason = trimmed(reply.substr(word.size()));
      if (!reason.empty()) decision["message"] = reason;
    } else if (word == "?") {
      // Shows the whole input and keeps the request held, so the prompt is printed again for an
      // answer.
      for (const auto& l : approval(held, false).lines) line(l);
      return;
    } else {
      line("  Please answer y, a, n or ?.");
      return;
    }
    Json params{{"requestId", held.id}, {"decision", decision}, {"scope", scope}};
    // When the answer is too long, the request stays at the front so the user can answer again.
    if (too_long("agent.permission", params)) return;
    request("agent.permission", std::move(params));
    // Removed only once the answer was sent.
    held_.pop_front();
    return;
  }
  const Json questions = held.request.value("questions", Json::array());
  const Json& q = questions[held.next_question];
  const Json options = q.value("options", Json::array());
  const bool multi = q.value("multiSelect", false);
  std::vector<std::string> parts;
  if (multi) {
    // Splits at commas and drops empty parts. For example, "1, 3,," gives "1" and "3".
    size_t start = 0;
    while (start <= reply.size()) {
      size_t comma = reply.find(',', start);
      if (comma == std::string::npos) comma = reply.size();
      const std::string part = trimmed(reply.substr(start, comma - start));
      if (!part.empty()) parts.push_back(part);
      start = comma + 1;
    }
  } else if (!reply.empty()) {
    parts.push_back(reply);
  }
  Json labels = Json::array();
  // An empty answer is refused: nothing at all is not an answer.
  bool ok = !parts.empty();
  for (const auto& part : parts) {
    char* end = nullptr;
    const long n = std::strtol(part.c_str(), &end, 10);
    // A whole number from 1 to the count selects that option's label; "2" gives the label of
    // options[1]. Other text, such as "2x" or "0", counts only when isOther is set or the question
    // has no options.
    if (end && *end == '\0' && n >= 1 && static_cast<size_t>(n) <= options.size()) {
      labels.push_back(text_of(options[static_cast<size_t>(n - 1)], "label"));
    } else if (q.value("isOther", false) || options.empty()) {
      labels.push_back(part);
    } else {
      ok = false;
    }
  }
  if (!ok) {
    line("  Please answer with " + std::string(options.empty() ? "some text" : "an option's number") + ".");
    // Asks again with echo off, as ask did for the secret.
    if (q.value("isSecret", false) && ctx_.term.in_tty) {
      set_echo(false);
      echo_off_ = true;
    }
    return;
  }
  // The answer's key is the question's string id, or else its text.
  const std::string id = q.contains("id") && q["id"].is_string() ? q["id"].get<std::string>() : text_of(q, "question");
  // A copy, so an answer refused as too long leaves the collected answers unchanged.
  Json answers = held.answers;
  answers[id] = Json{{"answers", labels}};
  if (too_long("agent.userInput", Json{{"requestId", held.id}, {"answers", answers}})) return;
  held.answers = std::move(answers);
  // More questions remain: the next loop's ask shows the next one, because shown_for no longer
  // equals next_question.
  if (++held.next_question < questions.size()) return;
  request("agent.userInput", Json{{"requestId", held.id}, {"answers", held.answers}});
  held_.pop_front();
}

void Chat::answer_without_user(Held& held) {
  // A permission is denied with a message to the agent. A question set instead interrupts the
  // turn, at most once. Either way, the request leaves the queue.
  if (!held.question) {
    note("  (no answer: input ended; denied)");
    request("agent.permission", Json{{"requestId", held.id},
                                    {"decision", Json{{"behavior", "deny"}, {"message", "The user gave no answer."}}}});
  } else if (!interrupting_) {
    note("  (no answer: input ended; interrupting)");
    interrupting_ = true;
    request("agent.interrupt", Json::object());
  }
  held_.pop_front();
}

void Chat::read_input() {
  char buf[4096];
  // One read of at most 4096 bytes per call. The poll loop calls again for the rest.
  const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
  if (n < 0) {
    // Signals and non-blocking reads are retried. Any other error is treated as the end of input.
    if (errno == EINTR || errno == EAGAIN) return;
    in_eof_ = true;
    return;
  }
  if (n == 0) {
    in_eof_ = true;
    // At end of input, an unfinished last line still counts as a line. It is marked as not typed
    // at the prompt, so took_line shows it.
    if (!in_buffer_.empty()) lines_.push_back(Input{std::move(in_buffer_), false});
    in_buffer_.clear();
    return;
  }
  in_buffer_.append(buf, static_cast<size_t>(n));
  size_t start = 0;
  for (size_t nl; (nl = in_buffer_.find('\n', start)) != std::string::npos; start = nl + 1)
    lines_.push_back(Input{in_buffer_.substr(start, nl - start), ctx_.term.in_tty && hint_visible_});
  // Keeps only the bytes after the last newline.
  in_buffer_.erase(0, start);
}

void Chat::on_signal(int number) {
  if (number != SIGINT) {
    end_line();
    // A signal other than SIGINT ends the chat with 128 plus its number. For example, SIGTERM (15)
    // gives 143.
    return quit(128 + number);
  }
  // The first Ctrl-C of a turn interrupts it. A second Ctrl-C, or one while idle or starting,
  // quits with 130.
  if ((phase_ == Phase::Turn || phase_ == Phase::Sending) && !interrupting_) {
    interrupting_ = true;
    if (echo_off_) {
      set_echo(true);
      echo_off_ = false;
    }
    // A terminal has echoed the ^C itself, after whatever the line held.
    const bool echoed = ctx_.term.in_tty;
    // Without a terminal, "^C " is printed. On a terminal with text on the line, the terminal's
    // own ^C follows that text; otherwise a space sets it apart.
    const std::string lead = !echoed ? "^C " : open_line_ ? "" : " ";
    if (open_line_) end_line();
    out(yellow(ctx_.term, lead + "Interrupting… (Ctrl-C again quits)") + "\n");
    request("agent.interrupt", Json::object());
    return;
  }
  // Ended by Ctrl-C: the status a shell gives a command that SIGINT ended.
  end_line();
  quit(kExitInterrupted);
}

int Chat::run() {
  Json start{{"engine", s_.agent}, {"cwd", s_.cwd}, {"executable", s_.executable}, {"mode", s_.mode}};
  if (!s_.model.empty()) start["model"] = s_.model;
  if (!s_.resume.empty()) start["resumeSessionId"] = s_.resume;
  if (s_.idle) start["idleSeconds"] = *s_.idle;
  // agent.start is sent before the header is printed. Its reply is handled by the loop, which
  // stays in Starting until then.
  start_id_ = request("agent.start", std::move(start));

  std::string where = s_.cwd;
  // Shortens a folder under the home to "~". For example, "/home/u/p" with home "/home/u" gives
  // "~/p". The home folder itself stays in full.
  if (!ctx_.engine.home.empty() && where.starts_with(ctx_.engine.home + "/")) where = "~" + where.substr(ctx_.engine.home.size());
  out(bold(ctx_.term, agent_title(s_.agent)) + dim(ctx_.term, " in " + clean(where, false) + " · mode " + s_.mode) + "\n");
  out(dim(ctx_.term, "Type a message and press Enter. " + std::string(kChatCommands)));

  while (!done_) {
    // Every queued frame is handled before prompts or input, so the next step is chosen on the
    // newest state.
    while (!engine_->frames().empty() && !done_) {
      Json frame = std::move(engine_->frames().front());
      engine_->frames().pop_front();
      on_frame(frame);
    }
    if (done_) break;
    // Nobody reads what the session prints any more (a closed pipe, a full disk): it ends, and
    // the reason is told on standard error.
    if (output_error() != 0) {
      quit(kExitFailure);
      break;
    }
    show_title();

    // What the user's next line is for.
    if (!held_.empty()) {
      Held& h = held_.front();
      ask(h);
      show_hint();
      if (!lines_.empty()) {
        const Input l = std::move(lines_.front());
        lines_.pop_front();
        answer(h, l);
        // Goes round again without polling, so lines already read are used first, in order.
        continue;
      }
      if (in_eof_) {
        answer_without_user(h);
        continue;
      }
    } else if (phase_ == Phase::Idle) {
      hint_ = ctx_.term.in_tty ? cyan(ctx_.term, kPromptMark) : "";
      show_hint();
      if (!lines_.empty()) {
        const Input l = std::move(lines_.front());
        lines_.pop_front();
        took_line(l);
        const std::string text = trimmed(l.text);
        if (!text.empty()) submit(text);
        continue;
      }
      // End of input while idle ends the session normally.
      if (in_eof_) {
        end_line();
        quit(0);
        break;
      }
    } else {
      // While starting or during a turn with nothing held, no prompt is shown and typed lines wait
      // in lines_.
      hint_.clear();
    }

    // After end of input, -1 makes poll skip standard input.
    struct pollfd fds[3] = {{engine_->fd(), POLLIN, 0}, {signals::fd(), POLLIN, 0}, {in_eof_ ? -1 : STDIN_FILENO, POLLIN, 0}};
    const int ready = ::poll(fds, 3, -1);
    if (ready < 0) {
      // An interrupted poll is retried. Any other error ends the loop with the status set so far.
      if (errno == EINTR) continue;
      break;
    }
    // Signals are handled before input and engine output, so Ctrl-C acts at once.
    if (fds[1].revents & POLLIN)
      for (int sig : signals::take()) {
        on_signal(sig);
        if (done_) break;
      }
    if (done_) break;
    if (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) read_input();
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      // The engine's output ended with no frames left: the engine is gone. The chat returns here
      // at once, past the closing steps after the loop.
      if (!engine_->read_available() && engine_->frames().empty()) {
        end_line();
        const int status = engine_->close();
        error_line("✗ The engine ended unexpectedly (exit status " + std::to_string(status) + ").");
        return kExitFailure;
      }
    }
  }
  // Echo is restored in case the session ended while a secret was typed.
  if (echo_off_) set_echo(true);
  end_line();
  // The resume hint is printed only after a normal end or Ctrl-C, and only once a session id has
  // arrived.
  if (!session_id_.empty() && (status_ == 0 || status_ == kExitInterrupted))
    note("Resume with: tavik chat --agent " + s_.agent + " --resume " + clean(session_id_, false));
  // Clears the window title that show_title set.
  if (ctx_.term.out_tty && !ctx_.term.dumb && title_shown_) out("\x1b]2;\x07");
  // Closing the engine's input also ends its agents.
  engine_->close();
  return status_;
}

}  // namespace

int run_chat(Context& ctx, const std::vector<std::string>& argv) {
  auto args = command_line(ctx, {"chat"}, argv);
  if (!args) return args.error();
  // chat takes no words, only options.
  if (!args->positional.empty()) return usage_error(ctx, "unexpected argument '" + args->positional.front() + "'");
  Settings s;
  if (!args->value("--agent")) return usage_error(ctx, "--agent is required (claude, codex or antigravity)");
  s.agent = *args->value("--agent");
  const auto& modes = kModes.at(s.agent);
  // Without --mode, each agent's first listed mode applies.
  s.mode = args->value("--mode") ? *args->value("--mode") : modes.front();
  if (std::find(modes.begin(), modes.end(), s.mode) == modes.end())
    return usage_error(ctx, "mode '" + s.mode + "' is not one of " + mode_list(s.agent) + " for " + s.agent +
                                did_you_mean(s.mode, modes));
  if (const std::string* model = args->value("--model")) s.model = *model;
  if (const std::string* resume = args->value("--resume")) s.resume = *resume;
  if (const std::string* idle = args->value("--idle")) {
    // The engine judges the number; only one that is not a number at all is refused here.
    uint64_t seconds = 0;
    // Accepts only digits that fit in 64 bits. "", "-5", "10s" and overflowing numbers are
    // refused.
    auto [end, ec] = std::from_chars(idle->data(), idle->data() + idle->size(), seconds);
    if (idle->empty() || ec != std::errc() || end != idle->data() + idle->size())
      return usage_error(ctx, "--idle needs a whole number of seconds, not '" + *idle + "'");
    s.idle = seconds;
  }

  std::error_code ec;
  const std::string cwd_arg = args->value("--cwd") ? *args->value("--cwd") : ".";
  // canonical resolves the path, including symbolic links, and fails when it does not exist.
  auto cwd = std::filesystem::canonical(cwd_arg, ec);
  if (ec || !std::filesystem::is_directory(cwd, ec)) return fail(ctx, "the folder '" + cwd_arg + "' does not exist");
  s.cwd = cwd.string();

  // The engine's home must be known before find_binary, which searches folders under it.
  auto options = engine_options(*args);
  if (!options) return fail(ctx, options.error());
  ctx.engine = *options;

  if (const std::string* exe = args->value("--executable")) {
    auto abs = std::filesystem::absolute(*exe, ec);
    // The path is made absolute and normalized. When that fails it is kept as given and still
    // tested below.
    s.executable = ec ? *exe : abs.lexically_normal().string();
    if (!is_executable_file(s.executable)) return fail(ctx, "'" + *exe + "' is not an executable file");
  } else if (auto found = find_binary(kBinaries.at(s.agent), ctx.engine.home)) {
    s.executable = *found;
  } else {
    return fail(ctx, "cannot find the '" + kBinaries.at(s.agent) + "' command of " + agent_title(s.agent) +
                         " on PATH; install it or pass --executable PATH");
  }

  auto engine = start_engine(ctx);
  // start_engine has already told the user why it failed.
  if (!engine) return kExitFailure;
  Chat chat(ctx, std::move(s), std::move(engine));
  return chat.run();
}

}  // namespace tavik::cli
