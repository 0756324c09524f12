// The capture overlay and the capture toast. Both only show and choose: the native side freezes
// the screen, cuts and saves the picture, and places, hides and closes the two windows.
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { resourceUrl } from "../client";
import { cancelCapture, captureState, finishCapture, openToast, toastState } from "../generated/commands";
import type { Choice } from "../generated/commands";
import { translate } from "../i18n/catalog";
import { PrivacyGlyph } from "../ui/privacy";
import { ItemTitle } from "../ui/rows";

export interface CaptureWindow {
  id: number;
  x: number;
  y: number;
  width: number;
  height: number;
  app: string;
}

export interface CaptureState {
  serial: number;
  mode?: "region" | "window";
  windows: CaptureWindow[];
}

interface Point {
  x: number;
  y: number;
}

interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}

/** A focus lost this soon after a load is the window coming up, not the user leaving. */
export const FOCUS_GRACE_MS = 600;
export const SMALLEST_REGION = 4;

/** The first listed window containing the point (left and top edges in, right and bottom out). */
export function windowAt(windows: readonly CaptureWindow[], p: Point): CaptureWindow | null {
  return windows.find((w) => p.x >= w.x && p.y >= w.y && p.x < w.x + w.width && p.y < w.y + w.height) ?? null;
}

/** The rectangle between two points, with a positive width and height. */
export function dragRect(a: Point, b: Point): Rect {
  return { x: Math.min(a.x, b.x), y: Math.min(a.y, b.y), width: Math.abs(a.x - b.x), height: Math.abs(a.y - b.y) };
}

function asState(value: unknown): CaptureState | null {
  if (!value || typeof value !== "object") return null;
  const s = value as Partial<CaptureState>;
  if (typeof s.serial !== "number" || !Array.isArray(s.windows)) return null;
  return { serial: s.serial, mode: s.mode === "window" ? "window" : "region", windows: s.windows };
}

export function CaptureOverlay() {
  const [state, setState] = useState<CaptureState | null>(null);
  const [mode, setMode] = useState<"region" | "window">("region");
  const [start, setStart] = useState<Point | null>(null);
  const [pointer, setPointer] = useState<Point | null>(null);
  const [imageFailed, setImageFailed] = useState(false);
  const finished = useRef(false);
  const loadedAt = useRef(0);
  const request = useRef(0);

  const load = useCallback(() => {
    const id = ++request.current;
    captureState<unknown>()
      .then((value) => {
        if (id !== request.current) return;
        const next = asState(value);
        finished.current = false;
        loadedAt.current = Date.now();
        setState(next);
        setMode(next?.mode ?? "region");
        setStart(null);
        setPointer(null);
        setImageFailed(false);
      })
      .catch(() => {
        if (id !== request.current) return;
        finished.current = false;
        loadedAt.current = Date.now();
        setState(null);
      });
  }, []);

  const send = useCallback((choice: Choice | null) => {
    if (finished.current) return;
    finished.current = true;
    request.current++;
    setState(null);
    setStart(null);
    (choice ? finishCapture(choice) : cancelCapture()).catch(() => {});
  }, []);

  useEffect(() => {
    load();
    const onFocus = () => load();
    // Shown again for the next capture without a focus change (the window kept it): read anew.
    // Hidden by anything but its own answer (the window manager's close, Ctrl+W), it cancels: a
    // capture left pending would refuse the next one. A showing always means a capture waits, so
    // one closed before its state is read still cancels, and its focus shuffle gets the grace.
    const onVisible = () => {
      if (document.visibilityState === "visible") {
        finished.current = false;
        loadedAt.current = Date.now();
        load();
      } else send(null);
    };
    document.addEventListener("visibilitychange", onVisible);
    const onBlur = () => {
      if (Date.now() - loadedAt.current > FOCUS_GRACE_MS) send(null);
    };
    globalThis.addEventListener("focus", onFocus);
    globalThis.addEventListener("blur", onBlur);
    return () => {
      globalThis.removeEventListener("focus", onFocus);
      globalThis.removeEventListener("blur", onBlur);
      document.removeEventListener("visibilitychange", onVisible);
    };
  }, [load, send]);

  // The keys act on the mode on screen, from the frame that shows it.
  useLayoutEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") send(null);
      else if (event.key === " ") {
        if (mode === "region") {
          setStart(null);
          setMode("window");
        } else if (state) send({ kind: "screen" });
      } else if (event.key === "Enter") {
        if (mode === "window" && state) send({ kind: "screen" });
      } else return;
      event.preventDefault();
      event.stopPropagation();
    };
    globalThis.addEventListener("keydown", onKey, true);
    return () => globalThis.removeEventListener("keydown", onKey, true);
  }, [mode, state, send]);

  const at = (event: PointerEvent): Point => ({ x: event.clientX, y: event.clientY });
  const onMove = (event: PointerEvent) => setPointer(at(event));
  const onDown = (event: PointerEvent) => {
    if (event.button !== 0) return;
    (event.currentTarget as Element).setPointerCapture?.(event.pointerId);
    setPointer(at(event));
    if (mode === "region") setStart(at(event));
  };
  const onUp = (event: PointerEvent) => {
    if (event.button !== 0 || !state) return;
    const end = at(event);
    if (mode === "region") {
      if (!start) return;
      const rect = dragRect(start, end);
      setStart(null);
      if (rect.width >= SMALLEST_REGION && rect.height >= SMALLEST_REGION) send({ kind: "region", ...rect });
      return;
    }
    const hit = windowAt(state.windows, end);
    send(hit ? { kind: "window", id: hit.id } : { kind: "screen" });
  };

  let highlight: Rect | null = null;
  let hovered: CaptureWindow | null = null;
  if (state && mode === "region" && start && pointer) highlight = dragRect(start, pointer);
  else if (state && mode === "window" && pointer) highlight = hovered = windowAt(state.windows, pointer);

  return (
    <div
      class="capture-overlay"
      data-view="CaptureOverlay"
      data-mode={mode}
      dir="ltr"
      onPointerMove={onMove}
      onPointerDown={onDown}
      onPointerUp={onUp}
    >
      {state && (
        <>
          {!imageFailed && (
            <img
              class="capture-frame"
              src={resourceUrl("frame", "fennu-capture", { n: state.serial })}
              alt=""
              draggable={false}
              onError={() => setImageFailed(true)}
            />
          )}
          {highlight ? (
            <div
              class={`capture-highlight ${hovered ? "is-window" : "is-region"}`}
              style={{ left: `${highlight.x}px`, top: `${highlight.y}px`, width: `${highlight.width}px`, height: `${highlight.height}px` }}
            />
          ) : (
            <div class="capture-dim" />
          )}
          {start && pointer && highlight && mode === "region" && (
            <div class="capture-size" style={{ left: `${pointer.x + 14}px`, top: `${pointer.y + 14}px` }}>
              {`${Math.round(highlight.width)} × ${Math.round(highlight.height)}`}
            </div>
          )}
          {hovered && (
            <div class="capture-app" style={{ left: `${hovered.x + 8}px`, top: `${Math.max(8, hovered.y + 8)}px` }}>
              {hovered.app}
            </div>
          )}
          <div class="capture-hint">{translate(mode === "region" ? "capture.hint.region" : "capture.hint.window")}</div>
        </>
      )}
    </div>
  );
}

