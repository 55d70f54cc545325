/*
 * Moves permission requests and questions in and out of the runtime state's held table and tells
 * the host about each move through the event sink. Every way out takes the request from the table
 * and sends `request_cancelled`. The two answering paths take the request first and put it back
 * when it cannot be answered that way, or when delivery of an answer to a question fails, so that
 * request stays open. The provider is looked up by the request's own provider name, and a missing
 * provider is treated as a closed connection.
 */
#include "engine/runtime/held.hpp"

namespace tavik::runtime {

namespace {

constexpr std::string_view kInvalidAnswers = "Invalid question answers";
constexpr std::string_view kNotAQuestion = "Request is not a question";

}  // namespace

// `question` is read before the request is moved into the table; the request is held before it is
// shown, so it is already in the table when the host sees it.
void hold_request(RuntimeState& rt, uint64_t panel, const std::string& id, HeldRequest request, Json shown) {
  const bool question = request.question;
  rt.hold(panel, id, std::move(request));
  rt.sink.send(question ? Event::user_input(panel, std::move(shown)) : Event::permission(panel, std::move(shown)));
}

void cancel_pending(RuntimeState& rt, uint64_t panel) {
  // `take_all_held` empties the panel's entries up front; the refusal reaches the agent only when
  // its provider is still found, but the host is told of every request either way.
  for (auto& [id, request] : rt.take_all_held(panel)) {
    if (Provider* p = rt.provider(request.provider)) p->withdraw(rt, panel, id, request);
    rt.sink.send(Event::request_cancelled(panel, id));
  }
}

void cancel_pending_ui(RuntimeState& rt, uint64_t panel) {
  for (auto& [id, request] : rt.take_all_held(panel)) rt.sink.send(Event::request_cancelled(panel, id));
}

void withdrawn_by_agent(RuntimeState& rt, uint64_t panel, const std::string& id) {
  // Only an id that is still held produces the notice, so a withdrawal arriving after the host
  // answered sends nothing.
  if (rt.take_held(panel, id)) rt.sink.send(Event::request_cancelled(panel, id));
}

void answer_permission(RuntimeState& rt, const PermissionCommand& command) {
  auto request = rt.take_held(command.panel, command.request_id);
  // Unknown or already-answered ids are ignored without a message.
  if (!request) return;
  if (request->question) {
    // A question is answered with answers, not with a decision; it stays for that answer.
    rt.hold(command.panel, command.request_id, std::move(*request));
    return;
  }
  Provider* p = rt.provider(request->provider);
  Result<void> delivered = p ? p->answer_permission(rt, command.panel, command.request_id, *request, command)
                             : fail(Error::closed());
  // A failed delivery is reported as an error, yet the request is still dropped and cancelled, not
  // put back.
  if (!delivered) rt.sink.send(Event::error(command.panel, agent_text(delivered.error().display())));
  rt.sink.send(Event::request_cancelled(command.panel, command.request_id));
}

void answer_user_input(RuntimeState& rt, const UserInputCommand& command) {
  // Checked before the request is taken, so malformed answers leave the request held.
  if (!command.answers.is_object()) {
    rt.sink.send(Event::error(command.panel, std::string(kInvalidAnswers)));
    return;
  }
  auto request = rt.take_held(command.panel, command.request_id);
  if (!request) return;
  Provider* p = rt.provider(request->provider);
  // Answers sent to a permission request are refused with kNotAQuestion and, like a failed
  // delivery, put the request back.
  Result<void> delivered = !request->question ? fail_message(std::string(kNotAQuestion))
                           : p ? p->answer_question(rt, command.panel, command.request_id, *request, command.answers)
                               : fail(Error::closed());
  if (delivered) {
    rt.sink.send(Event::request_cancelled(command.panel, command.request_id));
    return;
  }
  // On failure, the request returns to the table so the host can answer again.
  rt.hold(command.panel, command.request_id, std::move(*request));
  rt.sink.send(Event::error(command.panel, agent_text(delivered.error().display())));
}

}  // namespace tavik::runtime
