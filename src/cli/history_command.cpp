// tavik history: the engine's "history.list" as a table, and "history.page" read back to the
// start of a session and shown as a transcript (through the pager on a terminal).
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/agent_homes.hpp"
#include "cli/app.hpp"
#include "cli/commands.hpp"
#include "cli/format.hpp"
#include "cli/table.hpp"

namespace tavik::cli {

namespace {

// Lines a tool result shows before "… N more lines" unless --full; thinking blocks show two.
constexpr size_t kPreviewLines = 4;
constexpr int kIndent = 2;

// Replaces a leading home directory with "~" only on a whole path component: with home "/home/a",
// "/home/a/src" becomes "~/src" and "/home/a" becomes "~", while "/home/ab" stays as it is. An
// empty home or "/" leaves every path unchanged.
std::string home_relative(const std::string& path, const std::string& home) {
  if (!home.empty() && home != "/" && path.starts_with(home) && (path.size() == home.size() || path[home.size()] == '/'))
    return "~" + path.substr(home.size());
  return path;
}

// The prefix length that tells every listed id apart, so the ID column can cut each id to it and
// still name one session.
size_t id_width(const Json& sessions) {
  std::vector<std::string> ids;
  for (const auto& s : sessions) ids.push_back(text_of(s, "sessionId"));
  return distinguishing_width(std::move(ids));
}

// Makes a --project directory absolute and normal so it can match the cwd the engine reports; when
// that fails the text is returned as given.
std::string absolute_dir(const std::string& dir) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(dir, ec);
  if (ec) return dir;
  std::string s = abs.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Only the options given become params, so without --agent or --project the request carries no
// engine or cwd filter.
Json list_params(const Args& args) {
  Json params = Json::object();
  if (const std::string* agent = args.value("--agent")) params["engine"] = *agent;
  if (const std::string* project = args.value("--project")) params["cwd"] = absolute_dir(*project);
  return params;
}

// Starts the engine, sets its agent homes, sends one history.list, and closes the engine on every
// path before printing the JSON or the table.
int list(Context& ctx, const Args& args) {
  auto engine = start_engine(ctx);
  if (!engine) return kExitFailure;
  if (!configure_agent_homes(*engine)) {
    engine->close();
    return fail(ctx, "the engine ended before it answered");
  }
  auto reply = engine->wait_reply(engine->send("history.list", list_params(args)));
  if (!reply) {
    engine->close();
    return reply.error() == WaitError::Interrupted ? kExitInterrupted : fail(ctx, "the engine ended before it answered");
  }
  engine->close();
  auto sessions = result_of(*reply);
  // An error reply, or a result that is not an array, ends the command as a failure.
  if (!sessions || !sessions->is_array()) return fail(ctx, "the engine could not list the sessions: " + sessions.error());
  if (args.has("--json")) {
    Json listed = Json::array();
    // Each session goes through stable_json so its "modified" milliseconds print as ISO text under
    // the versioned envelope.
    for (const auto& session : *sessions) listed.push_back(stable_json(session, {}, {"modified"}));
    out(json_text(Json{{"version", kJsonVersion}, {"sessions", std::move(listed)}}) + "\n");
    return 0;
  }
  if (sessions->empty()) {
    out("No sessions found.\n");
    return 0;
  }
  // One `now` for all rows, so every "ago" is measured from the same instant.
  const int64_t now = now_ms();
  const size_t idw = id_width(*sessions);
  // The Agent column appears only when --agent has not already fixed the engine.
  const bool agent_column = !args.value("--agent");
  std::vector<Column> cols = {{"ID", false, 0, false, 0, cyan}};
  if (agent_column) cols.push_back({"Agent", false, 2});
  cols.push_back({"Updated", true, 0});
  cols.push_back({"Msgs", true, 3});
  cols.push_back({"Project", false, 1});
  cols.push_back({"Title", false, 0, true, 16});
  std::vector<std::vector<std::string>> rows;
  for (const auto& s : *sessions) {
    std::vector<std::string> row;
    row.push_back(clean(text_of(s, "sessionId").substr(0, idw), false));
    if (agent_column) row.push_back(clean(text_of(s, "engine"), false));
    row.push_back(ago(static_cast<int64_t>(number(s.value("modified", Json()))), now));
    const double msgs = number(s.value("messageCount", Json()));
    // A negative count prints "?"; a missing count reads as 0 through number().
    row.push_back(msgs < 0 ? "?" : integer(msgs));
    row.push_back(fit_left(clean(home_relative(text_of(s, "cwd"), ctx.engine.home), false), 28));
    row.push_back(clean(text_of(s, "title"), false));
    rows.push_back(std::move(row));
  }
  out(render_table(ctx.term, current_width(ctx.term), cols, rows));
  return 0;
}

// ---- show ----

struct Found {
  // The session to show; the title stays empty when the session was found by probing its full id
  // rather than from the listing.
  std::string engine, cwd, id, title;
};

// "user" reads "You", "assistant" the agent's name; any other role prints as it stands.
std::string speaker(const std::string& role, const std::string& engine) {
  if (role == "user") return "You";
  if (role == "assistant") return agent_title(engine);
  return role;
}

// Prefixes every line, so "a\nb" becomes "  a\n  b\n"; because the loop runs while start <= size,
// empty text still yields one prefix-only line.
std::string indent_text(const std::string& text, const std::string& prefix) {
  std::string out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out += prefix + text.substr(start, nl - start) + "\n";
    start = nl + 1;
  }
  return out;
}

// Drops trailing line feeds and spaces but only leading line feeds, so the first line keeps its
// indentation.
std::string trim_lines(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  size_t lead = 0;
  while (lead < text.size() && text[lead] == '\n') ++lead;
  return text.substr(lead);
}

// The first `lines` lines and a note of how many more there were.
std::string preview(const Term& term, const std::string& text, size_t lines, bool full, const std::string& prefix) {
  // With `full` every line is shown and `lines` is ignored.
  if (full) return indent_text(text, prefix);
  std::string out;
  size_t start = 0, shown = 0;
  while (start < text.size() && shown < lines) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out += prefix + text.substr(start, nl - start) + "\n";
    start = nl + 1;
    ++shown;
  }
  if (start < text.size()) {
    const size_t more = 1 + static_cast<size_t>(std::count(text.begin() + static_cast<long>(start), text.end(), '\n'));
    out += prefix + dim(term, "… " + std::to_string(more) + (more == 1 ? " more line" : " more lines")) + "\n";
  }
  return out;
}

