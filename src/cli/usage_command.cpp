// tavik usage: the engine's "usage.stats" (and "usage.cached" for the rate limits) drawn as
// tables and a daily bar chart that fit the terminal.
#include <cmath>
#include <string>
#include <vector>

#include "cli/agent_homes.hpp"
#include "cli/app.hpp"
#include "cli/commands.hpp"
#include "cli/format.hpp"
#include "cli/table.hpp"

namespace tavik::cli {

namespace {

// Eighths of a block, for bar ends.
constexpr const char* kEighths[] = {"", "\xE2\x96\x8F", "\xE2\x96\x8E", "\xE2\x96\x8D", "\xE2\x96\x8C",
                                    "\xE2\x96\x8B", "\xE2\x96\x8A", "\xE2\x96\x89"};
constexpr const char* kFull = "\xE2\x96\x88";   // █
constexpr const char* kLight = "\xE2\x96\x91";  // ░
constexpr int kIndent = 2;
constexpr int kDaily = 30;
// The members of usage.stats that count tokens: integers in the printed JSON.
const std::vector<std::string> kTokenKeys = {"input", "output", "cacheWrite", "cacheRead", "reasoning", "tokens"};

// Sums the five separate counters and ignores a "tokens" member; used for windows, days and the
// 30-day totals.
double tokens_of(const Json& point) {
  return number(point["input"]) + number(point["output"]) + number(point["cacheWrite"]) +
         number(point["cacheRead"]) + number(point["reasoning"]);
}

const Json& member(const Json& object, const char* key) {
  static const Json null_value;
  // The static null lets the returned reference outlive the call when the key is missing or the
  // value is not an object.
  if (!object.is_object()) return null_value;
  auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

// A bar of `fraction` (0..1) of `cells` columns, in eighths; a value above 0 shows at least an
// eighth.
std::string bar(double fraction, int cells) {
  // Zero, negative and NaN fractions all fail the test and draw nothing.
  if (!(fraction > 0) || cells <= 0) return "";
  // Fraction 0.5 over 10 cells gives 40 eighths: five full blocks and kEighths[0], which adds
  // nothing.
  int eighths = static_cast<int>(std::lround(std::min(fraction, 1.0) * cells * 8));
  // Fraction 0.01 over 10 cells gives 0.8, which rounds to 1, so a tiny nonzero value still shows
  // one eighth.
  eighths = std::max(eighths, 1);
  std::string out;
  for (int i = 0; i < eighths / 8; ++i) out += kFull;
  out += kEighths[eighths % 8];
  return out;
}

std::string percent(double v) {
  char buf[16];
  // Rounded to a whole number: 24.6 prints as "25%".
  std::snprintf(buf, sizeof buf, "%.0f%%", v);
  return buf;
}

std::string heading(const Term& term, const std::string& text) { return "\n" + bold(term, text) + "\n"; }

std::string windows_table(const Term& term, int width, const Json& windows, bool costs, bool reasoning) {
  // Drop order as the width shrinks: Cache read, then Cache write, then Reasoning, Output and
  // Input, then Sessions and Msgs. The label, Cost and Tokens are never left out.
  std::vector<Column> cols = {{"", false, 0}};
  if (costs) cols.push_back({"Cost", true, 0});
  cols.push_back({"Tokens", true, 0});
  cols.push_back({"Input", true, 3});
  cols.push_back({"Output", true, 3});
  if (reasoning) cols.push_back({"Reasoning", true, 3});
  cols.push_back({"Cache write", true, 4});
  cols.push_back({"Cache read", true, 4});
  cols.push_back({"Msgs", true, 2});
  cols.push_back({"Sessions", true, 2});
  std::vector<std::vector<std::string>> rows;
  const std::pair<const char*, const char*> names[] = {{"today", "Today"}, {"d7", "Last 7 days"}, {"d30", "Last 30 days"}};
  for (const auto& [key, label] : names) {
    const Json& w = member(windows, key);
    std::vector<std::string> row = {label};
    // Cells are pushed under the same costs and reasoning tests as the columns, so each row lines
    // up with its headers.
    if (costs) row.push_back(dollars(number(member(w, "cost"))));
    row.push_back(tokens(tokens_of(w)));
    row.push_back(tokens(number(member(w, "input"))));
    row.push_back(tokens(number(member(w, "output"))));
    if (reasoning) row.push_back(tokens(number(member(w, "reasoning"))));
    row.push_back(tokens(number(member(w, "cacheWrite"))));
    row.push_back(tokens(number(member(w, "cacheRead"))));
    row.push_back(integer(number(member(w, "msgs"))));
    row.push_back(integer(number(member(w, "sessions"))));
    rows.push_back(std::move(row));
  }
  return render_table(term, width, cols, rows, kIndent);
}

std::string ranking(const Term& term, int width, const Json& list, bool costs, bool models, double total) {
  // The only flex column: model or project names shrink down to 12 columns before anything is
  // dropped. Share has drop 1, so it goes last.
  std::vector<Column> cols = {{models ? "Model" : "Project", false, 0, true, 12, bold}};
  if (costs) {
    cols.push_back({"Cost", true, 0});
    cols.push_back({"Share", true, 1});
  }
  cols.push_back({"Tokens", true, 0});
  if (!costs) cols.push_back({"Share", true, 1});
  cols.push_back({models ? "Msgs" : "Sessions", true, 2});
  std::vector<std::vector<std::string>> rows;
  if (list.is_array()) {
    for (const Json& r : list) {
      const double cost = number(member(r, "cost"));
      const double toks = number(member(r, "tokens"));
      // Names come from logs, so they are cleaned to one line before they reach the terminal.
      std::vector<std::string> row = {clean(text_of(r, models ? "tier" : "label"), false)};
      // The share is of cost or of tokens, whichever is shown: a cost of 50 out of 200 gives 25%.
      // A total of 0 gives 0% rather than dividing by zero.
      const double share = total > 0 ? (costs ? cost : toks) / total * 100 : 0;
      if (costs) {
        row.push_back(dollars(cost));
        row.push_back(percent(share));
      }
      row.push_back(tokens(toks));
      if (!costs) row.push_back(percent(share));
      row.push_back(integer(number(member(r, models ? "msgs" : "sessions"))));
      rows.push_back(std::move(row));
    }
  }
  if (rows.empty()) return std::string(kIndent, ' ') + dim(term, "nothing in the last 30 days") + "\n";
  return render_table(term, width, cols, rows, kIndent);
}

std::string rate_limits(const Term& term, int width, const Json& cached, int64_t now) {
  if (!cached.is_object()) {
    return heading(term, "Rate limits") + std::string(kIndent, ' ') +
           dim(term, "none known (no usage cache on disk and no Codex rate-limit report)") + "\n";
  }
  std::string title = "Rate limits";
  std::string source = clean(text_of(cached, "source"), false);
  const double fetched = number(member(cached, "fetchedAt"));
  std::string note;
  if (!source.empty()) note = source;
  // For example "source, updated …"; either part alone is used without the comma.
  if (fetched > 0) note += (note.empty() ? "" : ", ") + std::string("updated ") + ago(static_cast<int64_t>(fetched), now);
  std::string out = heading(term, title) ;
  // Inserted before the heading's final line feed, so the note sits on the title's line.
  if (!note.empty()) out.insert(out.size() - 1, " " + dim(term, "(" + note + ")"));
  // The bar gets whatever a line leaves after about 50 columns, kept between 10 and 40: width 80
  // gives 30 cells, 55 gives 10 and 120 gives 40.
  const int cells = std::clamp(width - 50, 10, 40);
  const std::pair<const char*, const char*> windows[] = {{"fiveHour", "5-hour"}, {"weekly", "Weekly"}};
  for (const auto& [key, label] : windows) {
    const double pct = std::clamp(number(member(cached, (std::string(key) + "Percent").c_str())), 0.0, 100.0);
    const double resets = number(member(cached, (std::string(key) + "ResetsAt").c_str()));
    std::string filled = bar(pct / 100, cells);
    const int filled_width = display_width(filled);
    std::string empty;
    // Light-shade cells fill from the bar's measured width: 50% of 30 cells is 15 full blocks and
    // then 15 light cells.
    for (int i = filled_width; i < cells; ++i) empty += kLight;
    // 90% and above is red, 70% and above yellow, anything lower green.
    auto colour = pct >= 90 ? red : pct >= 70 ? yellow : green;
    std::string line = std::string(kIndent, ' ') + pad(label, 7) + "  " + colour(term, filled) + dim(term, empty) + "  " +
                       pad(percent(pct), 4, true);
    // A reset time that is already past is left off rather than shown as negative.
    if (resets > now) line += "  resets in " + span(static_cast<int64_t>(resets) - now);
    out += line + "\n";
  }
  return out;
}

std::string daily_chart(const Term& term, int width, const Json& daily, bool costs) {
  std::vector<std::string> labels, values;
  std::vector<double> figures;
  if (daily.is_array()) {
    for (const Json& d : daily) {
      labels.push_back(day_label(text_of(d, "date")));
      const double v = costs ? number(member(d, "cost")) : tokens_of(d);
      figures.push_back(v);
      // Days with no figure show "-", and their bar is empty.
      values.push_back(v > 0 ? (costs ? dollars(v) : tokens(v)) : "-");
    }
  }
  std::string out = heading(term, costs ? "Daily cost, last 30 days" : "Daily tokens, last 30 days");
  if (figures.empty()) return out + std::string(kIndent, ' ') + dim(term, "no days") + "\n";
  int label_w = 0, value_w = 0;
  double max = 0;
  for (size_t i = 0; i < figures.size(); ++i) {
    label_w = std::max(label_w, display_width(labels[i]));
    value_w = std::max(value_w, display_width(values[i]));
    max = std::max(max, figures[i]);
  }
  // Width 80 with labels of 6 and values of 5 columns leaves 80 − 2 − 6 − 2 − 2 − 5 = 63 cells for
  // bars.
  const int cells = std::max(1, width - kIndent - label_w - 2 - 2 - value_w);
  for (size_t i = 0; i < figures.size(); ++i) {
    const std::string b = bar(max > 0 ? figures[i] / max : 0, cells);
    // Each bar is padded to the full cell count so the values line up on the right.
    const std::string gap(static_cast<size_t>(cells - display_width(b)), ' ');
    // The last entry in the list is taken as today and gets a bold label.
    const bool today = i + 1 == figures.size();
    std::string label = pad(labels[i], label_w);
    out += std::string(kIndent, ' ') + (today ? bold(term, label) : label) + "  " + cyan(term, b) + gap + "  " +
           pad(values[i], value_w, true) + "\n";
  }
  return out;
}

std::string render(const Term& term, int width, const std::string& agent, const Json& stats, const Json& cached,
                   int64_t now) {
  const Json& windows = member(stats, "windows");
  const Json& d30 = member(windows, "d30");
  // Codex logs carry no prices: its figures are tokens. Any agent whose costs are all zero
  // while it used tokens is shown the same way.
  const bool costs = agent != "codex" && !(number(member(d30, "cost")) == 0 && tokens_of(d30) > 0);
  const double files = number(member(stats, "fileCount"));
  std::string out = bold(term, agent_title(agent) + " usage") + "  " +
                    dim(term, integer(files) + (agent == "antigravity" ? " sessions" : files == 1 ? " log file" : " log files")) +
                    "\n\n";
  // Reasoning tokens get a column of their own wherever an agent reports them (Codex), so the
  // columns add up to the tokens.
  const bool reasoning = number(member(d30, "reasoning")) > 0;
  out += windows_table(term, width, windows, costs, reasoning);
  // The share denominator uses the same measure as the rankings, cost or tokens.
  const double total = costs ? number(member(d30, "cost")) : tokens_of(d30);
  out += heading(term, "By model, last 30 days");
  out += ranking(term, width, member(d30, "byModel"), costs, true, total);
  out += heading(term, "By project, last 30 days");
  out += ranking(term, width, member(d30, "byProject"), costs, false, total);
  out += rate_limits(term, width, cached, now);
  out += daily_chart(term, width, member(stats, "daily"), costs);
  return out;
}

}  // namespace

int run_usage(Context& ctx, const std::vector<std::string>& argv) {
  auto args = command_line(ctx, {"usage"}, argv);
  if (!args) return args.error();
  // A second word in the command path means a named report, which run_usage_report handles.
  if (args->path.size() == 2) return run_usage_report(ctx, *args);
  if (!args->positional.empty()) {
    const std::string& word = args->positional.front();
    std::vector<std::string> reports;
    for (const auto& r : find_command({"usage"})->subcommands) reports.push_back(r.name);
    // Any other positional word is an unknown report; the error lists the usage subcommands and
    // suggests a near match.
    return usage_error(ctx, "unknown report '" + word + "' (" + one_of(reports) + ")" + did_you_mean(word, reports));
  }
  // Without --agent the figures are for claude.
  const std::string agent = args->value("--agent") ? *args->value("--agent") : "claude";
  auto options = engine_options(*args);
  if (!options) return fail(ctx, options.error());
  ctx.engine = *options;
  const bool json = args->has("--json");

  auto engine = start_engine(ctx);
  if (!engine) return kExitFailure;
  bool interrupted = false;
  if (!configure_agent_homes(*engine, &interrupted)) {
    engine->close();
    return interrupted ? kExitInterrupted : fail(ctx, "the engine ended before it answered");
  }
  const uint64_t stats_id = engine->send("usage.stats", Json{{"engine", agent}});
  // Each agent's own account limits: another agent's would say nothing about this one's.
  const uint64_t cached_id = json ? 0 : engine->send("usage.cached", Json{{"engine", agent}});
  auto stats_reply = engine->wait_reply(stats_id);
  if (!stats_reply) {
    engine->close();
    if (stats_reply.error() == WaitError::Interrupted) return kExitInterrupted;
    return fail(ctx, "the engine ended before it answered");
  }
  auto stats = result_of(*stats_reply);
  if (!stats) {
    engine->close();
    return fail(ctx, "the engine could not compute the usage statistics: " + stats.error());
  }
  if (json) {
    engine->close();
    Json printed = Json{{"version", kJsonVersion}};
    const Json stable = stable_json(*stats, kTokenKeys, {"generatedAt", "lastTs", "fetchedAt"});
    // The version member comes first, then each member of the stabilized statistics is copied in
    // beside it.
    for (auto it = stable.begin(); it != stable.end(); ++it) printed[it.key()] = *it;
    out(json_text(printed) + "\n");
    return 0;
  }
  Json cached;
  // A failed or erroring cached reply, unless interrupted, leaves cached null, so the report still
  // prints and rate_limits says none are known.
  if (auto reply = engine->wait_reply(cached_id)) {
    if (auto value = result_of(*reply)) cached = std::move(*value);
  } else if (reply.error() == WaitError::Interrupted) {
    engine->close();
    return kExitInterrupted;
  }
  // The width is asked again here, so a window resized while the engine worked is still honoured.
  out(render(ctx.term, current_width(ctx.term), agent, *stats, cached, now_ms()));
  engine->close();
  return 0;
}

}  // namespace tavik::cli
