#include "support/messages_service.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "support/loopback_http.hpp"

namespace tavik::test {

namespace {

using namespace std::chrono_literals;

constexpr auto kRequestReadLimit = 10s;
constexpr std::string_view kScriptEnd = "The script has no more replies.";

std::string error_body(std::string_view type, std::string message) {
  Json error = Json::object();
  error["type"] = type;
  error["message"] = std::move(message);
  Json body = Json::object();
  body["type"] = "error";
  body["error"] = std::move(error);
  return to_compact(body);
}

Json delta(size_t index, Json d) {
  Json e = Json::object();
  e["type"] = "content_block_delta";
  e["index"] = index;
  e["delta"] = std::move(d);
  return e;
}

}  // namespace

MessagesService::Reply MessagesService::text(std::string text) {
  Reply r;
  r.blocks.push_back(Block{"text", std::move(text), "", "", nullptr});
  return r;
}

MessagesService::Reply MessagesService::slow_text(const std::string& piece, size_t pieces,
                                                  std::chrono::milliseconds pause) {
  Reply r = text(piece);
  r.pieces = pieces;
  r.pause = pause;
  return r;
}

MessagesService::Reply MessagesService::tool_use(std::string id, std::string name, Json input, std::string text_before) {
  Reply r;
  if (!text_before.empty()) r.blocks.push_back(Block{"text", std::move(text_before), "", "", nullptr});
  r.blocks.push_back(Block{"tool_use", "", std::move(id), std::move(name), std::move(input)});
  return r;
}

MessagesService::Reply MessagesService::thinking_then_text(std::string thinking, std::string text) {
  Reply r;
  r.blocks.push_back(Block{"thinking", std::move(thinking), "", "", nullptr});
  r.blocks.push_back(Block{"text", std::move(text), "", "", nullptr});
  return r;
}

MessagesService::Reply MessagesService::refusal(int status, std::string message) {
  Reply r;
  r.status = status;
  r.error = std::move(message);
  return r;
}

MessagesService::MessagesService(std::vector<Reply> script) : script_(std::move(script)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 64) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

MessagesService::~MessagesService() {
  stop_ = true;
  changed_.notify_all();
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(mutex_);
    connections.swap(connections_);
  }
  for (auto& t : connections) t.join();
  if (fd_ >= 0) ::close(fd_);
}

std::map<std::string, std::string> MessagesService::agent_environment() const {
  return {
      {"ANTHROPIC_BASE_URL", "http://127.0.0.1:" + std::to_string(port_)},
      {"ANTHROPIC_API_KEY", "sk-ant-test-offline"},
      // No update checks, telemetry or error reports: the only peer is this service.
      {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
      {"DISABLE_AUTOUPDATER", "1"},
  };
}

void MessagesService::add(std::vector<Reply> replies) {
  std::lock_guard lock(mutex_);
  for (auto& r : replies) script_.push_back(std::move(r));
}

std::vector<Json> MessagesService::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool MessagesService::wait_requests(size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

bool MessagesService::abandoned(size_t index) const {
  std::lock_guard lock(mutex_);
  return index < abandoned_.size() && abandoned_[index];
}

bool MessagesService::wait_abandoned(size_t index, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return index < abandoned_.size() && abandoned_[index]; });
}

bool MessagesService::pause_for(std::chrono::milliseconds pause) const {
  std::unique_lock lock(mutex_);
  return !changed_.wait_for(lock, pause, [&] { return stop_.load(); });
}

void MessagesService::accept_loop() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard lock(mutex_);
    // Each on its own thread: a slow stream must not hold up the agent's other requests.
    connections_.emplace_back([this, client] {
      serve(client);
      ::shutdown(client, SHUT_RDWR);
      ::close(client);
    });
  }
}

