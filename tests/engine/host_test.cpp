// The session host, driven as the frame loop drives it, with the test playing every runtime: the
// backend factory hands out detached backends, so the test sees every command the host sends and
// injects the events a runtime would report. The clock is the test's, moved by hand.
#include "engine/host.hpp"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <thread>
#include <variant>

#include "support/temp_dir.hpp"

namespace tavik {
namespace {

using namespace std::chrono_literals;
using runtime::Backend;
using runtime::Command;
using runtime::Event;

// Combines several lambdas into one callable for std::visit: the using-declaration brings every
// lambda's operator() into scope, so overload resolution picks the lambda whose parameter matches
// the variant's alternative.
template <class... F>
struct overloaded : F... {
  using F::operator()...;
};

// Renders an absent optional as "-", so a described line tells "resume=-" (none sent) from
// "resume=s-1".
std::string opt(const std::optional<std::string>& s) { return s ? *s : "-"; }

// One line per command, so that a test states what a runtime received as plain text.
std::string describe(const Command& command) {
  // std::visit needs every alternative to yield the same type, so each lambda returns std::string;
  // the shutdown case wraps its literal for that reason. Tests compare these exact strings, so
  // changing a format here changes the expected lines in every test below.
  return std::visit(
      overloaded{
          [](const runtime::StartCommand& c) {
            // The idle field is appended only when the command carries one, so a start without
            // idleSeconds ends at providerModel, as in "start request=2 panel=1 generation=2
            // claude model= effort= mode=approve resume=- providerModel=-".
            return "start request=" + std::to_string(c.request_id) + " panel=" +
                   std::to_string(c.panel) + " generation=" + std::to_string(c.generation) + " " +
                   c.provider + " model=" + c.model + " effort=" + c.effort + " mode=" + c.mode +
                   " resume=" + opt(c.resume_session) + " providerModel=" + opt(c.provider_model) +
                   (c.idle_seconds ? " idle=" + std::to_string(*c.idle_seconds) : "");
          },
          [](const runtime::TitleCommand& c) {
            // An absent provider model is written as "-", as in "providerModel=-" for the title
            // run that sets none.
            return "title request=" + std::to_string(c.request_id) + " panel=" +
                   std::to_string(c.panel) + " " + c.provider + " prompt=" + c.prompt +
                   " model=" + c.model + " providerModel=" + opt(c.provider_model);
          },
          [](const runtime::SlashCommandsCommand& c) {
            return "slash request=" + std::to_string(c.request_id) + " panel=" +
                   std::to_string(c.panel) + " " + c.provider;
          },
          [](const runtime::SendCommand& c) {
            // The panel field here is the session's generation and the generation field is the
            // dispatch id the host replied with, e.g. dispatchId 4 gives "send panel=1
            // generation=4".
            return "send panel=" + std::to_string(c.panel) + " generation=" +
                   std::to_string(c.generation) + " text=" + c.text + " " + c.provider +
                   " model=" + c.model + " effort=" + c.effort + " mode=" + c.mode +
                   " session=" + opt(c.provider_session);
          },
          [](const runtime::PermissionCommand& c) {
            // Unlike the numeric request ids elsewhere, a permission's request id is the runtime's
            // own string, e.g. "perm-1". The updated input is written as compact JSON, or "-" when
            // the decision carried none.
            return "permission panel=" + std::to_string(c.panel) + " " + c.request_id +
                   (c.allow ? " allow" : " deny") + " scope=" + c.scope + " message=" +
                   opt(c.message) + " input=" + (c.updated_input ? to_compact(*c.updated_input) : "-");
          },
          [](const runtime::UserInputCommand& c) {
            // The answers object is written compactly, e.g. {"Pick":"A"}.
            return "input panel=" + std::to_string(c.panel) + " " + c.request_id + " " +
                   to_compact(c.answers);
          },
          [](const runtime::RemoteControlCommand& c) {
            // The request field is the host's key for the owed reply, which the runtime's
            // remote_control_result must echo.
            return "remote panel=" + std::to_string(c.panel) + " request=" +
                   std::to_string(c.request_id) + (c.enabled ? " on" : " off") + " name=" + opt(c.name);
          },
          [](const runtime::SetModeCommand& c) {
            // Only the panel and the mode name are sent, e.g. "mode panel=1 acceptEdits".
            return "mode panel=" + std::to_string(c.panel) + " " + c.mode;
          },
          [](const runtime::SkillRootsCommand& c) {
            // An empty root list yields just "roots panel=3", which is what a Codex send without
            // extraRoots produces.
            std::string out = "roots panel=" + std::to_string(c.panel);
            for (const auto& r : c.roots) out += " " + r;
            return out;
          },
          [](const runtime::InterruptCommand& c) { return "interrupt panel=" + std::to_string(c.panel); },
          [](const runtime::StopCommand& c) { return "stop panel=" + std::to_string(c.panel); },
          [](const runtime::ShutdownCommand&) { return std::string("shutdown"); },
      },
      command);
}

// One runtime the host asked for; the test holds its far end.
struct FakeRuntime {
  // The executable the host passed to the factory, or nullopt when it passed none.
  std::optional<std::string> executable;
  // The test's end of the detached backend: the host's commands arrive on end.commands and the
  // test's events go out on end.events.
  Backend::Detached end;
  // Only a weak reference, so the test itself never keeps the backend alive and dropped() can
  // report when the host has let go.
  std::weak_ptr<Backend> handle;
  // Commands pulled off the channel but not yet consumed by take(); begin() scans and keeps them
  // here.
  std::vector<Command> log;

  // Drains without blocking until the channel is empty, appending in arrival order.
  void sync() {
    while (auto c = end.commands.try_recv()) log.push_back(std::move(*c));
  }
  // Commands received since the last call, described.
  std::vector<std::string> take() {
    // Because the log is cleared, successive take() calls split the commands into disjoint
    // batches, and a command begin() already synced is still returned by the next take().
    sync();
    std::vector<std::string> out;
    for (const auto& c : log) out.push_back(describe(c));
    log.clear();
    return out;
  }
  // Expires only once no owning reference to the backend remains anywhere, i.e. the host has
  // released it.
  bool dropped() const { return handle.expired(); }
  // try_send fails when the channel is full or its receiving side is gone. A fatal assertion
  // inside this helper ends only the helper, so the calling test keeps running with the failure
  // recorded.
  void emit(Event event) { ASSERT_TRUE(end.events.try_send(std::move(event))); }
};

// What begin() and open() hand back: the runtime that received the start and the session's
// generation.
struct Session {
  // Points into the fixture's runtimes vector, which owns it. It stays null only when begin()
  // found no start command.
  FakeRuntime* runtime = nullptr;
  uint64_t generation = 0;  // the panel's generation, the `panel` of its events
};

// Frames are compared as compact JSON strings, so the key order the host writes is part of every
// expectation.
std::vector<std::string> lines(const std::vector<Json>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) out.push_back(to_compact(f));
  return out;
}

// The expected refusal frame, character for character. The message is spliced in without JSON
// escaping, so it only fits messages without quotes or backslashes.
std::string refused(uint64_t id, std::string_view message) {
  return R"({"id":)" + std::to_string(id) + R"(,"error":{"code":"invalid_request","message":")" +
         std::string(message) + R"("}})";
}

// The result is spliced in as raw JSON text, e.g. replied(3, "null") is {"id":3,"result":null} and
// replied(100, R"("Login page fix")") carries a JSON string.
std::string replied(uint64_t id, std::string_view result) {
  return R"({"id":)" + std::to_string(id) + R"(,"result":)" + std::string(result) + "}";
}

// The start result open() sends by default; a start counts as ready only with "ok":true.
Json ok_result() { return Json::parse(R"({"ok":true})"); }
// A start result with "ok":false, used where the tests need a failed start.
Json failed_result() { return Json::parse(R"({"ok":false,"error":"boom"})"); }

class HostTest : public ::testing::Test {
 protected:
  // The executable is a real file inside the temporary directory and the working directory is that
  // directory, so the host's file checks pass for both.
  HostTest() {
    exe = dir.write("bin/agent", "#!/bin/sh\n").string();
    cwd = dir.str();
    HostOptions options;
    // The host reads time only through this clock, so a test moves time by changing now. Nothing
    // advances it by itself.
    options.clock = [this] { return now; };
    // Called each time the host wants a runtime. It hands the host a backend whose far end the
    // test keeps, so nothing is spawned.
    options.backends = [this](std::optional<std::string> executable) {
      auto [backend, end] = Backend::detached();
      // A runtime whose thread has gone: its command channel is closed.
      if (close_commands) end.commands.reset();
      // Each FakeRuntime is kept behind a unique_ptr so its address stays fixed as the vector
      // grows; Session and the tests keep raw pointers and references to it.
      runtimes.push_back(std::make_unique<FakeRuntime>(
          FakeRuntime{std::move(executable), std::move(end), backend, {}}));
      return backend;
    };
    // Built only after both callbacks are set, since it takes ownership of the options.
    host = std::make_unique<Host>(std::move(options));
  }

