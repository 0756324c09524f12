import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { start, viewForLabel } from "../src/app";
import { clearCommandQueue, postCommand, sendCommand, subscribeCommand, onCommand, type CommandRecord } from "../src/commandBus";
import { reportPageError, WindowErrorBoundary } from "../src/errors";
import { detectPlatform, platformText, setPlatform, shortcutLabel, windowsMenuKey } from "../src/platform";
import { pushRecent, readRecent, storedHiddenHints, storedMatchCase, storedOnboarded, storedSettingsTab } from "../src/storage";
import { applyTheme, setTheme, storedTheme, watchTheme } from "../src/theme";
import { handleZoomKey, storedZoom } from "../src/zoom";
import { AboutView, CaptureOverlay, CaptureToast, MainView, QuickSearchView, RecorderView } from "../src/views/placeholders";
import { flush, stubNative } from "./stub";

function mockDarkPreference(initial: boolean) {
  const listeners = new Set<() => void>();
  const query = {
    matches: initial,
    addEventListener: (_: string, l: () => void) => listeners.add(l),
    removeEventListener: (_: string, l: () => void) => listeners.delete(l),
  };
  vi.stubGlobal("matchMedia", () => query);
  return (dark: boolean) => {
    query.matches = dark;
    for (const l of listeners) l();
  };
}

afterEach(() => {
  vi.unstubAllGlobals();
  clearCommandQueue();
});

describe("window routing", () => {
  it.each([
    ["quick", QuickSearchView],
    ["capture", CaptureOverlay],
    ["toast", CaptureToast],
    ["recorder", RecorderView],
    ["about", AboutView],
    ["main", MainView],
    ["pdf-print-1", MainView],
    ["Quick", MainView],
    ["", MainView],
    ["constructor", MainView],
  ])("label %j shows %o", (label, view) => {
    expect(viewForLabel(label)).toBe(view);
  });
});

describe("text zoom", () => {
  it.each([
    [null, 1],
    ["1.25", 1.25],
    ["2", 2],
    ["1.3", 1],
    ["big", 1],
    ["", 1],
  ])("stored %j reads as %d", (stored, zoom) => {
    if (stored !== null) localStorage.setItem("fennu.zoom", stored);
    expect(storedZoom()).toBe(zoom);
  });

  const key = (key: string, mods: Partial<KeyboardEvent> = {}) => ({
    key,
    metaKey: false,
    ctrlKey: false,
    altKey: false,
    preventDefault: vi.fn(),
    ...mods,
  });

  it.each([
    ["1", "=", { metaKey: true }, "1.1"],
    ["1.75", "+", { metaKey: true }, "2"],
    ["2", "=", { metaKey: true }, "2"],
    ["0.8", "-", { metaKey: true }, "0.8"],
    ["0.9", "-", { metaKey: true }, "0.8"],
    ["1.5", "0", { metaKey: true }, "1"],
  ])("from %s, Command-%s stores %s and applies it", async (from, k, mods, to) => {
    const calls = stubNative();
    localStorage.setItem("fennu.zoom", from);
    const event = key(k, mods);
    expect(handleZoomKey(event)).toBe(true);
    expect(event.preventDefault).toHaveBeenCalled();
    expect(localStorage.getItem("fennu.zoom")).toBe(to);
    await flush();
    expect(calls).toEqual([{ name: "set_text_zoom", args: { scale: Number(to) } }]);
  });

  it.each([
    ["Command-Option-=", { metaKey: true, altKey: true }],
    ["Command-Control-=", { metaKey: true, ctrlKey: true }],
    ["Control-= on a Mac", { ctrlKey: true }],
    ["plain =", {}],
  ])("%s does nothing", (_, mods) => {
    stubNative();
    const event = key("=", mods);
    expect(handleZoomKey(event)).toBe(false);
    expect(event.preventDefault).not.toHaveBeenCalled();
    expect(localStorage.getItem("fennu.zoom")).toBeNull();
  });

  it("uses Control off the Mac, and stores the step where the window may not zoom", async () => {
    setPlatform("linux");
    const calls = stubNative({}, "about");
    expect(handleZoomKey(key("=", { ctrlKey: true }))).toBe(true);
    expect(localStorage.getItem("fennu.zoom")).toBe("1.1");
    await flush();
    expect(calls).toHaveLength(1);
  });
});

