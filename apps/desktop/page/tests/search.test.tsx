import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { findTimePhrase, presetSpan, spanToRange } from "../src/time/timePhrases";
import { stripMarkdown } from "../src/ui/markdown";
import { ResultRow } from "../src/ui/rows";
import { TRANSCRIPT_POLL_MS, ResultDetail } from "../src/views/detail/ResultDetail";
import { paletteRows, groupRows, type PaletteCommand } from "../src/views/palette/CommandPalette";
import { paletteScore } from "../src/views/palette/score";
import {
  buildRequest,
  MAX_REFINES,
  REFINE_DELAY_MS,
  SEARCH_DELAY_MS,
  SearchCycle,
  useListSelection,
  type SearchRequest,
  type SearchResponse,
} from "../src/views/search/requests";
import { dayGroups } from "../src/views/timeline/TimelineView";
import { SearchHint, SearchNotice, SearchTipsButton } from "../src/views/search/controls";
import { setPlatform } from "../src/platform";
import { flush, setTimeZone, stubNative } from "./stub";

let root: HTMLElement;
beforeEach(() => {
  root = document.createElement("div");
  document.body.append(root);
});
afterEach(() => {
  act(() => render(null, root));
  root.remove();
  vi.useRealTimers();
});

const results = (ids: string[], flags: Partial<{ meaningPending: boolean; refining: boolean }> = {}): SearchResponse => ({
  state: "results",
  hits: ids.map((id) => ({ id, sourceType: "document", title: id, capturedAt: 0 })),
  semantic: false,
  meaningPending: flags.meaningPending ?? false,
  refining: flags.refining ?? false,
  pattern: false,
  notice: null,
});

const request = (text: string): SearchRequest => ({ text, range: null, matchCase: false });

describe("search request cycle", () => {
  it("sends one request 120 ms after the last of five keystrokes 50 ms apart", async () => {
    vi.useFakeTimers();
    const sent: string[] = [];
    const cycle = new SearchCycle(async (r) => (sent.push(r.text), results([])), () => undefined);
    for (const text of ["i", "in", "inv", "invo", "invoi"]) {
      cycle.change(request(text));
      await vi.advanceTimersByTimeAsync(50);
    }
    expect(sent).toEqual([]);
    await vi.advanceTimersByTimeAsync(SEARCH_DELAY_MS - 50 - 1);
    expect(sent).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(sent).toEqual(["invoi"]);
  });

  it("never holds an answer to an older text, and a cleared field sends nothing", async () => {
    vi.useFakeTimers();
    const answers: Record<string, (r: SearchResponse) => void> = {};
    const views: (string[] | null)[] = [];
    const cycle = new SearchCycle(
      (r) => new Promise((resolve) => (answers[r.text] = resolve)),
      (v) => views.push(v.response?.state === "results" ? v.response.hits.map((h) => h.id) : null),
    );
    cycle.change(request("old"));
    await vi.advanceTimersByTimeAsync(SEARCH_DELAY_MS);
    cycle.change(request("new"));
    await vi.advanceTimersByTimeAsync(SEARCH_DELAY_MS);
    answers.old!(results(["stale"]));
    answers.new!(results(["fresh"]));
    await vi.advanceTimersByTimeAsync(0);
    expect(views.flat()).not.toContain("stale");
    expect(cycle.view().response).toEqual(results(["fresh"]));

    const before = Object.keys(answers).length;
    cycle.change(request(""));
    await vi.advanceTimersByTimeAsync(1000);
    expect(Object.keys(answers).length).toBe(before);
    expect(cycle.view()).toEqual({ response: null, pending: false });
  });

  it("repeats every 400 ms while meaning is pending, at most 40 calls, then is final", async () => {
    vi.useFakeTimers();
    let calls = 0;
    const cycle = new SearchCycle(async () => (calls++, results(["a"], { meaningPending: true })), () => undefined);
    cycle.change(request("rain"));
    await vi.advanceTimersByTimeAsync(SEARCH_DELAY_MS);
    expect(calls).toBe(1);
    expect(cycle.view().pending).toBe(true);
    await vi.advanceTimersByTimeAsync(REFINE_DELAY_MS);
    expect(calls).toBe(2);
    await vi.advanceTimersByTimeAsync(REFINE_DELAY_MS * 100);
    expect(calls).toBe(MAX_REFINES);
    expect(cycle.view().pending).toBe(false);
  });

  it("sends the rest of a typed time phrase with its range, and the whole text once dismissed", () => {
    setTimeZone("UTC");
    const now = Date.UTC(2026, 2, 18, 12); // a Wednesday
    const phrase = findTimePhrase("invoice last week", now, 1)!;
    expect(phrase.rest).toBe("invoice");
    const sent = buildRequest("invoice last week", phrase, "any", false);
    expect(sent.text).toBe("invoice");
    expect(sent.range).toEqual(spanToRange(phrase.span));
    expect(sent.range!.from).toBe(Date.UTC(2026, 2, 9));
    expect(sent.range!.to).toBe(Date.UTC(2026, 2, 16));
    const dismissed = buildRequest("invoice last week", null, "today", true);
    expect(dismissed).toEqual({ text: "invoice last week", range: spanToRange(presetSpan("today")!), matchCase: true });
  });
});

