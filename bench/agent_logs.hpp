// What the benchmarks that write agent logs share: the timestamps the agents write and filler
// text shaped like code.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <random>
#include <string>

namespace tavik::bench {

// A time in milliseconds since the epoch as the agents write it: 2025-03-01T10:00:00.000Z.
inline std::string iso(int64_t ms) {
  time_t secs = static_cast<time_t>(ms / 1000);
  struct tm tm;
  gmtime_r(&secs, &tm);
  char buf[96];  // room for every field at its widest, so the text is never cut
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
  return buf;
}

// About `bytes` of words and punctuation, as prompts and tool output about code read.
inline std::string filler(std::mt19937_64& rng, size_t bytes) {
  static const char* words[] = {"const", "return", "value", "the", "function", "struct", "if", "for",
                                "std::string", "result", "error", "path", "file", "=", "{", "}", "(", ")",
                                "\n", "  ", "auto", "size_t", "json"};
  std::string out;
  out.reserve(bytes + 16);
  while (out.size() < bytes) {
    out += words[rng() % (sizeof words / sizeof words[0])];
    out += ' ';
  }
  return out;
}

}  // namespace tavik::bench