void MessagesService::serve(int client) {
  auto request = read_http_request(client, kRequestReadLimit, &stop_);
  if (!request) return;
  const bool post = request->line.starts_with("POST ");
  if (post && request->line.find("/count_tokens") != std::string::npos) {
    write_all(client, http_response(200, "application/json", R"({"input_tokens":100})"));
    return;
  }
  auto body = try_parse_json(request->body);
  const Json* streamed = body ? member(*body, "stream") : nullptr;
  if (!post || !body || !streamed || !streamed->is_boolean() || !streamed->get<bool>()) {
    write_all(client, http_response(400, "application/json",
                               error_body("invalid_request_error", "This service answers streamed requests only")));
    return;
  }
  size_t index = 0;
  {
    std::lock_guard lock(mutex_);
    index = requests_.size();
    requests_.push_back(*body);
    abandoned_.push_back(false);
  }
  changed_.notify_all();
  stream(client, index, *body);
}

void MessagesService::stream(int client, size_t index, const Json& request) {
  Reply reply;
  {
    std::lock_guard lock(mutex_);
    reply = index < script_.size() ? script_[index] : text(std::string(kScriptEnd));
  }
  if (reply.status != 200) {
    write_all(client, http_response(reply.status, "application/json", error_body("api_error", reply.error)));
    return;
  }
  auto gone = [&] {
    {
      std::lock_guard lock(mutex_);
      abandoned_[index] = true;
    }
    changed_.notify_all();
  };
  if (!write_all(client, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
                         "Connection: close\r\n\r\n"))
    return gone();

  const std::string model(member_string(request, "model").value_or("claude-test"));
  Json usage = Json::object();
  usage["input_tokens"] = reply.input_tokens;
  usage["cache_creation_input_tokens"] = 0;
  usage["cache_read_input_tokens"] = 0;
  usage["output_tokens"] = 1;
  Json message = Json::object();
  message["id"] = "msg_test_" + std::to_string(index + 1);
  message["type"] = "message";
  message["role"] = "assistant";
  message["model"] = model;
  message["content"] = Json::array();
  message["stop_reason"] = nullptr;
  message["stop_sequence"] = nullptr;
  message["usage"] = usage;
  Json start = Json::object();
  start["type"] = "message_start";
  start["message"] = std::move(message);
  std::string out = sse(start);

  bool tool = false;
  for (size_t i = 0; i < reply.blocks.size(); ++i) {
    const Block& b = reply.blocks[i];
    Json content = Json::object();
    content["type"] = b.type;
    if (b.type == "tool_use") {
      tool = true;
      content["id"] = b.id;
      content["name"] = b.name;
      content["input"] = Json::object();
    } else if (b.type == "thinking") {
      content["thinking"] = "";
      content["signature"] = "";
    } else {
      content["text"] = "";
    }
    Json block_start = Json::object();
    block_start["type"] = "content_block_start";
    block_start["index"] = i;
    block_start["content_block"] = std::move(content);
    out += sse(block_start);
    if (b.type == "tool_use") {
      // The input in two pieces, as the real service cuts it anywhere.
      const std::string json = to_compact(b.input);
      const size_t half = json.size() / 2;
      for (const std::string& part : {json.substr(0, half), json.substr(half)})
        out += sse(delta(i, Json{{"type", "input_json_delta"}, {"partial_json", part}}));
    } else if (b.type == "thinking") {
      out += sse(delta(i, Json{{"type", "thinking_delta"}, {"thinking", b.text}}));
      out += sse(delta(i, Json{{"type", "signature_delta"}, {"signature", "c2lnbmF0dXJl"}}));
    } else {
      for (size_t k = 0; k < reply.pieces; ++k) {
        out += sse(delta(i, Json{{"type", "text_delta"}, {"text", b.text}}));
        if (reply.pause.count() > 0) {
          if (!write_all(client, out)) return gone();
          out.clear();
          if (!pause_for(reply.pause)) return;
        }
      }
    }
    Json stop = Json::object();
    stop["type"] = "content_block_stop";
    stop["index"] = i;
    out += sse(stop);
  }
  Json end_delta = Json::object();
  end_delta["stop_reason"] = tool ? "tool_use" : "end_turn";
  end_delta["stop_sequence"] = nullptr;
  Json end = Json::object();
  end["type"] = "message_delta";
  end["delta"] = std::move(end_delta);
  end["usage"] = Json{{"output_tokens", reply.output_tokens}};
  out += sse(end);
  out += sse(Json{{"type", "message_stop"}});
  if (!write_all(client, out)) gone();
}

}  // namespace tavik::test
