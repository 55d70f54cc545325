// The permission prompt of `tavik chat` and its cleaning over a fuzzed tool input (the first byte
// picks the terminal's width, the rest is the input, as JSON when it parses, else as text): no
// line the prompt prints holds a control character or a character that reorders or hides text,
// none but a fold's count is wider than the terminal, unfolded nothing is folded, and `--json` writes the same value
// back with nothing a terminal would act on.
#include <string>
#include <string_view>

#include "cli/format.hpp"
#include "cli/term.hpp"
#include "core/text.hpp"
#include "support.hpp"

namespace {

void check_safe(std::string_view text, bool multiline, bool exact) {
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    const char32_t cp = tavik::decode_utf8(text, i, len);
    i += len;
    FUZZ_CHECK(cp >= 0x20 || (multiline && cp == '\n'));
    FUZZ_CHECK(cp != 0x7F && !(cp >= 0x80 && cp <= 0x9F));
    FUZZ_CHECK(!tavik::cli::hidden_character(static_cast<int32_t>(cp), exact));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tavik::Json;
  if (size == 0) return 0;
  const int width = 20 + data[0] % 100;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto parsed = tavik::try_parse_json(text);
  const Json input = parsed ? *parsed : Json(std::string(text));

  for (bool fold : {true, false}) {
    const auto view = tavik::cli::approval_view(input, width, fold);
    for (const auto& line : view.lines) {
      check_safe(line, false, true);
      // Only the fold's count ("… +N more lines") may be wider, on a terminal too narrow for it.
      FUZZ_CHECK(tavik::cli::display_width(line) <= width || line.starts_with("\xE2\x80\xA6 +"));
    }
    if (!fold) FUZZ_CHECK(!view.folded);
  }
  check_safe(tavik::cli::tool_summary(input), false, true);
  check_safe(tavik::cli::clean(text, true, true), true, true);
  check_safe(tavik::cli::clean(text, false, false), false, false);

  const std::string json = tavik::cli::json_text(input);
  check_safe(json, false, true);
  const auto back = tavik::try_parse_json(json);
  FUZZ_CHECK(back);
  FUZZ_CHECK(tavik::to_compact(*back) == tavik::to_compact(input));
  return 0;
}
