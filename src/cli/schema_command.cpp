// tavik schema: prints the engine's protocol as a JSON Schema (2020-12), the machine form of the
// README's reference, for host developers to check frames or generate their types from. The file
// is built into this program, so it works from any folder and needs no engine.
#include <string_view>

#include "cli/app.hpp"

namespace tavik::cli {

extern const char kProtocolSchema[];
extern const std::size_t kProtocolSchemaSize;

namespace {

constexpr const char* kHelp =
    "Usage: tavik schema\n"
    "\n"
    "Prints the JSON Schema of the engine's frame protocol: every request, reply and event.\n";

}  // namespace

int run_schema(Context& ctx, const std::vector<std::string>& argv) {
  auto args = parse_args(argv, {}, {});
  if (!args) return usage_error(ctx, args.error());
  if (args->has("--help")) {
    out(kHelp);
    return 0;
  }
  if (!args->positional.empty()) return usage_error(ctx, "unexpected argument '" + args->positional.front() + "'");
  out(std::string_view(kProtocolSchema, kProtocolSchemaSize));
  return 0;
}

}  // namespace tavik::cli
