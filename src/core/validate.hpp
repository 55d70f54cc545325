// Predicates that decide whether a name or a path from the host, an agent or a file may be used.
// Pure; they never fail, they answer false.
#pragma once

#include <string_view>

namespace tavik {

// 1..200 bytes, no NUL, '/' or '\\', and no ".." anywhere.
bool valid_id(std::string_view s);

// 1..100 bytes of ASCII letters, digits, '-', '.', '_', starting with a letter or digit.
bool valid_token(std::string_view s);

// 1..4096 bytes, starts with '/', no ".." component, no NUL. Does not touch the file system.
bool safe_absolute_path(std::string_view p);

}  // namespace tavik