  // The frames dispatch produced at once. An empty result means the reply is owed and will come
  // out of a later poll.
  std::vector<std::string> call(uint64_t id, std::string method, Json params = Json::object()) {
    return lines(host->dispatch(frame::Request{id, std::move(method), std::move(params)}));
  }
  // Everything the host has ready to write: event frames, owed replies answered by runtime events,
  // and timeouts whose deadline has passed.
  std::vector<std::string> poll() { return lines(host->poll()); }

  // Claude gets "approve" and every other engine "bypass", because a Codex start refuses "approve"
  // with "Invalid permission mode".
  Json start_params(const std::string& panel, const std::string& engine = "claude",
                    std::optional<std::string> executable = std::nullopt) {
    Json p = Json::object();
    p["panelId"] = panel;
    p["engine"] = engine;
    p["cwd"] = cwd;
    p["executable"] = executable.value_or(exe);
    p["mode"] = engine == "claude" ? "approve" : "bypass";
    return p;
  }

  // Sends agent.start and returns the runtime that received the start command, with the
  // command's numbers (the start is left unanswered).
  Session begin(uint64_t id, const std::string& panel, const std::string& engine = "claude",
                std::optional<std::string> executable = std::nullopt) {
    // Every runtime is synced first so that the size taken below excludes older commands. Only a
    // StartCommand produced by this call can then be returned, and it is taken from the first
    // runtime in vector order that has one.
    for (auto& r : runtimes) r->sync();
    EXPECT_EQ(call(id, "agent.start", start_params(panel, engine, executable)),
              std::vector<std::string>{});
    for (auto& r : runtimes) {
      const size_t before = r->log.size();
      r->sync();
      for (size_t i = before; i < r->log.size(); ++i)
        if (auto* s = std::get_if<runtime::StartCommand>(&r->log[i])) {
          // Saved so that open(), or a test, can answer the start with the key the runtime saw.
          last_start_key = s->request_id;
          return Session{r.get(), s->panel};
        }
    }
    // A non-fatal failure; the empty Session returned has a null runtime.
    ADD_FAILURE() << "no start command for " << panel;
    return {};
  }

  // Starts a panel and answers its start.
  Session open(uint64_t id, const std::string& panel, const std::string& engine = "claude",
               std::optional<std::string> executable = std::nullopt, Json result = ok_result()) {
    // Answers with the key and generation begin() recorded and expects the reply to carry the
    // result verbatim. The final take() discards the start command, so the caller's first take()
    // sees only later commands.
    Session s = begin(id, panel, engine, executable);
    s.runtime->emit(Event::started(last_start_key, s.generation, result));
    EXPECT_EQ(poll(), std::vector<std::string>{replied(id, to_compact(result))});
    s.runtime->take();
    return s;
  }

  test::TempDir dir;
  std::string exe;
  std::string cwd;
  // A fixed starting point that the tests only ever move forward, e.g. "now += 125s".
  Instant now = Instant{} + 1000h;
  // While set, the factory closes each new runtime's command channel before handing it out, which
  // the host reports as "Engine unavailable".
  bool close_commands = false;
  uint64_t last_start_key = 0;
  // Every runtime ever requested, in order; entries stay after the host drops them, so dropped()
  // can still be checked.
  std::vector<std::unique_ptr<FakeRuntime>> runtimes;
  // Declared last so it is destroyed first, while the clock, the factory's captured state and the
  // runtimes it refers to are still alive.
  std::unique_ptr<Host> host;
};

using Lines = std::vector<std::string>;

// The hello reply is checked verbatim, including the protocol version, engine version and
// capabilities.
TEST_F(HostTest, HelloAndTheCommonChecks) {
  EXPECT_EQ(call(7, "engine.hello"),
            Lines{R"({"id":7,"result":{"protocolVersion":1,"engineVersion":"0.2.2","capabilities":["agents","services"]}})"});
  // 9007199254740991 is 2^53 − 1 and is accepted; one more is refused below as an invalid id.
  EXPECT_EQ(call(9007199254740991, "engine.hello").size(), 1u);
  EXPECT_EQ(call(9007199254740992, "engine.hello"), Lines{refused(9007199254740992, "Invalid request id")});
  // The id comes before the params.
  EXPECT_EQ(call(9007199254740992, "agent.start", nullptr), Lines{refused(9007199254740992, "Invalid request id")});
  // With a valid id, a null params value is refused for its type.
  EXPECT_EQ(call(3, "engine.hello", nullptr), Lines{refused(3, "params must be an object")});
  // An array is refused the same way as null.
  EXPECT_EQ(call(4, "agent.start", Json::array()), Lines{refused(4, "params must be an object")});
}

