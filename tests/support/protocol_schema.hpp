// The engine's protocol schema (schema/protocol.schema.json) as the tests use it: a validator of
// single definitions, and the checker the e2e harness runs on every request a test sends and
// every line the engine writes.
//
// A check names the frame and the rules it broke. Requests and events are checked against the
// definition of their method or type alone (an unknown one against the whole union, which then
// names it); a success reply's result against the result of the request that had its id, when
// the checker saw that request.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavik::test {

// "agent.start" -> "AgentStart", "turn_complete" -> "TurnComplete": the prefix of a method's or
// an event type's definitions in the schema.
std::string schema_name(std::string_view method_or_type);

class ProtocolSchema {
 public:
  // The schema of the source tree, loaded on first use; aborts the test program when it cannot
  // be read or parsed, since no check could run without it.
  static const ProtocolSchema& instance();
  explicit ProtocolSchema(nlohmann::json document);

  const nlohmann::json& document() const { return document_; }
  // The names listed by the enum of definition `def` ("Method", "EventType").
  std::vector<std::string> enum_of(std::string_view def) const;
  bool has_definition(std::string_view def) const;

  // nullopt when `value` is valid against `schema`, which refers to the definitions by
  // "#/$defs/..."; otherwise the broken rules, one a line.
  std::optional<std::string> check(const nlohmann::json& value, const nlohmann::json& schema) const;
  // The same against definition `def` alone.
  std::optional<std::string> check_definition(const nlohmann::json& value, std::string_view def) const;

 private:
  struct Compiled;
  const Compiled& compiled(const nlohmann::json& schema) const;

  nlohmann::json document_;
  struct Cache;
  std::unique_ptr<Cache> cache_;
};

// One engine's conversation as the harness sees it.
class ProtocolChecker {
 public:
  // A request line a test sends (object or array form). nullopt when it is valid.
  std::optional<std::string> request(std::string_view line);
  // A line the engine wrote. nullopt when it is valid.
  std::optional<std::string> output(std::string_view line);

 private:
  std::optional<std::string> reply(const nlohmann::json& frame);
  std::map<uint64_t, std::deque<std::string>> pending_;  // request id -> methods, oldest first
};

// Whether the harness checks frames: only inside a running GoogleTest test, so that benchmarks
// and the soak program, which share the harness, are timed without it (and never with
// TAVIK_PROTOCOL_CHECKS=0 in the environment, for measuring their cost).
bool protocol_checks_on();
// Reports a failed check as a failure of the running test.
void report_protocol_failure(std::string_view what, std::string_view problem);

}  // namespace tavik::test
