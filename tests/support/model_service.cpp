#include "support/model_service.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>

#include "support/loopback_http.hpp"

namespace tavik::test {

namespace {

// The head of a response whose body ends when the connection closes.
constexpr std::string_view kStreamHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n";

uint64_t monotonic_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// Waits until the peer closes the connection or `stop` is set.
void until_closed(int fd, const std::atomic<bool>& stop) {
  char buffer[4096];
  while (!stop) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
  }
}

}  // namespace

LocalModelService::Reply LocalModelService::refusal(int status, std::string message, std::string code) {
  Json error = Json::object();
  error["message"] = std::move(message);
  error["type"] = "invalid_request_error";
  error["code"] = std::move(code);
  Reply r;
  r.status = status;
  r.body = Json::object();
  r.body["error"] = std::move(error);
  return r;
}

LocalModelService::Reply LocalModelService::output(Json items) {
  Reply r;
  r.items = std::move(items);
  return r;
}

LocalModelService::Reply LocalModelService::streamed(std::vector<std::string> pieces, std::chrono::milliseconds every,
                                                     bool completes) {
  Reply r;
  r.pieces = std::move(pieces);
  r.every = every;
  r.completes = completes;
  return r;
}

Json LocalModelService::message(std::string text) {
  Json part = Json::object();
  part["type"] = "output_text";
  part["text"] = std::move(text);
  Json item = Json::object();
  item["type"] = "message";
  item["id"] = "msg-1";
  item["role"] = "assistant";
  item["content"] = Json::array({std::move(part)});
  return item;
}

Json LocalModelService::reasoning(std::string summary) {
  Json part = Json::object();
  part["type"] = "summary_text";
  part["text"] = std::move(summary);
  Json item = Json::object();
  item["type"] = "reasoning";
  item["id"] = "rs-1";
  item["summary"] = Json::array({std::move(part)});
  return item;
}

Json LocalModelService::function_call(std::string call_id, std::string name, const Json& arguments) {
  Json item = Json::object();
  item["type"] = "function_call";
  item["id"] = "fc-" + call_id;
  item["call_id"] = std::move(call_id);
  item["name"] = std::move(name);
  item["arguments"] = to_compact(arguments);
  return item;
}

Json LocalModelService::custom_tool_call(std::string call_id, std::string name, std::string input) {
  Json item = Json::object();
  item["type"] = "custom_tool_call";
  item["id"] = "ctc-" + call_id;
  item["call_id"] = std::move(call_id);
  item["name"] = std::move(name);
  item["input"] = std::move(input);
  return item;
}

LocalModelService::LocalModelService(std::vector<Reply> replies) : replies_(std::move(replies)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (replies_.empty() || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

LocalModelService::~LocalModelService() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

std::vector<Json> LocalModelService::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<std::vector<uint64_t>> LocalModelService::piece_times() const {
  std::lock_guard lock(mutex_);
  return piece_times_;
}

void LocalModelService::answer(int client, size_t index) {
  const Reply& reply = replies_[std::min(index, replies_.size() - 1)];
  if (reply.status != 200) {
    write_all(client, http_response(reply.status, "application/json", to_compact(reply.body)));
    return;
  }
  const std::string id = "resp-" + std::to_string(index + 1);
  Json response = Json::object();
  response["id"] = id;
  std::string head(kStreamHead);
  append_sse(Json{{"type", "response.created"}, {"response", response}}, head);
  size_t output_index = 0;
  if (!reply.pieces.empty()) {
    Json item = message("");
    item["id"] = reply.message_id;
    item["content"] = Json::array();
    append_sse(Json{{"type", "response.output_item.added"}, {"output_index", output_index}, {"item", item}}, head);
    append_sse(Json{{"type", "response.content_part.added"},
                   {"item_id", reply.message_id},
                   {"output_index", output_index},
                   {"content_index", 0},
                   {"part", Json{{"type", "output_text"}, {"text", ""}}}},
              head);
    write_all(client, head);
    head.clear();
    std::string text;
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < reply.pieces.size() && !stop_; ++i) {
      // Paced from the start, so that a slow write does not stretch the whole stream.
      std::this_thread::sleep_until(start + reply.every * static_cast<int64_t>(i));
      const std::string event = sse(Json{{"type", "response.output_text.delta"},
                                         {"item_id", reply.message_id},
                                         {"output_index", output_index},
                                         {"content_index", 0},
                                         {"delta", reply.pieces[i]}});
      write_all(client, event);
      const uint64_t now = monotonic_ns();
      {
        std::lock_guard lock(mutex_);
        piece_times_[index].push_back(now);
      }
      text += reply.pieces[i];
    }
    if (!reply.completes) {
      until_closed(client, stop_);
      return;
    }
    item = message(text);
    item["id"] = reply.message_id;
    append_sse(Json{{"type", "response.output_item.done"}, {"output_index", output_index}, {"item", item}}, head);
    ++output_index;
  }
  for (size_t i = 0; i < reply.items.size(); ++i, ++output_index)
    append_sse(Json{{"type", "response.output_item.done"}, {"output_index", output_index}, {"item", reply.items[i]}},
              head);
  response["usage"] = Json::parse(R"({"input_tokens":10,"input_tokens_details":{"cached_tokens":0},)"
                                  R"("output_tokens":5,"output_tokens_details":{"reasoning_tokens":0},"total_tokens":15})");
  append_sse(Json{{"type", "response.completed"}, {"response", response}}, head);
  write_all(client, head);
}

void LocalModelService::serve() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    connections_.emplace_back([this, client] {
      if (auto request = read_http_request(client, std::chrono::seconds(5))) {
        if (request->method() != "POST") {
          write_all(client, http_response(404, "application/json", "{}"));
        } else {
          size_t index;
          {
            std::lock_guard lock(mutex_);
            index = requests_.size();
            requests_.push_back(try_parse_json(request->body).value_or(Json()));
            piece_times_.emplace_back();
          }
          answer(client, index);
        }
      }
      ::shutdown(client, SHUT_WR);
      ::close(client);
    });
  }
  for (auto& connection : connections_) connection.join();
}

void LocalModelService::configure_codex(const std::filesystem::path& home) const {
  std::filesystem::create_directories(home / ".codex");
  std::ofstream config(home / ".codex" / "config.toml", std::ios::trunc);
  config << "model_provider = \"local\"\n"
            "model = \"gpt-5.5\"\n"
            "[model_providers.local]\n"
            "name = \"local\"\n"
            "base_url = \"http://127.0.0.1:"
         << port_
         << "/v1\"\n"
            "wire_api = \"responses\"\n"
            "request_max_retries = 0\n"
            "stream_max_retries = 0\n";
}

}  // namespace tavik::test
