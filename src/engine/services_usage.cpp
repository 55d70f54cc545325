// usage.stats, usage.report, usage.status and usage.cached: token statistics and reports through
// this host's parse cache (written back to the profile's usage index after the reply), and the
// account's rate-limit use.
#include "core/clock.hpp"
#include "engine/service_routes.hpp"
#include "engine/services.hpp"
#include "services/history.hpp"
#include "services/usage.hpp"
#include "services/usage_report.hpp"

namespace tavik::routes {

namespace {

usage::UsageCache& cache_of(ServiceHost& host) {
  auto& cache = host.usage_cache();
  if (!cache) cache = std::make_shared<usage::UsageCache>();
  return *cache;
}

// What the computation read anew goes to the index once the reply is on its way.
void save_later(ServiceHost& host) {
  std::shared_ptr<usage::UsageCache> cache = host.usage_cache();
  if (!cache || !(cache->claude.dirty || cache->codex.dirty)) return;
  host.defer([cache, profile = host.profile()] { usage::save_usage_index(*cache, profile); });
}

}  // namespace

Result<Json> usage_stats(ServiceHost& host, const Json& params) {
  auto roots = agent_roots(host);
  if (!roots) return fail(roots.error());
  auto engine = service_params::engine(member(params, "engine"), true);
  if (!engine) return fail(engine.error());
  auto result = usage::compute_usage_stats_cached(cache_of(host), *roots, host.profile(), *engine,
                                                  static_cast<int64_t>(now_ms()));
  save_later(host);
  return result;
}

std::optional<std::string> usage_report_refusal(const Json& params) {
  auto request = usage::report_request(params);
  if (!request) return request.error().display();
  return std::nullopt;
}

Result<Json> usage_report(ServiceHost& host, const Json& params) {
  auto request = usage::report_request(params);
  if (!request) return fail(request.error());
  auto roots = agent_roots(host);
  if (!roots) return fail(roots.error());
  auto result = usage::compute_usage_report(cache_of(host), *roots, host.profile(), *request,
                                            static_cast<int64_t>(now_ms()));
  save_later(host);
  return result;
}

std::optional<std::string> usage_status_refusal(const Json& params) {
  auto request = usage::status_request(params);
  if (!request) return request.error().display();
  return std::nullopt;
}

Result<Json> usage_status(ServiceHost& host, const Json& params) {
  auto request = usage::status_request(params);
  if (!request) return fail(request.error());
  auto roots = agent_roots(host);
  if (!roots) return fail(roots.error());
  auto result = usage::compute_usage_status(cache_of(host), *roots, host.profile(), *request,
                                            static_cast<int64_t>(now_ms()));
  save_later(host);
  return result;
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