describe("theme", () => {
  it.each([
    [null, "system"],
    ["light", "light"],
    ["dark", "dark"],
    ["Dark", "system"],
    ["sepia", "system"],
  ])("stored %j counts as %s", (stored, choice) => {
    if (stored !== null) localStorage.setItem("fennu.theme", stored);
    expect(storedTheme()).toBe(choice);
  });

  it("follows the system while the choice is system, without a reload", () => {
    const setDark = mockDarkPreference(false);
    const stop = watchTheme();
    expect(document.documentElement.dataset.theme).toBe("light");
    setDark(true);
    expect(document.documentElement.dataset.theme).toBe("dark");
    setTheme("light");
    expect(document.documentElement.dataset.theme).toBe("light");
    expect(localStorage.getItem("fennu.theme")).toBe("light");
    localStorage.setItem("fennu.theme", "dark");
    window.dispatchEvent(new StorageEvent("storage", { key: "fennu.theme" }));
    expect(document.documentElement.dataset.theme).toBe("dark");
    stop();
  });

  it("treats unreadable storage as the defaults", () => {
    mockDarkPreference(true);
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("denied");
    });
    expect(storedTheme()).toBe("system");
    expect(storedZoom()).toBe(1);
    expect(readRecent()).toEqual([]);
    expect(() => setTheme("dark")).not.toThrow();
    applyTheme();
    expect(document.documentElement.dataset.theme).toBe("dark");
  });
});

describe("command queue", () => {
  beforeEach(() => vi.useFakeTimers());

  it("delivers a posted command to a view that subscribes within 1 s, and drops it later", () => {
    postCommand({ kind: "focusSearch" });
    postCommand({ kind: "addFiles" });
    vi.advanceTimersByTime(900);
    const early: CommandRecord[] = [];
    const stop = subscribeCommand("focusSearch", (r) => early.push(r));
    expect(early).toEqual([{ kind: "focusSearch" }]);
    stop();
    vi.advanceTimersByTime(200);
    const late: CommandRecord[] = [];
    subscribeCommand("addFiles", (r) => late.push(r))();
    expect(late).toEqual([]);
  });

  it("does not queue a command that a subscriber took, nor one that was only sent", () => {
    const seen: string[] = [];
    const stop = subscribeCommand("goSearch", (r) => seen.push(r.kind));
    postCommand({ kind: "goSearch" });
    stop();
    sendCommand({ kind: "goTimeline" });
    const again: string[] = [];
    subscribeCommand("goSearch", (r) => again.push(r.kind))();
    subscribeCommand("goTimeline", (r) => again.push(r.kind))();
    expect(seen).toEqual(["goSearch"]);
    expect(again).toEqual([]);
  });

  it("keeps other kinds in order when one kind is taken, and clears on request", () => {
    postCommand({ kind: "a", n: 1 });
    postCommand({ kind: "b" });
    postCommand({ kind: "a", n: 2 });
    const got: unknown[] = [];
    subscribeCommand("a", (r) => got.push(r.n))();
    expect(got).toEqual([1, 2]);
    clearCommandQueue();
    subscribeCommand("b", (r) => got.push(r.kind))();
    expect(got).toEqual([1, 2]);
  });

  it("hands native pushes (not cancelable) to the latest handler of a mounted view", () => {
    vi.useRealTimers();
    const root = document.createElement("div");
    const seen: string[] = [];
    function View({ tag }: { tag: string }) {
      onCommand("libraryChanged", () => seen.push(tag));
      return null;
    }
    act(() => render(<View tag="first" />, root));
    act(() => render(<View tag="second" />, root));
    window.dispatchEvent(new CustomEvent("fennu:command", { detail: { kind: "libraryChanged" } }));
    act(() => render(null, root));
    window.dispatchEvent(new CustomEvent("fennu:command", { detail: { kind: "libraryChanged" } }));
    expect(seen).toEqual(["second"]);
  });
});

