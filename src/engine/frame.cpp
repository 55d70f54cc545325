#include "engine/frame.hpp"

#include <array>
#include <cstring>

#include "core/json_line.hpp"

namespace tavik::frame {

Json ok(uint64_t id, Json result) {
  Json reply = Json::object();
  reply["id"] = id;
  reply["result"] = std::move(result);
  return reply;
}

Json error(Json id, std::string_view code, std::string_view message) {
  Json body = Json::object();
  body["code"] = code;
  body["message"] = message;
  Json reply = Json::object();
  reply["id"] = std::move(id);
  reply["error"] = std::move(body);
  return reply;
}

LineReader::Status LineReader::feed(std::string_view bytes,
                                    const std::function<bool(std::string&&)>& line) {
  size_t start = 0;
  while (start < bytes.size()) {
    const void* nl = std::memchr(bytes.data() + start, '\n', bytes.size() - start);
    const size_t end = nl ? static_cast<size_t>(static_cast<const char*>(nl) - bytes.data()) : bytes.size();
    // Bytes of this line so far, newline included when found.
    const size_t line_bytes = pending_.size() + (end - start) + (nl ? 1 : 0);
    if (line_bytes > kMaxFrameBytes || (!nl && line_bytes >= kMaxFrameBytes)) return Status::TooLong;
    pending_.append(bytes.data() + start, end - start);
    if (!nl) break;
    if (!pending_.empty() && pending_.back() == '\r') pending_.pop_back();
    std::string done = std::move(pending_);
    pending_ = std::string();
    if (!line(std::move(done))) return Status::Stopped;
    start = end + 1;
  }
  return Status::More;
}

Json event(Json body) {
  Json frame = Json::object();
  frame["event"] = std::move(body);
  return frame;
}

namespace {

std::optional<uint64_t> request_id(const Json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) {
    const auto n = v.get<int64_t>();
    if (n >= 0) return static_cast<uint64_t>(n);
  }
  return std::nullopt;
}

std::optional<Request> build(const Json& id, Json& method, Json* params) {
  auto number = request_id(id);
  if (!number || !method.is_string()) return std::nullopt;
  auto& name = method.get_ref<std::string&>();
  if (name.size() > kMaxMethodBytes) return std::nullopt;
  Request request;
  request.id = *number;
  request.method = std::move(name);
  if (params) request.params = std::move(*params);
  return request;
}

}  // namespace

std::optional<Request> parse_request(std::string_view line) {
  // Only space, tab, CR and LF may surround a frame; the general parser would skip a leading
  // byte-order mark.
  if (line.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  // Top-level keys are checked while parsing, because a parsed object has already folded
  // repeated keys into one; an unknown or repeated key stops the parse at once.
  std::array<bool, 3> seen{};  // id, method, params
  auto accept_key = [&](std::string_view key) {
    size_t slot;
    if (key == "id") slot = 0;
    else if (key == "method") slot = 1;
    else if (key == "params") slot = 2;
    else return false;
    if (seen[slot]) return false;
    seen[slot] = true;
    return true;
  };
  auto doc = try_parse_json(line, accept_key);
  if (!doc) {
    // A host whose strings are UTF-16 can send a lone surrogate (a text cut between the two
    // halves of an emoji): its request is still a request, and the text arrives with U+FFFD, as
    // invalid UTF-8 from an agent does. Looked for only once the fast path has failed:
    // well-formed frames pay nothing for it.
    auto repaired = line.find("\\u") == std::string_view::npos ? std::nullopt : without_lone_surrogates(line);
    if (!repaired) return std::nullopt;
    seen = {};
    doc = try_parse_json(*repaired, accept_key);
    if (!doc) return std::nullopt;
  }
  if (doc->is_object()) {
    if (!seen[0] || !seen[1]) return std::nullopt;
    Json* params = nullptr;
    if (auto it = doc->find("params"); it != doc->end()) params = &*it;
    return build((*doc)["id"], (*doc)["method"], params);
  }
  if (doc->is_array()) {
    if (doc->size() != 2 && doc->size() != 3) return std::nullopt;
    return build((*doc)[0], (*doc)[1], doc->size() == 3 ? &(*doc)[2] : nullptr);
  }
  return std::nullopt;
}

}  // namespace tavik::frame
