import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AboutView } from "../src/views/about";
import { QuickSearchView } from "../src/views/quick";
import { ShortcutRow, shortcutFromEvent } from "../src/views/settings/ShortcutEditor";
import { flush, stubNative, until } from "./stub";

let root: HTMLElement;
beforeEach(() => {
  Element.prototype.scrollIntoView ??= () => undefined;
  root = document.createElement("div");
  document.body.append(root);
});
afterEach(() => {
  act(() => render(null, root));
  root.remove();
  vi.useRealTimers();
});

const settle = async () => {
  for (let i = 0; i < 5; i++) await act(flush);
};
const press = (init: KeyboardEventInit, target: EventTarget = window) =>
  act(() => {
    target.dispatchEvent(new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init }));
  });
const buttonNamed = (name: string) => [...root.querySelectorAll("button")].find((b) => b.textContent === name) as HTMLButtonElement | undefined;

describe("shortcut text from a key press", () => {
  it.each([
    [{ code: "KeyK", shiftKey: true, metaKey: true }, "shift+super+KeyK"],
    [{ code: "Digit4", ctrlKey: true, altKey: true }, "control+alt+Digit4"],
    [{ code: "Space", altKey: true, shiftKey: true }, "shift+alt+Space"],
    [{ code: "KeyK" }, "KeyK"],
  ])("%o is %s", (event, text) => {
    expect(shortcutFromEvent({ shiftKey: false, ctrlKey: false, altKey: false, metaKey: false, ...event })).toBe(text);
  });
});

describe("shortcut row", () => {
  const renderRow = (current: string | null, onChange = vi.fn()) => {
    act(() => render(<ShortcutRow action="voiceNote" label="Record a voice note" current={current} onChange={onChange} />, root));
    return onChange;
  };

  it("records a combination past held modifiers, consuming every press, and shows the saved one", async () => {
    const calls = stubNative({ set_shortcut: { state: "saved", shortcut: "shift+super+KeyK" } });
    const onChange = renderRow("control+alt+KeyV");
    const other = vi.fn();
    window.addEventListener("keydown", other);
    act(() => buttonNamed("Change")!.click());
    expect(root.querySelector(".key-cap")?.textContent).toBe("Press keys");
    expect(buttonNamed("Cancel")?.getAttribute("aria-pressed")).toBe("true");
    expect(buttonNamed("Turn Off")).toBeUndefined();
    press({ key: "Shift", code: "ShiftLeft", shiftKey: true });
    press({ key: "Meta", code: "MetaLeft", shiftKey: true, metaKey: true });
    expect(root.querySelector(".key-cap")?.textContent).toBe("Press keys");
    press({ key: "K", code: "KeyK", shiftKey: true, metaKey: true });
    await settle();
    window.removeEventListener("keydown", other);
    expect(other).not.toHaveBeenCalled();
    expect(calls.filter((c) => c.name === "set_shortcut").map((c) => c.args)).toEqual([{ action: "voiceNote", shortcut: "shift+super+KeyK" }]);
    expect(onChange).toHaveBeenCalledOnce();
    expect(root.querySelector("[role=alert]")).toBeNull();
  });

  it.each([
    [{ key: "Escape", code: "Escape" }, null],
    [{ key: "Escape", code: "Escape", shiftKey: true }, null],
    [{ key: "Escape", code: "Escape", metaKey: true }, "super+Escape"],
  ])("Escape %o sends %s", async (event, sent) => {
    const calls = stubNative({ set_shortcut: { state: "saved" } });
    renderRow(null);
    act(() => buttonNamed("Change")!.click());
    press(event);
    await settle();
    const sets = calls.filter((c) => c.name === "set_shortcut");
    expect(sets.map((c) => c.args.shortcut)).toEqual(sent ? [sent] : []);
    expect(buttonNamed("Change")).toBeDefined();
  });

  it.each([
    [{ state: "invalid" }, "Use ⌘, ⌃ or ⌥ with another key.", 1],
    [{ state: "unavailable" }, "That shortcut is already in use. Try a different one.", 1],
    [new Error("refused"), "That shortcut is already in use. Try a different one.", 0],
  ])("an answer of %o shows its reason", async (answer, reason, changes) => {
    stubNative({ set_shortcut: answer });
    const onChange = renderRow("control+alt+KeyV");
    act(() => buttonNamed("Change")!.click());
    press({ key: "k", code: "KeyK" });
    await settle();
    expect(root.querySelector("[role=alert]")?.textContent).toBe(reason);
    expect(onChange).toHaveBeenCalledTimes(changes);
    act(() => buttonNamed("Change")!.click());
    expect(root.querySelector("[role=alert]")).toBeNull();
  });

  it("Turn Off sends no shortcut and is offered only with one", async () => {
    const calls = stubNative({ set_shortcut: { state: "saved", shortcut: null } });
    renderRow("control+alt+KeyV");
    act(() => buttonNamed("Turn Off")!.click());
    await settle();
    expect(calls.find((c) => c.name === "set_shortcut")?.args).toEqual({ action: "voiceNote", shortcut: null });
    renderRow(null);
    expect(buttonNamed("Turn Off")).toBeUndefined();
    expect(root.querySelector(".key-cap")?.textContent).toBe("Off");
  });
});

