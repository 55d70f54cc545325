// commands.list: the slash commands a Claude session offers for the home folder and, when given,
// a project folder.
#include "engine/service_routes.hpp"
#include "engine/services.hpp"
#include "platform/session_tools.hpp"

namespace tavik::routes {

Result<Json> commands_list(ServiceHost& host, const Json& params) {
  auto cwd = service_params::optional_path(member(params, "cwd"));
  if (!cwd) return fail(cwd.error());
  std::optional<std::string_view> project;
  if (*cwd) project = **cwd;
  return session_tools::list_slash_commands(host.home(), project);
}

}  // namespace tavik::routes
