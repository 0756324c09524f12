// The one road to the native side. The shell injects `window.__FENNU__ = { label }` before the
// page runs and a relay in a script world of its own, which the page reaches only by posting
// request messages to its own window: the relay checks the command name, hands the call to the
// native handler and posts the reply back with the request's id. Tests replace the transport with
// `setTransport`.

export type Transport = (name: string, args: Record<string, unknown>) => Promise<unknown>;

interface FennuWindow {
  __FENNU__?: { label?: unknown };
}

interface Reply {
  fennu: "reply";
  id: number;
  ok: boolean;
  result: unknown;
}

const pending = new Map<number, { resolve: (value: unknown) => void; reject: (error: Error) => void }>();
let nextId = 1;
let listening = false;

function isReply(data: unknown): data is Reply {
  if (!data || typeof data !== "object") return false;
  const reply = data as Partial<Reply>;
  return reply.fennu === "reply" && typeof reply.id === "number" && typeof reply.ok === "boolean";
}

function takeReply(event: MessageEvent): void {
  if (event.source !== window || event.origin !== window.location.origin || !isReply(event.data)) return;
  const { id, ok, result } = event.data;
  const call = pending.get(id);
  if (!call) return;
  pending.delete(id);
  if (!ok) {
    call.reject(new Error(typeof result === "string" ? result : "command failed"));
    return;
  }
  try {
    call.resolve(typeof result === "string" ? JSON.parse(result) : null);
  } catch {
    call.reject(new Error("unreadable command reply"));
  }
}

const relayTransport: Transport = (name, args) => {
  if ((globalThis as FennuWindow).__FENNU__ === undefined) {
    return Promise.reject(new Error("native bridge unavailable"));
  }
  if (!listening) {
    window.addEventListener("message", takeReply);
    listening = true;
  }
  const id = nextId++;
  return new Promise((resolve, reject) => {
    pending.set(id, { resolve, reject });
    window.postMessage({ fennu: "request", id, cmd: name, payload: args }, window.location.origin);
  });
};

let transport: Transport = relayTransport;

export function setTransport(next: Transport | null): void {
  transport = next ?? relayTransport;
}

/** Calls a native command; wrappers in generated/commands.ts are the only callers. */
export function invoke<T = unknown>(name: string, args: Record<string, unknown>): Promise<T> {
  try {
    return transport(name, args) as Promise<T>;
  } catch (error) {
    return Promise.reject(error);
  }
}

/** The label the shell gave this window, or "" when none was injected. */
export function windowLabel(): string {
  const label = (globalThis as FennuWindow).__FENNU__?.label;
  return typeof label === "string" ? label : "";
}
