#include "core/validate.hpp"

namespace tavik {

namespace {

constexpr size_t kMaxIdBytes = 200;
constexpr size_t kMaxTokenBytes = 100;
constexpr size_t kMaxPathBytes = 4096;

bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

bool valid_id(std::string_view s) {
  if (s.empty() || s.size() > kMaxIdBytes) return false;
  for (char c : s)
    if (c == '\0' || c == '/' || c == '\\') return false;
  return s.find("..") == std::string_view::npos;
}

bool valid_token(std::string_view s) {
  if (s.empty() || s.size() > kMaxTokenBytes || !ascii_alnum(s.front())) return false;
  for (char c : s)
    if (!ascii_alnum(c) && c != '-' && c != '.' && c != '_') return false;
  return true;
}

bool safe_absolute_path(std::string_view p) {
  if (p.empty() || p.size() > kMaxPathBytes || p.front() != '/') return false;
  // A NUL byte survives lossy UTF-8 decoding unchanged, and no invalid sequence decodes to NUL,
  // so looking for the byte is the same as looking for the character.
  if (p.find('\0') != std::string_view::npos) return false;
  size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    const size_t start = i;
    while (i < p.size() && p[i] != '/') ++i;
    if (p.substr(start, i - start) == "..") return false;
  }
  return true;
}

}  // namespace tavik