// Prints the title (or the id when there is none) and a dim agent · id · cwd line, then the
// blocks. A speaker heading with its time appears only when the speaker changes; tool blocks count
// as the assistant's, so tool calls stay inside its turn.
std::string render_transcript(const Term& term, const Found& found, const std::vector<Json>& blocks, bool full,
                              int64_t now) {
  std::string out = bold(term, clean(found.title.empty() ? found.id : found.title, false)) + "\n" +
                    dim(term, agent_title(found.engine) + " · " + clean(found.id, false) + " · " + clean(found.cwd, false)) +
                    "\n";
  std::string last_role;
  const std::string pad(kIndent, ' ');
  for (const Json& b : blocks) {
    const std::string role = text_of(b, "role");
    const std::string kind = text_of(b, "kind");
    const std::string text = trim_lines(clean(text_of(b, "text"), true));
    const std::string label = clean(text_of(b, "label"), false);
    const std::string speaking = role == "tool" ? "assistant" : role;
    if (speaking != last_role) {
      const int64_t ts = static_cast<int64_t>(number(b.value("ts", Json())));
      const std::string who = speaker(speaking, found.engine);
      out += "\n" + (speaking == "user" ? cyan(term, bold(term, "▶ " + who)) : green(term, bold(term, "◆ " + who))) + "  " +
             dim(term, clock_time(ts, now)) + "\n";
      last_role = speaking;
    }
    if (kind == "text") {
      out += indent_text(text, pad);
    } else if (kind == "thinking") {
      out += dim(term, preview(term, text, full ? 0 : 2, full, pad + "✻ "));
    } else if (kind == "tool_use") {
      // A tool_use block's text is its JSON input, parsed without throwing; text that is not JSON
      // falls back to its first cleaned line.
      Json input = Json::parse(text_of(b, "text"), nullptr, false);
      const std::string summary = input.is_discarded() ? first_line(text) : tool_summary(input);
      out += pad + yellow(term, "⏺ " + (label.empty() ? std::string("tool") : label)) + (summary.empty() ? "" : "  " + summary) + "\n";
    } else if (kind == "tool_result") {
      out += dim(term, preview(term, text.empty() ? "(no output)" : text, kPreviewLines, full, pad + "  ⎿ "));
    } else {
      out += indent_text(text, pad);
    }
  }
  return out;
}