// Every refusal, each with the first failing parameter in the method's order. The panel "p" is a
// ready Claude session holding permission request "perm" and question "q"; "c" a ready Codex one.
TEST_F(HostTest, RefusesWithTheFirstFailingCheck) {
  // Both held requests are emitted on p's generation, so they belong to panel "p".
  Session p = open(1, "p");
  p.runtime->emit(Event::permission(p.generation, Json::parse(R"({"requestId":"perm"})")));
  p.runtime->emit(Event::user_input(p.generation, Json::parse(R"({"requestId":"q"})")));
  // Each held request is forwarded as one event frame.
  ASSERT_EQ(poll().size(), 2u);
  // "c" is a Codex session, needed for the extraRoots checks, which are made on Codex panels.
  open(2, "c", "codex");

  // A list of 501 roots, which agent.send refuses as a whole with "Invalid skill roots".
  std::string roots501 = "[";
  for (int i = 0; i < 501; ++i) roots501 += std::string(i ? "," : "") + "\"/r\"";
  roots501 += "]";
  // 512 characters passes the panel id check and fails on the next parameter, while 513 is refused
  // as "Invalid panel id".
  const std::string id512(512, 'x');
  const std::string id513(513, 'x');

  struct Case {
    const char* method;
    std::string params;  // $EXE and $CWD stand for an executable file and a directory
    const char* message;
  };
  // Each row adds one valid parameter to the row before it, so the message shows which check comes
  // next. For example, "gemini" with cwd "rel" is refused for the engine before the relative cwd
  // is looked at. The agent.title rows show a relative cwd passing title's checks, and the
  // agent.nothing rows show the panel lookup coming before the method lookup.
  const std::vector<Case> cases = {
      // agent.start
      {"agent.start", R"({})", "Missing or invalid string parameter"},
      {"agent.start", R"({"panelId":""})", "Missing or invalid string parameter"},
      {"agent.start", R"({"panelId":")" + id513 + R"("})", "Invalid panel id"},
      {"agent.start", R"({"panelId":")" + id512 + R"("})", "Missing or invalid string parameter"},
      {"agent.start", R"({"panelId":"n","engine":"gemini","cwd":"rel"})", "Unsupported engine"},
      {"agent.start", R"({"panelId":"n","engine":"claude","cwd":"rel"})", "Invalid working directory"},
      {"agent.start", R"({"panelId":"n","engine":"claude","cwd":"$CWD/missing"})", "Invalid working directory"},
      {"agent.start", R"({"panelId":"n","engine":"claude","cwd":"$EXE"})", "Invalid working directory"},
      // Refused at once, not by the session later as a folder that has gone.
      {"agent.start", R"({"panelId":"n","engine":"claude","cwd":"$CWD/.."})", "Invalid working directory"},
      {"agent.start", R"({"panelId":"n","engine":"claude","cwd":"$CWD"})", "Missing or invalid string parameter"},
      {"agent.start", R"({"panelId":"n","engine":"claude","cwd":"$CWD","executable":"bin/agent"})", "Invalid provider executable"},
      {"agent.start", R"({"panelId":"n","engine":"claude","cwd":"$CWD","executable":"$CWD"})", "Invalid provider executable"},
      {"agent.start", R"({"panelId":"n","engine":"claude","cwd":"$CWD","executable":"$EXE"})", "Missing or invalid string parameter"},
      {"agent.start", R"({"panelId":"n","engine":"claude","cwd":"$CWD","executable":"$EXE","mode":"read-only"})", "Invalid permission mode"},
      {"agent.start", R"({"panelId":"n","engine":"codex","cwd":"$CWD","executable":"$EXE","mode":"approve"})", "Invalid permission mode"},
      {"agent.start", R"({"panelId":"n","engine":"claude","cwd":"$CWD","executable":"$EXE","mode":"plan","providerModel":5})", "Invalid optional string parameter"},
      {"agent.start", R"({"panelId":"n","engine":"claude","cwd":"$CWD","executable":"$EXE","mode":"plan","model":"","effort":7})", "Invalid optional string parameter"},
      {"agent.start", R"({"panelId":"n","engine":"claude","cwd":"$CWD","executable":"$EXE","mode":"plan","resumeSessionId":false})", "Invalid optional string parameter"},
      {"agent.start", R"({"panelId":"n","engine":"claude","cwd":"$CWD","executable":"$EXE","mode":"plan","idleSeconds":29})", "Invalid idle seconds"},
      {"agent.start", R"({"panelId":"n","engine":"claude","cwd":"$CWD","executable":"$EXE","mode":"plan","idleSeconds":2592001})", "Invalid idle seconds"},
      {"agent.start", R"({"panelId":"n","engine":"claude","cwd":"$CWD","executable":"$EXE","mode":"plan","idleSeconds":-60})", "Invalid idle seconds"},
      {"agent.start", R"({"panelId":"n","engine":"claude","cwd":"$CWD","executable":"$EXE","mode":"plan","idleSeconds":60.5})", "Invalid idle seconds"},
      {"agent.start", R"({"panelId":"n","engine":"claude","cwd":"$CWD","executable":"$EXE","mode":"plan","idleSeconds":"60"})", "Invalid idle seconds"},
      // agent.title and agent.slashCommands
      {"agent.title", R"({"cwd":"$CWD"})", "Missing or invalid string parameter"},
      {"agent.title", R"({"executable":"$EXE"})", "Missing or invalid string parameter"},
      {"agent.title", R"({"executable":"$EXE","cwd":"rel","engine":1})", "Invalid optional string parameter"},
      {"agent.title", R"({"executable":"$EXE","cwd":"rel"})", "Missing or invalid string parameter"},
      {"agent.title", R"({"executable":"$EXE","cwd":"rel","prompt":"x","model":1})", "Invalid optional string parameter"},
      {"agent.slashCommands", R"({"executable":"$EXE","cwd":""})", "Missing or invalid string parameter"},
      // agent.stop and agent.remote
      {"agent.stop", R"({"retainForRetry":true})", "Missing or invalid string parameter"},
      {"agent.stop", R"({"panelId":"p","retainForRetry":null})", "Missing boolean parameter"},
      {"agent.remote", R"({"panelId":"nope","enabled":true})", "Unknown session"},
      {"agent.remote", R"({"panelId":"p","enabled":"yes"})", "Missing boolean parameter"},
      {"agent.remote", R"({"panelId":"p","enabled":true,"name":3})", "Invalid optional string parameter"},
      // the shared preamble
      {"agent.nothing", R"({})", "Missing or invalid string parameter"},
      {"agent.nothing", R"({"panelId":"nope"})", "Unknown session"},
      {"agent.nothing", R"({"panelId":"p"})", "Unknown method"},
      {"agent.send", R"({"panelId":"nope","text":"hi"})", "Unknown session"},
      // agent.send
      {"agent.send", R"({"panelId":"p"})", "Missing or invalid string parameter"},
      {"agent.send", R"({"panelId":"p","text":" \t\u3000\ufeff"})", "Invalid prompt"},
      {"agent.send", R"({"panelId":"p","text":"hi","workspaceId":1})", "Invalid optional string parameter"},
      {"agent.send", R"({"panelId":"c","text":"hi","extraRoots":null})", "Invalid skill roots"},
      {"agent.send", R"({"panelId":"c","text":"hi","extraRoots":"/r"})", "Invalid skill roots"},
      {"agent.send", R"({"panelId":"c","text":"hi","extraRoots":)" + roots501 + "}", "Invalid skill roots"},
      {"agent.send", R"({"panelId":"c","text":"hi","extraRoots":["/a","rel"]})", "Invalid skill root"},
      {"agent.send", R"({"panelId":"c","text":"hi","extraRoots":["/a",""]})", "Invalid skill root"},
      {"agent.send", R"({"panelId":"c","text":"hi","extraRoots":[7]})", "Invalid skill root"},
      // agent.mode
      {"agent.mode", R"({"panelId":"p"})", "Missing or invalid string parameter"},
      {"agent.mode", R"({"panelId":"p","mode":"read-only"})", "Invalid permission mode"},
      // agent.userInput
      {"agent.userInput", R"({"panelId":"p","answers":{}})", "Missing or invalid string parameter"},
      {"agent.userInput", R"({"panelId":"p","requestId":"perm","answers":{}})", "Unknown question request"},
      {"agent.userInput", R"({"panelId":"p","requestId":"q"})", "Invalid answers"},
      {"agent.userInput", R"({"panelId":"p","requestId":"q","answers":["a"]})", "Invalid answers"},
      // agent.permission
      {"agent.permission", R"({"panelId":"p","requestId":"q","decision":{"behavior":"allow"}})", "Unknown permission request"},
      {"agent.permission", R"({"panelId":"p","requestId":"perm"})", "Missing permission decision"},
      {"agent.permission", R"({"panelId":"p","requestId":"perm","decision":null})", "Missing permission decision"},
      {"agent.permission", R"({"panelId":"p","requestId":"perm","decision":{}})", "Invalid permission decision"},
      {"agent.permission", R"({"panelId":"p","requestId":"perm","decision":{"behavior":"maybe"}})", "Invalid permission decision"},
      {"agent.permission", R"({"panelId":"p","requestId":"perm","decision":{"behavior":"allow"},"scope":4})", "Invalid optional string parameter"},
      {"agent.permission", R"({"panelId":"p","requestId":"perm","decision":{"behavior":"deny","message":4}})", "Invalid optional string parameter"},
      {"agent.permission", R"({"panelId":"p","requestId":"perm","decision":{"behavior":"deny","setMode":"read-only"}})", "Invalid permission mode"},
  };
  // Replaces every occurrence of each placeholder, then parses the result. The paths are spliced
  // unescaped, so they must contain no JSON-special characters.
  auto expand = [&](std::string text) {
    for (auto [from, to] : {std::pair<std::string, std::string>{"$EXE", exe}, {"$CWD", cwd}})
      for (size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
    return Json::parse(text);
  };
  // Ids start at 101 so each refusal echoes its own id. A failing row is identified by its method
  // and the first 120 characters of its params.
  uint64_t id = 100;
  for (const auto& c : cases) {
    ++id;
    EXPECT_EQ(call(id, c.method, expand(c.params)), Lines{refused(id, c.message)})
        << c.method << " " << c.params.substr(0, 120);
  }
  // A refusal changes nothing: no session appeared, both are still ready and idle, and the held
  // requests are still there to answer.
  EXPECT_EQ(call(200, "agent.send", Json{{"panelId", "n"}, {"text", "hi"}}), Lines{refused(200, "Unknown session")});
  // Answering "q" and "perm" succeeds only because the refusals above left both held.
  EXPECT_EQ(call(201, "agent.userInput", Json{{"panelId", "p"}, {"requestId", "q"}, {"answers", Json::object()}}),
            Lines{replied(201, "null")});
  EXPECT_EQ(call(202, "agent.permission",
                 Json{{"panelId", "p"}, {"requestId", "perm"}, {"decision", Json{{"behavior", "deny"}}}}),
            Lines{replied(202, "null")});
  // A send is accepted, so "p" had no active turn.
  EXPECT_EQ(call(203, "agent.send", Json{{"panelId", "p"}, {"text", "hi"}}).size(), 1u);
  // No refusal produced an event frame.
  EXPECT_FALSE(poll().size());
}

// Every optional start parameter is set, so all of them can be traced into the start command and
// the later sends.
TEST_F(HostTest, StartThenTurnsFollowTheRuntimesReports) {
  Json params = start_params("p");
  params["providerModel"] = "pm";
  params["model"] = "m";
  params["effort"] = "high";
  params["resumeSessionId"] = "s-1";
  params["idleSeconds"] = 30;
  // A start answers nothing at once; its reply waits for the runtime's started event.
  EXPECT_EQ(call(1, "agent.start", params), Lines{});
  ASSERT_EQ(runtimes.size(), 1u);
  FakeRuntime& rt = *runtimes[0];
  // The executable is handed to the factory exactly as the request gave it.
  EXPECT_EQ(rt.executable, exe);
  // The counter starts at 0 and is bumped before use: generation 1, pending key 2.
  EXPECT_EQ(rt.take(), Lines{"start request=2 panel=1 generation=2 claude model=pm effort=high "
                             "mode=approve resume=s-1 providerModel=pm idle=30"});

  // Not ready until the start is answered; the refused send still took a counter value (3).
  EXPECT_EQ(call(2, "agent.send", Json{{"panelId", "p"}, {"text", "hi"}}), Lines{refused(2, "Session is not ready")});
  // The answer must name key 2 and generation 1, the numbers the start command carried.
  rt.emit(Event::started(2, 1, ok_result()));
  EXPECT_EQ(poll(), Lines{replied(1, R"({"ok":true})")});

  EXPECT_EQ(call(3, "agent.send", Json{{"panelId", "p"}, {"text", "hello"}}),
            Lines{replied(3, R"({"accepted":true,"dispatchId":4})")});
  // The command's model is "pm", the providerModel, even though model was "m". The session id is
  // the resumeSessionId given at start.
  EXPECT_EQ(rt.take(), Lines{"send panel=1 generation=4 text=hello claude model=pm effort=high mode=approve session=s-1"});
  // Only one dispatch may be active at a time.
  EXPECT_EQ(call(4, "agent.send", Json{{"panelId", "p"}, {"text", "again"}}),
            Lines{refused(4, "Session already has an active turn")});
  // interrupted is true because dispatch 4 is active; the interrupt command goes to the runtime.
  EXPECT_EQ(call(5, "agent.interrupt", Json{{"panelId", "p"}}), Lines{replied(5, R"({"interrupted":true})")});
  EXPECT_EQ(rt.take(), Lines{"interrupt panel=1"});

  // Only the active dispatch's completion ends the turn.
  rt.emit(Event::turn_complete(1, 99, "success", true, 0.5, 10, std::nullopt));
  EXPECT_EQ(poll().size(), 1u);
  EXPECT_EQ(call(6, "agent.send", Json{{"panelId", "p"}, {"text", "x"}}), Lines{refused(6, "Session already has an active turn")});
  rt.emit(Event::turn_complete(1, 4, "interrupted", false, std::nullopt, 10, std::nullopt));
  EXPECT_EQ(poll().size(), 1u);
  // With no active turn the reply is false, yet the interrupt command is still sent.
  EXPECT_EQ(call(7, "agent.interrupt", Json{{"panelId", "p"}}), Lines{replied(7, R"({"interrupted":false})")});
  EXPECT_EQ(rt.take(), Lines{"interrupt panel=1"});

  // A failed dispatch ends the turn too; the agent's session id and the mode in force follow
  // the runtime's reports into the next turn.
  EXPECT_EQ(call(8, "agent.send", Json{{"panelId", "p"}, {"text", "two"}}), Lines{replied(8, R"({"accepted":true,"dispatchId":9})")});
  rt.emit(Event::send_failed(1, 9, "no"));
  rt.emit(Event::session(1, "s-2"));
  rt.emit(Event::mode(1, "plan"));
  EXPECT_EQ(poll().size(), 3u);
  // The host sends the mode at once, and it replaces the "plan" the runtime reported.
  EXPECT_EQ(call(10, "agent.mode", Json{{"panelId", "p"}, {"mode", "acceptEdits"}}), Lines{replied(10, "null")});
  EXPECT_EQ(call(11, "agent.send", Json{{"panelId", "p"}, {"text", "three"}}), Lines{replied(11, R"({"accepted":true,"dispatchId":11})")});
  // The send for "two" was issued before the reports, so it carries mode approve and session s-1.
  // The send for "three" carries acceptEdits, set by the host, and s-2, reported by the runtime.
  EXPECT_EQ(rt.take(), Lines({"send panel=1 generation=9 text=two claude model=pm effort=high mode=approve session=s-1",
                              "mode panel=1 acceptEdits",
                              "send panel=1 generation=11 text=three claude model=pm effort=high mode=acceptEdits session=s-2"}));
  rt.emit(Event::mode(1, "bypass"));  // the agent refused or changed it after all
  rt.emit(Event::turn_complete(1, 11, "success", true, std::nullopt, 10, std::nullopt));
  EXPECT_EQ(poll().size(), 2u);
  // The mode the runtime reported last wins over the host's own earlier setting, as the bypass in
  // the next line shows.
  EXPECT_EQ(call(13, "agent.send", Json{{"panelId", "p"}, {"text", "four"}}).size(), 1u);
  EXPECT_EQ(rt.take(), Lines{"send panel=1 generation=12 text=four claude model=pm effort=high mode=bypass session=s-2"});

  // Stopping ends the session; stopping an unknown one answers the same.
  EXPECT_EQ(call(15, "agent.stop", Json{{"panelId", "p"}}), Lines{replied(15, R"({"stopped":true})")});
  EXPECT_EQ(rt.take(), Lines({"stop panel=1", "shutdown"}));
  EXPECT_TRUE(rt.dropped());
  // "p" is already gone, yet the reply is the same.
  EXPECT_EQ(call(16, "agent.stop", Json{{"panelId", "p"}}), Lines{replied(16, R"({"stopped":true})")});
}

TEST_F(HostTest, AFailedStartIsAnsweredAndLeavesThePanelNotReady) {
  // The three results are a refusal, a non-boolean ok, and a missing ok. None makes the panel
  // ready, so only a literal true counts. Each pass restarts "p"; the previous start was already
  // answered, so begin() sees no cancellation frame.
  for (const char* result : {R"({"ok":false,"error":"Claude CLI is not installed"})", R"({"ok":"yes"})", R"({})"}) {
    open(1, "p", "claude", std::nullopt, Json::parse(result));
    EXPECT_EQ(call(2, "agent.send", Json{{"panelId", "p"}, {"text", "hi"}}), Lines{refused(2, "Session is not ready")}) << result;
  }
}

// The first start is left unanswered, so the second start finds a reply still owed.
TEST_F(HostTest, ASecondStartCancelsTheFirstBeforeAnythingElse) {
  Session first = begin(1, "p");
  // The new start's frames begin with the first start's cancellation.
  EXPECT_EQ(call(2, "agent.start", start_params("p")),
            Lines{R"({"id":1,"error":{"code":"cancelled","message":"Session stopped"}})"});
  // begin() only synced the start, so take() still returns it, followed by the stop and shutdown
  // the restart caused.
  EXPECT_EQ(first.runtime->take(),
            Lines({"start request=2 panel=1 generation=2 claude model= effort= mode=approve resume=- providerModel=-",
                   "stop panel=1", "shutdown"}));
  EXPECT_TRUE(first.runtime->dropped());
  ASSERT_EQ(runtimes.size(), 2u);
  // The new session took counter values 3 and 4: generation 3 and key 4.
  EXPECT_EQ(runtimes[1]->take(), Lines{"start request=4 panel=3 generation=4 claude model= effort= mode=approve resume=- providerModel=-"});
  runtimes[1]->emit(Event::started(4, 3, ok_result()));
  EXPECT_EQ(poll(), Lines{replied(2, R"({"ok":true})")});

  // agent.stop cancels what is owed too, before its own reply.
  Session again = begin(3, "p");
  EXPECT_EQ(call(4, "agent.stop", Json{{"panelId", "p"}}),
            Lines({R"({"id":3,"error":{"code":"cancelled","message":"Session stopped"}})", replied(4, R"({"stopped":true})")}));
  EXPECT_TRUE(again.runtime->dropped());
}

// The 64 starts are left pending, and all of them count toward the limit.
TEST_F(HostTest, SixtyFourSessionsAtMost) {
  for (int i = 0; i < 64; ++i) begin(i + 1, "p" + std::to_string(i));
  EXPECT_EQ(call(100, "agent.start", start_params("p64")), Lines{refused(100, "Too many sessions")});
  // An auxiliary title run needs a session place too.
  Json title = Json{{"executable", exe}, {"cwd", cwd}, {"prompt", "x"}};
  EXPECT_EQ(call(101, "agent.title", title), Lines{refused(101, "Too many sessions")});
  // Restarting one of the 64 is allowed.
  EXPECT_EQ(call(102, "agent.start", start_params("p7")),
            Lines{R"({"id":8,"error":{"code":"cancelled","message":"Session stopped"}})"});
}

// Each agent.remote reply is owed until the runtime answers, so each call adds one pending reply.
TEST_F(HostTest, OneHundredTwentyEightRepliesWaitAtMost) {
  Session p = open(1, "p");
  for (uint64_t id = 2; id < 130; ++id)
    ASSERT_EQ(call(id, "agent.remote", Json{{"panelId", "p"}, {"enabled", true}}), Lines{});
  EXPECT_EQ(p.runtime->take().size(), 128u);
  EXPECT_EQ(call(130, "agent.remote", Json{{"panelId", "p"}, {"enabled", false}}), Lines{refused(130, "Too many pending requests")});
  // The pending limit is checked for starts and slash commands as well.
  EXPECT_EQ(call(131, "agent.start", start_params("q")), Lines{refused(131, "Too many pending requests")});
  EXPECT_EQ(call(132, "agent.slashCommands", Json{{"executable", exe}, {"cwd", cwd}}), Lines{refused(132, "Too many pending requests")});
  // Refused before it could end anything: "p" keeps its session and its owed replies.
  EXPECT_EQ(call(133, "agent.start", start_params("p")), Lines{refused(133, "Too many pending requests")});
  EXPECT_FALSE(p.runtime->dropped());
  EXPECT_EQ(p.runtime->take(), Lines{});

  // The runtime answers one: the reply carries its result, and there is room for one more.
  p.runtime->emit(Event::remote_control_result(3, p.generation, Json::parse(R"({"ok":true,"enabled":true})")));
  EXPECT_EQ(poll(), Lines{replied(2, R"({"ok":true,"enabled":true})")});
  EXPECT_EQ(call(134, "agent.remote", Json{{"panelId", "p"}, {"enabled", false}, {"name", "desk"}}), Lines{});
  // With one reply answered, the 129th remote call is accepted and its command goes out.
  EXPECT_EQ(p.runtime->take(), Lines{"remote panel=1 request=133 off name=desk"});
}

// Every event here is on p's generation except the error sent to g + 100, which matches no session
// and produces no frame.
TEST_F(HostTest, EventFramesKeepTheWireOrder) {
  Session p = open(1, "p");
  const uint64_t g = p.generation;
  p.runtime->emit(Event::block(g, "b1", "assistant", "text", "Hi", std::nullopt, std::nullopt, false));
  p.runtime->emit(Event::block(g, "b2", "tool", "tool_result", "ok", "Read", "tu-1", true));
  p.runtime->emit(Event::accepted(7, g, "hello", "turn-1", std::nullopt));
  // An infinite cost is written as null, as the expected turn_complete frame shows.
  p.runtime->emit(Event::turn_complete(g, 7, "success", true, std::numeric_limits<double>::infinity(), 1200, std::nullopt));
  // Events that name no generation, like this usage record, are still given the runtime's panel
  // id.
  p.runtime->emit(Event::usage_record(Json::parse(R"({"tokens":1})")));
  p.runtime->emit(Event::remote_pairing_claimed(g));
  p.runtime->emit(Event::status(7, g, "Ready"));
  p.runtime->emit(Event::error(g + 100, "another generation's"));
  p.runtime->emit(Event::tool(g, "t1", "Read", Json::parse(R"({"path":"/a"})"), "running"));
  p.runtime->emit(Event::exit(g, 0));
  EXPECT_EQ(poll(), Lines({
      R"({"event":{"type":"block","pending":false,"key":"b1","role":"assistant","kind":"text","text":"Hi","label":null,"tool_use_id":null,"panelId":"p"}})",
      R"({"event":{"type":"block","pending":true,"key":"b2","role":"tool","kind":"tool_result","text":"ok","label":"Read","tool_use_id":"tu-1","panelId":"p"}})",
      R"({"event":{"type":"accepted","dispatch_id":7,"provider_client_id":null,"text":"hello","provider_turn_id":"turn-1","panelId":"p"}})",
      R"({"event":{"type":"turn_complete","failure_reason":null,"dispatch_id":7,"outcome":"success","response_received":true,"cost_usd":null,"duration_ms":1200,"panelId":"p"}})",
      R"({"event":{"type":"usage_record","record":{"tokens":1},"panelId":"p"}})",
      R"({"event":{"type":"remote_pairing_claimed","panelId":"p"}})",
      R"({"event":{"type":"status","dispatch_id":7,"status":"Ready","panelId":"p"}})",
      R"({"event":{"type":"tool","status":"running","key":"t1","name":"Read","input":{"path":"/a"},"panelId":"p"}})",
      R"({"event":{"type":"exit","code":0,"panelId":"p"}})",
  }));
}

// Two permissions and one question are held. Each id can be answered once, and the runtime can
// withdraw them.
TEST_F(HostTest, HeldRequestsAreAnsweredOnce) {
  Session p = open(1, "p");
  const uint64_t g = p.generation;
  p.runtime->emit(Event::permission(g, Json::parse(R"({"requestId":"perm-1","toolName":"Bash"})")));
  p.runtime->emit(Event::permission(g, Json::parse(R"({"requestId":"perm-2"})")));
  p.runtime->emit(Event::user_input(g, Json::parse(R"({"requestId":"q-1"})")));
  // The request object is forwarded verbatim, with its extra fields.
  EXPECT_EQ(poll()[0], R"({"event":{"type":"permission","request":{"requestId":"perm-1","toolName":"Bash"},"panelId":"p"}})");

  // An allow can carry a mode to switch to, a message and replacement tool input, all of which
  // reach the runtime.
  Json allow = Json::parse(R"({"panelId":"p","requestId":"perm-1","scope":"session",
      "decision":{"behavior":"allow","setMode":"acceptEdits","message":"fine","updatedInput":{"command":"ls"}}})");
  EXPECT_EQ(call(2, "agent.permission", allow), Lines{replied(2, "null")});
  // The mode change goes first and only with an allow.
  Json deny = Json::parse(R"({"panelId":"p","requestId":"perm-2","decision":{"behavior":"deny","setMode":"plan"}})");
  EXPECT_EQ(call(3, "agent.permission", deny), Lines{replied(3, "null")});
  EXPECT_EQ(call(4, "agent.userInput", Json::parse(R"({"panelId":"p","requestId":"q-1","answers":{"Pick":"A"}})")),
            Lines{replied(4, "null")});
  EXPECT_EQ(p.runtime->take(), Lines({"mode panel=1 acceptEdits",
                                      R"(permission panel=1 perm-1 allow scope=session message=fine input={"command":"ls"})",
                                      "permission panel=1 perm-2 deny scope=once message=- input=-",
                                      R"(input panel=1 q-1 {"Pick":"A"})"}));
  // perm-1 was answered above, so it is no longer held.
  EXPECT_EQ(call(5, "agent.permission", allow), Lines{refused(5, "Unknown permission request")});
  EXPECT_EQ(call(6, "agent.userInput", Json::parse(R"({"panelId":"p","requestId":"q-1","answers":{}})")),
            Lines{refused(6, "Unknown question request")});

  // The runtime withdraws held requests: by id, or all of them when the turn ends or the agent exits.
  struct Withdrawal {
    const char* name;
    Event event;
  };
  // request_cancelled withdraws by id, and here both the permission and the question named "held"
  // go. The turn_complete names dispatch 50, which is not an active dispatch, yet it still
  // withdraws everything held. The exit withdraws everything too.
  const Withdrawal withdrawals[] = {
      {"request_cancelled", Event::request_cancelled(g, "held")},
      {"turn_complete", Event::turn_complete(g, 50, "failed", false, std::nullopt, 1, "x")},
      {"exit", Event::exit(g, 1)},
  };
  // Each pass holds two requests and then withdraws them. The poll yields three frames: the two
  // requests and the withdrawing event.
  for (const auto& w : withdrawals) {
    p.runtime->emit(Event::permission(g, Json::parse(R"({"requestId":"held"})")));
    p.runtime->emit(Event::user_input(g, Json::parse(R"({"requestId":"held"})")));
    p.runtime->emit(w.event);
    EXPECT_EQ(poll().size(), 3u);
    Json answer = Json::parse(R"({"panelId":"p","requestId":"held","decision":{"behavior":"allow"}})");
    EXPECT_EQ(call(7, "agent.permission", answer), Lines{refused(7, "Unknown permission request")}) << w.name;
    EXPECT_EQ(call(8, "agent.userInput", Json::parse(R"({"panelId":"p","requestId":"held","answers":{}})")),
              Lines{refused(8, "Unknown question request")}) << w.name;
  }
}

