// The store-backed service methods, one group per source file (services_<group>.cpp). Each
// takes the worker's ServiceHost and the request's params and gives the reply's result or an
// error ("service_error" on the wire); methods whose failures are outcomes return them inside
// the value.
#pragma once

#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/json.hpp"
#include "services/history.hpp"

namespace tavik {

class ServiceHost;

namespace routes {

Result<Json> mcp_list(ServiceHost& host, const Json& params);
Result<Json> mcp_toggle(ServiceHost& host, const Json& params);

Result<Json> skills_list(ServiceHost& host, const Json& params);
Result<Json> skills_read(ServiceHost& host, const Json& params);
Result<Json> skills_write(ServiceHost& host, const Json& params);
Result<Json> skills_delete(ServiceHost& host, const Json& params);

// The agents' log folders: the homes services.configure set, else those the agents themselves
// follow in the engine's environment (CLAUDE_CONFIG_DIR, CODEX_HOME), else below the home path.
Result<history::HistoryRoots> agent_roots(const ServiceHost& host);

Result<Json> history_list(ServiceHost& host, const Json& params);
Result<Json> history_page(ServiceHost& host, const Json& params);
Result<Json> history_load(ServiceHost& host, const Json& params);

Result<Json> usage_stats(ServiceHost& host, const Json& params);
Result<Json> usage_cached(ServiceHost& host, const Json& params);
Result<Json> usage_report(ServiceHost& host, const Json& params);
Result<Json> usage_status(ServiceHost& host, const Json& params);
std::optional<std::string> usage_report_refusal(const Json& params);
std::optional<std::string> usage_status_refusal(const Json& params);

Result<Json> commands_list(ServiceHost& host, const Json& params);

}  // namespace routes
}  // namespace tavik
