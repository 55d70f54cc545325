/*
 * Implements the service router and its worker thread. The worker receives a request, asks refusal
 * for a parameter check, then dispatch, which handles services.configure itself and otherwise
 * scans the kRoutes table. It turns the outcome into an ok or error frame, sends it, and only then
 * runs work deferred by the method. configure validates everything before replacing the host's
 * project folders and the shared agent homes. The service_params helpers validate paths and
 * resolve partly missing folders to canonical form.
 */
#include "engine/services.hpp"

#include <new>
#include <stdexcept>
#include <unordered_set>

#include "core/thread.hpp"
#include "core/validate.hpp"
#include "engine/service_routes.hpp"

namespace tavik {

namespace {

// configure refuses a projectDirs array longer than this before reading any entry.
constexpr size_t kMaxProjectDirs = 500;

using Route = Result<Json> (*)(ServiceHost&, const Json&);
using Check = std::optional<std::string> (*)(const Json&);

// dispatch and refusal both find a row by a linear scan on the method name, and the first matching
// row wins.
struct RouteEntry {
  std::string_view method;
  Route route;
  Check check = nullptr;  // refuses bad parameters as an invalid request
};

// Methods served by the stores. Add a row here when a store gains a method.
constexpr RouteEntry kRoutes[] = {
    {"mcp.list", routes::mcp_list},
    {"mcp.toggle", routes::mcp_toggle},
    {"skills.list", routes::skills_list},
    {"skills.read", routes::skills_read},
    {"skills.write", routes::skills_write},
    {"skills.delete", routes::skills_delete},
    {"history.list", routes::history_list},
    {"history.page", routes::history_page},
    {"history.load", routes::history_load},
    {"usage.stats", routes::usage_stats},
    {"usage.cached", routes::usage_cached},
    {"usage.report", routes::usage_report, routes::usage_report_refusal},
    {"usage.status", routes::usage_status, routes::usage_status_refusal},
    {"commands.list", routes::commands_list},
};

// The canonical form of a project folder; a path that cannot be anchored (an unreadable parent)
// is compared in its lexical normal form instead.
std::string same_folder_key(const std::string& path) {
  if (auto anchor = service_params::canonical_anchor(path)) return anchor->string();
  // Fallback when no anchor can be found: "/a/./b//" normalises to "/a/b/" and the loop strips the
  // trailing slash, leaving "/a/b"; a lone "/" is kept.
  std::string lexical = std::filesystem::path(path).lexically_normal().string();
  while (lexical.size() > 1 && lexical.ends_with('/')) lexical.pop_back();
  return lexical;
}

// A static instance, so the reference that dispatch and refusal substitute for non-object params
// stays valid.
const Json& empty_object() {
  static const Json empty = Json::object();
  return empty;
}

}  // namespace

void AgentHomes::set(std::optional<std::string> codex, std::optional<std::string> claude) {
  // Both homes change under one lock, so a reader on the other worker never sees one new home
  // paired with one old home.
  std::lock_guard lock(mutex_);
  codex_ = std::move(codex);
  claude_ = std::move(claude);
}

std::optional<std::string> AgentHomes::codex() const {
  std::lock_guard lock(mutex_);
  return codex_;
}

std::optional<std::string> AgentHomes::claude() const {
  std::lock_guard lock(mutex_);
  return claude_;
}

// A null homes gets a fresh AgentHomes, so homes_ is never null when codex_home and claude_home
// read it.
ServiceHost::ServiceHost(std::string home, std::string profile, std::shared_ptr<AgentHomes> homes)
    : home_(std::move(home)),
      profile_(std::move(profile)),
      homes_(homes ? std::move(homes) : std::make_shared<AgentHomes>()) {}

ServiceHost::~ServiceHost() = default;

std::optional<Result<Json>> ServiceHost::dispatch(std::string_view method, const Json& raw) {
  const Json& params = raw.is_object() ? raw : empty_object();
  // services.configure is not in kRoutes, so refusal never checks it and it cannot be answered as
  // method_not_found.
  if (method == "services.configure") return configure(params);
  for (const auto& entry : kRoutes)
    if (entry.method == method) return entry.route(*this, params);
  return std::nullopt;
}

std::optional<std::string> ServiceHost::refusal(std::string_view method, const Json& raw) const {
  const Json& params = raw.is_object() ? raw : empty_object();
  for (const auto& entry : kRoutes)
    if (entry.method == method) return entry.check ? entry.check(params) : std::nullopt;
  return std::nullopt;
}

void ServiceHost::run_deferred() {
  // Moving the list out before running it lets work that calls defer add to a fresh list, run on
  // the next call, without disturbing this loop; clear makes the moved-from vector definitely
  // empty.
  std::vector<std::function<void()>> work = std::move(deferred_);
  deferred_.clear();
  for (auto& w : work) w();
}

// Every parameter is validated before any member changes, so a failure leaves the previous folders
// and homes in force. An absent or null home clears any earlier value.
Result<Json> ServiceHost::configure(const Json& params) {
  const Json* dirs = member(params, "projectDirs");
  if (!dirs || !dirs->is_array()) return fail_message("Expected projectDirs array");
  if (dirs->size() > kMaxProjectDirs) return fail_message("Too many project directories");
  std::vector<std::string> project_dirs;
  std::unordered_set<std::string> seen;
  for (const auto& entry : *dirs) {
    auto path = service_params::path_value(&entry);
    if (!path) return fail(path.error());
    // One folder written two ways (a trailing slash, a "." or a link on the way) is one project:
    // the first spelling is kept.
    if (seen.insert(same_folder_key(*path)).second) project_dirs.push_back(std::move(*path));
  }
  auto codex = service_params::optional_path(member(params, "codexHome"));
  if (!codex) return fail(codex.error());
  auto claude = service_params::optional_path(member(params, "claudeHome"));
  if (!claude) return fail(claude.error());
  project_dirs_ = std::move(project_dirs);
  homes_->set(std::move(*codex), std::move(*claude));
  return Json{{"ok", true}};
}

namespace service_params {

Result<std::string> path_value(const Json* value) {
  if (!value || !value->is_string()) return fail_message("Expected absolute path");
  const auto& s = value->get_ref<const std::string&>();
  if (!safe_absolute_path(s)) return fail_message("Unsafe absolute file path");
  return s;
}

Result<std::optional<std::string>> optional_path(const Json* value) {
  if (!value || value->is_null()) return std::optional<std::string>();
  auto path = path_value(value);
  if (!path) return fail(path.error());
  return std::optional<std::string>(std::move(*path));
}

Result<std::string> engine(const Json* value, bool allow_default) {
  if (!value || value->is_null()) {
    if (allow_default) return std::string("claude");
    return fail_message("Invalid provider");
  }
  if (value->is_string()) {
    const auto& s = value->get_ref<const std::string&>();
    if (s == "claude" || s == "codex" || s == "antigravity") return s;
  }
  return fail_message("Invalid provider");
}

Result<std::string> string(const Json& params, std::string_view key) {
  if (auto s = member_string(params, key)) return std::string(*s);
  return fail_message("Expected " + std::string(key) + " string");
}

Json outcome(Result<Json> result) {
  if (result) return std::move(*result);
  return Json{{"ok", false}, {"error", result.error().display()}};
}

// Walks up until an ancestor resolves. For "/x/new/sub" with only "/x" existing: missing becomes
// [sub, new], "/x" resolves, and the names are appended outermost first. Any error other than
// not-found fails at once.
Result<std::filesystem::path> canonical_anchor(std::string_view path) {
  namespace fs = std::filesystem;
  if (!safe_absolute_path(path)) return fail_message("Unsafe service root");
  fs::path current(path);
  std::vector<fs::path> missing;  // innermost first
  for (;;) {
    std::error_code ec;
    fs::path resolved = fs::canonical(current, ec);
    if (!ec) {
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) resolved /= *it;
      return resolved;
    }
    if (ec != std::errc::no_such_file_or_directory) return fail_message("Missing service root");
    // Drop trailing separators and "." components before taking the last name.
    fs::path trimmed = current;
    // "/a/b/" and "/a/b/." both trim to "/a/b", so the recorded name is "b" and not an empty or
    // "." component.
    while (trimmed.has_relative_path() && (trimmed.filename().empty() || trimmed.filename() == "."))
      trimmed = trimmed.parent_path();
    fs::path name = trimmed.filename();
    // A ".." name is refused because appending it unresolved would leave a non-canonical result;
    // reaching the root without finding anything that exists also fails.
    if (name.empty() || name == "." || name == ".." || !trimmed.has_relative_path())
      return fail_message("Missing service root");
    missing.push_back(name);
    current = trimmed.parent_path();
  }
}

Result<std::vector<std::string>> canonical_project_dirs(const ServiceHost& host) {
  std::vector<std::string> projects;
  projects.reserve(host.project_dirs().size());
  for (const auto& dir : host.project_dirs()) {
    auto anchor = canonical_anchor(dir);
    if (!anchor) return fail(anchor.error());
    projects.push_back(anchor->string());
  }
  return projects;
}

}  // namespace service_params

