import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { rebuildFormats } from "../src/i18n/format";
import { itemMetaLine } from "../src/ui/rows";
import { MainView } from "../src/views/main";
import {
  CYCLE_MS,
  demoHit,
  FIND_EXAMPLES,
  graphemes,
  markSnippet,
  MEANING_EXAMPLES,
  SearchDemo,
  TYPE_START_MS,
  TYPE_STEP_MS,
} from "../src/views/welcome/SearchDemo";
import { WelcomeFlow } from "../src/views/welcome/WelcomeFlow";
import { flush, stubNative } from "./stub";

const KEY = "ABCD-EFGH-JKMN-PQRS-TVWX-YZ01-2345";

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
  for (let i = 0; i < 5; i++) {
    if (vi.isFakeTimers()) await act(async () => {
        await vi.advanceTimersByTimeAsync(0);
      });
    else await act(flush);
  }
};
const advance = (ms: number) =>
  act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
const buttons = () => [...root.querySelectorAll("button")];
const button = (text: string) => buttons().find((b) => b.textContent === text) as HTMLButtonElement | undefined;
const click = async (text: string) => {
  const b = button(text);
  if (!b) throw new Error(`no button ${text}`);
  act(() => b.click());
  await settle();
};
const typed = () => root.querySelector(".demo-query")?.textContent ?? "";
const shownList = () => root.querySelector(".demo-list.shown")?.getAttribute("data-example") ?? null;
const announced = () => root.querySelector(".demo-announcement")?.textContent ?? "";
const title = () => root.querySelector("h1")?.textContent;

function reduceMotion(on: boolean) {
  vi.stubGlobal("matchMedia", (query: string) => ({
    matches: on && query.includes("reduce"),
    addEventListener: () => {},
    removeEventListener: () => {},
  }));
}

