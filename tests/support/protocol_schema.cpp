#include "support/protocol_schema.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>

#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>

namespace tavik::test {

namespace {

using nlohmann::json;

// Broken rules listed per failed check; the first ones tell what is wrong.
constexpr size_t kMaxReasons = 8;
// How much of a frame a failure quotes.
constexpr size_t kMaxQuoted = 400;

std::string quoted(std::string_view line) {
  if (line.size() <= kMaxQuoted) return std::string(line);
  return std::string(line.substr(0, kMaxQuoted)) + "... (" + std::to_string(line.size()) + " bytes)";
}

json def_ref(std::string_view def) { return json{{"$ref", "#/$defs/" + std::string(def)}}; }

// A definition of the schema wrapped as a frame: {"<key>": <def>} and nothing else.
json wrapped(std::string_view key, std::string_view def) {
  return json{{"type", "object"},
              {"properties", {{std::string(key), def_ref(def)}}},
              {"required", {std::string(key)}},
              {"additionalProperties", false}};
}

// The shape of a frame for the coverage log, as JSON: its keys (three levels deep), the first
// element of each array, and the values of the members that carry fixed words ("=word"); every
// other value is only its JSON type ("<s>", "<n>", "<b>", "<null>").
json skeleton(const json& v, int depth, std::string_view key = {}) {
  static const std::set<std::string_view> kWords = {"type", "outcome", "role", "kind", "code", "behavior", "scope",
                                                   "source", "engine", "transport", "ok", "status", "mode"};
  if (v.is_object()) {
    if (depth == 0) return "<object>";
    json out = json::object();
    for (const auto& [k, value] : v.items()) out[k] = skeleton(value, depth - 1, k);
    return out;
  }
  if (v.is_array()) return v.empty() ? json::array() : json::array({skeleton(v.front(), depth - 1)});
  if ((v.is_string() || v.is_boolean()) && kWords.contains(key)) return "=" + (v.is_string() ? v.get<std::string>() : v.dump());
  if (v.is_string()) return "<s>";
  if (v.is_boolean()) return "<b>";
  if (v.is_number()) return "<n>";
  return "<null>";
}

// TAVIK_PROTOCOL_LOG names a file that collects the distinct shapes each test program saw (one
// line each, first sight only), for measuring what the suite reaches.
void note_shape(std::string_view kind, std::string_view name, const json& value) {
  static const char* path = std::getenv("TAVIK_PROTOCOL_LOG");
  if (!path || !*path) return;
  static std::mutex mutex;
  static std::set<std::string> seen;
  std::string line = std::string(kind) + "\t" + std::string(name) + "\t" + skeleton(value, 3).dump() + "\n";
  std::lock_guard lock(mutex);
  if (!seen.insert(line).second) return;
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

// What the checks cost, written to the coverage log when the test program ends.
struct Cost {
  std::atomic<uint64_t> frames{0};
  std::atomic<uint64_t> micros{0};
  ~Cost() {
    const char* path = std::getenv("TAVIK_PROTOCOL_LOG");
    if (!path || !*path || frames == 0) return;
    const std::string line = "cost\t" + std::to_string(frames) + "\t" + std::to_string(micros) + "\n";
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
  }
};
Cost cost;

class Timed {
 public:
  Timed() : start_(std::chrono::steady_clock::now()) {}
  ~Timed() {
    cost.frames += 1;
    cost.micros += static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start_).count());
  }