std::thread spawn_service_worker(Receiver<frame::Request> requests, Sender<Json> replies,
                                 std::string home, std::string profile, std::shared_ptr<AgentHomes> homes) {
  return start_thread([requests = std::move(requests), replies = std::move(replies),
                      home = std::move(home), profile = std::move(profile), homes = std::move(homes)]() mutable {
    // The host is built on the worker thread itself, so its caches and deferred list are touched
    // only by that thread.
    ServiceHost host(std::move(home), std::move(profile), std::move(homes));
    for (;;) {
      auto request = requests.recv();
      // An empty receive means the queue is disconnected, and the thread ends.
      if (!request) return;
      // A request may need more memory than there is (a huge log, a hostile file): that request
      // fails, the worker and the engine go on.
      std::optional<Result<Json>> outcome;
      std::optional<std::string> refused;
      try {
        // The refusal check runs first, so a refused request never reaches its route.
        refused = host.refusal(request->method, request->params);
        if (!refused) outcome = host.dispatch(request->method, request->params);
      } catch (const std::bad_alloc&) {
        outcome = fail_message("Out of memory");
      } catch (const std::length_error&) {
        outcome = fail_message("Out of memory");
      }
      Json reply;
      if (refused) {
        reply = frame::error(request->id, "invalid_request", *refused);
      } else if (!outcome) {
        reply = frame::error(request->id, "method_not_found", "Unknown service method");
      } else if (*outcome) {
        reply = frame::ok(request->id, std::move(**outcome));
      } else {
        // A failed route is reported with a fixed text; the error's own message does not go on the
        // wire.
        reply = frame::error(request->id, "service_error", "Service operation failed");
      }
      // A failed send means nobody reads replies any more, so the worker stops without running
      // deferred work.
      if (!replies.send(std::move(reply))) return;
      try {
        // Deferred work runs only after the reply has been handed to the channel, so its cost does
        // not delay that reply.
        host.run_deferred();
      } catch (const std::bad_alloc&) {
        // What was left for later is a cache: it is written another time.
      } catch (const std::length_error&) {
      }
    }
  });
}

}  // namespace tavik
