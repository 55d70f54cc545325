#include "support/loopback_http.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace tavik::test {

std::optional<HttpRequest> read_http_request(int fd, std::chrono::milliseconds limit, const std::atomic<bool>* stop) {
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + limit;
  std::string data;
  size_t header_end = std::string::npos;
  size_t body_length = 0;
  char buffer[65536];
  while (!stop || !*stop) {
    if (header_end == std::string::npos) {
      header_end = data.find("\r\n\r\n");
      if (header_end != std::string::npos) {
        std::string headers = data.substr(0, header_end);
        for (char& c : headers) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (auto at = headers.find("content-length:"); at != std::string::npos)
          body_length = std::strtoul(headers.c_str() + at + 15, nullptr, 10);
      }
    }
    if (header_end != std::string::npos && data.size() >= header_end + 4 + body_length)
      return HttpRequest{data.substr(0, data.find("\r\n")), data.substr(header_end + 4, body_length)};
    const auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
    if (left <= 0) return std::nullopt;
    // In short slices, so that a stop is noticed while the peer says nothing.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<long long>(left, 50))) <= 0) continue;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    data.append(buffer, static_cast<size_t>(n));
  }
  return std::nullopt;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string http_response(int status, std::string_view type, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Error") + "\r\nContent-Type: " +
         std::string(type) + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

void append_sse(const Json& event, std::string& out) {
  out += "event: " + event["type"].get<std::string>() + "\ndata: " + to_compact(event) + "\n\n";
}

std::string sse(const Json& event) {
  std::string out;
  append_sse(event, out);
  return out;
}

}  // namespace tavik::test
