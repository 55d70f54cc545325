// The frames exchanged with the host: requests in, success replies, error replies and events out.
// Key order is part of the protocol: replies are {"id","result"} and {"id","error":{"code",
// "message"}}, events are {"event":{"type",...}}.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace tavik::frame {

// Longest input line, newline included.
inline constexpr size_t kMaxFrameBytes = 4 * 1024 * 1024;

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

// Cuts the engine's input stream into frame lines, however the bytes arrive in chunks. A line
// ends at "\n"; one "\r" just before it is dropped. A line longer than kMaxFrameBytes (newline
// included) makes the stream unusable: it is refused as soon as it is known to be too long,
// without being buffered any further.
class LineReader {
 public:
  enum class Status { More, TooLong, Stopped };
  // Takes the next bytes and hands each completed line to `line`, which returns false to stop
  // (the rest of the chunk is then dropped).
  Status feed(std::string_view bytes, const std::function<bool(std::string&&)>& line);
  // True while a line has begun and not ended: input that ends now ends inside a frame.
  bool mid_line() const { return !pending_.empty(); }

 private:
  std::string pending_;
};

// Parses one input line into a request: object form {"id","method","params"?} or array form
// [id, method] / [id, method, params]. Unknown or repeated keys, a non-integer or negative id,
// a method over 128 bytes, any byte after the document but space, tab, CR and LF (a NUL byte
// too), or a leading byte-order mark make the frame invalid (nullopt). Time linear in its bytes.
std::optional<Request> parse_request(std::string_view line);

}  // namespace tavik::frame
