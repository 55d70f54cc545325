#include "core/json.hpp"

namespace tavik {

std::string to_compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string to_pretty(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

Result<Json> parse_json(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::parse_error& e) {
    // The library's text is "[json.exception.parse_error.N] parse error at line L, column C: why".
    std::string what = e.what();
    std::string description = what;
    if (auto colon = what.find(": "); colon != std::string::npos) description = what.substr(colon + 2);
    size_t line = 0, column = 0;
    if (auto at = what.find("at line "); at != std::string::npos) {
      line = std::strtoull(what.c_str() + at + 8, nullptr, 10);
      if (auto col = what.find("column ", at); col != std::string::npos)
        column = std::strtoull(what.c_str() + col + 7, nullptr, 10);
    }
    return fail(Error::json(std::move(description), line, column));
  } catch (const std::exception& e) {
    return fail(Error::json(e.what()));
  }
}

std::optional<Json> try_parse_json(std::string_view text) {
  Json value = Json::parse(text.begin(), text.end(), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string_view> member_string(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string_view(v->get_ref<const std::string&>());
}

}  // namespace tavik
