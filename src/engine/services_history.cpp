// history.list, history.page and history.load: past sessions and transcripts of the agents,
// read from the agents' own folders.
#include <algorithm>
#include <cstdlib>

#include "engine/service_routes.hpp"
#include "core/validate.hpp"
#include "engine/services.hpp"
#include "services/history.hpp"

namespace tavik::routes {

namespace {

// Cap used only when both engines are listed. After the newest-first sort it keeps the 120 newest
// summaries; a single-engine list is returned at whatever length list_sessions gives.
constexpr size_t kMaxCombinedSessions = 120;

// A folder an agent was told to use by its environment; one that is not a safe absolute path is
// ignored, as if unset.
std::optional<std::string> environment_home(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !safe_absolute_path(value)) return std::nullopt;
  return std::string(value);
}

// A cursor counts only when it is a non-negative integer; anything else reads from the end.
std::optional<uint64_t> cursor(const Json& params) {
  const Json* before = member(params, "before");
  if (!before) return std::nullopt;
  // A value held as a signed integer, such as 7, is accepted by the second check. Values like -1
  // or 2.5 give no cursor, so the page is read from the end.
  if (before->is_number_unsigned()) return before->get<uint64_t>();
  if (before->is_number_integer() && before->get<int64_t>() >= 0)
    return static_cast<uint64_t>(before->get<int64_t>());
  return std::nullopt;
}

// Holds the four validated values that history.page and history.load both need, so both methods
// refuse the same bad input in the same way.
struct TranscriptRequest {
  std::string engine;
  history::HistoryRoots roots;
  std::string cwd;
  std::string session;
};

// Checks run in this order: engine, roots, cwd, sessionId. Only the first failure is returned, so
// a request with both a bad engine and no sessionId reports the engine.
Result<TranscriptRequest> transcript_request(ServiceHost& host, const Json& params) {
  auto engine = service_params::engine(member(params, "engine"), false);
  if (!engine) return fail(engine.error());
  auto roots = agent_roots(host);
  if (!roots) return fail(roots.error());
  auto cwd = service_params::path_value(member(params, "cwd"));
  if (!cwd) return fail(cwd.error());
  auto session = service_params::string(params, "sessionId");
  if (!session) return fail(session.error());
  return TranscriptRequest{std::move(*engine), std::move(*roots), std::move(*cwd), std::move(*session)};
}

// A summary with a missing or non-numeric time counts as 0 and so sorts last. Unsigned values
// above INT64_MAX are clamped, and doubles are truncated, so 1700.9 becomes 1700.
int64_t modified_of(const Json& summary) {
  const Json* m = member(summary, "modified");
  if (!m || !m->is_number()) return 0;
  if (m->is_number_unsigned()) return static_cast<int64_t>(std::min<uint64_t>(m->get<uint64_t>(), INT64_MAX));
  if (m->is_number_integer()) return m->get<int64_t>();
  return static_cast<int64_t>(m->get<double>());
}

}  // namespace

// A home the host was configured with wins. The environment variable is read only when the host
// has none, and an unusable value there leaves that agent's root unset.
Result<history::HistoryRoots> agent_roots(const ServiceHost& host) {
  auto claude = host.claude_home();
  if (!claude) claude = environment_home("CLAUDE_CONFIG_DIR");
  auto codex = host.codex_home();
  if (!codex) codex = environment_home("CODEX_HOME");
  return history::HistoryRoots::for_agents(host.home(), claude, codex);
}

Result<Json> history_list(ServiceHost& host, const Json& params) {
  auto roots = agent_roots(host);
  if (!roots) return fail(roots.error());
  auto cwd = service_params::optional_path(member(params, "cwd"));
  if (!cwd) return fail(cwd.error());
  std::vector<std::string> engines;
  const Json* requested = member(params, "engine");
  // An explicit null engine counts as no engine, so both agents are listed.
  const bool one_engine = requested && !requested->is_null();
  if (one_engine) {
    auto engine = service_params::engine(requested, false);
    if (!engine) return fail(engine.error());
    engines.push_back(std::move(*engine));
  } else {
    // Claude comes before Codex here. The stable sort below keeps that order among sessions with
    // equal times.
    engines = {"claude", "codex"};
  }
  std::vector<Json> combined;
  auto& cache = host.list_cache();
  // The cache is created on the first listing and kept on the host, so later requests reuse what
  // it already holds.
  if (!cache) cache = std::make_shared<history::ListCache>();
  for (const auto& engine : engines) {
    // One engine's failure fails the whole list, and summaries already gathered are dropped.
    auto sessions = history::list_sessions(*roots, engine, *cwd, cache.get());
    if (!sessions) return fail(sessions.error());
    for (auto& summary : *sessions) {
      // Codex keeps every project's rollouts in one tree: keep only the requested project's.
      if (engine == "codex" && *cwd && member_string(summary, "cwd") != std::string_view(**cwd)) continue;
      combined.push_back(std::move(summary));
    }
  }
  // With a single engine, the sessions keep the order they came in.
  if (!one_engine) {
    // Summaries carry their time as "modified": newest first across both engines.
    std::stable_sort(combined.begin(), combined.end(),
                     [](const Json& a, const Json& b) { return modified_of(a) > modified_of(b); });
    // For example, 80 Claude and 70 Codex sessions make 150, which is cut to the 120 newest.
    if (combined.size() > kMaxCombinedSessions) combined.resize(kMaxCombinedSessions);
  }
  Json out = Json::array();
  for (auto& summary : combined) out.push_back(std::move(summary));
  return out;
}

Result<Json> history_page(ServiceHost& host, const Json& params) {
  auto request = transcript_request(host, params);
  if (!request) return fail(request.error());
  // A missing or invalid "before" reads the last page of the transcript.
  auto page = history::load_transcript_page(request->roots, request->engine, request->cwd, request->session,
                                            cursor(params));
  if (!page) return fail(page.error());
  Json out = Json::object();
  out["blocks"] = std::move(page->blocks);
  // The host sends this value back as "before" to fetch the page ahead of this one. It is null
  // when no earlier page exists.
  out["before"] = page->before ? Json(*page->before) : Json();
  return out;
}

Result<Json> history_load(ServiceHost& host, const Json& params) {
  auto request = transcript_request(host, params);
  if (!request) return fail(request.error());
  // The whole transcript comes back in one reply, with no cursor.
  return history::load_transcript(request->roots, request->engine, request->cwd, request->session);
}

}  // namespace tavik::routes
