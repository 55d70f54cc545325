// tavik statusline: what Claude Code runs for its status line after each message. It reads the
// agent's JSON on standard input (session_id, model {id, display_name}, workspace, cost, …),
// asks the engine's "usage.status" for the costs, and prints one line. Claude Code waits for it,
// so it does nothing else: no pager, no terminal width, one request.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "cli/agent_homes.hpp"
#include "cli/app.hpp"
#include "cli/format.hpp"
#include "cli/signals.hpp"

namespace tavik::cli {

namespace {

// Claude Code's status JSON is a few kilobytes; anything much larger is not it.
constexpr size_t kMaxInputBytes = 1 << 20;
constexpr const char* kSeparator = " | ";

const Json& member(const Json& object, const char* key) {
  static const Json null_value;
  if (!object.is_object()) return null_value;
  auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

enum class ReadOutcome { Done, TooLong, Interrupted, Failed };

ReadOutcome read_input(std::string& text) {
  char buf[16384];
  for (;;) {
    struct pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {signals::fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return ReadOutcome::Failed;
    }
    if ((fds[1].revents & POLLIN) && !signals::take().empty()) return ReadOutcome::Interrupted;
    if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return ReadOutcome::Failed;
    }
    if (n == 0) return ReadOutcome::Done;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > kMaxInputBytes) return ReadOutcome::TooLong;
  }
}

// The model as Claude Code names it on its own screen.
std::string model_name(const Json& input) {
  const Json& model = member(input, "model");
  std::string name = text_of(model, "display_name");
  if (name.empty()) name = text_of(model, "id");
  if (name.empty() && model.is_string()) name = model.get<std::string>();
  return name.empty() ? "Claude" : clean(name, false);
}

std::string line_of(const Term& term, const std::string& model, const Json& input, const Json& status) {
  std::string line = cyan(term, model);
  // The session's cost from its logs (resumed sessions included); before the log has any, the
  // figure Claude Code keeps for the running process.
  const Json& logged = member(status, "sessionCostUsd");
  const Json& agent_cost = member(member(input, "cost"), "total_cost_usd");
  const double session = logged.is_number() ? number(logged) : number(agent_cost);
  line += kSeparator + dollars(session) + " session";
  line += kSeparator + dollars(number(member(status, "todayCostUsd"))) + " today";
  const Json& block = member(status, "activeBlock");
  if (block.is_object()) {
    const double minutes = number(member(block, "remainingMinutes"));
    line += kSeparator + dollars(number(member(block, "costUsd"))) + " block " +
            dim(term, "(" + span(static_cast<int64_t>(std::llround(minutes)) * 60'000) + " left)");
    const Json& rate = member(block, "burnRate");
    if (rate.is_object()) line += kSeparator + dollars(number(member(rate, "costPerHour"))) + "/h";
  } else {
    line += kSeparator + dim(term, "no active block");
  }
  return line + "\n";
}

}  // namespace

int run_statusline(Context& ctx, const std::vector<std::string>& argv) {
  auto args = command_line(ctx, {"statusline"}, argv);
  if (!args) return args.error();
  if (!args->positional.empty()) return usage_error(ctx, "unexpected argument '" + args->positional.front() + "'");
  if (ctx.term.in_tty)
    return usage_error(ctx, "reads the JSON Claude Code writes on standard input; set it as Claude Code's statusLine command");
  std::string text;
  switch (read_input(text)) {
    case ReadOutcome::Done:
      break;
    case ReadOutcome::TooLong:
      return fail(ctx, "standard input is longer than Claude Code's status JSON (more than 1 MiB)");
    case ReadOutcome::Interrupted:
      return kExitInterrupted;
    case ReadOutcome::Failed:
      return fail(ctx, std::string("cannot read standard input: ") + std::strerror(errno));
  }
  const Json input = Json::parse(text, nullptr, false);
  if (input.is_discarded() || !input.is_object())
    return fail(ctx, "standard input is not Claude Code's status JSON (one JSON object)");
  const std::string model = model_name(input);

  auto options = engine_options(*args);
  if (!options) return fail(ctx, options.error());
  ctx.engine = *options;
  Json params{{"engine", "claude"}};
  if (const std::string session = text_of(input, "session_id"); !session.empty()) params["sessionId"] = session;
  if (const std::string* zone = args->value("--timezone")) params["timezone"] = *zone;

  auto engine = start_engine(ctx);
  if (!engine) {
    out(model + kSeparator + "usage unavailable\n");
    return kExitFailure;
  }
  bool interrupted = false;
  if (!configure_agent_homes(*engine, &interrupted)) {
    out(model + kSeparator + "usage unavailable\n");
    engine->close();
    return interrupted ? kExitInterrupted : fail(ctx, "the engine ended before it answered");
  }
  auto reply = engine->wait_reply(engine->send("usage.status", std::move(params)));
  // The line first: Claude Code shows it as soon as it has it, while the engine winds down.
  std::expected<Json, std::string> status = reply ? result_of(*reply) : std::unexpected(std::string("the engine ended before it answered"));
  if (status) out(line_of(ctx.term, model, input, *status));
  else out(model + kSeparator + "usage unavailable\n");
  engine->close();
  if (!reply && reply.error() == WaitError::Interrupted) return kExitInterrupted;
  if (!status) {
    if (reply && error_code(*reply) == "invalid_request") return usage_error(ctx, status.error());
    return fail(ctx, "the engine could not tell the usage: " + status.error());
  }
  return 0;
}

}  // namespace tavik::cli