// "a" floods its channel and "b" sends one event, to show each runtime is drained with a cap per
// poll.
TEST_F(HostTest, TakesAtMost256EventsPerRuntimeEachPoll) {
  Session busy = open(1, "a");
  Session quiet = open(2, "b");
  // The channel holds 256; the producer keeps the rest in hand until the host drains.
  for (int i = 0; i < 256; ++i) busy.runtime->emit(Event::error(busy.generation, std::to_string(i)));
  // These sends block until the host drains room, so the producer runs on its own thread and the
  // test does not deadlock.
  std::thread producer([&] {
    for (int i = 256; i < 300; ++i)
      EXPECT_TRUE(busy.runtime->end.events.send(Event::error(busy.generation, std::to_string(i))));
  });
  quiet.runtime->emit(Event::error(quiet.generation, "quiet"));

  const Lines first = poll();
  // 256 from "a", the most taken from one runtime per poll, then the one from "b". The producer
  // may have refilled "a" meanwhile, but that waits for the next poll.
  ASSERT_EQ(first.size(), 257u);  // the busy session does not starve the quiet one
  EXPECT_EQ(first[0], R"({"event":{"type":"error","message":"0","panelId":"a"}})");
  EXPECT_EQ(first[255], R"({"event":{"type":"error","message":"255","panelId":"a"}})");
  EXPECT_EQ(first[256], R"({"event":{"type":"error","message":"quiet","panelId":"b"}})");
  // Joining first ensures all 44 remaining events (256 through 299) are in the channel before the
  // second poll.
  producer.join();
  const Lines second = poll();
  ASSERT_EQ(second.size(), 44u);
  EXPECT_EQ(second[0], R"({"event":{"type":"error","message":"256","panelId":"a"}})");
  EXPECT_EQ(second[43], R"({"event":{"type":"error","message":"299","panelId":"a"}})");
}