describe("recently opened", () => {
  it("reads only string ids, moves a pushed id to the front and keeps ten", () => {
    localStorage.setItem("fennu.recent", JSON.stringify(["a", 7, "b", null]));
    expect(readRecent()).toEqual(["a", "b"]);
    pushRecent("b");
    expect(readRecent()).toEqual(["b", "a"]);
    for (let i = 0; i < 10; i++) pushRecent(`id${i}`);
    const list = readRecent();
    expect(list).toHaveLength(10);
    expect(list[0]).toBe("id9");
    expect(list).not.toContain("a");
    localStorage.setItem("fennu.recent", "{not json");
    expect(readRecent()).toEqual([]);
  });
});

describe("stored preferences", () => {
  it.each([
    ["fennu.onboarded", null, () => storedOnboarded(), false],
    ["fennu.onboarded", "1", () => storedOnboarded(), true],
    ["fennu.onboarded", "yes", () => storedOnboarded(), false],
    ["fennu.matchCase", "1", () => storedMatchCase(), true],
    ["fennu.matchCase", "true", () => storedMatchCase(), false],
    ["fennu.hiddenHints", '["off", 3, "models_missing"]', () => storedHiddenHints(), ["off", "models_missing"]],
    ["fennu.hiddenHints", '{"off": 1}', () => storedHiddenHints(), []],
    ["fennu.settingsTab", "shortcuts", () => storedSettingsTab(), "shortcuts"],
    ["fennu.settingsTab", "advanced", () => storedSettingsTab(), "general"],
  ] as const)("%s = %j reads %j", (key, stored, read, expected) => {
    if (stored !== null) localStorage.setItem(key, stored);
    expect(read()).toEqual(expected);
  });

  it("counts a page whose storage cannot be read as onboarded", () => {
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    expect(storedOnboarded()).toBe(true);
    expect(storedSettingsTab()).toBe("general");
  });
});

describe("page errors", () => {
  let root: HTMLElement;
  beforeEach(() => {
    root = document.createElement("div");
  });
  afterEach(() => {
    act(() => render(null, root));
  });

  function Boom(): never {
    throw new TypeError("render failed");
  }

  it("shows the error panel in place of a failed view and reports it once in the main window", async () => {
    const calls = stubNative();
    act(() =>
      render(
        <WindowErrorBoundary onError={reportPageError}>
          <Boom />
        </WindowErrorBoundary>,
        root,
      ),
    );
    await flush();
    expect(root.querySelector("[role=alert] h1")?.textContent).toBe("Something went wrong");
    expect(root.textContent).toContain("Reload Window");
    expect(calls).toHaveLength(1);
    expect(calls[0]!.name).toBe("report_window_error");
    expect(calls[0]!.args.name).toBe("TypeError");
    expect(String(calls[0]!.args.stack)).toContain("render failed");
  });

  it("sends no report from other windows", async () => {
    const calls = stubNative({}, "quick");
    act(() =>
      render(
        <WindowErrorBoundary>
          <Boom />
        </WindowErrorBoundary>,
        root,
      ),
    );
    await flush();
    expect(root.textContent).toContain("Try Again");
    expect(calls).toEqual([]);
  });

  it("reports thrown non-errors as Error with an empty stack, ignoring a failed call", async () => {
    const calls = stubNative({ report_window_error: new Error("too many") });
    reportPageError("just text");
    await flush();
    expect(calls[0]!.args).toEqual({ name: "Error", stack: "" });
  });
});

describe("start-up", () => {
  beforeEach(() => {
    document.body.innerHTML = '<div id="root"></div>';
    mockDarkPreference(false);
  });
  afterEach(() => {
    act(() => render(null, document.getElementById("root")!));
    delete (globalThis as { __FENNU__?: unknown }).__FENNU__;
  });

  it("lays out the pseudo-locale right to left with the language en", async () => {
    localStorage.setItem("fennu.locale", "en-XB");
    (globalThis as { __FENNU__?: unknown }).__FENNU__ = { label: "quick" };
    const calls = stubNative();
    await act(() => start());
    expect(document.documentElement.lang).toBe("en");
    expect(document.documentElement.dir).toBe("rtl");
    expect(document.documentElement.dataset.platform).toBe(detectPlatform(navigator.userAgent));
    expect(document.querySelector("[data-view]")?.getAttribute("data-view")).toBe("QuickSearchView");
    // Start-up itself sets the zoom; what follows is the mounted view's own.
    expect(calls.map((c) => c.name)).toEqual(["set_text_zoom", "app_status"]);
  });

  it("mounts the main view after the build channel settled, even when it failed", async () => {
    (globalThis as { __FENNU__?: unknown }).__FENNU__ = { label: "main" };
    const calls = stubNative({ build_channel: new Error("nope") });
    await act(() => start());
    expect(calls.slice(0, 3).map((c) => c.name)).toEqual(["set_text_zoom", "build_channel", "library_info"]);
    expect(document.querySelector("[data-view]")?.getAttribute("data-view")).toBe("MainView");
  });
});