describe("list selection", () => {
  it("wraps around both ends and returns to the first row when the key changes", () => {
    let api: ReturnType<typeof useListSelection> | null = null;
    function Probe({ k }: { k: string }) {
      api = useListSelection(3, k);
      return null;
    }
    act(() => render(<Probe k="a" />, root));
    act(() => api![1](2));
    act(() => api![2](1));
    expect(api![0]).toBe(0);
    act(() => api![2](-1));
    expect(api![0]).toBe(2);
    act(() => render(<Probe k="b" />, root));
    expect(api![0]).toBe(0);
  });
});

describe("command palette", () => {
  it("scores words at the start of title words above keywords and inner matches", () => {
    const title = "Export Library…";
    const keywords = "backup copy save folder";
    expect(paletteScore("exp", title, keywords)).toBe(7);
    expect(paletteScore("lib", title, keywords)).toBe(4);
    expect(paletteScore("backup", title, keywords)).toBe(2);
    expect(paletteScore("port", title, keywords)).toBe(1);
    expect(paletteScore("export zip", title, keywords)).toBe(0);
    expect(paletteScore("EXPORT", title, keywords)).toBe(7);
    expect(paletteScore("thème", "Theme", "")).toBe(paletteScore("theme", "Theme", ""));
  });

  it("lists recent items then commands when empty, and a library hit only once", () => {
    const command = (id: string, title: string): PaletteCommand => ({ id, group: "go", title, run: () => undefined });
    const commands = Array.from({ length: 10 }, (_, i) => command(`c${i}`, `Timeline ${i}`));
    const item = (id: string, title: string) => ({ id, sourceType: "document", title, capturedAt: 0 });
    const recent = [item("r1", "Timeline notes"), item("r2", "Lease")];
    const empty = paletteRows("", commands, recent, []);
    expect(empty.map((r) => r.key)).toEqual(["recent-r1", "recent-r2", ...commands.map((c) => c.id)]);
    const typed = paletteRows("time", commands, recent, [item("r1", "Timeline notes"), item("l1", "Timeline log")]);
    expect(typed.filter((r) => "command" in r)).toHaveLength(8);
    expect(typed.map((r) => r.key).slice(8)).toEqual(["lib-l1", "recent-r1"]);
    expect(groupRows(typed).map((g) => g.heading)).toEqual(["go", "library", "recent"]);
  });
});

describe("timeline day groups", () => {
  it("keeps one heading for a day split across two pages and files photos by their wall-clock day", () => {
    setTimeZone("America/Los_Angeles");
    const at = (iso: string) => Date.parse(iso);
    const page1 = [
      { id: "a", sourceType: "document", capturedAt: at("2026-03-05T20:00:00-08:00") },
      { id: "b", sourceType: "document", capturedAt: at("2026-03-05T10:00:00-08:00") },
    ];
    const page2 = [
      { id: "c", sourceType: "document", capturedAt: at("2026-03-05T08:00:00-08:00") },
      // Taken at 23:30 on 2 March on the camera's clock, whatever the zone here.
      { id: "d", sourceType: "image", capturedAt: at("2026-03-01T00:00:00Z"), takenAt: Date.UTC(2026, 2, 2, 23, 30) },
    ];
    const groups = dayGroups([...page1, ...page2], at("2026-03-20T12:00:00-08:00"));
    expect(groups.map((g) => [g.key, g.first, g.items.length])).toEqual([
      ["2026-03-05", 0, 3],
      ["2026-03-02", 3, 1],
    ]);
    setTimeZone("UTC");
  });
});