// No reply is owed yet, so there is no deadline.
TEST_F(HostTest, AReplyTheRuntimeNeverGivesTimesOutAfter125Seconds) {
  EXPECT_EQ(host->next_deadline(), std::nullopt);
  const Instant registered = now;
  Session p = begin(1, "p");
  // The deadline is 125 seconds after the clock reading when the start was dispatched.
  EXPECT_EQ(host->next_deadline(), registered + 125s);
  now += 125s - 1ms;
  EXPECT_EQ(poll(), Lines{});
  // The timeout fires when the clock reaches the deadline exactly, not only after it.
  now += 1ms;
  EXPECT_EQ(poll(), Lines{R"({"id":1,"error":{"code":"timeout","message":"Engine request timed out"}})"});
  // The timed-out reply leaves nothing owed, and a second poll repeats nothing.
  EXPECT_EQ(host->next_deadline(), std::nullopt);
  EXPECT_EQ(poll(), Lines{});

  // A start result that comes after the timeout is only an event: the panel stays not ready.
  p.runtime->emit(Event::started(last_start_key, p.generation, ok_result()));
  // Its request_id 2 is the start's key. No reply is owed any more, so the result goes out as an
  // event.
  EXPECT_EQ(poll(), Lines{R"({"event":{"type":"started","request_id":2,"result":{"ok":true},"panelId":"p"}})"});
  EXPECT_EQ(call(2, "agent.send", Json{{"panelId", "p"}, {"text", "hi"}}), Lines{refused(2, "Session is not ready")});
}

