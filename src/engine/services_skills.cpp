// The skills.* methods: a store per request over the canonical home and project directories,
// with the Codex and Claude homes that services.configure set.
#include <cmath>

#include "engine/service_routes.hpp"
#include "engine/services.hpp"
#include "services/skills.hpp"

namespace tavik::routes {

namespace {

// The other refusal texts and the size limit used below come from the skills headers.
constexpr std::string_view kInvalidSkillText = "Invalid skill text";

// Refusals go through service_params::outcome, as store failures do in read, write and delete.
// skills_list returns its failures directly instead.
Json refused(std::string_view text) { return service_params::outcome(fail_message(std::string(text))); }

// A new store is built for each request. The Codex and Claude homes are taken from the host as
// they are, with no fallback to environment variables, unlike agent_roots.
Result<SkillStore> skill_store(const ServiceHost& host) {
  auto home = service_params::canonical_anchor(host.home());
  if (!home) return fail(home.error());
  auto projects = service_params::canonical_project_dirs(host);
  if (!projects) return fail(projects.error());
  return SkillStore::create(home->string(), *projects, host.codex_home(), host.claude_home());
}

}  // namespace

Result<Json> skills_list(ServiceHost& host, const Json& params) {
  auto cwd = service_params::optional_path(member(params, "cwd"));
  if (!cwd) return fail(cwd.error());
  auto store = skill_store(host);
  if (!store) return fail(store.error());
  Json out = Json::array();
  // When the store leaves skills out, the array ends with one extra capped entry that carries
  // their count.
  size_t left_out = 0;
  for (const auto& skill : store->list(*cwd, &left_out)) out.push_back(skills::to_json(skill));
  if (left_out > 0) out.push_back(skills::capped_entry(left_out));
  return out;
}

Result<Json> skills_read(ServiceHost& host, const Json& params) {
  auto path = service_params::path_value(member(params, "path"));
  if (!path) return refused(kInvalidSkillPath);
  auto store = skill_store(host);
  if (!store) return service_params::outcome(fail(store.error()));
  auto text = store->read(*path);
  if (!text) return service_params::outcome(fail(text.error()));
  Json out = Json::object();
  out["ok"] = true;
  out["text"] = std::move(text->text);
  // JSON has no form for NaN or infinity, so a non-finite time becomes null.
  out["updatedAt"] = std::isfinite(text->updated_at) ? Json(text->updated_at) : Json(nullptr);
  out["revision"] = std::move(text->revision);
  return out;
}

// Cheap checks on the parameters come before the store is built. An oversized text is refused as
// too large even when the path is also invalid.
Result<Json> skills_write(ServiceHost& host, const Json& params) {
  auto text = member_string(params, "text");
  if (!text) return refused(kInvalidSkillText);
  if (text->size() > kMaxSkillBytes) return refused(kSkillTooLarge);
  auto revision = member_string(params, "expectedRevision");
  // A missing expectedRevision is refused just like a malformed one. The store's write receives it
  // along with the text.
  if (!revision || !skills::valid_revision(*revision)) return refused(kSkillRevisionRequired);
  auto path = service_params::path_value(member(params, "path"));
  if (!path) return refused(kSkillCannotBeEdited);
  auto store = skill_store(host);
  if (!store) return service_params::outcome(fail(store.error()));
  if (auto done = store->write(*path, *text, *revision); !done)
    return service_params::outcome(fail(done.error()));
  return Json{{"ok", true}};
}

// Unlike write, delete takes no expected revision.
Result<Json> skills_delete(ServiceHost& host, const Json& params) {
  auto path = service_params::path_value(member(params, "path"));
  if (!path) return refused(kSkillCannotBeDeleted);
  auto store = skill_store(host);
  if (!store) return service_params::outcome(fail(store.error()));
  if (auto done = store->remove(*path); !done) return service_params::outcome(fail(done.error()));
  return Json{{"ok", true}};
}

}  // namespace tavik::routes
