import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { CaptureOverlay, CaptureToast, dragRect, windowAt } from "../src/views/capture";
import { flush, stubNative, type Call } from "./stub";

let root: HTMLElement;
beforeEach(() => {
  root = document.createElement("div");
  document.body.append(root);
});
afterEach(() => {
  act(() => render(null, root));
  root.remove();
});

const settle = async () => {
  for (let i = 0; i < 4; i++) await act(flush);
};

const WINDOWS = [
  { id: 7, x: 100, y: 100, width: 300, height: 200, app: "gedit" },
  { id: 9, x: 0, y: 0, width: 800, height: 600, app: "xterm" },
];
const STATE = { mode: "region", serial: 3, width: 1440, height: 900, windows: WINDOWS };

const overlay = () => root.querySelector(".capture-overlay") as HTMLElement;
// jsdom has no PointerEvent: a mouse event of that name carries what the overlay reads.
function pointer(type: string, x: number, y: number, button = 0) {
  const event = new MouseEvent(type, { bubbles: true, clientX: x, clientY: y, button });
  act(() => {
    overlay().dispatchEvent(event);
  });
}
const drag = (from: [number, number], to: [number, number]) => {
  pointer("pointerdown", ...from);
  pointer("pointermove", ...to);
  pointer("pointerup", ...to);
};
const key = (k: string) =>
  act(() => {
    globalThis.dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true }));
  });
const sent = (calls: Call[]) => calls.filter((c) => c.name === "finish_capture" || c.name === "cancel_capture");

async function showOverlay(state: unknown = STATE): Promise<Call[]> {
  const calls = stubNative({ capture_state: state }, "capture");
  act(() => render(<CaptureOverlay />, root));
  await settle();
  return calls;
}

describe("geometry", () => {
  it("takes the first listed window where windows overlap, edges left and top inside", () => {
    expect(windowAt(WINDOWS, { x: 150, y: 150 })?.id).toBe(7);
    expect(windowAt(WINDOWS, { x: 100, y: 100 })?.id).toBe(7);
    expect(windowAt(WINDOWS, { x: 400, y: 150 })?.id).toBe(9);
    expect(windowAt(WINDOWS, { x: 900, y: 700 })).toBeNull();
  });
  it("gives a drag ending up and left a positive size", () => {
    expect(dragRect({ x: 50, y: 60 }, { x: 10, y: 20 })).toEqual({ x: 10, y: 20, width: 40, height: 40 });
  });
});

