// The protocol schema itself: it rejects frames broken in each way that matters, accepts the
// README's examples, lists the same methods and events as the README, and every method and
// event it lists has its definitions.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "support/protocol_schema.hpp"

namespace tavik::test {
namespace {

using nlohmann::json;

std::string readme() {
  std::ifstream in(std::string(TAVIK_SOURCE_DIR) + "/README.md");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The text between heading `from` and the next heading of the same or a higher level.
std::string section(const std::string& text, const std::string& from) {
  const size_t start = text.find("\n" + from + "\n");
  if (start == std::string::npos) return {};
  const size_t level = from.find(' ');
  size_t end = start + from.size() + 2;
  for (;;) {
    end = text.find("\n#", end);
    if (end == std::string::npos) return text.substr(start);
    const size_t hashes = text.find_first_not_of('#', end + 1) - (end + 1);
    if (hashes <= level) return text.substr(start, end - start);
    ++end;
  }
}

// The names a README section documents: each is introduced as **`name`**.
std::set<std::string> documented(const std::string& text) {
  std::set<std::string> out;
  static const std::regex name(R"(\*\*`([A-Za-z_.]+)`\*\*)");
  for (std::sregex_iterator it(text.begin(), text.end(), name), end; it != end; ++it) out.insert((*it)[1]);
  return out;
}

std::set<std::string> as_set(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

TEST(ProtocolSchema, ListsTheMethodsAndEventsTheReadmeDocumentsAndNoOthers) {
  const auto& schema = ProtocolSchema::instance();
  const std::string text = readme();
  const std::string methods_section = section(text, "## Methods");
  const std::string events_section = section(methods_section, "### Events");
  ASSERT_FALSE(events_section.empty()) << "the README has no \"### Events\" section under \"## Methods\"";
  std::set<std::string> methods = documented(methods_section);
  const std::set<std::string> events = documented(events_section);
  for (const auto& e : events) methods.erase(e);
  EXPECT_EQ(methods, as_set(schema.enum_of("Method")));
  EXPECT_EQ(events, as_set(schema.enum_of("EventType")));
}

// Each method has its request, parameters and result, each event type its body, and the unions
// list exactly those: a method or event added in one place only is caught here.
TEST(ProtocolSchema, EveryMethodAndEventHasItsDefinitions) {
  const auto& schema = ProtocolSchema::instance();
  const json& defs = schema.document()["$defs"];
  std::set<std::string> requests, events;
  for (const auto& r : defs["RequestObject"]["oneOf"]) requests.insert(r["$ref"].get<std::string>());
  for (const auto& r : defs["Event"]["oneOf"]) events.insert(r["$ref"].get<std::string>());
  std::set<std::string> expected_requests, expected_events;
  for (const auto& method : schema.enum_of("Method")) {
    const std::string name = schema_name(method);
    for (const char* part : {"Request", "Params", "Result"})
      EXPECT_TRUE(schema.has_definition(name + part)) << method << " has no " << name << part;
    EXPECT_EQ(defs[name + "Request"]["properties"]["method"]["const"], method);
    expected_requests.insert("#/$defs/" + name + "Request");
  }
  for (const auto& type : schema.enum_of("EventType")) {
    const std::string name = schema_name(type) + "Event";
    EXPECT_TRUE(schema.has_definition(name)) << type << " has no " << name;
    EXPECT_EQ(defs[name]["properties"]["type"]["const"], type);
    expected_events.insert("#/$defs/" + name);
  }
  EXPECT_EQ(requests, expected_requests);
  EXPECT_EQ(events, expected_events);
  EXPECT_EQ(schema.document()["$schema"], "https://json-schema.org/draft/2020-12/schema");
}

struct Broken {
  const char* what;
  // Requests the test sends first, so that a reply's result is checked against its method.
  std::vector<std::string> requests;
  std::string line;
  bool from_engine;
  // A word the failure must name (the rule or the value that broke it).
  std::string names;
};

TEST(ProtocolSchema, RejectsFramesBrokenInEachWayThatMatters) {
  const std::string start =
      R"({"panelId":"p1","engine":"claude","cwd":"/Users/me/app","executable":"/usr/local/bin/claude")";
  const std::vector<Broken> cases = {
      // Requests.
      {"a request without a required parameter", {}, R"({"id":1,"method":"agent.start","params":)" + start + "}}", false, "mode"},
      {"a request without params where they are required", {}, R"({"id":1,"method":"agent.send"})", false, "params"},
      {"a request without an id", {}, R"({"method":"engine.hello"})", false, "id"},
      {"a parameter of the wrong type", {}, R"({"id":2,"method":"terminal.kill","params":{"panelId":"t","generation":"1"}})", false, "generation"},
      {"an engine that is not one", {}, R"({"id":3,"method":"agent.start","params":)" + start + R"(,"engine":"gpt","mode":"plan"}})", false, "engine"},
      {"a mode of another engine", {}, R"({"id":4,"method":"agent.start","params":)" + start + R"(,"mode":"read-only"}})", false, "mode"},
      {"a decision word that is not one", {}, R"({"id":5,"method":"agent.permission","params":{"panelId":"p1","requestId":"r","decision":{"behavior":"maybe"}}})", false, "behavior"},
      {"an unknown method", {}, R"({"id":6,"method":"engine.ping"})", false, "\"engine.ping\" is not one of #/$defs/Method"},
      {"an unknown parameter", {}, R"({"id":7,"method":"engine.hello","params":{"ignored":true}})", false, "ignored"},
      {"an unknown member of the frame", {}, R"({"id":8,"method":"engine.hello","extra":1})", false, "extra"},
      {"a session request id past 2^53", {}, R"({"id":9007199254740992,"method":"engine.hello"})", false, "id"},
      {"a negative id", {}, R"({"id":-1,"method":"usage.cached"})", false, "id"},
      {"a relative path", {}, R"({"id":9,"method":"skills.read","params":{"path":"skills/review"}})", false, "path"},
      {"a path with a .. component", {}, R"({"id":9,"method":"skills.read","params":{"path":"/a/../b"}})", false, "path"},
      {"a terminal size out of range", {}, R"({"id":10,"method":"terminal.resize","params":{"panelId":"t","generation":1,"cols":0,"rows":24}})", false, "cols"},
      {"an array request of the wrong shape", {}, R"([1,2])", false, "method"},
      {"an array request of one member", {}, R"([1])", false, "RequestArray"},
      {"an array request with broken params", {}, R"([1,"terminal.kill",{"panelId":"t"}])", false, "generation"},
      {"a request that is not JSON", {}, "not json", false, "not JSON"},
      // Events.
      {"an unknown event type", {}, R"({"event":{"type":"nope","panelId":"p1"}})", true, "\"nope\" is not one of #/$defs/EventType"},
      {"an event without a field", {}, R"({"event":{"type":"turn_complete","dispatch_id":3,"response_received":true,"cost_usd":null,"duration_ms":5,"failure_reason":null,"panelId":"p1"}})", true, "outcome"},
      {"an event field of the wrong type", {}, R"({"event":{"type":"text","key":"k","text":"hi","pending":"yes","panelId":"p1"}})", true, "pending"},
      {"an outcome word the engine never sends", {}, R"({"event":{"type":"turn_complete","dispatch_id":3,"outcome":"completed","response_received":true,"cost_usd":null,"duration_ms":5,"failure_reason":null,"panelId":"p1"}})", true, "outcome"},
      {"a tool status that is not one", {}, R"({"event":{"type":"tool","key":"t1","name":"Bash","input":{},"status":"done","panelId":"p1"}})", true, "status"},
      {"an event with a field it does not have", {}, R"({"event":{"type":"session","id":"s","extra":1,"panelId":"p1"}})", true, "extra"},
      {"an event without its panel", {}, R"({"event":{"type":"error","message":"m"}})", true, "panelId"},
      {"a terminal event of generation 0", {}, R"({"event":{"type":"terminal.exit","panelId":"t","generation":0,"code":0}})", true, "generation"},
      {"an event frame with a second member", {}, R"({"event":{"type":"error","message":"m","panelId":"p1"},"id":1})", true, "id"},
      // Replies.
      {"an error code that is not one", {}, R"({"id":1,"error":{"code":"oops","message":"m"}})", true, "code"},
      {"an error without its message", {}, R"({"id":1,"error":{"code":"busy"}})", true, "message"},
      {"a reply with a result and an error", {}, R"({"id":1,"result":null,"error":{"code":"busy","message":"m"}})", true, "error"},
      {"a result of the wrong type for its method", {R"({"id":1,"method":"engine.hello"})"}, R"({"id":1,"result":{"protocolVersion":"1","engineVersion":"0.2.2","capabilities":["agents","services"]}})", true, "protocolVersion"},
      {"a result without a field", {R"({"id":2,"method":"agent.send","params":{"panelId":"p1","text":"hi"}})"}, R"({"id":2,"result":{"accepted":true}})", true, "dispatchId"},
      {"an outcome failure without its reason", {R"({"id":3,"method":"skills.delete","params":{"path":"/s"}})"}, R"({"id":3,"result":{"ok":false}})", true, "error"},
      {"a line that is not JSON", {}, "{\"id\":1,", true, "not JSON"},
      {"a frame that is neither a reply nor an event", {}, R"({"hello":1})", true, "oneOf"},
  };
  for (const auto& c : cases) {
    ProtocolChecker checker;
    for (const auto& r : c.requests) ASSERT_EQ(checker.request(r), std::nullopt) << c.what;
    const auto problem = c.from_engine ? checker.output(c.line) : checker.request(c.line);
    ASSERT_TRUE(problem) << c.what << " was accepted: " << c.line;
    EXPECT_NE(problem->find(c.names), std::string::npos) << c.what << ": the failure does not name \"" << c.names
                                                          << "\":\n" << *problem;
    EXPECT_NE(problem->find(c.line.substr(0, 40)), std::string::npos) << c.what << ": the failure does not quote the frame";
  }
}

// A skills listing cut short by its caps ends with a marker shaped as a skill; a marker that
// claims to be a real skill is still refused.
TEST(ProtocolSchema, ACappedSkillsListingEndsWithItsMarker) {
  ProtocolChecker checker;
  ASSERT_EQ(checker.request(R"({"id":1,"method":"skills.list"})"), std::nullopt);
  const std::string marker =
      R"({"engine":"","source":"capped","name":"More skills not listed","description":"Only the first 1000 skills of a folder and 2000 in all are listed; 11 more folder entries were not looked at.","path":"","filePath":"","rootPath":"","readOnly":true,"updatedAt":null})";
  EXPECT_EQ(checker.output(R"({"id":1,"result":[)" + marker + "]}"), std::nullopt);
  ASSERT_EQ(checker.request(R"({"id":2,"method":"skills.list"})"), std::nullopt);
  std::string writable = marker;
  writable.replace(writable.find(R"("readOnly":true)"), 15, R"("readOnly":false)");
  EXPECT_TRUE(checker.output(R"({"id":2,"result":[)" + writable + "]}"));
}

// Strings past every limit of the schema are cut before the check (the parser is slow on
// megabytes of streamed text), without changing what the limits decide.
TEST(ProtocolSchema, LongStringsAreJudgedByTheirLimits) {
  std::string text;
  for (int i = 0; i < 400'000; ++i) text += R"(\u00e9\\\"\ud83d\ude00)";  // 4 characters, all escaped
  ProtocolChecker checker;
  EXPECT_EQ(checker.output(R"({"event":{"type":"text","key":"k","text":")" + text + R"(","pending":true,"panelId":"p"}})"),
            std::nullopt);
  EXPECT_TRUE(checker.output(R"({"event":{"type":"text","key":"k","text":")" + text + R"(","pending":1,"panelId":"p"}})"));
  const std::string write = R"({"id":1,"method":"skills.write","params":{"path":"/s","expectedRevision":")" +
                            std::string(64, 'a') + R"(","text":")";
  const std::string limit(1'000'000, 'x');
  EXPECT_EQ(checker.request(write + limit + "\"}}"), std::nullopt);
  EXPECT_EQ(checker.request(write + R"(\u00e9)" + limit.substr(1) + "\"}}"), std::nullopt);
  const auto over = checker.request(write + limit + R"(\u00e9")" + "}}");
  ASSERT_TRUE(over);
  EXPECT_NE(over->find("text"), std::string::npos) << *over;
}

// The frames of the README's examples, in order: request lines of its code blocks, then what the
// engine answers (its reply blocks and the "→" lines after an example).
struct Examples {
  std::vector<std::string> requests;
  std::vector<std::string> replies;
};

Examples readme_examples(const std::string& text) {
  Examples out;
  static const std::regex block("```json\\n([\\s\\S]*?)```");
  static const std::regex arrow("\\n→ `([^`]*)`");
  for (std::sregex_iterator it(text.begin(), text.end(), block), end; it != end; ++it) {
    std::istringstream lines((*it)[1].str());
    for (std::string line; std::getline(lines, line);) {
      if (line.empty()) continue;
      // A block of frames the engine wrote begins with a reply.
      const bool reply = line.find("\"result\"") != std::string::npos || line.find("\"error\"") != std::string::npos;
      (reply ? out.replies : out.requests).push_back(line);
    }
  }
  for (std::sregex_iterator it(text.begin(), text.end(), arrow), end; it != end; ++it) out.replies.push_back((*it)[1]);
  return out;
}

TEST(ProtocolSchema, AcceptsTheReadmeExamples) {
  const Examples examples = readme_examples(readme());
  ASSERT_GE(examples.requests.size(), 25u);
  ASSERT_GE(examples.replies.size(), 7u);
  // The short session shows what the engine answers to a line that is not JSON and to a method it
  // does not have: those two are meant to break the schema.
  const std::set<std::string> meant_to_fail = {"not json", R"({"id":4,"method":"engine.ping"})"};
  ProtocolChecker checker;
  size_t failing = 0;
  for (const auto& line : examples.requests) {
    const auto problem = checker.request(line);
    if (meant_to_fail.contains(line)) {
      ++failing;
      EXPECT_TRUE(problem) << "the README's example of a broken request is accepted: " << line;
    } else {
      EXPECT_EQ(problem, std::nullopt);
    }
  }
  EXPECT_EQ(failing, meant_to_fail.size());
  for (const auto& line : examples.replies) EXPECT_EQ(checker.output(line), std::nullopt);
}

}  // namespace
}  // namespace tavik::test
