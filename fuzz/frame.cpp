// The frame reader and parser. The input is cut into lines by LineReader in chunks of sizes drawn
// from a hash of the input, which must give the same lines as one whole feed; every line is parsed,
// and a request that parses must parse back to itself once written out as a frame (object and
// array form alike).
#include <string>
#include <vector>

#include "engine/frame.hpp"
#include "support.hpp"

using tavik::Json;
using tavik::frame::LineReader;

namespace {

struct Cut {
  std::vector<std::string> lines;
  LineReader::Status status = LineReader::Status::More;
  bool mid_line = false;
};

void check_request(std::string_view line) {
  auto request = tavik::frame::parse_request(line);
  if (!request) return;
  FUZZ_CHECK(request->method.size() <= tavik::frame::kMaxMethodBytes);
  Json object = Json::object();
  object["id"] = request->id;
  object["method"] = request->method;
  object["params"] = request->params;
  Json array = Json::array({request->id, request->method, request->params});
  for (const Json& form : {object, array}) {
    auto again = tavik::frame::parse_request(tavik::to_compact(form));
    FUZZ_CHECK(again);
    FUZZ_CHECK(again->id == request->id);
    FUZZ_CHECK(again->method == request->method);
    FUZZ_CHECK(tavik::fuzz::same_value(again->params, request->params));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string stream(reinterpret_cast<const char*>(data), size);
  // The chunk sizes follow from the bytes themselves, so a plain frame file is a good seed.
  const uint32_t seed = tavik::fuzz::pick(stream, 0xffffffffu);

  auto cut = [&](bool chunked) {
    Cut out;
    LineReader reader;
    uint32_t state = seed | 1;
    size_t at = 0;
    while (at < stream.size()) {
      size_t n = stream.size() - at;
      if (chunked) {
        state ^= state << 13, state ^= state >> 17, state ^= state << 5;
        n = std::min<size_t>(n, 1 + state % 64);
      }
      out.status = reader.feed(std::string_view(stream).substr(at, n), [&](std::string&& line) {
        FUZZ_CHECK(line.find('\n') == std::string::npos);
        out.lines.push_back(std::move(line));
        return true;
      });
      at += n;
      if (out.status != LineReader::Status::More) break;
    }
    out.mid_line = reader.mid_line();
    return out;
  };
  const Cut whole = cut(false);
  const Cut pieces = cut(true);
  FUZZ_CHECK(whole.lines == pieces.lines);
  FUZZ_CHECK(whole.status == pieces.status);
  FUZZ_CHECK(whole.mid_line == pieces.mid_line);
  if (whole.status == LineReader::Status::More) {
    // Nothing is lost or invented: the lines and the unfinished tail make up the stream.
    size_t consumed = 0;
    for (const auto& line : whole.lines) {
      FUZZ_CHECK(stream.compare(consumed, line.size(), line) == 0);
      consumed += line.size();
      if (consumed < stream.size() && stream[consumed] == '\r') ++consumed;
      FUZZ_CHECK(consumed < stream.size() && stream[consumed] == '\n');
      ++consumed;
    }
    FUZZ_CHECK(whole.mid_line == (consumed < stream.size()));
  }
  for (const auto& line : whole.lines) check_request(line);
  check_request(stream);
  return 0;
}