describe("the capture overlay", () => {
  it("draws the frozen frame under the hint and sends a dragged region", async () => {
    const calls = await showOverlay();
    const img = root.querySelector(".capture-frame") as HTMLImageElement;
    expect(img.getAttribute("src")).toBe("fennu-capture://localhost/frame?n=3");
    expect(root.textContent).toContain("Drag to capture an area");
    pointer("pointerdown", 50, 60);
    pointer("pointermove", 10, 20);
    expect(root.querySelector(".capture-size")?.textContent).toBe("40 × 40");
    pointer("pointerup", 10, 20);
    await settle();
    expect(sent(calls)).toEqual([{ name: "finish_capture", args: { choice: { kind: "region", x: 10, y: 20, width: 40, height: 40 } } }]);
    // Sent once, and black from then on.
    expect(root.querySelector(".capture-frame")).toBeNull();
    key("Escape");
    await settle();
    expect(sent(calls)).toHaveLength(1);
  });

  it("sends nothing for a 3 px wide drag and stays in region mode", async () => {
    const calls = await showOverlay();
    drag([10, 10], [13, 210]);
    await settle();
    expect(sent(calls)).toEqual([]);
    expect(overlay().dataset.mode).toBe("region");
  });

  it.each([
    ["Space twice chooses the screen", ["Space", " "], { kind: "screen" }],
    ["Return in window mode chooses the screen", [" ", "Enter"], { kind: "screen" }],
  ])("%s", async (_name, keys, choice) => {
    const calls = await showOverlay();
    key("Enter"); // nothing in region mode
    for (const k of keys) key(k === "Space" ? " " : k);
    await settle();
    expect(sent(calls)).toEqual([{ name: "finish_capture", args: { choice } }]);
  });

  it("opens in window mode when asked and picks the window under a click, else the screen", async () => {
    let calls = await showOverlay({ ...STATE, mode: "window" });
    expect(root.textContent).toContain("Click a window to capture it");
    pointer("pointermove", 150, 150);
    expect(root.querySelector(".capture-app")?.textContent).toBe("gedit");
    pointer("pointerdown", 150, 150);
    pointer("pointerup", 150, 150);
    await settle();
    expect(sent(calls)).toEqual([{ name: "finish_capture", args: { choice: { kind: "window", id: 7 } } }]);

    act(() => render(null, root));
    calls = await showOverlay({ ...STATE, mode: "window" });
    pointer("pointerdown", 1000, 800);
    pointer("pointerup", 1000, 800);
    await settle();
    expect(sent(calls)).toEqual([{ name: "finish_capture", args: { choice: { kind: "screen" } } }]);
  });

  it("cancels on a focus loss after the first 600 ms only", async () => {
    vi.spyOn(Date, "now").mockReturnValue(1000);
    const calls = await showOverlay();
    vi.spyOn(Date, "now").mockReturnValue(1500);
    act(() => {
      globalThis.dispatchEvent(new Event("blur"));
    });
    expect(sent(calls)).toEqual([]);
    vi.spyOn(Date, "now").mockReturnValue(1700);
    act(() => {
      globalThis.dispatchEvent(new Event("blur"));
    });
    await settle();
    expect(sent(calls)).toEqual([{ name: "cancel_capture", args: {} }]);
  });

  it("cancels once when its window is hidden without an answer, and not after one", async () => {
    const visibility = vi.spyOn(document, "visibilityState", "get");
    const hide = () =>
      act(() => {
        visibility.mockReturnValue("hidden");
        document.dispatchEvent(new Event("visibilitychange"));
      });
    const calls = await showOverlay();
    hide();
    hide();
    await settle();
    expect(sent(calls)).toEqual([{ name: "cancel_capture", args: {} }]);
    // Shown again for the next capture, chosen, then hidden by the native side.
    act(() => {
      visibility.mockReturnValue("visible");
      document.dispatchEvent(new Event("visibilitychange"));
    });
    await settle();
    key(" ");
    key(" ");
    hide();
    await settle();
    expect(sent(calls)).toEqual([
      { name: "cancel_capture", args: {} },
      { name: "finish_capture", args: { choice: { kind: "screen" } } },
    ]);
  });

  it("cancels a capture shown again and hidden before its state is read", async () => {
    const visibility = vi.spyOn(document, "visibilityState", "get");
    const turn = (state: DocumentVisibilityState) =>
      act(() => {
        visibility.mockReturnValue(state);
        document.dispatchEvent(new Event("visibilitychange"));
      });
    let answer: (value: unknown) => void = () => {};
    let reads = 0;
    const calls = stubNative(
      {
        capture_state: () => (++reads === 1 ? STATE : new Promise((resolve) => (answer = resolve))),
      },
      "capture",
    );
    act(() => render(<CaptureOverlay />, root));
    await settle();
    key("Escape");
    await settle();
    // The next capture's overlay, shown long after, loses focus in its showing's shuffle and is
    // then closed (Ctrl+W) while it still reads what it shows.
    const later = Date.now() + 60_000;
    vi.spyOn(Date, "now").mockReturnValue(later);
    turn("visible");
    act(() => {
      globalThis.dispatchEvent(new Event("blur"));
    });
    expect(sent(calls)).toEqual([{ name: "cancel_capture", args: {} }]);
    turn("hidden");
    answer(STATE);
    await settle();
    expect(sent(calls)).toEqual([
      { name: "cancel_capture", args: {} },
      { name: "cancel_capture", args: {} },
    ]);
  });

  it("stays black without a capture, and Escape still cancels once", async () => {
    const calls = await showOverlay(null);
    expect(root.querySelector(".capture-frame")).toBeNull();
    expect(root.querySelector(".capture-hint")).toBeNull();
    key("Escape");
    key("Escape");
    await settle();
    expect(sent(calls)).toEqual([{ name: "cancel_capture", args: {} }]);
  });
});

describe("the capture toast", () => {
  async function showToast(state: unknown): Promise<Call[]> {
    const calls = stubNative({ toast_state: state }, "toast");
    act(() => render(<CaptureToast />, root));
    await settle();
    return calls;
  }

  it.each([
    [{ kind: "saved", serial: 5, title: "Notes" }, "Saved to Fennu", "Notes"],
    [{ kind: "saved", serial: 5, title: null }, "Saved to Fennu", "Screenshot"],
    // A window's title is shown as every other title is: an override cannot turn its type around.
    [{ kind: "saved", serial: 5, title: "invoice\u202Efdp.exe.txt" }, "Saved to Fennu", "invoicefdp.exe.txt"],
    [{ kind: "paused" }, "Privacy Mode is on.", "Nothing was saved."],
  ])("shows %j", async (state, title, detail) => {
    const calls = await showToast(state);
    expect(root.querySelector(".capture-toast-title")?.textContent).toBe(title);
    expect(root.querySelector(".capture-toast-detail")?.textContent).toBe(detail);
    const thumb = root.querySelector("img.capture-toast-thumb");
    expect(thumb?.getAttribute("src") ?? null).toBe(state.kind === "saved" ? "fennu-capture://localhost/last?n=5" : null);
    act(() => (root.querySelector("button") as HTMLButtonElement).click());
    await settle();
    expect(calls.map((c) => c.name)).toEqual(["toast_state", "open_toast"]);
  });

  it.each([
    ["a toast", { kind: "paused" }],
    ["none", null],
    ["a failure", new Error("no")],
  ])("is drawing until the state comes: %s", async (_, state) => {
    stubNative({ toast_state: state }, "toast");
    act(() => render(<CaptureToast />, root));
    expect(root.querySelector("[data-drawing]")).not.toBeNull();
    await settle();
    expect(root.querySelector("[data-drawing]")).toBeNull();
  });

  it("shows nothing without a toast", async () => {
    await showToast(null);
    expect(root.querySelector("button")).toBeNull();
  });
});
