// usage.stats and usage.cached: token statistics through this host's parse cache, and the
// account's rate-limit use.
#include "core/clock.hpp"
#include "engine/service_routes.hpp"
#include "engine/services.hpp"
#include "services/history.hpp"
#include "services/usage.hpp"

namespace tavik::routes {

Result<Json> usage_stats(ServiceHost& host, const Json& params) {
  auto roots = agent_roots(host);
  if (!roots) return fail(roots.error());
  auto engine = service_params::engine(member(params, "engine"), true);
  if (!engine) return fail(engine.error());
  auto& cache = host.usage_cache();
  if (!cache) cache = std::make_shared<usage::UsageCache>();
  return usage::compute_usage_stats_cached(*cache, *roots, host.profile(), *engine,
                                           static_cast<int64_t>(now_ms()));
}

Result<Json> usage_cached(ServiceHost& host, const Json& params) {
  auto roots = agent_roots(host);
  if (!roots) return fail(roots.error());
  // Without an engine, both accounts' limits combined; with one, that agent's own.
  std::string engine;
  if (const Json* requested = member(params, "engine"); requested && !requested->is_null()) {
    auto checked = service_params::engine(requested, false);
    if (!checked) return fail(checked.error());
    engine = std::move(*checked);
  }
  return usage::account_usage(*roots, static_cast<int64_t>(now_ms()), engine);
}

}  // namespace tavik::routes
