// Text zoom: one shared stored step, applied per window at start and whenever the window gains
// focus. Windows without the right to zoom store the step and their refused call is ignored.
import { setTextZoom } from "./generated/commands";
import { primaryModifier, secondaryModifier } from "./platform";
import { readStored, STORAGE_KEYS, writeStored } from "./storage";

export const ZOOM_STEPS = [0.8, 0.9, 1, 1.1, 1.25, 1.5, 1.75, 2] as const;

export function storedZoom(): number {
  const raw = readStored(STORAGE_KEYS.zoom);
  if (raw == null || raw.trim() === "") return 1;
  const value = Number(raw);
  return (ZOOM_STEPS as readonly number[]).includes(value) ? value : 1;
}

function apply(step: number): void {
  setTextZoom(step).catch(() => {});
}

export function setZoom(step: number): void {
  writeStored(STORAGE_KEYS.zoom, String(step));
  apply(step);
}

type ZoomKeyEvent = Pick<KeyboardEvent, "key" | "metaKey" | "ctrlKey" | "altKey" | "preventDefault">;

/** Handles the zoom keys; true when the key was taken. */
export function handleZoomKey(event: ZoomKeyEvent): boolean {
  if (!primaryModifier(event) || event.altKey || secondaryModifier(event)) return false;
  const steps = ZOOM_STEPS as readonly number[];
  const i = steps.indexOf(storedZoom());
  let next: number;
  if (event.key === "=" || event.key === "+") next = steps[Math.min(i + 1, steps.length - 1)]!;
  else if (event.key === "-") next = steps[Math.max(i - 1, 0)]!;
  else if (event.key === "0") next = 1;
  else return false;
  event.preventDefault();
  setZoom(next);
  return true;
}

/** Applies the stored zoom now and on every focus, and installs the key handler. */
export function startTextZoom(): () => void {
  apply(storedZoom());
  const onKey = (event: KeyboardEvent): void => {
    handleZoomKey(event);
  };
  const onFocus = (): void => apply(storedZoom());
  globalThis.addEventListener("keydown", onKey);
  globalThis.addEventListener("focus", onFocus);
  return () => {
    globalThis.removeEventListener("keydown", onKey);
    globalThis.removeEventListener("focus", onFocus);
  };
}
