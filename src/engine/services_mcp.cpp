// mcp.list and mcp.toggle: a store per request, built from the canonical forms of the engine's
// home and profile and of the configured project directories.
#include "engine/service_routes.hpp"
#include "engine/services.hpp"
#include "services/mcp.hpp"

namespace tavik::routes {

namespace {

constexpr std::string_view kInvalidToggle = "Invalid MCP server";

Result<McpStore> mcp_store(const ServiceHost& host) {
  auto home = service_params::canonical_anchor(host.home());
  if (!home) return fail(home.error());
  auto profile = service_params::canonical_anchor(host.profile());
  if (!profile) return fail(profile.error());
  auto projects = service_params::canonical_project_dirs(host);
  if (!projects) return fail(projects.error());
  return McpStore::create(home->string(), profile->string(), std::move(*projects));
}

}  // namespace

Result<Json> mcp_list(ServiceHost& host, const Json&) {
  auto store = mcp_store(host);
  if (!store) return fail(store.error());
  return store->list();
}

Result<Json> mcp_toggle(ServiceHost& host, const Json& params) {
  const Json* enabled = member(params, "enabled");
  if (!enabled || !enabled->is_boolean())
    return service_params::outcome(fail_message(std::string(kInvalidToggle)));
  static const Json kNoServer;
  const Json* server = member(params, "server");
  const Json& selector = server ? *server : kNoServer;  // a reference: the host's value may nest deep
  auto store = mcp_store(host);
  if (!store) return service_params::outcome(fail(store.error()));
  if (auto done = store->set_enabled(selector, enabled->get<bool>()); !done)
    return service_params::outcome(fail(done.error()));
  return Json{{"ok", true}};
}

}  // namespace tavik::routes
