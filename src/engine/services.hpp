// The service router: every request that is not a session or terminal request is served here, on
// one of two worker threads (history loads on their own worker). Each worker owns a ServiceHost,
// so the two share no state but the read-only paths.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/channel.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "engine/frame.hpp"

namespace tavik {

namespace usage {
struct UsageCache;  // the parse cache of the usage statistics, owned per ServiceHost
}
namespace history {
struct ListCache;  // what the session listing learnt about each log, owned per ServiceHost
}

// The agents' homes that services.configure sets. Both service workers read them (transcripts
// are served by the history worker), so the one configuration is shared between their hosts.
class AgentHomes {
 public:
  void set(std::optional<std::string> codex, std::optional<std::string> claude);
  std::optional<std::string> codex() const;
  std::optional<std::string> claude() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> codex_;
  std::optional<std::string> claude_;
};

class ServiceHost {
 public:
  // `homes`: the configuration shared with the other worker's host (a host of its own when null).
  ServiceHost(std::string home, std::string profile, std::shared_ptr<AgentHomes> homes = nullptr);
  ~ServiceHost();
  ServiceHost(const ServiceHost&) = delete;
  ServiceHost& operator=(const ServiceHost&) = delete;

  // nullopt when there is no method by that name; otherwise the reply's result or an error.
  std::optional<Result<Json>> dispatch(std::string_view method, const Json& params);
  // Why the request's parameters are refused (answered as invalid_request, naming the
  // parameter), for the methods that check them before they run; nullopt otherwise.
  std::optional<std::string> refusal(std::string_view method, const Json& params) const;
  // Work a method leaves for after its reply is on its way (writing a cache to disk): it runs on
  // the worker before the next request.
  void defer(std::function<void()> work) { deferred_.push_back(std::move(work)); }
  void run_deferred();

  const std::string& home() const { return home_; }
  const std::string& profile() const { return profile_; }
  const std::vector<std::string>& project_dirs() const { return project_dirs_; }
  std::optional<std::string> codex_home() const { return homes_->codex(); }
  std::optional<std::string> claude_home() const { return homes_->claude(); }
  // Created on first use by the usage methods.
  std::shared_ptr<usage::UsageCache>& usage_cache() { return usage_cache_; }
  // Created on first use by history.list.
  std::shared_ptr<history::ListCache>& list_cache() { return list_cache_; }

 private:
  Result<Json> configure(const Json& params);

  std::string home_;
  std::string profile_;
  std::vector<std::string> project_dirs_;
  std::shared_ptr<AgentHomes> homes_;
  std::shared_ptr<usage::UsageCache> usage_cache_;  // shared_ptr: the type is complete only in the usage module
  std::shared_ptr<history::ListCache> list_cache_;
  std::vector<std::function<void()>> deferred_;
};

// Parameter helpers of the router. A `params` that is not an object counts as empty.
namespace service_params {
// A JSON string that passes safe_absolute_path. "Expected absolute path" / "Unsafe absolute file path".
Result<std::string> path_value(const Json* value);
// Absent or null gives nullopt; otherwise path_value.
Result<std::optional<std::string>> optional_path(const Json* value);
// "claude", "codex" or "antigravity"; absent or null gives "claude" only when a default is allowed.
Result<std::string> engine(const Json* value, bool allow_default);
// A JSON string: "Expected <key> string".
Result<std::string> string(const Json& params, std::string_view key);
// An error becomes {"ok": false, "error": display text}; a value passes through.
Json outcome(Result<Json> result);
// The canonical form of `path`, resolving the longest existing ancestor and appending the
// missing components. "Unsafe service root" / "Missing service root".
Result<std::filesystem::path> canonical_anchor(std::string_view path);
// The canonical anchors of the host's project directories, in order; fails on the first that
// cannot be anchored.
Result<std::vector<std::string>> canonical_project_dirs(const ServiceHost& host);
}  // namespace service_params

// Starts one service worker: it serves requests from `requests` until the queue is disconnected,
// sending each reply on `replies` (blocking while it is full).
std::thread spawn_service_worker(Receiver<frame::Request> requests, Sender<Json> replies,
                                 std::string home, std::string profile,
                                 std::shared_ptr<AgentHomes> homes = nullptr);

}  // namespace tavik
