#include "engine/host.hpp"

namespace tavik {

namespace {

// Ids the host's JavaScript numbers cannot hold exactly are refused.
constexpr uint64_t kMaxSessionRequestId = 1ull << 53;

constexpr int kProtocolVersion = 1;
constexpr std::string_view kEngineVersion = "0.2.2";

Json refuse(uint64_t id, std::string_view message) {
  return frame::error(id, "invalid_request", message);
}

Json hello() {
  Json result = Json::object();
  result["protocolVersion"] = kProtocolVersion;
  result["engineVersion"] = kEngineVersion;
  result["capabilities"] = Json::array({"agents", "services"});
  return result;
}

}  // namespace

struct Host::State {
  HostOptions options;
};

Host::Host(HostOptions options) : state_(std::make_unique<State>()) { state_->options = std::move(options); }
Host::~Host() = default;

std::vector<Json> Host::dispatch(frame::Request request) {
  std::vector<Json> frames;
  if (request.id >= kMaxSessionRequestId) {
    frames.push_back(refuse(request.id, "Invalid request id"));
    return frames;
  }
  if (!request.params.is_object()) {
    frames.push_back(refuse(request.id, "params must be an object"));
    return frames;
  }
  if (request.method == "engine.hello") {
    frames.push_back(frame::ok(request.id, hello()));
    return frames;
  }
  frames.push_back(refuse(request.id, "Unknown method"));
  return frames;
}

std::vector<Json> Host::poll() { return {}; }

std::optional<Instant> Host::next_deadline() const { return std::nullopt; }

}  // namespace tavik
