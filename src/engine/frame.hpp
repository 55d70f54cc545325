// The frames exchanged with the host: requests in, success replies, error replies and events out.
// Key order is part of the protocol: replies are {"id","result"} and {"id","error":{"code",
// "message"}}, events are {"event":{"type",...}}.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace tavik::frame {

// Longest accepted method name, in bytes.
inline constexpr size_t kMaxMethodBytes = 128;

struct Request {
  uint64_t id = 0;
  std::string method;
  Json params = Json::object();  // an empty object when the frame has none
};

Json ok(uint64_t id, Json result);
Json error(Json id, std::string_view code, std::string_view message);
// Wraps an event body (whose first key is "type") as a frame.
Json event(Json body);

// Parses one input line into a request: object form {"id","method","params"?} or array form
// [id, method] / [id, method, params]. Unknown or repeated keys, a non-integer or negative id,
// a method over 128 bytes, any byte after the document but space, tab, CR and LF (a NUL byte
// too), or a leading byte-order mark make the frame invalid (nullopt). Time linear in its bytes.
std::optional<Request> parse_request(std::string_view line);

}  // namespace tavik::frame