 private:
  std::chrono::steady_clock::time_point start_;
};

// The longest string a check reads, in characters. The JSON parser takes about a second for
// 8 MB of text, and agents stream texts of that size; past these lengths no rule of the schema
// tells strings apart (the longest limit an engine frame has is 4096 characters, a request's
// 1,000,000), so the rest of a longer string is left out before parsing.
constexpr size_t kOutputStringChars = 70'000;
constexpr size_t kRequestStringChars = 1'000'001;

// `line` with every string literal longer than `max_chars` characters (as the validator counts
// them: code points, an escaped surrogate pair being one) cut to that many; nullopt when none
// is. Bytes outside string literals are kept as they are, so broken JSON stays broken.
std::optional<std::string> without_long_strings(std::string_view line, size_t max_chars) {
  if (line.size() <= max_chars) return std::nullopt;
  std::string out;
  size_t copied = 0;  // bytes of `line` already in `out`
  size_t i = 0;
  while (i < line.size()) {
    if (line[i] != '"') {
      ++i;
      continue;
    }
    size_t chars = 0;
    size_t cut = std::string_view::npos;
    size_t j = i + 1;
    while (j < line.size() && line[j] != '"') {
      const auto b = static_cast<unsigned char>(line[j]);
      if (chars == max_chars && cut == std::string_view::npos && (b & 0xC0) != 0x80) cut = j;
      if (b == '\\') {
        const bool unicode = j + 1 < line.size() && line[j + 1] == 'u';
        const bool high_surrogate = unicode && j + 2 < line.size() && (line[j + 2] == 'd' || line[j + 2] == 'D') &&
                                    j + 3 < line.size() && std::string_view("89abAB").find(line[j + 3]) != std::string_view::npos;
        if (!high_surrogate) ++chars;
        j += unicode ? 6 : 2;
        continue;
      }
      if ((b & 0xC0) != 0x80) ++chars;
      ++j;
    }
    if (cut != std::string_view::npos && chars > max_chars) {
      out.append(line.substr(copied, cut - copied));
      copied = std::min(j, line.size());
    }
    i = j + 1;
  }
  if (copied == 0) return std::nullopt;
  out.append(line.substr(copied));
  return out;
}

std::optional<json> parse(std::string_view line, size_t max_chars) {
  const auto shorter = without_long_strings(line, max_chars);
  const std::string_view text = shorter ? std::string_view(*shorter) : line;
  json value = json::parse(text.begin(), text.end(), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// valijson reads integers as signed 64-bit numbers, so an id past 2^63-1 (the engine's workers
// take any 64-bit id) would read as negative: it is checked as the largest one it can read.
json readable_id(json frame) {
  if (frame.is_object() && frame.contains("id") && frame["id"].is_number_unsigned() &&
      frame["id"].get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
    frame["id"] = INT64_MAX;
  return frame;
}

std::optional<std::string> with_frame(std::optional<std::string> problem, std::string_view line) {
  if (!problem) return problem;
  return *problem + "\nframe: " + quoted(line);
}

}  // namespace

std::string schema_name(std::string_view name) {
  std::string out;
  bool upper = true;
  for (char c : name) {
    if (c == '.' || c == '_') {
      upper = true;
      continue;
    }
    out.push_back(upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    upper = false;
  }
  return out;
}

struct ProtocolSchema::Compiled {
  valijson::Schema schema;
};

struct ProtocolSchema::Cache {
  std::mutex mutex;
  std::map<std::string, std::unique_ptr<Compiled>> compiled;
};

ProtocolSchema::ProtocolSchema(json document) : document_(std::move(document)), cache_(std::make_unique<Cache>()) {}

const ProtocolSchema& ProtocolSchema::instance() {
  static const ProtocolSchema schema = [] {
    std::ifstream in(TAVIK_PROTOCOL_SCHEMA, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    json document = json::parse(text.str(), nullptr, false);
    if (!in || document.is_discarded() || !document.contains("$defs")) {
      std::fprintf(stderr, "cannot read the protocol schema %s\n", TAVIK_PROTOCOL_SCHEMA);
      std::abort();
    }
    return ProtocolSchema(std::move(document));
  }();
  return schema;
}

std::vector<std::string> ProtocolSchema::enum_of(std::string_view def) const {
  std::vector<std::string> out;
  const json& defs = document_["$defs"];
  auto it = defs.find(std::string(def));
  if (it == defs.end() || !it->contains("enum")) return out;
  for (const auto& v : (*it)["enum"])
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

bool ProtocolSchema::has_definition(std::string_view def) const {
  return document_["$defs"].contains(std::string(def));
}

const ProtocolSchema::Compiled& ProtocolSchema::compiled(const json& schema) const {
  const std::string key = schema.dump();
  std::lock_guard lock(cache_->mutex);
  auto& slot = cache_->compiled[key];
  if (!slot) {
    // The definitions travel with every compiled schema so that its references resolve; only the
    // ones it reaches are parsed.
    json root = schema;
    root["$defs"] = document_["$defs"];
    slot = std::make_unique<Compiled>();
    valijson::SchemaParser parser(valijson::SchemaParser::kDraft7);
    valijson::adapters::NlohmannJsonAdapter adapter(root);
    try {
      parser.populateSchema(adapter, slot->schema);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "the protocol schema does not compile for %s: %s\n", key.c_str(), e.what());
      std::abort();
    }
  }
  return *slot;
}

std::optional<std::string> ProtocolSchema::check(const json& value, const json& schema) const {
  const Compiled& c = compiled(schema);
  valijson::adapters::NlohmannJsonAdapter target(value);
  // The validator caches its compiled patterns; one per thread keeps that cache unshared.
  thread_local valijson::Validator validator;
  if (validator.validate(c.schema, target, nullptr)) return std::nullopt;
  // Only a failure pays for collecting every broken rule.
  valijson::ValidationResults results;
  validator.validate(c.schema, target, &results);
  std::string out;
  valijson::ValidationResults::Error error;
  size_t listed = 0;
  while (results.popError(error)) {
    if (listed++ == kMaxReasons) {
      out += "  ...\n";
      break;
    }
    std::string where;
    for (const auto& part : error.context) where += part;
    out += "  " + where + ": " + error.description + "\n";
  }
  if (out.empty()) out = "  (no rule named)\n";
  return "broke the schema (" + schema.dump() + "):\n" + out;
}

std::optional<std::string> ProtocolSchema::check_definition(const json& value, std::string_view def) const {
  return check(value, def_ref(def));
}

std::optional<std::string> ProtocolChecker::request(std::string_view line) {
  const Timed timed;
  const ProtocolSchema& schema = ProtocolSchema::instance();
  auto frame = parse(line, kRequestStringChars);
  if (!frame) return "a request that is not JSON\nframe: " + quoted(line);
  json request = *frame;
  if (frame->is_array()) {
    // The array form is the object form with its members in order; checked as that.
    if (auto problem = schema.check_definition(*frame, "RequestArray")) return with_frame(problem, line);
    request = json{{"id", (*frame)[0]}, {"method", (*frame)[1]}};
    if (frame->size() == 3) request["params"] = (*frame)[2];
  }
  const json* method = request.is_object() && request.contains("method") ? &request["method"] : nullptr;
  if (!method || !method->is_string() ||
      !schema.has_definition(schema_name(method->get_ref<const std::string&>()) + "Request")) {
    auto problem = schema.check_definition(request, "RequestObject");
    if (problem && method && method->is_string())
      problem = "method \"" + method->get<std::string>() + "\" is not one of #/$defs/Method; " + *problem;
    return with_frame(problem, line);
  }
  const std::string& name = method->get_ref<const std::string&>();
  note_shape("request", name, request.contains("params") ? request["params"] : json::object());
  if (auto problem = schema.check_definition(readable_id(request), schema_name(name) + "Request"))
    return with_frame(problem, line);
  if (request["id"].is_number_unsigned()) pending_[request["id"].get<uint64_t>()].push_back(name);
  return std::nullopt;
}

std::optional<std::string> ProtocolChecker::output(std::string_view line) {
  const Timed timed;
  const ProtocolSchema& schema = ProtocolSchema::instance();
  auto frame = parse(line, kOutputStringChars);
  if (!frame) return "a line that is not JSON\nframe: " + quoted(line);
  if (frame->is_object() && frame->contains("event")) {
    const json& body = (*frame)["event"];
    const json* type = body.is_object() && body.contains("type") ? &body["type"] : nullptr;
    if (type && type->is_string()) {
      const std::string def = schema_name(type->get_ref<const std::string&>()) + "Event";
      if (schema.has_definition(def)) {
        note_shape("event", type->get_ref<const std::string&>(), body);
        return with_frame(schema.check(*frame, wrapped("event", def)), line);
      }
    }
    auto problem = schema.check_definition(*frame, "EventFrame");
    if (problem && type && type->is_string())
      problem = "event type \"" + type->get<std::string>() + "\" is not one of #/$defs/EventType; " + *problem;
    return with_frame(problem, line);
  }
  if (frame->is_object() && (frame->contains("result") || frame->contains("error")))
    return with_frame(reply(*frame), line);
  // Neither an event nor a reply: checked against every frame the schema knows, which names it.
  return with_frame(schema.check(*frame, json{{"oneOf", schema.document()["oneOf"]}}), line);
}

std::optional<std::string> ProtocolChecker::reply(const json& frame) {
  const ProtocolSchema& schema = ProtocolSchema::instance();
  const bool success = frame.contains("result");
  std::deque<std::string>* methods = nullptr;
  if (auto id = frame.find("id"); id != frame.end() && id->is_number_unsigned()) {
    auto it = pending_.find(id->get<uint64_t>());
    if (it != pending_.end()) methods = &it->second;
  }
  if (!success) {
    if (methods) {
      note_shape("error", methods->front(), frame["error"]);
      methods->pop_front();
      if (methods->empty()) pending_.erase(frame["id"].get<uint64_t>());
    } else {
      note_shape("error", "", frame["error"]);
    }
    return schema.check_definition(readable_id(frame), "ErrorReply");
  }
  if (!methods) {
    note_shape("result", "", frame["result"]);
    return schema.check_definition(readable_id(frame), "SuccessReply");
  }
  // Requests that share an id may be answered in any order (different workers serve them): the
  // reply belongs to the first of them whose result it is.
  std::optional<std::string> first_problem;
  for (auto it = methods->begin(); it != methods->end(); ++it) {
    json expected = json{{"type", "object"},
                         {"properties", {{"id", def_ref("RequestId")}, {"result", def_ref(schema_name(*it) + "Result")}}},
                         {"required", {"id", "result"}},
                         {"additionalProperties", false}};
    auto problem = schema.check(readable_id(frame), expected);
    if (!problem) {
      note_shape("result", *it, frame["result"]);
      methods->erase(it);
      if (methods->empty()) pending_.erase(frame["id"].get<uint64_t>());
      return std::nullopt;
    }
    if (!first_problem) first_problem = "the reply to " + *it + " " + *problem;
  }
  return first_problem;
}

bool protocol_checks_on() {
  // TAVIK_PROTOCOL_CHECKS=0 switches the checks off, to measure what they cost.
  static const bool off = [] {
    const char* v = std::getenv("TAVIK_PROTOCOL_CHECKS");
    return v && std::string_view(v) == "0";
  }();
  if (off) return false;
  const auto* unit = ::testing::UnitTest::GetInstance();
  return unit && unit->current_test_info() != nullptr;
}

void report_protocol_failure(std::string_view what, std::string_view problem) {
  ADD_FAILURE() << "protocol schema: " << what << " " << problem;
}

}  // namespace tavik::test