TEST_F(HostTest, AuxiliarySessionsAnswerOnceAndLeave) {
  // 63 pending starts leave one session place, which the title run takes.
  for (int i = 0; i < 63; ++i) begin(i + 1, "p" + std::to_string(i));
  Json title = Json{{"executable", exe}, {"cwd", "rel"}, {"engine", "codex"}, {"prompt", "Fix the login page"},
                    {"providerModel", "gpt"}};
  // A title is answered only once the runtime reports it. The relative cwd and the Codex engine
  // are both accepted here.
  EXPECT_EQ(call(100, "agent.title", title), Lines{});
  FakeRuntime& aux = *runtimes.back();
  EXPECT_EQ(aux.executable, exe);
  const Lines sent = aux.take();
  ASSERT_EQ(sent.size(), 1u);
  // Its counter values: 127 for the session (after 63 starts of two each), 128 for the key.
  EXPECT_EQ(sent[0], "title request=128 panel=127 codex prompt=Fix the login page model= providerModel=gpt");

  // It takes the 64th place, and its events never reach the host.
  EXPECT_EQ(call(101, "agent.start", start_params("p63")), Lines{refused(101, "Too many sessions")});
  // A title run's events go to no panel, so this error is neither forwarded nor a reply.
  aux.emit(Event::error(127, "noise"));
  aux.emit(Event::title(128, 127, "Login page fix"));
  // The title string becomes the reply to id 100, after which the host stops and shuts down the
  // run's runtime.
  EXPECT_EQ(poll(), Lines{replied(100, R"("Login page fix")")});
  EXPECT_EQ(aux.take(), Lines({"stop panel=127", "shutdown"}));
  EXPECT_TRUE(aux.dropped());
  // The place the title run held is free again, so p63 can start.
  begin(102, "p63");

  // With the 64th place free again, slash commands work the same way; a title may be null.
  EXPECT_EQ(call(103, "agent.stop", Json{{"panelId", "p0"}}).size(), 2u);
  // Without an engine the slash run uses claude, as its command shows. The result array is
  // returned verbatim.
  EXPECT_EQ(call(104, "agent.slashCommands", Json{{"executable", exe}, {"cwd", cwd}}), Lines{});
  FakeRuntime& slash = *runtimes.back();
  const Lines slash_sent = slash.take();
  ASSERT_EQ(slash_sent.size(), 1u);
  EXPECT_EQ(slash_sent[0], "slash request=132 panel=131 claude");
  slash.emit(Event::slash_commands(132, 131, Json::parse(R"([{"name":"/help","description":"Help","scope":"builtin"}])")));
  EXPECT_EQ(poll(), Lines{replied(104, R"([{"name":"/help","description":"Help","scope":"builtin"}])")});
  EXPECT_TRUE(slash.dropped());

  // One that times out is removed as well.
  EXPECT_EQ(call(105, "agent.stop", Json{{"panelId", "p1"}}).size(), 2u);
  now += 100s;
  // The title is dispatched 100 seconds after the starts, so its deadline is 100 seconds later
  // than theirs.
  EXPECT_EQ(call(106, "agent.title", Json{{"executable", exe}, {"cwd", cwd}, {"prompt", "x"}}), Lines{});
  FakeRuntime& late = *runtimes.back();
  now += 25s;
  // The 62 starts left time out first (registered earlier), then the title.
  const Lines expired = poll();
  ASSERT_EQ(expired.size(), 62u);
  EXPECT_EQ(expired.back(), R"({"id":102,"error":{"code":"timeout","message":"Engine request timed out"}})");
  // At +125s only the starts' deadlines have passed, so the title run is still alive.
  EXPECT_FALSE(late.dropped());
  now += 100s;
  EXPECT_EQ(poll(), Lines{R"({"id":106,"error":{"code":"timeout","message":"Engine request timed out"}})"});
  // Timing out removes the title run's runtime, like an answered one, after stop and shutdown.
  EXPECT_TRUE(late.dropped());
  EXPECT_EQ(late.take(), Lines({R"(title request=134 panel=133 claude prompt=x model= providerModel=-)", "stop panel=133", "shutdown"}));

  // A Codex title run is no session: its runtime's exit restarts nothing.
  EXPECT_EQ(call(107, "agent.title", Json{{"executable", exe}, {"cwd", cwd}, {"prompt", "x"}, {"engine", "codex"}}), Lines{});
  FakeRuntime& codex_title = *runtimes.back();
  codex_title.take();
  // Generation 135 is the title run's, taken from the counter. A Codex session's exit would bring
  // a restart start command; this one brings neither a frame nor a command.
  codex_title.emit(Event::exit(135, 1));
  EXPECT_EQ(poll(), Lines{});
  EXPECT_EQ(codex_title.take(), Lines{});
}