// Sends one request and waits. A failed wait sets *interrupted to whether a signal caused it; a
// reply comes back through result_of, so an engine error becomes the unexpected value.
std::expected<Json, std::string> call(Context& ctx, EngineLink& engine, const char* method, Json params, bool* interrupted) {
  auto reply = engine.wait_reply(engine.send(method, std::move(params)));
  if (!reply) {
    *interrupted = reply.error() == WaitError::Interrupted;
    return std::unexpected(std::string("the engine ended before it answered"));
  }
  (void)ctx;
  return result_of(*reply);
}

// Finds the session in history.list by exact id or unique prefix, else probes history.page by full
// id in the project directory. It then follows each page's "before" cursor back to the start and
// joins the pages oldest first.
int show(Context& ctx, const Args& args) {
  if (args.positional.empty()) return usage_error(ctx, "show needs a session ID (see 'tavik history')");
  if (args.positional.size() > 1) return usage_error(ctx, "unexpected argument '" + args.positional[1] + "'");
  const std::string wanted = args.positional[0];
  if (wanted.empty()) return usage_error(ctx, "the session ID is empty");
  auto engine = start_engine(ctx);
  if (!engine) return kExitFailure;
  bool interrupted = false;
  // Closes the engine; after an interruption the message is dropped for kExitInterrupted, which is
  // why bail("") below prints nothing.
  auto bail = [&](const std::string& message) {
    engine->close();
    return interrupted ? kExitInterrupted : fail(ctx, message);
  };
  if (!configure_agent_homes(*engine, &interrupted)) return bail("the engine ended before it answered");

  std::vector<Found> matches;
  const std::string* agent = args.value("--agent");
  // With --agent antigravity the listing is skipped, so the session is only looked up by its full
  // id.
  if (!agent || *agent != "antigravity") {
    auto listed = call(ctx, *engine, "history.list", list_params(args), &interrupted);
    if (!listed) return bail("the engine could not list the sessions: " + listed.error());
    for (const auto& s : *listed) {
      const std::string id = text_of(s, "sessionId");
      Found f{text_of(s, "engine"), text_of(s, "cwd"), id, text_of(s, "title")};
      // An exact id replaces any prefix matches and ends the search: wanted "abc" among "abcd" and
      // "abc" yields only "abc".
      if (id == wanted) {
        matches.assign(1, f);
        break;
      }
      if (id.starts_with(wanted)) matches.push_back(f);
    }
  }
  if (matches.size() > 1) {
    std::string names;
    // At most five candidates are named in the message.
    for (size_t i = 0; i < matches.size() && i < 5; ++i) names += "\n  " + clean(matches[i].engine + " " + matches[i].id, false);
    return bail("'" + wanted + "' matches " + std::to_string(matches.size()) + " sessions; give more of the ID:" + names);
  }
  // Not among the listed (newest) sessions: ask for the transcript by its full id.
  const std::string cwd = args.value("--project") ? absolute_dir(*args.value("--project")) : absolute_dir(".");
  std::vector<Json> pages;
  Json cursor;
  if (matches.empty()) {
    // Without --agent the engines are tried in this order; the first that returns a non-empty page
    // owns the session.
    std::vector<std::string> engines = agent ? std::vector<std::string>{*agent} : std::vector<std::string>{"claude", "codex"};
    for (const auto& e : engines) {
      auto page = call(ctx, *engine, "history.page", Json{{"engine", e}, {"cwd", cwd}, {"sessionId", wanted}}, &interrupted);
      // Only an interruption stops the probing; any other error moves on to the next engine.
      if (interrupted) return bail("");
      if (page && page->is_object() && page->value("blocks", Json::array()).size() > 0) {
        matches.push_back(Found{e, cwd, wanted, ""});
        cursor = page->value("before", Json());
        pages.push_back(std::move((*page)["blocks"]));
        break;
      }
    }
    if (matches.empty()) return bail("no session matches '" + clean(wanted, false) + "'");
  }
  const Found& found = matches.front();
  const Json base{{"engine", found.engine}, {"cwd", found.cwd}, {"sessionId", found.id}};
  // A session found by listing has no page yet; its newest page is read here.
  if (pages.empty()) {
    auto page = call(ctx, *engine, "history.page", base, &interrupted);
    if (!page || !page->is_object()) return bail("the engine could not read the transcript: " + page.error());
    cursor = page->value("before", Json());
    pages.push_back(std::move((*page)["blocks"]));
  }
  // Pages come newest first; read back to the start of the log.
  while (cursor.is_number_unsigned()) {
    // Each request repeats the session's engine, cwd and id with the cursor as "before".
    Json params = base;
    params["before"] = cursor;
    auto page = call(ctx, *engine, "history.page", std::move(params), &interrupted);
    if (!page || !page->is_object()) return bail("the engine could not read the transcript: " + page.error());
    const Json next = page->value("before", Json());
    // A cursor equal to the last one ends the loop rather than asking for the same page again.
    if (next == cursor) break;
    cursor = next;
    pages.push_back(std::move((*page)["blocks"]));
  }
  engine->close();
  std::vector<Json> blocks;
  // Pages were gathered newest first, so walking them in reverse puts the oldest page's blocks
  // first.
  for (auto it = pages.rbegin(); it != pages.rend(); ++it)
    if (it->is_array())
      for (auto& b : *it) blocks.push_back(std::move(b));
  if (blocks.empty()) return fail(ctx, "the session '" + clean(found.id, false) + "' has no transcript to show");
  if (args.has("--json")) {
    Json shown = Json::array();
    // Each block's "ts" milliseconds print as ISO text.
    for (const auto& b : blocks) shown.push_back(stable_json(b, {}, {"ts"}));
    out(json_text(Json{{"version", kJsonVersion},
                       {"engine", found.engine},
                       {"sessionId", found.id},
                       {"cwd", found.cwd},
                       {"title", found.title.empty() ? Json() : Json(found.title)},
                       {"blocks", std::move(shown)}}) +
        "\n");
    return 0;
  }
  // The transcript goes through the pager unless --no-pager is given.
  page(ctx.term, render_transcript(ctx.term, found, blocks, args.has("--full"), now_ms()), !args.has("--no-pager"));
  return 0;
}

}  // namespace

// A parsed path of two words means "history show"; only show takes a positional. Engine options
// are stored in ctx.engine before either runs, and list reads its home for "~" paths.
int run_history(Context& ctx, const std::vector<std::string>& argv) {
  auto args = command_line(ctx, {"history"}, argv);
  if (!args) return args.error();
  const bool is_show = args->path.size() == 2;
  if (!is_show && !args->positional.empty())
    return usage_error(ctx, "unexpected argument '" + args->positional.front() + "'" +
                                did_you_mean(args->positional.front(), {"show"}));
  auto options = engine_options(*args);
  if (!options) return fail(ctx, options.error());
  ctx.engine = *options;
  return is_show ? show(ctx, *args) : list(ctx, *args);
}

}  // namespace tavik::cli
