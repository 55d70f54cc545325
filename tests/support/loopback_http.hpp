// The plain HTTP/1.1 the scripted model services of the tests speak on the loopback: one request
// per connection, answered whole or as a stream of server-sent events.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace tavik::test {

struct HttpRequest {
  std::string line;  // the request line, "POST /v1/messages HTTP/1.1"
  std::string body;  // Content-Length bytes
  std::string_view method() const { return std::string_view(line).substr(0, line.find(' ')); }
};

// Reads one request within `limit`; nullopt if the peer closed, the time ran out, or `stop` was set.
std::optional<HttpRequest> read_http_request(int fd, std::chrono::milliseconds limit,
                                             const std::atomic<bool>* stop = nullptr);

// False once the peer has gone.
bool write_all(int fd, std::string_view bytes);

// A whole response; the connection closes after it.
std::string http_response(int status, std::string_view type, const std::string& body);

// One server-sent event named after the event's "type".
void append_sse(const Json& event, std::string& out);
std::string sse(const Json& event);

}  // namespace tavik::test
