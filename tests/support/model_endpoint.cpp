#include "support/model_endpoint.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>

#include "core/json.hpp"

namespace tavik::test {

namespace {

// Reads one request (headers and a body of Content-Length bytes) within `limit`; false when the
// peer went away or took too long.
bool read_request(int fd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string data;
  size_t header_end = std::string::npos;
  size_t body_length = 0;
  char buffer[8192];
  while (true) {
    if (header_end == std::string::npos) {
      header_end = data.find("\r\n\r\n");
      if (header_end != std::string::npos) {
        std::string headers = data.substr(0, header_end);
        for (char& c : headers) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (auto at = headers.find("content-length:"); at != std::string::npos)
          body_length = std::strtoul(headers.c_str() + at + 15, nullptr, 10);
      }
    }
    if (header_end != std::string::npos && data.size() >= header_end + 4 + body_length) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.append(buffer, static_cast<size_t>(n));
  }
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

RefusingModelEndpoint::RefusingModelEndpoint(int status, std::string message, std::string code) : status_(status) {
  Json error = Json::object();
  error["message"] = std::move(message);
  error["type"] = "invalid_request_error";
  error["code"] = std::move(code);
  Json body = Json::object();
  body["error"] = std::move(error);
  body_ = to_compact(body);

  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 16) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

RefusingModelEndpoint::~RefusingModelEndpoint() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

void RefusingModelEndpoint::serve() {
  const std::string reason = status_ == 400 ? "Bad Request" : "Error";
  const std::string response = "HTTP/1.1 " + std::to_string(status_) + " " + reason +
                               "\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    if (read_request(client, std::chrono::seconds(5))) {
      write_all(client, response);
      ++requests_;
    }
    ::shutdown(client, SHUT_WR);
    ::close(client);
  }
}

void RefusingModelEndpoint::configure_codex(const std::filesystem::path& home) const {
  std::filesystem::create_directories(home / ".codex");
  std::ofstream config(home / ".codex" / "config.toml", std::ios::trunc);
  config << "model_provider = \"local\"\n"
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
