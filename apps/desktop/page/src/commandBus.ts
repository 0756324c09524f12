// The `fennu:command` bus: native pushes (menu commands, libraryChanged, collectPending) and the
// page's own navigation between views. A posted command that nobody takes waits up to 1 s for the
// view that mounts because of it.
import { useEffect, useRef } from "preact/hooks";

export const COMMAND_EVENT = "fennu:command";
export const CHATS_CHANGED_EVENT = "fennu:chats-changed";
export const APPEARANCE_EVENT = "fennu:appearance";

export interface CommandRecord {
  kind: string;
  [field: string]: unknown;
}

const QUEUE_MS = 1000;
const handled = new WeakSet<Event>();
let queue: Array<{ record: CommandRecord; until: number }> = [];

function dispatch(record: CommandRecord): boolean {
  const event = new CustomEvent<CommandRecord>(COMMAND_EVENT, { detail: record, cancelable: true });
  globalThis.dispatchEvent(event);
  return handled.has(event);
}

/** Sends to the subscribed view; gone when nobody listens. */
export function sendCommand(record: CommandRecord): void {
  dispatch(record);
}

/** Sends, and keeps the record for 1 s when no view took it. */
export function postCommand(record: CommandRecord): void {
  if (!dispatch(record)) queue.push({ record, until: Date.now() + QUEUE_MS });
}

export function clearCommandQueue(): void {
  queue = [];
}

/** Subscribes to one kind; queued records of that kind still in time are handed over at once. */
export function subscribeCommand(kind: string, handler: (record: CommandRecord) => void): () => void {
  const now = Date.now();
  const taken: CommandRecord[] = [];
  queue = queue.filter((entry) => {
    if (entry.until <= now) return false;
    if (entry.record.kind === kind) {
      taken.push(entry.record);
      return false;
    }
    return true;
  });
  const listener = (event: Event): void => {
    const detail = (event as CustomEvent<unknown>).detail;
    if (!detail || typeof detail !== "object" || (detail as CommandRecord).kind !== kind) return;
    handled.add(event);
    if (event.cancelable) event.preventDefault();
    handler(detail as CommandRecord);
  };
  globalThis.addEventListener(COMMAND_EVENT, listener);
  for (const record of taken) handler(record);
  return () => globalThis.removeEventListener(COMMAND_EVENT, listener);
}

/** Subscribes a view while it is mounted, always calling its latest handler (a hook). */
export function onCommand(kind: string, handler: (record: CommandRecord) => void): void {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => subscribeCommand(kind, (record) => latest.current(record)), [kind]);
}
