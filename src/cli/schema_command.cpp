// tavik schema: prints the engine's protocol as a JSON Schema (2020-12), the machine form of the
// README's reference, for host developers to check frames or generate their types from. The file
// is built into this program, so it works from any folder and needs no engine.
#include <string_view>

#include "cli/app.hpp"

namespace tavik::cli {

extern const char kProtocolSchema[];
extern const std::size_t kProtocolSchemaSize;

int run_schema(Context& ctx, const std::vector<std::string>& argv) {
  auto args = command_line(ctx, {"schema"}, argv);
  if (!args) return args.error();
  if (!args->positional.empty()) return usage_error(ctx, "unexpected argument '" + args->positional.front() + "'");
  out(std::string_view(kProtocolSchema, kProtocolSchemaSize));
  return 0;
}

}  // namespace tavik::cli