describe("search demo", () => {
  afterEach(() => vi.unstubAllGlobals());

  it("types one character every 55 ms after 350 ms, shows the hits when done, then moves on after 4 s", async () => {
    vi.useFakeTimers();
    reduceMotion(false);
    act(() => render(<SearchDemo examples={FIND_EXAMPLES} />, root));
    expect(typed()).toBe("What do you remember?");
    await advance(TYPE_START_MS - 1);
    expect(typed()).toBe("What do you remember?");
    await advance(1);
    expect(typed()).toBe("7");
    expect(shownList()).toBeNull();
    await advance(TYPE_STEP_MS * 5);
    expect(typed()).toBe("7KX 21");
    expect(shownList()).toBeNull();
    await advance(TYPE_STEP_MS);
    expect(typed()).toBe("7KX 214");
    expect(shownList()).toBe("photos");
    expect(announced()).toBe("Search: 7KX 214 Fennu finds: IMG_7731.HEIC");
    expect(root.querySelector(".demo-list.shown mark")?.textContent).toBe("7KX 214");
    await advance(CYCLE_MS - 1);
    expect(shownList()).toBe("photos");
    await advance(1);
    expect(typed()).toBe("What do you remember?");
    expect(shownList()).toBeNull();
    expect(root.querySelector(".demo-chip.current")?.textContent).toBe("Videos");
    // Choosing an example mid-way never shows its hits before its query is typed.
    await click("Photos");
    expect(shownList()).toBeNull();
  });

  it("after the last example the first follows; a chosen example stops the cycle until Play", async () => {
    vi.useFakeTimers();
    reduceMotion(false);
    act(() => render(<SearchDemo examples={MEANING_EXAMPLES} />, root));
    await click("Video moments");
    const full = graphemes("witness points at the blue van").length;
    await advance(TYPE_START_MS + TYPE_STEP_MS * full);
    expect(shownList()).toBe("moments");
    await advance(CYCLE_MS * 3);
    expect(shownList()).toBe("moments");
    expect(button("Play")).toBeTruthy();
    await click("Play");
    await advance(CYCLE_MS);
    expect(root.querySelector(".demo-chip.current")?.textContent).toBe("Same idea");
    expect(root.querySelector(".demo-chip.current")?.getAttribute("aria-pressed")).toBe("true");
  });

  it("with reduced motion shows the whole query and its hits at once, never cycles, has no play button", async () => {
    vi.useFakeTimers();
    reduceMotion(true);
    act(() => render(<SearchDemo examples={FIND_EXAMPLES} />, root));
    expect(typed()).toBe("7KX 214");
    expect(shownList()).toBe("photos");
    expect(button("Pause")).toBeUndefined();
    expect(button("Play")).toBeUndefined();
    await advance(CYCLE_MS * 3);
    expect(shownList()).toBe("photos");
  });

  it("types the Hindi query one perceived character at a time", async () => {
    vi.useFakeTimers();
    reduceMotion(false);
    const query = "किराया अनुबंध";
    const parts = graphemes(query);
    expect(parts).toEqual(["कि", "रा", "या", " ", "अ", "नु", "बं", "ध"]);
    act(() => render(<SearchDemo examples={MEANING_EXAMPLES} />, root));
    await click("Your language");
    await advance(TYPE_START_MS);
    for (let n = 1; n <= parts.length; n++) {
      expect(typed()).toBe(parts.slice(0, n).join(""));
      await advance(TYPE_STEP_MS);
    }
  });

  it("announces the voice note by its date exactly as its row shows it", async () => {
    vi.useFakeTimers();
    reduceMotion(true);
    act(() => render(<SearchDemo examples={FIND_EXAMPLES} />, root));
    await click("Speech");
    const rows = [...root.querySelectorAll(".demo-list.shown .row-title")].map((r) => r.textContent);
    expect(rows).toEqual(["Call with landlord.m4a", "Voice note, Mar 10, 2026, 8:40 AM"]);
    expect(announced()).toBe(`Search: ending the lease early Fennu finds: ${rows.join(", ")}`);
  });

  it.each(["UTC", "America/Los_Angeles", "Asia/Tokyo", "Pacific/Kiritimati"])(
    "shows the photo's date as its taken date in %s",
    (tz) => {
      process.env.TZ = tz;
      rebuildFormats();
      const hit = demoHit(FIND_EXAMPLES[0]!.hits[0]!, 0);
      expect(itemMetaLine(hit)).toBe("Image · Jun 3, 2026 · Portland, Oregon, United States");
      expect(new Date(hit.capturedAt).getHours()).toBe(21);
      expect(hit).toMatchObject({ id: "demo-0", score: 1, momentMs: null, application: null });
    },
  );

  it("marks the first occurrence of each marked piece", () => {
    expect(markSnippet("a b a", "a")).toBe("\uE000a\uE001 b a");
    expect(markSnippet("one two", "two|one")).toBe("\uE000one\uE001 \uE000two\uE001");
    expect(markSnippet("plain", null)).toBe("plain");
    const screens = demoHit(FIND_EXAMPLES[5]!.hits[0]!, 0);
    expect(screens.application).toBe("Keynote");
    expect(screens.takenAt).toBeNull();
    const video = demoHit(FIND_EXAMPLES[1]!.hits[0]!, 0);
    expect(video).toMatchObject({ snippet: null, momentMs: 161000, place: "San Francisco, California, United States", takenAt: null });
  });
});

// Answers for a flow whose embedded parts are all quiet.
function flowAnswers(recovery: unknown, extra: Record<string, unknown> = {}) {
  return {
    recovery_status: recovery,
    watched_folders: [],
    model_status: { state: "missing" },
    chats_setting: { keep: true, saved: 2 },
    shortcuts: { quickSearch: "alt+shift+Space", captureRegion: "", captureWindow: null, voiceNote: "control+alt+KeyV", privacyMode: "" },
    crash_reports: { enabled: false, canSend: false, reports: [{ at: 1, sent: false, text: "x" }] },
    new_recovery_key: KEY,
    save_recovery_key: { state: "saved", kind: "key", createdAt: 1 },
    ...extra,
  };
}

const SET = { state: "set", kind: "key", createdAt: 1 };

