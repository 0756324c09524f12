// The relay of the shell's isolated script world, run against a stand-in window: which messages it
// takes, which names it refuses before the native side, and how replies go back by id.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it, vi } from "vitest";
import { COMMANDS } from "../src/generated/commands";
import { invoke, setTransport } from "../src/bridge";

const source = readFileSync(join(__dirname, "..", "..", "src", "windows", "relay.js"), "utf8").replace(
  "__FENNU_ALLOWED_COMMANDS__",
  JSON.stringify(Object.keys(COMMANDS)),
);

interface Posted {
  data: { fennu: string; id: number; ok: boolean; result: unknown };
  origin: string;
}

function relayIn(options: { origin?: string; protocol?: string; topFrame?: boolean; native?: (m: unknown) => unknown } = {}) {
  let listener: ((event: unknown) => void) | null = null;
  const posted: Posted[] = [];
  const native = vi.fn(options.native ?? (() => Promise.resolve('{"ok":1}')));
  const win: Record<string, unknown> = {
    location: { protocol: options.protocol ?? "fennu:", host: "localhost", origin: options.origin ?? "fennu://localhost" },
    webkit: { messageHandlers: { fennu: { postMessage: native } } },
    addEventListener: (type: string, fn: (event: unknown) => void) => {
      if (type === "message") listener = fn;
    },
    postMessage: (data: Posted["data"], origin: string) => posted.push({ data, origin }),
  };
  win.top = options.topFrame === false ? {} : win;
  new Function("window", source)(win);
  const send = async (data: unknown, from: { source?: unknown; origin?: string } = {}) => {
    listener?.({ source: "source" in from ? from.source : win, origin: from.origin ?? "fennu://localhost", data });
    await new Promise((resolve) => setTimeout(resolve, 0));
  };
  return { send, posted, native, installed: () => listener !== null };
}

describe("relay", () => {
  it("hands a known command to the native side and replies by id", async () => {
    const relay = relayIn();
    await relay.send({ fennu: "request", id: 7, cmd: "search_memories", payload: { query: "tea", limit: 20 } });
    expect(relay.native).toHaveBeenCalledWith({ cmd: "search_memories", payload: '{"query":"tea","limit":20}' });
    expect(relay.posted).toEqual([{ data: { fennu: "reply", id: 7, ok: true, result: '{"ok":1}' }, origin: "fennu://localhost" }]);
  });

  it("refuses names outside the command list before the native side", async () => {
    const relay = relayIn();
    for (const cmd of ["search_memory", "Search_memories", "", "__proto__", "constructor"]) {
      await relay.send({ fennu: "request", id: 1, cmd, payload: {} });
    }
    expect(relay.native).not.toHaveBeenCalled();
    expect(relay.posted.map((p) => p.data)).toEqual(
      Array(5).fill({ fennu: "reply", id: 1, ok: false, result: "Blocked IPC command" }),
    );
  });

  it("lets shell names and names that are no text through, for the permission check to refuse", async () => {
    const relay = relayIn({ native: () => Promise.reject(new Error("Command plugin:window|close not allowed by ACL")) });
    await relay.send({ fennu: "request", id: 2, cmd: "plugin:window|close" });
    await relay.send({ fennu: "request", id: 3, cmd: 42, payload: {} });
    expect(relay.native.mock.calls.map((c) => c[0])).toEqual([
      { cmd: "plugin:window|close", payload: "{}" },
      { cmd: 42, payload: "{}" },
    ]);
    expect(relay.posted[0]!.data).toEqual({ fennu: "reply", id: 2, ok: false, result: "Command plugin:window|close not allowed by ACL" });
  });

  it("ignores messages from elsewhere and messages of another shape", async () => {
    const relay = relayIn();
    const request = { fennu: "request", id: 4, cmd: "app_status", payload: {} };
    await relay.send(request, { source: {} });
    await relay.send(request, { source: null });
    await relay.send(request, { origin: "https://example.com" });
    await relay.send({ ...request, id: "4" });
    await relay.send({ ...request, fennu: "reply" });
    await relay.send(null);
    await relay.send("app_status");
    expect(relay.native).not.toHaveBeenCalled();
    expect(relay.posted).toEqual([]);
  });

  it("stays out of other origins and of subframes", () => {
    expect(relayIn().installed()).toBe(true);
    expect(relayIn({ protocol: "https:", origin: "https://localhost" }).installed()).toBe(false);
    expect(relayIn({ topFrame: false }).installed()).toBe(false);
  });
});

describe("page transport", () => {
  it("posts a request and settles with the reply of the same id", async () => {
    setTransport(null);
    (globalThis as { __FENNU__?: unknown }).__FENNU__ = { label: "main" };
    const requests: Array<{ id: number; cmd: string; payload: unknown }> = [];
    vi.spyOn(window, "postMessage").mockImplementation((data: unknown) => {
      requests.push(data as { id: number; cmd: string; payload: unknown });
    });
    const reply = (data: unknown, source: Window | null = window) =>
      window.dispatchEvent(new MessageEvent("message", { data, origin: window.location.origin, source }));

    const first = invoke("app_status", {});
    const second = invoke("about_info", {});
    expect(requests.map((r) => [r.cmd, r.payload])).toEqual([["app_status", {}], ["about_info", {}]]);
    const [a, b] = [requests[0]!, requests[1]!];
    reply({ fennu: "reply", id: b.id, ok: false, result: "Command about_info not allowed by ACL" });
    reply({ fennu: "reply", id: a.id, ok: true, result: '{"state":"ready"}' }, null); // not from this window
    reply({ fennu: "reply", id: a.id, ok: true, result: '{"state":"ready"}' });
    await expect(second).rejects.toThrow("Command about_info not allowed by ACL");
    await expect(first).resolves.toEqual({ state: "ready" });
    delete (globalThis as { __FENNU__?: unknown }).__FENNU__;
  });

  it("rejects at once outside the shell", async () => {
    setTransport(null);
    await expect(invoke("app_status", {})).rejects.toThrow("native bridge unavailable");
  });
});
