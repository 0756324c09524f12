// The one road to the native side. The shell registers a script message handler with reply named
// "fennu" in every window and injects `window.__FENNU__ = { label }` before the page runs; tests
// replace the transport with `setTransport`.

export type Transport = (name: string, args: Record<string, unknown>) => Promise<unknown>;

interface NativeHandler {
  postMessage(message: unknown): Promise<unknown>;
}

interface FennuWindow {
  __FENNU__?: { label?: unknown };
  webkit?: { messageHandlers?: { fennu?: NativeHandler } };
}

const nativeTransport: Transport = (name, args) => {
  const handler = (globalThis as FennuWindow).webkit?.messageHandlers?.fennu;
  if (!handler) return Promise.reject(new Error("native bridge unavailable"));
  return handler.postMessage({ cmd: name, args });
};

let transport: Transport = nativeTransport;

export function setTransport(next: Transport | null): void {
  transport = next ?? nativeTransport;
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
