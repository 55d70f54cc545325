// The one-pass agent-line parser against the general parser: the same acceptance and the same
// value, number kinds and key order included, on every input. The lenient agent reading must
// agree wherever the strict one accepts, and what it accepts beyond must be valid text.
#include <string_view>

#include "core/json_line.hpp"
#include "support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto general = tavik::try_parse_json(text);
  const auto fast = tavik::parse_json_line(text);
  FUZZ_CHECK(general.has_value() == fast.has_value());
  if (general) FUZZ_CHECK(tavik::fuzz::same_value(*general, *fast));

  const auto agent = tavik::parse_agent_line(text);
  if (general) {
    FUZZ_CHECK(agent);
    FUZZ_CHECK(tavik::fuzz::same_value(*general, *agent));
  } else if (agent) {
    // Written out, it is valid text that reads back to itself ("-0" may come back as another
    // kind of zero, so the texts are compared, not the values).
    const std::string written = tavik::to_compact(*agent);
    FUZZ_CHECK(tavik::fuzz::valid_utf8(written));
    const auto again = tavik::try_parse_json(written);
    FUZZ_CHECK(again);
    FUZZ_CHECK(tavik::to_compact(*again) == written);
  }
  return 0;
}