describe("detail pane", () => {
  const actions = { busy: false, note: null, open: () => undefined, show: () => undefined, look: () => undefined };

  it("shows titles and snippets from files only as text", async () => {
    stubNative({ related_memories: [] });
    const evil = "<img src=x onerror=alert(1)>";
    act(() =>
      render(
        <ResultDetail
          hit={{ id: "1", sourceType: "document", title: evil, capturedAt: 0, snippet: `a \uE000${evil}\uE001 b`, reasons: ["exact_words"] }}
          onOpen={() => undefined}
          onForgotten={() => undefined}
          actions={actions}
        />,
        root,
      ),
    );
    await act(flush);
    expect(root.querySelector("img")).toBeNull();
    expect(root.querySelector(".detail-title")!.textContent).toBe(evil);
    expect(root.querySelector("mark")!.textContent).toBe(evil);
  });

  it.each([
    [{ state: "saved" }, "Saved a copy.", false],
    [{ state: "failed" }, "The copy couldn’t be saved. Try again.", true],
    [
      { state: "failed", reason: "diskFull" },
      "The export stopped: the disk you chose is full. Nothing was left behind. Free up space there or choose another folder, then try again.",
      true,
    ],
    [
      { state: "failed", name: "Plan.pdf", kept: "/home/ada/.cache/fennu/saves/1-2-3/.fennu-0123456789abcdef.part" },
      "“Plan.pdf” couldn’t be written completely and may be incomplete. The whole copy is kept at /home/ada/.cache/fennu/saves/1-2-3/.fennu-0123456789abcdef.part.",
      true,
    ],
  ])("tells what an export %j did, a failure: %s", async (reply, text, failure) => {
    stubNative({ related_memories: [], export_memory: reply });
    act(() => render(<ResultDetail hit={{ id: "1", sourceType: "document", title: "Plan", capturedAt: 0 }} onOpen={() => undefined} onForgotten={() => undefined} actions={actions} />, root));
    await act(flush);
    [...root.querySelectorAll<HTMLButtonElement>("button")].find((b) => b.textContent === "Export…")!.click();
    await act(flush);
    const line = root.querySelector(".detail-pane .status-line")!;
    expect(line.textContent).toBe(text);
    expect(line.classList.contains("alert")).toBe(failure);
  });

  it.each([
    ["original.gone", "The original file was moved or deleted, and Fennu didn’t keep a copy of it.", true],
    ["original.noRoom", "There isn’t enough free space to make a temporary copy of this file. Free up space on your disk, then try again.", true],
    ["quickLook.failed", "Quick Look couldn’t open it. Try again.", true],
    ["original.openedCopy", "The original was moved or deleted, so a temporary copy opened. It’s removed when you quit Fennu.", false],
  ] as const)("draws the original's note %s in the danger colour only for a failure: %s", (note, text, failure) => {
    stubNative({ related_memories: [] });
    act(() => render(<ResultDetail hit={{ id: "1", sourceType: "document", title: "Plan", capturedAt: 0, snippet: "x" }} onOpen={() => undefined} onForgotten={() => undefined} actions={{ ...actions, note }} />, root));
    const line = root.querySelector(".detail-pane .status-line")!;
    expect(line.textContent).toBe(text);
    expect(line.classList.contains("alert")).toBe(failure);
    expect(line.getAttribute("role")).toBe(failure ? "alert" : "status");
  });

  it("polls a pending transcript every 4 s and stops when it changes or another item is shown", async () => {
    vi.useFakeTimers();
    let state = "pending";
    const calls = stubNative({
      memory_view: () => ({ state: "found", content: { kind: "media", video: false, playable: true }, transcript: [], transcriptState: state }),
      related_memories: [],
    });
    const hit = (id: string) => ({ id, sourceType: "voice_note", title: id, capturedAt: 0 });
    const views = () => calls.filter((c) => c.name === "memory_view").length;
    act(() => render(<ResultDetail hit={hit("1")} onOpen={() => undefined} onForgotten={() => undefined} actions={actions} />, root));
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(views()).toBe(1);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(TRANSCRIPT_POLL_MS);
    });
    expect(views()).toBe(2);
    state = "noSpeech";
    await act(async () => {
      await vi.advanceTimersByTimeAsync(TRANSCRIPT_POLL_MS);
    });
    expect(views()).toBe(3);
    expect(root.textContent).toContain("No speech was heard in this recording.");
    await act(async () => {
      await vi.advanceTimersByTimeAsync(TRANSCRIPT_POLL_MS * 3);
    });
    expect(views()).toBe(3);

    state = "pending";
    act(() => render(<ResultDetail hit={hit("2")} onOpen={() => undefined} onForgotten={() => undefined} actions={actions} />, root));
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(views()).toBe(4);
    act(() => render(<ResultDetail hit={hit("3")} onOpen={() => undefined} onForgotten={() => undefined} actions={actions} />, root));
    state = "completed";
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    await act(async () => {
      await vi.advanceTimersByTimeAsync(TRANSCRIPT_POLL_MS * 2);
    });
    // Item 3's view is final; item 2's poll stopped with the change of item.
    expect(calls.filter((c) => c.name === "memory_view" && c.args.id === "2")).toHaveLength(1);
  });

  it.each([
    ["mac", "needsModel", "To get a transcript, get the one-time download in Settings › Search."],
    ["mac", "unavailable", "Speech recognition couldn’t start, so this recording has no transcript yet."],
    ["linux", "unavailable", "Speech recognition couldn’t start, so this recording has no transcript yet. Reinstalling Fennu brings speech recognition back."],
  ] as const)("on %s a transcript state %s says so once, without polling", async (where, state, text) => {
    vi.useFakeTimers();
    setPlatform(where);
    const calls = stubNative({
      memory_view: { state: "found", content: { kind: "media", video: false, playable: true }, transcript: [], transcriptState: state },
      related_memories: [],
    });
    act(() => render(<ResultDetail hit={{ id: "1", sourceType: "voice_note", title: "1", capturedAt: 0 }} onOpen={() => undefined} onForgotten={() => undefined} actions={actions} />, root));
    await act(async () => {
      await vi.advanceTimersByTimeAsync(TRANSCRIPT_POLL_MS * 2);
    });
    expect(root.textContent).toContain(text);
    expect(calls.filter((c) => c.name === "memory_view")).toHaveLength(1);
  });

  it("strips Markdown from a document's beginning", () => {
    expect(stripMarkdown("# Title\n\n\nSee [the site](https://x) and **bold** `code`")).toBe("Title\nSee the site and bold code");
  });

  it.each([
    ["Call `__init__` once; `2**10` is 1024.", "Call __init__ once; 2**10 is 1024."],
    ["See [the guide](https://x/a_b) and *stars* or _words_.", "See the guide and stars or words."],
    ["**bold `a*b*c`** and ***both*** and **a *b* c**", "bold a*b*c and both and a b c"],
    ["snake_case_name, 2*3*4 and 2**10 stay; a * b * c too", "snake_case_name, 2*3*4 and 2**10 stay; a * b * c too"],
    ["``a ` b`` and `` `x` `` and an `unclosed tick", "a ` b and `x` and an `unclosed tick"],
    ["\\*not\\* and \\`not code\\`", "*not* and `not code`"],
  ])("the row and the Beginning of a README.md read %j alike", async (text, plain) => {
    const calls = stubNative({ memory_view: { state: "found", title: "README.md", content: { kind: "text", text } }, related_memories: [] });
    const hit = { id: "1", sourceType: "document", title: "README.md", capturedAt: 0 };
    act(() => render(<ResultRow item={{ ...hit, snippet: text }} selected={false} onSelect={() => {}} onOpen={() => {}} />, root));
    expect(root.querySelector(".snippet")!.textContent).toBe(plain);
    act(() => render(<ResultDetail hit={hit} onOpen={() => undefined} onForgotten={() => undefined} actions={actions} />, root));
    await act(flush);
    expect(calls.some((c) => c.name === "memory_view")).toBe(true);
    expect(root.querySelector(".detail-text")!.textContent).toBe(plain);
  });
});