describe("welcome flow", () => {
  beforeEach(() => reduceMotion(true));
  afterEach(() => vi.unstubAllGlobals());

  it("walks the eight steps in order with their parts, Back and the step dots", async () => {
    const calls = stubNative(flowAnswers(SET));
    act(() => render(<WelcomeFlow onChanged={() => {}} onDone={() => {}} />, root));
    await settle();
    const seen: string[] = [];
    expect(button("Back")).toBeUndefined();
    for (let i = 0; i < 8; i++) {
      seen.push(title()!);
      expect(root.querySelector(".welcome-dots .visually-hidden")?.textContent).toBe(`Step ${i + 1} of 8`);
      expect(root.querySelectorAll(".welcome-dot.before")).toHaveLength(i);
      if (i < 7) await click("Continue");
    }
    expect(seen).toEqual([
      "Welcome to Fennu",
      "Private by design",
      "Choose folders to search",
      "Search by meaning",
      "Keep your chats?",
      "Use Fennu from any app",
      "Save your recovery key",
      "You’re all set",
    ]);
    expect(button("Skip Setup")).toBeUndefined();
    expect(button("Continue")).toBeUndefined();
    expect(button("Start Using Fennu")).toBeTruthy();
    // The last step's crash switch has no list; earlier steps' parts asked what they show.
    expect(button("View What’s Sent")).toBeUndefined();
    for (const name of ["watched_folders", "model_status", "chats_setting", "shortcuts", "crash_reports"])
      expect(calls.some((c) => c.name === name)).toBe(true);
    await click("Back");
    expect(title()).toBe("Save your recovery key");
    expect(root.textContent).toContain("Your recovery key is set up. Keep it safe.");
  });

  it("shows the parts' own texts: the read-only keys, the meaning note, chats without Delete All", async () => {
    stubNative(flowAnswers(SET));
    act(() => render(<WelcomeFlow onChanged={() => {}} onDone={() => {}} />, root));
    await settle();
    for (let i = 0; i < 3; i++) await click("Continue");
    expect(root.querySelector(".welcome-note")?.textContent).toBe(
      "* Requires the dependencies to be downloaded once, then everything runs on this Mac, offline. You can also download this later within Settings.",
    );
    expect(button("Download")).toBeTruthy();
    await click("Continue");
    expect(root.textContent).toContain("Keep chats");
    expect(button("Delete All Chats…")).toBeUndefined();
    await click("Continue");
    expect([...root.querySelectorAll(".shortcut-item")].map((r) => r.textContent)).toEqual([
      "Quick Search⌥⇧Space",
      "Capture part of the screenOff",
      "Capture a window or the screenOff",
      "Record a voice note⌃⌥V",
      "Turn Privacy Mode on or offOff",
    ]);
  });

  it("a failed shortcut read shows every key as Off", async () => {
    stubNative({ ...flowAnswers(SET), shortcuts: new Error("no") });
    act(() => render(<WelcomeFlow onChanged={() => {}} onDone={() => {}} />, root));
    await settle();
    for (let i = 0; i < 5; i++) await click("Continue");
    expect([...root.querySelectorAll(".key-cap")].map((k) => k.textContent)).toEqual(["Off", "Off", "Off", "Off", "Off"]);
  });

  it("Skip Setup finishes at once when recovery is set up, and stores the flag", async () => {
    stubNative(flowAnswers(SET));
    const done = vi.fn();
    act(() => render(<WelcomeFlow onChanged={() => {}} onDone={done} />, root));
    await settle();
    await click("Skip Setup");
    expect(done).toHaveBeenCalledOnce();
    expect(localStorage.getItem("fennu.onboarded")).toBe("1");
  });

  it.each([
    ["no recovery data", { state: "none" }],
    ["an unreadable status", new Error("gone")],
  ])("with %s Skip Setup lands on the required step, which stays closed until a key is saved", async (_, status) => {
    vi.spyOn(Math, "random").mockReturnValue(0);
    const changed = vi.fn();
    const calls = stubNative(flowAnswers(status));
    const done = vi.fn();
    act(() => render(<WelcomeFlow onChanged={changed} onDone={done} />, root));
    await settle();
    await click("Skip Setup");
    expect(done).not.toHaveBeenCalled();
    expect(title()).toBe("Save your recovery key");
    expect(button("Skip Setup")).toBeUndefined();
    const next = button("Continue")!;
    expect(next.disabled).toBe(true);
    expect(next.getAttribute("aria-describedby")).toBe("welcome-required");
    expect(root.querySelector("#welcome-required")?.textContent).toBe("Save your recovery key to finish setting up.");
    expect(root.querySelector(".recovery-key")?.textContent).toBe(KEY);
    await click("I’ve Saved It");
    const [a, b] = [...root.querySelectorAll("input")];
    act(() => {
      (a as HTMLInputElement).value = "ABCD";
      a!.dispatchEvent(new Event("input", { bubbles: true }));
      (b as HTMLInputElement).value = "EFGH";
      b!.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await click("Confirm");
    expect(calls.find((c) => c.name === "save_recovery_key")?.args).toEqual({ key: KEY });
    expect(changed).toHaveBeenCalledOnce();
    expect(root.textContent).toContain("Your recovery key is set up. Keep it safe.");
    expect(root.querySelector("#welcome-required")).toBeNull();
    await click("Continue");
    expect(title()).toBe("You’re all set");
    await click("Back");
    expect(root.querySelector(".recovery-setup")).toBeNull();
    expect(root.textContent).toContain("Your recovery key is set up. Keep it safe.");
    await click("Continue");
    await click("Start Using Fennu");
    expect(done).toHaveBeenCalledOnce();
  }, 20_000);

  it("a passphrase found at opening names the passphrase", async () => {
    stubNative(flowAnswers({ state: "set", kind: "passphrase", createdAt: 1 }));
    act(() => render(<WelcomeFlow onChanged={() => {}} onDone={() => {}} />, root));
    await settle();
    for (let i = 0; i < 6; i++) await click("Continue");
    expect(root.textContent).toContain("Your recovery passphrase is set up.");
  });

  it("moves the focus to the title when the step changes", async () => {
    stubNative(flowAnswers(SET));
    act(() => render(<WelcomeFlow onChanged={() => {}} onDone={() => {}} />, root));
    await settle();
    await click("Continue");
    expect(document.activeElement).toBe(root.querySelector("h1"));
  });
});

describe("the main view and the onboarded flag", () => {
  beforeEach(() => reduceMotion(true));
  afterEach(() => vi.unstubAllGlobals());

  const status = (memoryCount: number) => ({ state: "ready", appName: "Fennu", version: "1", memoryCount, search: "models_missing" });
  const shows = () => root.querySelector("[data-view=WelcomeFlow]") !== null;

  it.each([
    ["an empty library, flag clear", 0, null, true],
    ["an empty library, flag set", 0, "1", false],
    ["a library with items, flag clear", 3, null, false],
    ["an empty library, flag other than 1", 0, "true", true],
  ])("%s: shown %s", async (_, count, flag, expected) => {
    if (flag !== null) localStorage.setItem("fennu.onboarded", flag);
    stubNative(flowAnswers(SET, { app_status: status(count) }));
    act(() => render(<MainView />, root));
    await settle();
    expect(shows()).toBe(expected);
  });

  it("is never shown when local storage cannot be read", async () => {
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    stubNative(flowAnswers(SET, { app_status: status(0) }));
    act(() => render(<MainView />, root));
    await settle();
    expect(shows()).toBe(false);
  });

  it("stays until finished while the library fills, and a restart after finishing does not bring it back", async () => {
    let count = 0;
    stubNative(flowAnswers(SET, { app_status: () => status(count) }));
    act(() => render(<MainView />, root));
    await settle();
    expect(shows()).toBe(true);
    count = 4;
    await click("Continue");
    await click("Continue");
    // A folder's files arrive; the flow's parts report the change and the status is read again.
    act(() => {
      globalThis.dispatchEvent(new CustomEvent("fennu:command", { detail: { kind: "libraryChanged" } }));
    });
    await settle();
    expect(shows()).toBe(true);
    await click("Skip Setup");
    expect(shows()).toBe(false);
    expect(root.querySelector(".nav-group .nav-count")?.textContent).toBe("4");
    // A restart with an empty library: the stored flag keeps the flow away.
    count = 0;
    act(() => render(null, root));
    act(() => render(<MainView />, root));
    await settle();
    expect(shows()).toBe(false);
  });

  it("a restart before finishing starts the flow again at step 1", async () => {
    stubNative(flowAnswers(SET, { app_status: status(0) }));
    act(() => render(<MainView />, root));
    await settle();
    await click("Continue");
    expect(title()).toBe("Private by design");
    act(() => render(null, root));
    act(() => render(<MainView />, root));
    await settle();
    expect(title()).toBe("Welcome to Fennu");
  });
});