interface ToastState {
  kind: "paused" | "saved";
  serial?: number;
  title?: string | null;
}

function asToast(value: unknown): ToastState | null {
  if (!value || typeof value !== "object") return null;
  const t = value as Partial<ToastState>;
  if (t.kind === "paused") return { kind: "paused" };
  if (t.kind === "saved" && typeof t.serial === "number")
    return { kind: "saved", serial: t.serial, title: typeof t.title === "string" ? t.title : null };
  return null;
}

export function CaptureToast() {
  const [toast, setToast] = useState<ToastState | null>(null);
  const [thumbFailed, setThumbFailed] = useState(false);
  const [answered, setAnswered] = useState(false);
  useEffect(() => {
    let live = true;
    toastState<unknown>()
      .then((value) => live && setToast(asToast(value)))
      .catch(() => live && setToast(null))
      .finally(() => live && setAnswered(true));
    return () => {
      live = false;
    };
  }, []);
  const open = () => {
    openToast().catch(() => {});
  };
  // Until the answer the window waits to be shown (`data-drawing`).
  if (!toast) return <div class="capture-toast" data-view="CaptureToast" data-drawing={answered ? undefined : ""} />;
  return (
    <div class="capture-toast" data-view="CaptureToast" data-kind={toast.kind}>
      <button type="button" class="capture-toast-button" onClick={open}>
        {toast.kind === "paused" ? (
          <span class="capture-toast-tile">
            <PrivacyGlyph size={24} />
          </span>
        ) : thumbFailed ? (
          <span class="capture-toast-thumb" />
        ) : (
          <img
            class="capture-toast-thumb"
            src={resourceUrl("last", "fennu-capture", { n: toast.serial ?? 0 })}
            alt=""
            draggable={false}
            onError={() => setThumbFailed(true)}
          />
        )}
        <span class="capture-toast-text">
          <span class="capture-toast-title">
            {translate(toast.kind === "paused" ? "privacy.on" : "capture.saved")}
          </span>
          <span class="capture-toast-detail">
            {toast.kind === "paused" ? translate("privacy.nothingSaved") : toast.title ? <ItemTitle title={toast.title} /> : translate("kind.screenshot")}
          </span>
        </span>
      </button>
    </div>
  );
}