describe("about view", () => {
  it.each([
    [{ name: "Fennu", version: "1.2.5", copyright: null }, ["Fennu", "Version 1.2.5"]],
    [{ name: "Fennu", version: "1.2.5", copyright: "© The makers" }, ["Fennu", "Version 1.2.5", "© The makers"]],
  ])("shows %o", async (info, lines) => {
    stubNative({ about_info: info }, "about");
    act(() => render(<AboutView />, root));
    await settle();
    expect([...root.querySelectorAll("h1, p")].map((e) => e.textContent)).toEqual(lines);
  });

  it("moves the window from the background only, with the primary button", async () => {
    const calls = stubNative({ about_info: { name: "Fennu", version: "1.2.5" } }, "about");
    act(() => render(<AboutView />, root));
    await settle();
    const down = (el: Element, button = 0) => act(() => void el.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, button })));
    down(root.querySelector("p")!);
    down(root.querySelector(".about-view")!, 2);
    expect(calls.filter((c) => c.name === "start_window_drag")).toHaveLength(0);
    down(root.querySelector(".about-view")!);
    await settle();
    expect(calls.filter((c) => c.name === "start_window_drag")).toHaveLength(1);
  });

  it("shows the icon alone when the answer fails", async () => {
    stubNative({ about_info: new Error("no") }, "about");
    act(() => render(<AboutView />, root));
    await settle();
    expect(root.querySelector("img")).not.toBeNull();
    expect(root.querySelector("h1")).toBeNull();
  });

  // The window is shown once nothing in it is marked as still drawing.
  it.each([
    ["an answer", { name: "Fennu", version: "1.2.5" }],
    ["a failure", new Error("no")],
  ])("is drawing until %s comes", async (_, answer) => {
    stubNative({ about_info: answer }, "about");
    act(() => render(<AboutView />, root));
    expect(root.querySelector("[data-drawing]")).not.toBeNull();
    await settle();
    expect(root.querySelector("[data-drawing]")).toBeNull();
  });
});

describe("quick-search view", () => {
  const hit = (id: string) => ({ id, sourceType: "document", title: `Title ${id}`, capturedAt: 0 });
  const answers = (hits: string[]) => ({
    app_status: { state: "ready", appName: "Fennu", version: "1.2.5", memoryCount: 3, search: "ready" },
    search_memories: { state: "results", hits: hits.map(hit) },
  });
  const type = async (text: string) => {
    const field = root.querySelector("#quick-field") as HTMLInputElement;
    act(() => {
      field.value = text;
      field.dispatchEvent(new Event("input", { bubbles: true }));
    });
    // The search goes out after its typing pause; its answer is what the test waits for.
    await until(() => expect(root.querySelector("#quick-results, .search-empty")).not.toBeNull());
    await settle();
  };

  it("moves through the results with wrapping, opens with Return and hides once with Escape", async () => {
    const calls = stubNative(answers(["a", "b", "c"]), "quick");
    act(() => render(<QuickSearchView />, root));
    await settle();
    await type("invoice");
    const field = root.querySelector("#quick-field")!;
    const selectedId = () => root.querySelector("[aria-selected=true]")?.id;
    expect(selectedId()).toBe("qhit-0");
    press({ key: "ArrowUp" }, field);
    expect(selectedId()).toBe("qhit-2");
    press({ key: "ArrowDown" }, field);
    press({ key: "ArrowDown" }, field);
    expect(selectedId()).toBe("qhit-1");
    press({ key: "Enter" }, field);
    press({ key: "Escape" }, field);
    await settle();
    expect(calls.filter((c) => c.name === "open_from_quick_search").map((c) => c.args)).toEqual([{ id: "b" }]);
    expect(calls.filter((c) => c.name === "hide_quick_search")).toHaveLength(1);
    expect(root.textContent).toContain("Searched on this Mac only");
  });

  it("Return with no results does nothing; an empty answer says so", async () => {
    const calls = stubNative(answers([]), "quick");
    act(() => render(<QuickSearchView />, root));
    await settle();
    await type("nothing here");
    press({ key: "Enter" }, root.querySelector("#quick-field")!);
    await settle();
    expect(calls.filter((c) => c.name === "open_from_quick_search")).toHaveLength(0);
    expect(root.textContent).toContain("Nothing found for this search.");
  });
});