describe("platform and keys", () => {
  it.each([
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/605.1.15", "windows"],
    ["Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15", "linux"],
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15", "mac"],
  ])("%s is %s", (ua, platform) => {
    expect(detectPlatform(ua)).toBe(platform);
  });

  it.each([
    // Linux reads as gtk_accelerator_get_label writes the same keys.
    ["alt+shift+Space", "⌥⇧Space", "Alt+Shift+Space", "Shift+Alt+Space"],
    ["control+alt+super+KeyP", "⌃⌥⌘P", "Ctrl+Alt+Win+P", "Ctrl+Alt+Super+P"],
    ["super+shift+control+alt+KeyK", "⌃⌥⇧⌘K", "Ctrl+Alt+Shift+Win+K", "Shift+Ctrl+Alt+Super+K"],
    ["shift+control+Digit4", "⌃⇧4", "Ctrl+Shift+4", "Shift+Ctrl+4"],
    ["super+ArrowUp", "⌘Up", "Win+Up", "Super+Up"],
    ["control+Comma", "⌃Comma", "Ctrl+Comma", "Ctrl+,"],
    ["control+PageDown", "⌃PageDown", "Ctrl+PageDown", "Ctrl+Page Down"],
    ["alt+Enter", "⌥Enter", "Alt+Enter", "Alt+Return"],
    ["control+Numpad1", "⌃Numpad1", "Ctrl+Numpad1", "Ctrl+KP 1"],
    ["control+NumpadAdd", "⌃NumpadAdd", "Ctrl+NumpadAdd", "Ctrl+KP +"],
    ["shift+F5", "⇧F5", "Shift+F5", "Shift+F5"],
  ])("%s reads %s, %s, %s", (accel, mac, windows, linux) => {
    setPlatform("mac");
    expect(shortcutLabel(accel)).toBe(mac);
    setPlatform("windows");
    expect(shortcutLabel(accel)).toBe(windows);
    setPlatform("linux");
    expect(shortcutLabel(accel)).toBe(linux);
  });

  it("names a key by what it types in the keyboard's layout where that is known", () => {
    setPlatform("linux");
    const qwertz = { KeyZ: "y", Semicolon: "ö" };
    expect(shortcutLabel("control+alt+KeyZ", qwertz)).toBe("Ctrl+Alt+Y");
    expect(shortcutLabel("control+Semicolon", qwertz)).toBe("Ctrl+Ö");
    expect(shortcutLabel("control+alt+KeyY", qwertz)).toBe("Ctrl+Alt+Y");
    expect(shortcutLabel("control+alt+KeyZ", { toString: "x" })).toBe("Ctrl+Alt+Z");
  });

    it("picks texts and menu keys like Windows on Linux", () => {
    setPlatform("linux");
    expect(platformText("⌘⇧N", "Ctrl+Shift+N")).toBe("Ctrl+Shift+N");
    const k = (key: string, mods: Partial<KeyboardEvent> = {}) =>
      windowsMenuKey({ key, ctrlKey: true, metaKey: false, altKey: false, shiftKey: false, ...mods });
    expect([k(","), k("1"), k("2"), k("b"), k("B"), k("3")]).toEqual(["goSettings", "goSearch", "goTimeline", "toggleSidebar", "toggleSidebar", null]);
    expect([k("b", { shiftKey: true }), k("1", { altKey: true }), k("1", { ctrlKey: false })]).toEqual([null, null, null]);
  });
});
