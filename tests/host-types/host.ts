// A small host written against the generated protocol types: it builds requests, tells replies
// from events, narrows events by their type and results by their method. It is compiled, never
// run: the compiler proves that the types a host developer generates still describe the frames.
import type {
  AgentSendResult,
  AgentStartRequest,
  AgentStartResult,
  EngineHelloResult,
  ErrorCode,
  Event,
  EventFrame,
  Reply,
  RequestObject,
  TerminalStartParams,
  TurnCompleteEvent,
} from "./protocol";

type Frame = Reply | EventFrame;

const start: AgentStartRequest = {
  id: 20,
  method: "agent.start",
  params: { panelId: "p1", engine: "claude", cwd: "/Users/me/app", executable: "/usr/local/bin/claude", mode: "approve" },
};

const requests: RequestObject[] = [
  { id: 1, method: "engine.hello" },
  start,
  { id: 21, method: "agent.send", params: { panelId: "p1", text: "Explain src/main.cpp" } },
  { id: 22, method: "agent.permission", params: { panelId: "p1", requestId: "toolu_01", decision: { behavior: "allow" }, scope: "once" } },
];

const terminal: TerminalStartParams = {
  panelId: "term-1", generation: 1, executable: "/bin/zsh", cwd: "/Users/me/app", args: ["-l"], env: { TERM: "xterm-256color" },
};

// @ts-expect-error: the engine never sends "completed" as a turn's outcome.
const wrongOutcome: TurnCompleteEvent["outcome"] = "completed";

function isEvent(frame: Frame): frame is EventFrame {
  return "event" in frame;
}

function describe(event: Event): string {
  switch (event.type) {
    case "turn_complete":
      return `${event.panelId}: turn ${event.dispatch_id} ${event.outcome}`;
    case "text":
      return event.pending ? "…" : event.text;
    case "tool":
      return `${event.name} ${event.status}`;
    case "permission":
      return `may ${event.request.toolName} run?`;
    case "terminal.data":
      return `${event.panelId}#${event.generation}: ${event.data.length} characters`;
    case "exit":
      return event.recoverable ? "restarting" : `exited ${event.code ?? "?"}`;
    default:
      return event.type;
  }
}

function failure(code: ErrorCode): string {
  return code === "busy" ? "try again" : code;
}

function handle(frame: Frame, methods: Map<number, string>): string {
  if (isEvent(frame)) return describe(frame.event);
  if ("error" in frame) return failure(frame.error.code);
  switch (methods.get(frame.id)) {
    case "engine.hello":
      return `engine ${(frame.result as EngineHelloResult).engineVersion}`;
    case "agent.start": {
      const started = frame.result as AgentStartResult;
      return started.ok ? "started" : started.error;
    }
    case "agent.send":
      return `turn ${(frame.result as AgentSendResult).dispatchId}`;
    default:
      return "done";
  }
}

export const host = { requests, terminal, wrongOutcome, handle };