describe("search notice", () => {
  it("rounds the preparing progress to a whole percent", () => {
    act(() => render(<SearchNotice notice={{ kind: "preparing", progress: 0.426 }} />, root));
    expect(root.textContent).toContain("43%");
  });
});

describe("search hint", () => {
  afterEach(() => setPlatform("mac"));

  it.each([
    ["mac", "Search by meaning couldn’t start. Exact-word search still works."],
    ["linux", "Search by meaning couldn’t start. Exact-word search still works. Reinstalling Fennu brings it back."],
  ] as const)("on %s says why search by meaning is unavailable", (where, text) => {
    setPlatform(where);
    act(() => render(<SearchHint state="unavailable" onSettings={() => undefined} />, root));
    expect(root.querySelector(".search-hint")?.textContent).toBe(text);
    expect(root.querySelector("button")).toBeNull();
  });
});

describe("media player", () => {
  const actions = { busy: false, note: null, open: () => undefined, show: () => undefined, look: () => undefined };
  const video = (id: string) => ({ id, sourceType: "video", title: id, capturedAt: 0 });
  const stream = (id: string) => `http://127.0.0.1:4711/${"a".repeat(64)}/${id}`;

  it("streams the recording from the address the native side hands out, reading nothing itself", async () => {
    const fetched = vi.fn();
    vi.stubGlobal("fetch", fetched);
    const calls = stubNative({
      memory_view: { state: "found", content: { kind: "media", video: true, playable: true }, transcript: [] },
      related_memories: [],
      media_address: (a: Record<string, unknown>) => stream(String(a.id)),
    });
    act(() => render(<ResultDetail hit={video("v1")} onOpen={() => undefined} onForgotten={() => undefined} actions={actions} />, root));
    await act(flush);
    await act(flush);
    vi.unstubAllGlobals();
    const el = root.querySelector("video")!;
    expect(el.getAttribute("src")).toBe(stream("v1"));
    // The stream admits the page's origin only, which a CORS request carries.
    expect(el.getAttribute("crossorigin")).toBe("anonymous");
    expect(el.getAttribute("preload")).toBe("metadata");
    expect(calls.filter((c) => c.name === "media_address")).toEqual([{ name: "media_address", args: { id: "v1" } }]);
    expect(fetched).not.toHaveBeenCalled();
  });

  it("stops the read of a recording the moment the pane moves on", async () => {
    const load = vi.mocked(HTMLMediaElement.prototype.load);
    const pause = vi.mocked(HTMLMediaElement.prototype.pause);
    stubNative({
      memory_view: { state: "found", content: { kind: "media", video: true, playable: true }, transcript: [] },
      related_memories: [],
      media_address: (a: Record<string, unknown>) => stream(String(a.id)),
    });
    const show = (id: string | null) =>
      act(() => render(<ResultDetail hit={id ? video(id) : null} onOpen={() => undefined} onForgotten={() => undefined} actions={actions} />, root));
    show("v1");
    await act(flush);
    await act(flush);
    const first = root.querySelector("video")!;
    expect(first.getAttribute("src")).toBe(stream("v1"));
    show("v2");
    await act(flush);
    await act(flush);
    expect(first.hasAttribute("src")).toBe(false);
    expect(load).toHaveBeenCalledTimes(1);
    const second = root.querySelector("video")!;
    expect(second).not.toBe(first);
    expect(second.getAttribute("src")).toBe(stream("v2"));
    show(null);
    expect(second.hasAttribute("src")).toBe(false);
    expect(load).toHaveBeenCalledTimes(2);
    expect(pause).toHaveBeenCalledTimes(2);
  });

  it.each([
    ["no stream", null],
    ["a refused call", new Error("Command media_address not found")],
  ])("falls back to the media scheme's address with %s, so the player shows its own error", async (_case, answer) => {
    stubNative({
      memory_view: { state: "found", content: { kind: "media", video: false, playable: true }, transcript: [] },
      related_memories: [],
      media_address: answer,
    });
    act(() =>
      render(<ResultDetail hit={{ ...video("n1"), sourceType: "voice_note" }} onOpen={() => undefined} onForgotten={() => undefined} actions={actions} />, root),
    );
    await act(flush);
    await act(flush);
    expect(root.querySelector("audio")!.getAttribute("src")).toBe("fennu-media://localhost/n1");
  });
});

describe("search tips", () => {
  it.each([".tips-button", ".tip"])("Escape on %s closes the popover and goes no further", (target) => {
    const passed: string[] = [];
    const onWindowKey = (e: KeyboardEvent) => passed.push(e.key);
    globalThis.addEventListener("keydown", onWindowKey);
    act(() => render(<SearchTipsButton onTry={() => undefined} />, root));
    act(() => root.querySelector<HTMLButtonElement>(".tips-button")!.click());
    expect(root.querySelector(".tips-popover")).not.toBeNull();
    act(() => void root.querySelector(target)!.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true })));
    globalThis.removeEventListener("keydown", onWindowKey);
    expect(root.querySelector(".tips-popover")).toBeNull();
    expect(root.querySelector(".tips-button")!.getAttribute("aria-expanded")).toBe("false");
    expect(passed).toEqual([]);
  });
});