TEST_F(HostTest, CodexSessionsShareOneRuntimePerExecutable) {
  const std::string link = (dir.path() / "codex-link").string();
  // The link and the executable are the same file under two paths.
  std::filesystem::create_symlink(exe, link);
  Session a = open(1, "a", "codex");
  Session b = open(2, "b", "codex", link);
  ASSERT_EQ(runtimes.size(), 1u);  // the same file under two names
  EXPECT_EQ(a.runtime, b.runtime);
  // The shared runtime keeps the path that first created it.
  EXPECT_EQ(runtimes[0]->executable, exe);

  // Events find their session by generation; one that names none goes to a session of the runtime.
  a.runtime->emit(Event::error(b.generation, "for b"));
  a.runtime->emit(Event::error(a.generation, "for a"));
  // The usage record names no generation, and it is given panel "a".
  a.runtime->emit(Event::usage_record(Json::object()));
  EXPECT_EQ(poll(), Lines({R"({"event":{"type":"error","message":"for b","panelId":"b"}})",
                           R"({"event":{"type":"error","message":"for a","panelId":"a"}})",
                           R"({"event":{"type":"usage_record","record":{},"panelId":"a"}})"}));

  // Stopping one leaves the other working.
  EXPECT_EQ(call(3, "agent.stop", Json{{"panelId", "a"}}), Lines{replied(3, R"({"stopped":true})")});
  // A shared runtime gets only the session's stop, with no shutdown, and stays alive for "b".
  EXPECT_EQ(a.runtime->take(), Lines{"stop panel=1"});
  EXPECT_FALSE(a.runtime->dropped());
  // extraRoots go out as a roots command ahead of the send.
  EXPECT_EQ(call(4, "agent.send", Json::parse(R"({"panelId":"b","text":"go","extraRoots":["/x","/y"]})")),
            Lines{replied(4, R"({"accepted":true,"dispatchId":5})")});
  // Dispatch 5 is still active, so this send is refused but still returns one frame.
  EXPECT_EQ(call(5, "agent.send", Json{{"panelId", "b"}, {"text", "more"}}).size(), 1u);
  b.runtime->emit(Event::turn_complete(b.generation, 5, "success", true, std::nullopt, 1, std::nullopt));
  poll();
  EXPECT_EQ(call(6, "agent.send", Json{{"panelId", "b"}, {"text", "again"}}).size(), 1u);
  // A Codex send always sends roots first, as an empty list when none were given. Dispatch 7
  // follows the refused send.
  EXPECT_EQ(b.runtime->take(), Lines({"roots panel=3 /x /y",
                                      "send panel=3 generation=5 text=go codex model= effort= mode=bypass session=-",
                                      "roots panel=3",
                                      "send panel=3 generation=7 text=again codex model= effort= mode=bypass session=-"}));
  // Since b's start succeeded, retainForRetry keeps nothing, and as the last Codex session on the
  // runtime its stop drops the backend.
  EXPECT_EQ(call(7, "agent.stop", Json{{"panelId", "b"}, {"retainForRetry", true}}).size(), 1u);
  EXPECT_TRUE(b.runtime->dropped());  // kept only when its start had failed
}

TEST_F(HostTest, AFailedCodexStartStoppedForRetryKeepsItsRuntimeThirtySeconds) {
  // A Codex start that failed, then stopped with retainForRetry, leaves its runtime leased for 30
  // seconds.
  Session a = open(1, "a", "codex", std::nullopt, failed_result());
  EXPECT_EQ(call(2, "agent.stop", Json{{"panelId", "a"}, {"retainForRetry", true}}).size(), 1u);
  EXPECT_FALSE(a.runtime->dropped());
  // The lease's expiry is the only deadline, since nothing is owed.
  EXPECT_EQ(host->next_deadline(), now + 30s);
  // A leased runtime is still drained, though nothing it says is forwarded.
  a.runtime->emit(Event::error(a.generation, "late"));
  EXPECT_EQ(poll(), Lines{});

  // Within the lease, a retry with the same executable reuses the leased runtime rather than
  // asking the factory.
  now += 29s;
  Session retried = open(3, "a", "codex", std::nullopt, failed_result());
  EXPECT_EQ(retried.runtime, a.runtime);
  EXPECT_EQ(runtimes.size(), 1u);
  EXPECT_EQ(host->next_deadline(), std::nullopt);  // the lease went with the retry

  EXPECT_EQ(call(4, "agent.stop", Json{{"panelId", "a"}, {"retainForRetry", true}}).size(), 1u);
  // Exactly 30 seconds after the second stop, the poll drops the runtime and writes nothing.
  now += 30s;
  EXPECT_EQ(poll(), Lines{});
  EXPECT_TRUE(a.runtime->dropped());
  open(5, "a", "codex");
  // With the lease gone, the next start needs a new runtime.
  EXPECT_EQ(runtimes.size(), 2u);

  // A Claude session is never kept.
  Session c = open(6, "c", "claude", std::nullopt, failed_result());
  // For Claude, retainForRetry keeps nothing, even after a failed start.
  EXPECT_EQ(call(7, "agent.stop", Json{{"panelId", "c"}, {"retainForRetry", true}}).size(), 1u);
  EXPECT_TRUE(c.runtime->dropped());
}

TEST_F(HostTest, ACodexAgentThatExitsIsReconnectedThreeTimesInARow) {
  Session c = open(1, "c", "codex");
  const uint64_t g = c.generation;
  FakeRuntime& rt = *c.runtime;
  // The reported session id is what each reconnection resumes.
  rt.emit(Event::session(g, "thread-1"));
  EXPECT_EQ(poll(), Lines{R"({"event":{"type":"session","id":"thread-1","panelId":"c"}})"});
  EXPECT_EQ(call(2, "agent.send", Json{{"panelId", "c"}, {"text", "go"}}).size(), 1u);
  rt.take();

  const std::string recoverable = R"({"event":{"type":"exit","recoverable":true,"code":1,"panelId":"c"}})";
  const std::string ready = R"({"event":{"type":"status","panelId":"c","status":"Ready","dispatch_id":0}})";
  // Each exit within the limit is forwarded as a recoverable exit. The "Exited (1)" status that
  // follows it is not forwarded. The host sends a new start on the same runtime, with the same
  // panel generation and resume set to thread-1.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    rt.emit(Event::exit(g, 1));
    rt.emit(Event::status(0, g, "Exited (1)"));
    EXPECT_EQ(poll(), Lines{recoverable}) << attempt;
    const Lines sent = rt.take();
    ASSERT_EQ(sent.size(), 1u);
    uint64_t key = 0;
    // The key is read from the command because it depends on counter values the test does not
    // track. The same number appears as the command's generation.
    ASSERT_EQ(std::sscanf(sent[0].c_str(), "start request=%" SCNu64, &key), 1);
    EXPECT_EQ(sent[0], "start request=" + std::to_string(key) + " panel=1 generation=" + std::to_string(key) +
                           " codex model= effort= mode=bypass resume=thread-1 providerModel=-");
    // While a reconnection is pending the session is not ready.
    EXPECT_EQ(call(3, "agent.send", Json{{"panelId", "c"}, {"text", "x"}}), Lines{refused(3, "Session is not ready")});
    rt.emit(Event::started(key, g, ok_result()));
    // A successful restart is reported as a Ready status with dispatch_id 0.
    EXPECT_EQ(poll(), Lines{ready});
  }
  // The fourth exit in a row is the host's to see; nothing is restarted.
  rt.emit(Event::exit(g, 1));
  // After three restarts in a row the exit is forwarded without the recoverable flag, and no start
  // is sent.
  EXPECT_EQ(poll(), Lines{R"({"event":{"type":"exit","code":1,"panelId":"c"}})"});
  EXPECT_EQ(rt.take(), Lines{});

  // An accepted turn starts the count again; a reconnection whose start fails says so.
  rt.emit(Event::accepted(5, g, "x", std::nullopt, std::nullopt));
  rt.emit(Event::exit(g, 1));
  EXPECT_EQ(poll().back(), recoverable);
  uint64_t key = 0;
  ASSERT_EQ(std::sscanf(rt.take().at(0).c_str(), "start request=%" SCNu64, &key), 1);
  // A failed restart start produces an error frame and an exit with a null code, and leaves the
  // session not ready.
  rt.emit(Event::started(key, g, failed_result()));
  EXPECT_EQ(poll(), Lines({R"({"event":{"type":"error","panelId":"c","message":"Codex reconnection failed"}})",
                           R"({"event":{"type":"exit","panelId":"c","code":null}})"}));
  EXPECT_EQ(call(4, "agent.send", Json{{"panelId", "c"}, {"text", "x"}}), Lines{refused(4, "Session is not ready")});

  // A runtime that cannot take the restart.
  rt.end.commands.reset();
  rt.emit(Event::exit(g, 1));
  EXPECT_EQ(poll(), Lines({recoverable, R"({"event":{"type":"exit","panelId":"c","code":null}})"}));
}

