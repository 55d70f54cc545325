#include "cli/format.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "cli/term.hpp"

namespace tavik::cli {

namespace {

std::string printf_text(const char* fmt, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, v);
  return buf;
}

// Digits with a comma every three places.
std::string grouped(const std::string& digits) {
  std::string out;
  const size_t n = digits.size();
  for (size_t i = 0; i < n; ++i) {
    if (i > 0 && (n - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

bool local(int64_t ms, struct tm& tm) {
  const time_t secs = static_cast<time_t>(ms / 1000);
  return localtime_r(&secs, &tm) != nullptr;
}

}  // namespace

double number(const nlohmann::ordered_json& value) {
  if (!value.is_number()) return 0;
  const double v = value.get<double>();
  return std::isfinite(v) ? v : 0;
}

std::string tokens(double count) {
  if (!std::isfinite(count) || count < 0) count = 0;
  if (count < 1000) return printf_text("%.0f", count);
  static const char* units[] = {"K", "M", "B", "T"};
  double v = count;
  int u = -1;
  while (v >= 999.95 && u < 3) {
    v /= 1000;
    ++u;
  }
  return printf_text(v < 99.95 ? "%.1f" : "%.0f", v) + units[u];
}

std::string dollars(double amount) {
  if (!std::isfinite(amount)) amount = 0;
  const bool negative = amount < 0;
  const long long cents = std::llround(std::fabs(amount) * 100);
  std::string text = "$" + grouped(std::to_string(cents / 100)) + "." + (cents % 100 < 10 ? "0" : "") +
                     std::to_string(cents % 100);
  return negative ? "-" + text : text;
}

std::string integer(double value) {
  if (!std::isfinite(value)) value = 0;
  const long long v = std::llround(value);
  return v < 0 ? "-" + grouped(std::to_string(-v)) : grouped(std::to_string(v));
}

std::string span(int64_t ms) {
  if (ms < 0) ms = 0;
  const int64_t s = ms / 1000;
  if (s < 60) return std::to_string(s) + "s";
  const int64_t m = s / 60;
  if (m < 60) return std::to_string(m) + "m";
  const int64_t h = m / 60;
  if (h < 24) return std::to_string(h) + "h " + std::to_string(m % 60) + "m";
  return std::to_string(h / 24) + "d " + std::to_string(h % 24) + "h";
}

std::string ago(int64_t ms, int64_t now) {
  const int64_t d = now - ms;
  if (d < 60'000) return "just now";
  if (d < 3'600'000) return std::to_string(d / 60'000) + "m ago";
  if (d < 86'400'000) return std::to_string(d / 3'600'000) + "h ago";
  if (d < 7 * 86'400'000LL) return std::to_string(d / 86'400'000) + "d ago";
  struct tm then {}, today {};
  if (!local(ms, then) || !local(now, today)) return "?";
  char buf[32];
  strftime(buf, sizeof buf, then.tm_year == today.tm_year ? "%b %d" : "%Y-%m-%d", &then);
  return buf;
}

std::string clock_time(int64_t ms, int64_t now) {
  struct tm then {}, today {};
  if (!local(ms, then) || !local(now, today)) return "";
  char buf[32];
  const bool same_day = then.tm_year == today.tm_year && then.tm_yday == today.tm_yday;
  strftime(buf, sizeof buf, same_day ? "%H:%M" : "%Y-%m-%d %H:%M", &then);
  return buf;
}

std::string day_label(const std::string& iso_date) {
  struct tm tm {};
  int y = 0, m = 0, d = 0;
  if (std::sscanf(iso_date.c_str(), "%d-%d-%d", &y, &m, &d) != 3) return iso_date;
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  if (mktime(&tm) == static_cast<time_t>(-1)) return iso_date;
  char buf[32];
  strftime(buf, sizeof buf, "%a %b %d", &tm);
  return buf;
}

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace tavik::cli

namespace tavik::cli {

std::string first_line(std::string_view text, size_t* more_lines) {
  while (!text.empty() && (text.front() == '\n' || text.front() == ' ' || text.front() == '\r')) text.remove_prefix(1);
  const size_t nl = text.find('\n');
  if (more_lines) {
    size_t n = 0;
    if (nl != std::string_view::npos) {
      std::string_view rest = text.substr(nl + 1);
      while (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
      if (!rest.empty()) n = 1 + static_cast<size_t>(std::count(rest.begin(), rest.end(), '\n'));
    }
    *more_lines = n;
  }
  return clean(text.substr(0, nl), false);
}

std::string tool_summary(const nlohmann::ordered_json& input) {
  static const char* keys[] = {"command", "file_path", "path", "notebook_path", "pattern", "url",
                               "query", "description", "prompt", "skill", "subject", "cmd"};
  if (input.is_object()) {
    for (const char* key : keys) {
      auto it = input.find(key);
      if (it == input.end()) continue;
      if (it->is_string() && !it->get_ref<const std::string&>().empty()) return first_line(it->get_ref<const std::string&>());
      // Codex gives a command as an array of words.
      if (it->is_array() && !it->empty()) {
        std::string joined;
        for (const auto& w : *it)
          if (w.is_string()) joined += (joined.empty() ? "" : " ") + w.get<std::string>();
        if (!joined.empty()) return first_line(joined);
      }
    }
    if (input.empty()) return "";
  }
  if (input.is_string()) return first_line(input.get_ref<const std::string&>());
  if (input.is_null()) return "";
  return clean(input.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace), false);
}

}  // namespace tavik::cli
