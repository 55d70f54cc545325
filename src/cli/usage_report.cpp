// tavik usage daily|weekly|monthly|session|blocks: the engine's "usage.report" as a table with a
// totals row (and a line per model with --breakdown), the active block's burn rate and
// projection under the blocks, or the report's own JSON.
#include <algorithm>
#include <cstdlib>
#include <ctime>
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

constexpr int kIndent = 0;
// Put before the model name on each --breakdown line, so the line reads as nested under the row
// above it.
constexpr const char* kBreakdownMark = "\xE2\x94\x94 ";  // "└ "

// One entry per subcommand. `name` is matched against the last command word, and `group_by` is
// sent as "groupBy" and also chooses the extra columns in render. `heading` ends the title, and
// `key_title` heads the first column.
struct Report {
  std::string name;      // "daily"
  std::string group_by;  // "day"
  std::string heading;   // "by day"
  std::string key_title; // "Date"
};

const std::vector<Report> kReports = {
    {"daily", "day", "by day", "Date"},
    {"weekly", "week", "by week", "Week of"},
    {"monthly", "month", "by month", "Month"},
    {"session", "session", "by session", "Session"},
    {"blocks", "block", "by 5-hour block", "Block"},
};

// Returns a static null Json when `object` is not an object or lacks `key`. Callers can therefore
// chain lookups and test is_boolean or is_array without checking for null first. The reference
// stays valid for the program's lifetime.
const Json& member(const Json& object, const char* key) {
  static const Json null_value;
  if (!object.is_object()) return null_value;
  auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

// The local time of an ISO instant in the zone in force: "2026-11-03 14:00".
std::string local_minute(const std::string& iso) {
  // An instant that does not parse, or cannot be converted, is shown as its cleaned raw text
  // instead.
  auto ms = parse_instant(iso);
  if (!ms) return clean(iso, false);
  const time_t secs = static_cast<time_t>(*ms / 1000);
  struct tm tm {};
  // Converts in the zone from TZ, which run_usage_report sets before render when --timezone was
  // given.
  if (!localtime_r(&secs, &tm)) return clean(iso, false);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return buf;
}

std::string local_clock(const std::string& iso) {
  const std::string full = local_minute(iso);
  // A formatted minute is 16 characters, and substr(11) keeps "14:00". Fallback text of any other
  // length is returned whole.
  return full.size() == 16 ? full.substr(11) : full;
}

// Session keys are cut to the width distinguishing_width reports for all row keys together.
size_t id_width(const Json& rows) {
  std::vector<std::string> ids;
  if (rows.is_array())
    for (const auto& r : rows) ids.push_back(text_of(r, "key"));
  return distinguishing_width(std::move(ids));
}

// Decided once from the totals, so every row, breakdown line and total row has the same cells as
// the headers.
struct Columns {
  bool reasoning = false;  // some row has reasoning tokens
  bool costs = true;       // some cost is known (Codex logs carry none)
};

// Cell order must match the columns pushed in render: input, output, optional reasoning, cache
// write, cache read, total, optional cost. A missing count reaches number() as the shared null.
std::vector<std::string> figures(const Json& counts, const Columns& shown) {
  std::vector<std::string> cells = {integer(number(member(counts, "inputTokens"))),
                                    integer(number(member(counts, "outputTokens")))};
  if (shown.reasoning) cells.push_back(integer(number(member(counts, "reasoningTokens"))));
  cells.push_back(integer(number(member(counts, "cacheCreationTokens"))));
  cells.push_back(integer(number(member(counts, "cacheReadTokens"))));
  cells.push_back(integer(number(member(counts, "totalTokens"))));
  if (shown.costs) cells.push_back(dollars(number(member(counts, "costUsd"))));
  return cells;
}

// Joins only the string entries with ", ". The result is empty when "models" is absent or not an
// array.
std::string models_text(const Json& row) {
  std::string text;
  const Json& models = member(row, "models");
  if (models.is_array())
    for (const auto& m : models)
      if (m.is_string()) text += (text.empty() ? "" : ", ") + clean(m.get<std::string>(), false);
  return text;
}

// An active row gives "active", plus ", <span> left" when endsAt parses. Otherwise it gives the
// start-to-last-activity span, clamped at 0, with " used". For example, lastActivity 2.5 hours
// after startsAt gives span(9000000) + " used". The result is empty when either instant fails to
// parse.
std::string block_status(const Json& row, int64_t now) {
  if (member(row, "active").is_boolean() && member(row, "active").get<bool>()) {
    auto ends = parse_instant(text_of(row, "endsAt"));
    return "active" + (ends ? ", " + span(*ends - now) + " left" : std::string());
  }
  auto starts = parse_instant(text_of(row, "startsAt"));
  auto last = parse_instant(text_of(row, "lastActivity"));
  if (starts && last) return span(std::max<int64_t>(*last - *starts, 0)) + " used";
  return "";
}

std::string render(const Term& term, int width, const Report& report, const std::string& agent, const Json& result,
                   bool breakdown, int64_t now) {
  const Json& rows = member(result, "rows");
  const Json& totals = member(result, "totals");
  Columns shown;
  shown.reasoning = number(member(totals, "reasoningTokens")) > 0;
  // Cost is hidden only when tokens were counted but no cost was. Totals of 5000 tokens at $0 hide
  // the column. Totals of 0 tokens at $0 keep it.
  shown.costs = !(number(member(totals, "costUsd")) == 0 && number(member(totals, "totalTokens")) > 0);

  std::string range;
  const std::string since = text_of(result, "since"), until = text_of(result, "until");
  // With only since given this reads "<since> to today · ". With neither given, only the time zone
  // follows the title.
  if (!since.empty() || !until.empty())
    range = (since.empty() ? "the start" : since) + " to " + (until.empty() ? "today" : until) + " · ";
  std::string out = bold(term, agent_title(agent) + " usage " + report.heading) + "  " +
                    dim(term, range + clean(text_of(result, "timezone"), false)) + "\n\n";
  // An empty or missing rows array prints the title and this notice, with no table and no totals
  // row.
  if (!rows.is_array() || rows.empty()) return out + dim(term, "No usage in this range.") + "\n";

  const bool sessions = report.group_by == "session";
  const bool blocks = report.group_by == "block";
  // The headers pushed here must stay in step with the cells built per row below, including the
  // conditional reasoning and cost columns.
  std::vector<Column> cols = {{report.key_title, false, 0}};
  if (sessions) {
    cols.push_back({"Project", false, 3});
    cols.push_back({"Last activity", false, 4});
  }
  if (blocks) cols.push_back({"Status", false, 3});
  cols.push_back({"Models", false, 0, true, 12});
  cols.push_back({"Input", true, 2});
  cols.push_back({"Output", true, 2});
  if (shown.reasoning) cols.push_back({"Reasoning", true, 2});
  cols.push_back({"Cache write", true, 5});
  cols.push_back({"Cache read", true, 5});
  cols.push_back({"Total tokens", true, 0});
  if (shown.costs) cols.push_back({"Cost", true, 0});

  // Computed once over all rows, so every session key is cut to the same width. It is 0 for other
  // reports, where it is unused.
  const size_t idw = sessions ? id_width(rows) : 0;
  std::vector<std::vector<std::string>> table;
  for (const Json& row : rows) {
    std::vector<std::string> cells;
    const std::string key = text_of(row, "key");
    if (sessions) cells.push_back(clean(key.substr(0, idw), false));
    else if (blocks) cells.push_back(local_minute(text_of(row, "startsAt").empty() ? key : text_of(row, "startsAt")));
    else cells.push_back(clean(key, false));
    if (sessions) {
      cells.push_back(fit_left(clean(text_of(row, "project"), false), 28));
      cells.push_back(local_minute(text_of(row, "lastActivity")));
    }
    if (blocks) cells.push_back(block_status(row, now));
    cells.push_back(models_text(row));
    for (auto& f : figures(row, shown)) cells.push_back(std::move(f));
    table.push_back(std::move(cells));
    if (!breakdown) continue;
    const Json& parts = member(row, "breakdown");
    if (!parts.is_array()) continue;
    for (const Json& part : parts) {
      // Leaves blank cells under the key column and the session or block columns: 3 for sessions,
      // 2 for blocks, 1 otherwise. The model name then lands in the Models column.
      std::vector<std::string> line(sessions ? 3 : blocks ? 2 : 1);
      line.push_back(kBreakdownMark + clean(text_of(part, "model"), false));
      for (auto& f : figures(part, shown)) line.push_back(std::move(f));
      table.push_back(std::move(line));
    }
  }
  // Uses the same blank-cell padding as breakdown lines, with "Total" in the first cell and an
  // empty Models cell.
  std::vector<std::string> total(sessions ? 3 : blocks ? 2 : 1);
  total.front() = "Total";
  total.push_back("");
  for (auto& f : figures(totals, shown)) total.push_back(std::move(f));
  table.push_back(std::move(total));
  out += render_table(term, width, cols, table, kIndent);

  // Each active block gets a summary after the table. The burn rate and projection lines appear
  // only when the engine sent those objects, and their costs follow the table's cost column.
  if (blocks) {
    for (const Json& row : rows) {
      if (!(member(row, "active").is_boolean() && member(row, "active").get<bool>())) continue;
      const Json& rate = member(row, "burnRate");
      const Json& projection = member(row, "projection");
      auto ends = parse_instant(text_of(row, "endsAt"));
      out += "\n" + bold(term, "Active block") + "  " + local_clock(text_of(row, "startsAt")) + "–" +
             local_clock(text_of(row, "endsAt")) + (ends ? " (" + span(*ends - now) + " left)" : "") + "\n";
      if (rate.is_object()) {
        out += "  Burn rate    " + integer(number(member(rate, "tokensPerMinute"))) + " tokens a minute";
        if (shown.costs) out += ", " + dollars(number(member(rate, "costPerHour"))) + " an hour";
        out += "\n";
      }
      if (projection.is_object()) {
        out += "  Projection   " + integer(number(member(projection, "totalTokens"))) + " tokens";
        if (shown.costs) out += ", " + dollars(number(member(projection, "costUsd")));
        out += " by the block's end\n";
      }
    }
  }
  return out;
}

// Expands "~" with `home`, makes the path absolute and normalizes it, keeping the expanded path if
// absolute() fails. It then strips trailing slashes but never reduces "/" itself. With home "/h",
// "~/work/app/" becomes "/h/work/app".
std::string absolute_dir(const std::string& dir, const std::string& home) {
  std::string path = dir;
  if (path == "~" || path.starts_with("~/")) path = home + path.substr(1);
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  std::string s = ec ? path : abs.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

int run_usage_report(Context& ctx, const Args& args) {
  const std::string name = args.path.back();
  const Report* report = nullptr;
  for (const auto& r : kReports)
    if (r.name == name) report = &r;
  // The last command word picks the report; any name not in kReports is a usage error.
  if (!report) return usage_error(ctx, "unknown report '" + name + "'");
  if (!args.positional.empty()) return usage_error(ctx, "unexpected argument '" + args.positional.front() + "'");

  Json params = Json::object();
  const std::string agent = args.value("--agent") ? *args.value("--agent") : "claude";
  params["engine"] = agent;
  params["groupBy"] = report->group_by;
  std::optional<std::string> since, until;
  // Each date must parse. The pair is then compared as the strings parse_date returns, and since
  // after until is refused.
  for (const char* option : {"--since", "--until"}) {
    const std::string* given = args.value(option);
    if (!given) continue;
    auto date = parse_date(*given);
    if (!date)
      return usage_error(ctx, std::string("option ") + option + " takes a date, YYYY-MM-DD or YYYYMMDD, not '" +
                                  clean(*given, false) + "'");
    (std::string_view(option) == "--since" ? since : until) = *date;
  }
  if (since && until && *since > *until)
    return usage_error(ctx, "--since " + *since + " is after --until " + *until);
  if (since) params["since"] = *since;
  if (until) params["until"] = *until;
  if (const std::string* zone = args.value("--timezone")) params["timezone"] = *zone;
  if (args.has("--breakdown")) params["breakdown"] = true;

  // ctx.engine must be set before --project is read, because absolute_dir uses its home.
  auto options = engine_options(args);
  if (!options) return fail(ctx, options.error());
  ctx.engine = *options;
  if (const std::string* project = args.value("--project")) {
    // A folder when it is written as one; otherwise a name as the usage view shows it ("work/app").
    const std::string& p = *project;
    // Only a path written as absolute, relative with "." or "..", or with "~" is resolved to a
    // folder. Any other text is passed unchanged as a project name.
    const bool folder = p.starts_with("/") || p == "." || p == ".." || p.starts_with("./") || p.starts_with("../") ||
                        p == "~" || p.starts_with("~/");
    params["project"] = folder ? absolute_dir(p, ctx.engine.home) : p;
  }

  // The engine is started and its agent homes are configured before the one usage.report request.
  // It is closed as soon as the reply arrives or any of those steps fails.
  auto engine = start_engine(ctx);
  if (!engine) return kExitFailure;
  bool interrupted = false;
  if (!configure_agent_homes(*engine, &interrupted)) {
    engine->close();
    return interrupted ? kExitInterrupted : fail(ctx, "the engine ended before it answered");
  }
  auto reply = engine->wait_reply(engine->send("usage.report", params));
  engine->close();
  if (!reply) {
    if (reply.error() == WaitError::Interrupted) return kExitInterrupted;
    return fail(ctx, "the engine ended before it answered");
  }
  auto result = result_of(*reply);
  if (!result) {
    // A parameter the engine refuses (a time zone it does not know) is the command line's fault.
    if (error_code(*reply) == "invalid_request") return usage_error(ctx, result.error());
    return fail(ctx, "the engine could not make the report: " + result.error());
  }
  // --json prints the result unchanged, without rendering and without touching TZ.
  if (args.has("--json")) {
    out(json_text(*result) + "\n");
    return 0;
  }
  // Dates and times read in the report's zone.
  if (const std::string zone = text_of(*result, "timezone"); !zone.empty() && args.value("--timezone")) {
    ::setenv("TZ", zone.c_str(), 1);
    ::tzset();
  }
  // now_ms() is taken once here, so every remaining span in the table and block summary uses the
  // same moment.
  out(render(ctx.term, current_width(ctx.term), *report, agent, *result, args.has("--breakdown"), now_ms()));
  return 0;
}

}  // namespace tavik::cli