TEST_F(HostTest, ARefusalAfterTheReplyWasOwedWithdrawsIt) {
  // 64 Codex executables, each kept on a retry lease with no session left.
  for (int i = 0; i < 64; ++i) {
    // Each session uses its own executable file, so each gets its own Codex runtime, and each
    // runtime stays on a lease after the failed start.
    const std::string path = dir.write("codex/" + std::to_string(i), "").string();
    open(i + 1, "c", "codex", path, failed_result());
    ASSERT_EQ(call(100 + i, "agent.stop", Json{{"panelId", "c"}, {"retainForRetry", true}}).size(), 1u);
  }
  // "x" gets a Claude runtime, and its start stays owed.
  Session x = begin(200, "x");
  // "Too many provider runtimes" comes after the previous session under the id has ended.
  EXPECT_EQ(call(201, "agent.start", start_params("x", "codex", dir.write("codex/64", "").string())),
            Lines({R"({"id":200,"error":{"code":"cancelled","message":"Session stopped"}})",
                   refused(201, "Too many provider runtimes")}));
  EXPECT_TRUE(x.runtime->dropped());
  EXPECT_EQ(host->next_deadline(), now + 30s);  // only the leases; no reply is owed

  // "Engine unavailable": the runtime's thread is gone.
  now += 30s;
  EXPECT_EQ(poll(), Lines{});
  Session p = open(202, "p");
  close_commands = true;
  // The factory now hands out closed channels, so a start fails when it cannot send its command.
  // The title and slash runs fail the same way.
  EXPECT_EQ(call(203, "agent.start", start_params("q")), Lines{refused(203, "Engine unavailable")});
  EXPECT_EQ(call(204, "agent.title", Json{{"executable", exe}, {"cwd", cwd}, {"prompt", "x"}}),
            Lines{refused(204, "Engine unavailable")});
  EXPECT_EQ(call(205, "agent.slashCommands", Json{{"executable", exe}, {"cwd", cwd}}),
            Lines{refused(205, "Engine unavailable")});
  // Closing p's channel makes agent.remote on an existing session refuse too.
  p.runtime->end.commands.reset();
  EXPECT_EQ(call(206, "agent.remote", Json{{"panelId", "p"}, {"enabled", true}}), Lines{refused(206, "Engine unavailable")});
  // q's refused start left no session behind.
  EXPECT_EQ(call(207, "agent.send", Json{{"panelId", "q"}, {"text", "hi"}}), Lines{refused(207, "Unknown session")});

  // None of the refused requests left a reply owed.
  EXPECT_EQ(host->next_deadline(), std::nullopt);
  now += 200s;
  EXPECT_EQ(poll(), Lines{});
}

TEST_F(HostTest, ACodexRuntimeWhoseThreadIsGoneIsNotKeptForTheExecutable) {
  const std::string codex = dir.write("codex/dead", "").string();
  // The factory hands out a dead runtime for this executable, and the start is refused.
  close_commands = true;
  EXPECT_EQ(call(1, "agent.start", start_params("c", "codex", codex)),
            Lines{refused(1, "Engine unavailable")});
  close_commands = false;
  // The next start with the same executable gets a runtime of its own instead of the dead one.
  Session c = open(2, "c", "codex", codex);
  EXPECT_EQ(runtimes.size(), 2u);
  EXPECT_EQ(c.runtime, runtimes.back().get());
}

TEST_F(HostTest, ClosingAnswersEveryReplyStillOwedAndDropsEveryRuntime) {
  Session a = begin(1, "a");
  Session t = open(2, "t");
  EXPECT_EQ(call(3, "agent.remote", Json{{"panelId", "t"}, {"enabled", true}}), Lines{});
  // close() answers each owed reply with a cancellation, here the pending start (id 1) and the
  // pending remote (id 3), in that order.
  EXPECT_EQ(lines(host->close()),
            Lines({R"({"id":1,"error":{"code":"cancelled","message":"Session stopped"}})",
                   R"({"id":3,"error":{"code":"cancelled","message":"Session stopped"}})"}));
  EXPECT_TRUE(a.runtime->dropped());
  EXPECT_TRUE(t.runtime->dropped());
  // Nothing is left to time out, and later polls produce nothing.
  EXPECT_EQ(host->next_deadline(), std::nullopt);
  EXPECT_EQ(poll(), Lines{});
}

TEST_F(HostTest, ASupersededStreamingStateIsLeftOut) {
  Session p = open(1, "p");
  Session q = open(2, "q");
  const uint64_t g = p.generation;
  // Both helpers build a streaming state keyed by a string. Text and block events share the keys,
  // as the trace below shows.
  auto text = [](uint64_t panel, const char* key, const char* body, bool pending) {
    return Event::text(panel, key, body, pending);
  };
  auto block = [](uint64_t panel, const char* key, const char* body, bool pending) {
    return Event::block(panel, key, "assistant", "thinking", body, std::nullopt, std::nullopt, pending);
  };
  // The trace: a, x and ab under key k are left out of the poll. xy, followed by j, a status and a
  // finished abc, is written, as are both finished abc events and the last pending abcd. q's k is
  // separate because its panel differs.
  p.runtime->emit(text(g, "k", "a", true));
  p.runtime->emit(block(g, "k", "x", true));
  p.runtime->emit(text(g, "k", "ab", true));
  p.runtime->emit(block(g, "k", "xy", true));
  p.runtime->emit(text(g, "j", "other", true));
  p.runtime->emit(Event::status(3, g, "Running"));
  p.runtime->emit(text(g, "k", "abc", false));
  p.runtime->emit(text(g, "k", "abc", false));
  p.runtime->emit(text(g, "k", "abcd", true));
  q.runtime->emit(text(q.generation, "k", "q1", true));
  EXPECT_EQ(poll(), Lines({
      R"({"event":{"type":"block","pending":true,"key":"k","role":"assistant","kind":"thinking","text":"xy","label":null,"tool_use_id":null,"panelId":"p"}})",
      R"({"event":{"type":"text","pending":true,"key":"j","text":"other","panelId":"p"}})",
      R"({"event":{"type":"status","dispatch_id":3,"status":"Running","panelId":"p"}})",
      R"({"event":{"type":"text","pending":false,"key":"k","text":"abc","panelId":"p"}})",
      R"({"event":{"type":"text","pending":false,"key":"k","text":"abc","panelId":"p"}})",
      R"({"event":{"type":"text","pending":true,"key":"k","text":"abcd","panelId":"p"}})",
      R"({"event":{"type":"text","pending":true,"key":"k","text":"q1","panelId":"q"}})",
  }));
  // Only a later event of the same batch supersedes: the next poll's state is written.
  p.runtime->emit(text(g, "k", "abcde", true));
  EXPECT_EQ(poll(), Lines{R"({"event":{"type":"text","pending":true,"key":"k","text":"abcde","panelId":"p"}})"});
}

TEST_F(HostTest, DroppingTheHostDropsEveryRuntime) {
  open(1, "a");
  open(2, "c", "codex");
  EXPECT_EQ(call(3, "agent.title", Json{{"executable", exe}, {"cwd", cwd}, {"prompt", "x"}}), Lines{});
  // Destroying the host must release the Claude runtime, the Codex runtime and the title run's
  // runtime.
  host.reset();
  for (const auto& r : runtimes) EXPECT_TRUE(r->dropped());
}

// Without a factory the host configures real runtimes, which wake the frame loop when they report.
TEST(HostDefaults, ConfiguresARuntimePerSession) {
  test::TempDir dir;
  // A script that exits at once, so the real runtime's start fails or finishes quickly; the test
  // checks only that an ok field is there.
  const std::string exe = dir.write("agent", "#!/bin/sh\nexit 0\n").string();
  HostOptions options;
  // The shared pointer is kept so the test can read the wakeup's sequence after the host owns the
  // options.
  options.wakeup = std::make_shared<Wakeup>();
  auto wakeup = options.wakeup;
  Host host(std::move(options));
  Json params = {{"panelId", "p"}, {"engine", "claude"}, {"cwd", dir.str()}, {"executable", exe}, {"mode", "plan"}};
  ASSERT_EQ(host.dispatch(frame::Request{1, "agent.start", params}).size(), 0u);
  std::optional<Json> reply;
  // The reply comes from a real runtime thread, so the test keeps polling until a frame with an id
  // appears, and ignores event frames.
  ASSERT_TRUE(test::wait_until([&] {
    for (auto& f : host.poll())
      if (f.contains("id")) reply = f;
    return reply.has_value();
  }));
  EXPECT_EQ((*reply)["id"], 1);
  EXPECT_TRUE((*reply)["result"].contains("ok"));
  // A sequence above zero shows the runtime signalled the wakeup when it reported.
  EXPECT_GT(wakeup->sequence(), 0u);
  // Stopping after the start has been answered owes nothing, so only the stopped reply comes back.
  EXPECT_EQ(lines(host.dispatch(frame::Request{2, "agent.stop", Json{{"panelId", "p"}}})),
            Lines{replied(2, R"({"stopped":true})")});
}

}  // namespace
}  // namespace tavik
