// The turn flags the event sink keeps, its delivery under back-pressure, and the turn journal's
// completion rules.
#include <gtest/gtest.h>

#include <thread>

#include "engine/runtime/journal.hpp"
#include "engine/runtime/sink.hpp"

namespace tavik::runtime {
namespace {

using namespace std::chrono_literals;

// Each test builds its own rig: a 256-slot event channel whose receiving end stays here, a sink
// that sends into it and watches the stop flag, and a journal whose clock is the `now` field, so a
// test moves time only by adding to `now`.
struct Rig {
  Rig() {
    // The capacity of 256 is what the back-pressure test counts on: its 256 sends fill the channel
    // and the next send has to wait.
    auto [tx, rx] = make_channel<Event>(256);
    events = std::move(rx);
    sink = std::make_unique<EventSink>(std::move(tx), stop);
  }
  // Drains whatever is queued without waiting, so a test can clear earlier events before the step
  // it checks.
  std::vector<Event> take() {
    std::vector<Event> out;
    while (auto e = events.try_recv()) out.push_back(std::move(*e));
    return out;
  }
  // Shared with the sink; setting it releases a send waiting on a full channel, and that event is
  // then not delivered.
  OwnerFlag stop = std::make_shared<std::atomic<bool>>(false);
  Receiver<Event> events;
  std::unique_ptr<EventSink> sink;
  Instant now = SteadyClock::now();
  // The lambda reads `now` on every call, and `now` is declared above so it is set before the
  // journal is built; `rig.now += 1500ms` therefore becomes a 1500 ms turn.
  TurnJournal journal{[this] { return now; }};
};

TEST(RuntimeJournalTest, TurnFlagsFollowTheEventsThatPass) {
  struct Case {
    const char* name;
    std::vector<Event> events;
    bool accepted, text_seen, output_seen;
  };
  // Panel 1 is begun at generation 5: an accepted event counts only when its first argument is 5,
  // whitespace-only text sets nothing, a thinking or tool block marks output but not text, a user
  // block marks nothing, and text for panel 2 leaves panel 1 alone.
  const std::vector<Case> cases = {
      {"accepted for another dispatch", {Event::accepted(9, 1, "p", std::nullopt, std::nullopt)}, false, false, false},
      {"accepted for this dispatch", {Event::accepted(5, 1, "p", std::nullopt, std::nullopt)}, true, false, false},
      {"blank text", {Event::text(1, "k", " \n\u3000", true)}, false, false, false},
      {"text", {Event::text(1, "k", "hi", true)}, false, true, true},
      {"user text block", {Event::block(1, "k", "user", "text", "hi", std::nullopt, std::nullopt, false)}, false, false, false},
      {"thinking block", {Event::block(1, "k", "assistant", "thinking", "hm", std::nullopt, std::nullopt, true)}, false, false, true},
      {"assistant text block", {Event::block(1, "k", "assistant", "text", "hi", std::nullopt, std::nullopt, false)}, false, true, true},
      {"tool result block", {Event::block(1, "k", "tool", "tool_result", "out", "result", "t", false)}, false, false, true},
      {"tool", {Event::tool(1, "k", "Bash", Json::object(), "running")}, false, false, true},
      {"another panel", {Event::text(2, "k", "hi", true)}, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.sink->begin(1, 5);
    for (const auto& e : c.events) rig.sink->send(e);
    auto flags = rig.sink->flags(1);
    ASSERT_TRUE(flags);
    EXPECT_EQ(flags->accepted, c.accepted);
    EXPECT_EQ(flags->text_seen, c.text_seen);
    EXPECT_EQ(flags->output_seen, c.output_seen);
    EXPECT_FALSE(rig.sink->flags(2));  // rows are never made by events
  }
}

TEST(RuntimeJournalTest, ProviderStartedAcceptsWhateverTheGenerationAndBeginResets) {
  Rig rig;
  rig.sink->begin(1, 5);
  rig.sink->send(Event::text(1, "k", "hi", false));
  rig.sink->set_interrupted(1);
  // provider_started marks the turn accepted with no generation to match, and its
  // provider_turn_started event is the last one on the channel.
  rig.sink->provider_started(1);
  EXPECT_TRUE(rig.sink->flags(1)->accepted);
  EXPECT_EQ(to_compact(rig.take().back().body), R"({"type":"provider_turn_started","panel":1})");
  // A begin with a new generation records it and clears every flag, interrupted included.
  rig.sink->begin(1, 6);
  auto flags = rig.sink->flags(1);
  EXPECT_EQ(flags->generation, 6u);
  EXPECT_FALSE(flags->accepted || flags->text_seen || flags->output_seen || flags->interrupted);
}

TEST(RuntimeJournalTest, AFullChannelHoldsTheProducerUntilTheRuntimeStops) {
  Rig rig;
  for (int i = 0; i < 256; ++i) rig.sink->send(Event::error(1, "e"));
  std::atomic<bool> returned{false};
  std::thread producer([&] {
    rig.sink->send(Event::error(1, "the 257th"));
    returned = true;
  });
  // 50 ms lets the producer reach the wait; `returned` still false shows it neither dropped the
  // event nor went on.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned);
  // Room lets it through.
  ASSERT_TRUE(rig.events.try_recv());
  producer.join();
  // 255 left after the receive, plus the 257th, which went in once there was room.
  EXPECT_EQ(rig.events.size(), 256u);

  std::thread held([&] { rig.sink->send(Event::error(1, "discarded")); });
  std::this_thread::sleep_for(20ms);
  // Stopping lets the held send return without adding its event, so the count stays at 256.
  rig.stop->store(true);
  held.join();
  EXPECT_EQ(rig.events.size(), 256u);
}

TEST(RuntimeJournalTest, CompleteSendsBothReportsOnceForTheCurrentTurn) {
  Rig rig;
  rig.sink->begin(1, 7);
  rig.journal.begin(1, 7, "");
  rig.sink->send(Event::accepted(7, 1, "p", std::nullopt, std::nullopt));
  rig.sink->send(Event::text(1, "k", "answer", false));
  // Interrupted overrides the "success" passed to complete, and the text sent earlier makes
  // response_received true.
  rig.sink->set_interrupted(1);
  rig.take();
  rig.now += 1500ms;
  // A null costUsd gives cost_usd null in turn_complete but is dropped from the stats;
  // failureReason is carried into both reports.
  rig.journal.complete(1, 7, "success", Json{{"costUsd", nullptr}, {"failureReason", "x"}}, *rig.sink);
  // The same panel and dispatch again: nothing more is sent, which is why exactly two events are
  // expected.
  rig.journal.complete(1, 7, "failed", Json::object(), *rig.sink);  // a second finisher
  auto events = rig.take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(to_compact(events[0].body),
            R"({"type":"turn_complete","panel":1,"dispatch_id":7,"outcome":"interrupted","response_received":true,"cost_usd":null,"duration_ms":1500,"failure_reason":"x"})");
  const Json& stats = events[1].body["stats"];
  EXPECT_FALSE(stats.contains("costUsd"));
  EXPECT_EQ(stats["durationMs"], 1500);
  EXPECT_TRUE(stats["completedAt"].is_number_unsigned());
  // completedAt differs on every run, so only the text before its value is compared.
  EXPECT_EQ(to_compact(events[1].body).rfind(R"({"type":"turn_stats","panel":1,"dispatch_id":7,"stats":{"failureReason":"x","durationMs":1500,"completedAt":)", 0), 0u);
}

TEST(RuntimeJournalTest, OlderGenerationsAndMissingFlagRowsFollowTheRules) {
  Rig rig;
  rig.sink->begin(1, 8);
  rig.journal.begin(1, 7, "");
  rig.journal.begin(1, 8, "");
  // Generation 8 has begun in the journal, so completing 7 reports nothing.
  rig.journal.complete(1, 7, "success", Json::object(), *rig.sink);
  EXPECT_TRUE(rig.take().empty());

  // Flags of another turn: only the statistics are reported; a given duration is kept.
  rig.sink->begin(1, 9);
  // The sink's flags are at generation 9 while the journal completes 8, so only turn_stats goes
  // out, carrying durationMs 12.5 as given.
  rig.journal.complete(1, 8, "failed", Json{{"durationMs", 12.5}, {"costUsd", 0.5}}, *rig.sink);
  auto events = rig.take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, EventKind::TurnStats);
  EXPECT_EQ(events[0].body["stats"]["durationMs"], 12.5);

  // A duration that is not a whole number is left out of turn_complete.
  rig.journal.begin(1, 9, "");
  // Flags and journal are both at 9 now; nothing was sent since the reset, so response_received is
  // false, and cost_usd takes the given 0.5.
  rig.journal.complete(1, 9, "failed", Json{{"durationMs", 12.5}, {"costUsd", 0.5}}, *rig.sink);
  events = rig.take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(to_compact(events[0].body),
            R"({"type":"turn_complete","panel":1,"dispatch_id":9,"outcome":"failed","response_received":false,"cost_usd":0.5,"duration_ms":null,"failure_reason":null})");
}

}  // namespace
}  // namespace tavik::runtime
