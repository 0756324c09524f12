import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { loadBuildChannel } from "../src/buildChannel";
import { menuShortcut } from "../src/menuKeys";
import { setPlatform, type Platform } from "../src/platform";
import { pushRecent } from "../src/storage";
import { MainView } from "../src/views/main";
import { Sidebar } from "../src/views/sidebar/Sidebar";
import { TimelineView } from "../src/views/timeline/TimelineView";
import { flush, stubNative, until } from "./stub";

let root: HTMLElement;
beforeEach(() => {
  root = document.createElement("div");
  document.body.append(root);
  Element.prototype.scrollIntoView ??= () => undefined;
});
afterEach(() => {
  act(() => render(null, root));
  root.remove();
  vi.unstubAllGlobals();
});

const settle = async () => {
  for (let i = 0; i < 6; i++) await act(flush);
};
const buttons = () => [...root.querySelectorAll<HTMLButtonElement>("button")];
const button = (label: string) => buttons().find((b) => b.textContent === label || b.getAttribute("aria-label") === label);
const addFilesButton = () => root.querySelector<HTMLButtonElement>("button.add-files");
const click = async (label: string) => {
  const b = button(label);
  if (!b) throw new Error(`no button ${label}`);
  act(() => b.click());
  await settle();
};
const command = async (kind: string) => {
  act(() => {
    globalThis.dispatchEvent(new CustomEvent("fennu:command", { detail: { kind }, cancelable: true }));
  });
  await settle();
};
const key = async (init: KeyboardEventInit) => {
  act(() => {
    globalThis.dispatchEvent(new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init }));
  });
  await settle();
};
const visible = (view: string) => {
  const el = root.querySelector<HTMLElement>(`[data-view=${view}]`);
  return el !== null && !el.hidden;
};

const status = (memoryCount = 3) => ({ state: "ready" as const, appName: "Fennu", version: "1.2.5", memoryCount, search: "ready" });
const PAGE = (filter: string, from = 0) => ({
  state: "page",
  items: Array.from({ length: 3 }, (_, i) => ({ id: `${filter}-${from + i}`, title: `${filter} ${from + i}`, sourceType: "document", capturedAt: 1_700_000_000_000 - (from + i) * 60_000 })),
  more: true,
});
const base = (extra: Record<string, unknown> = {}) => ({
  app_status: status(),
  recovery_status: { state: "set", kind: "key", createdAt: 1 },
  privacy_mode: false,
  take_search_settings_request: false,
  timeline: (a: Record<string, unknown>) => PAGE(a.filter as string),
  ...extra,
});

describe("main view", () => {
  it("shows the Privacy Mode banner while the native side reports it on, and turns it off from there", async () => {
    let on = true;
    const calls = stubNative(base({ privacy_mode: () => on, set_privacy_mode: (a: Record<string, unknown>) => (on = a.on as boolean) }));
    act(() => render(<MainView />, root));
    await settle();
    expect(root.querySelector(".main-column > .privacy-banner")?.textContent).toContain("Privacy Mode is on");
    await click("Turn Off");
    expect(calls.filter((c) => c.name === "set_privacy_mode").map((c) => c.args)).toEqual([{ on: false }]);
    expect(root.querySelector(".privacy-banner")).toBeNull();
  });

  it("opens the search features when the quick-search window asked for them, at start or on collectPending", async () => {
    const asked = [false, true];
    const calls = stubNative(base({ take_search_settings_request: () => asked.shift() ?? false }));
    act(() => render(<MainView />, root));
    await settle();
    expect(visible("SearchView")).toBe(true);
    await command("collectPending");
    expect(calls.filter((c) => c.name === "take_search_settings_request")).toHaveLength(2);
    expect(visible("SettingsView")).toBe(true);
    expect(root.querySelector("[role=tab][aria-selected=true]")?.id).toBe("settings-tab-search");
  });

  it("starts an export from the menu through the settings' own start", async () => {
    const calls = stubNative(base({ export_state: { state: "idle" }, export_library: { state: "started" } }));
    act(() => render(<MainView />, root));
    await settle();
    await command("goExportLibrary");
    // The section reads the export's state before it starts one.
    const exports = await until(() => {
      const started = calls.filter((c) => c.name === "export_library");
      expect(started).toHaveLength(1);
      return started;
    });
    await settle();
    expect(visible("SettingsView")).toBe(true);
    expect(calls.filter((c) => c.name === "export_library")).toHaveLength(1);
    expect((exports[0]!.args.confirm as { title: string }).title).toBe("Export a copy of your library?");
  });

  it("lists every palette entry, with the global shortcuts, and shows the welcome again from it", async () => {
    stubNative({ build_channel: "direct" });
    await loadBuildChannel();
    const calls = stubNative(
      base({
        shortcuts: { quickSearch: "alt+Space", captureRegion: "shift+super+Digit4", captureWindow: "", voiceNote: null, privacyMode: "control+alt+KeyP" },
        recovery_status: { state: "set", kind: "key", createdAt: 1 },
        watched_folders: [],
        model_status: { state: "ready" },
        chats_setting: { keep: false, saved: 0 },
      }),
    );
    act(() => render(<MainView />, root));
    await settle();
    await key({ key: "k", metaKey: true });
    expect(calls.some((c) => c.name === "shortcuts")).toBe(true);
    const rows = [...root.querySelectorAll(".palette-row")].map((r) =>
      [r.querySelector(".palette-title")?.textContent, r.querySelector("kbd")?.textContent].filter(Boolean).join(" "),
    );
    expect(rows).toEqual([
      "Add Files…",
      "New Voice Note ⌘⇧N",
      "Capture Part of the Screen ⇧⌘4",
      "Capture a Window or the Screen",
      "Turn On Privacy Mode ⌃⌥P",
      "Ask About This Search ⌘↵",
      "Match Case On or Off",
      "Export Library…",
      "Search",
      "Timeline",
      "Hide Sidebar ⌃⌘S",
      "Timeline: Photos",
      "Timeline: Documents",
      "Timeline: Recordings",
      "Timeline: Screenshots",
      "Timeline: Voice Notes",
      "Settings",
      "Show Welcome Again",
      "Watched folders",
      "Privacy Mode",
      "Recovery key",
      "Excluded apps",
      "Permissions",
      "Search features",
      "Appearance",
      "Keyboard shortcuts",
      "Searching",
      "Battery",
      "Storage",
      "Export",
      "Activity",
      "Check for Updates…",
      "Use Zevu Vaz (Light)",
      "Use Viza Ruzor (Dark)",
      "Use System Appearance",
    ]);
    act(() => [...root.querySelectorAll<HTMLElement>(".palette-row")].find((r) => r.textContent === "Show Welcome Again")!.click());
    await settle();
    expect(root.querySelector("[data-view=WelcomeFlow]")).not.toBeNull();
    stubNative({ build_channel: "store" });
    await loadBuildChannel();
  });

  it("on Linux leaves Check for Updates out of the palette and names the menu's keys as its menu does", async () => {
    setPlatform("linux");
    stubNative({ build_channel: "direct" });
    await loadBuildChannel();
    stubNative(base({ shortcuts: {}, recovery_status: { state: "set", kind: "key", createdAt: 1 }, watched_folders: [], model_status: { state: "ready" }, chats_setting: { keep: false, saved: 0 } }));
    act(() => render(<MainView />, root));
    await settle();
    await key({ key: "k", ctrlKey: true });
    const rows = [...root.querySelectorAll(".palette-row")].map((r) => [r.querySelector(".palette-title")?.textContent, r.querySelector("kbd")?.textContent]);
    expect(rows).toContainEqual(["New Voice Note", "Shift+Ctrl+N"]);
    expect(rows.map(([title]) => title)).not.toContain("Check for Updates…");
    act(() => render(null, root));
    stubNative({ build_channel: "store" });
    await loadBuildChannel();
  });

  it.each([
    ["capture.noAccess", { pane: "screenRecording" }],
    ["voice.noAccess", { pane: "microphone" }],
  ])("offers the settings for the notice %s", async (notice, args) => {
    const calls = stubNative(base({ take_notice: notice, open_privacy_settings: false }));
    act(() => render(<MainView />, root));
    await settle();
    await click("Open System Settings");
    expect(calls.filter((c) => c.name === "open_privacy_settings").map((c) => c.args)).toEqual([args]);
    expect(root.querySelector(".notice-bar")).not.toBeNull();
  });

  // Under Linux the settings open only through a settings program the desktop may not have.
  it.each([
    ["voice.noAccess", true],
    ["voice.noAccess", false],
    ["capture.noAccess", false],
  ])("under Linux offers Open Settings beside %s only where a settings panel can be opened: %s", async (notice, openable) => {
    setPlatform("linux");
    const calls = stubNative(base({ take_notice: notice, permissions: { screenRecording: "allowed", microphone: "allowed", openSettings: openable } }));
    act(() => render(<MainView />, root));
    await settle();
    expect(root.querySelector(".notice-bar")).not.toBeNull();
    expect(button("Open Settings") !== undefined).toBe(openable);
    expect(button("Dismiss")).toBeDefined();
    expect(calls.filter((c) => c.name === "permissions")).toHaveLength(1);
  });

  it.each([
    ["original.openFailed", true, {}],
    ["library.failed", true, {}],
    ["capture.noAccess", true, {}],
    ["library.diskFull", true, { app_status: { ...status(), diskFull: true } }],
    ["original.openedCopy", false, {}],
    ["note.noLibrary", true, {}],
  ])("draws the notice %s as a failure: %s", async (notice, failure, extra) => {
    stubNative(base({ take_notice: notice, ...extra }));
    act(() => render(<MainView />, root));
    await settle();
    expect(root.querySelectorAll(".notice-bar")).toHaveLength(1);
    expect(root.querySelector(".notice-bar")!.classList.contains("failure")).toBe(failure);
  });

  it("tells that a failure left the library unusable until the next start", async () => {
    stubNative(base({ take_notice: "library.failed" }));
    act(() => render(<MainView />, root));
    await settle();
    expect(root.querySelector(".notice-bar")?.textContent).toContain("your library can’t be used until Fennu starts again");
  });

  it("says the disk is full while the status does, with Add Files off, and no longer once it does not", async () => {
    let full = true;
    const calls = stubNative(
      base({
        app_status: () => ({ ...status(), diskFull: full }),
        take_notice: "library.diskFull",
        import_files: { created: 1, duplicates: 0, skipped: 0, failed: 0, cancelled: false },
      }),
    );
    act(() => render(<MainView />, root));
    await settle();
    const said = "Your disk is full. You can still search, forget memories and export, but nothing new can be added until there’s free space.";
    expect(root.querySelector(".notice-bar.disk-full")?.textContent).toBe(said);
    // A refused capture's notice says no more than the banner already does.
    expect(root.querySelectorAll(".notice-bar").length).toBe(1);
    expect(addFilesButton()?.disabled).toBe(true);
    await command("addFiles");
    expect(calls.some((c) => c.name === "import_files")).toBe(false);
    full = false;
    await command("libraryChanged");
    expect(root.querySelector(".disk-full")).toBeNull();
    // The capture's notice went with the banner: room coming back does not bring it up again.
    expect(root.querySelectorAll(".notice-bar").length).toBe(0);
    expect(addFilesButton()?.disabled).toBe(false);
    act(() => addFilesButton()!.click());
    await settle();
    expect(calls.filter((c) => c.name === "import_files").length).toBe(1);
  });

  it("tells an import that filled the disk part way what it added, then the disk-full words", async () => {
    // The file the disk had no room for is not counted as one that could not be read.
    stubNative(base({ import_files: { created: 2, duplicates: 1, skipped: 0, failed: 0, cancelled: false, diskFull: true } }));
    act(() => render(<MainView />, root));
    await settle();
    act(() => addFilesButton()!.click());
    await settle();
    expect(root.querySelector(".status-line")?.textContent).toBe(
      "2 added · 1 already in your library · Your disk is full. You can still search, forget memories and export, but nothing new can be added until there’s free space.",
    );
  });

  it.each([
    // Files too large for the room left, with room still there for others: no disk-full words.
    [{ created: 2, skipped: 0, noRoom: 1 }, "2 added · 1 needs more free space"],
    [{ created: 0, skipped: 1, noRoom: 3 }, "0 added · 1 not supported yet · 3 need more free space"],
    // The disk filled part way: the files not tried are counted with the ones refused.
    [
      { created: 1, skipped: 0, noRoom: 4, diskFull: true },
      "1 added · 4 need more free space · Your disk is full. You can still search, forget memories and export, but nothing new can be added until there’s free space.",
    ],
  ])("tells how many picked files need more free space: %j", async (counts, said) => {
    stubNative(base({ import_files: { duplicates: 0, failed: 0, cancelled: false, ...counts } }));
    act(() => render(<MainView />, root));
    await settle();
    act(() => addFilesButton()!.click());
    await settle();
    expect(root.querySelector(".status-line")?.textContent).toBe(said);
  });

  it.each([
    [{ created: 2, skipped: 1 }, false],
    [{ created: 1, failed: 2 }, true],
    [{ created: 1, noRoom: 1 }, true],
    [{ created: 0, diskFull: true }, true],
  ])("draws an import summary %j in the danger colour when files were left out: %s", async (counts, failure) => {
    stubNative(base({ import_files: { duplicates: 0, skipped: 0, failed: 0, cancelled: false, ...counts } }));
    act(() => render(<MainView />, root));
    await settle();
    act(() => addFilesButton()!.click());
    await settle();
    const line = root.querySelector(".message-row .status-line")!;
    expect(line.classList.contains("alert")).toBe(failure);
    expect(line.getAttribute("role")).toBe(failure ? "alert" : "status");
  });

  // The red banner says the disk is full: no line under it says it again.
  it.each([
    [{ created: 2, failed: 1 }, "2 added · 1 could not be read"],
    [{ created: 0 }, null],
  ])("leaves the disk-full words of an import %j that filled the disk to the banner", async (counts, said) => {
    let full = false;
    const importFiles = () => {
      full = true;
      return { duplicates: 0, skipped: 0, failed: 0, cancelled: false, diskFull: true, ...counts };
    };
    stubNative(base({ app_status: () => ({ ...status(), diskFull: full }), import_files: importFiles }));
    act(() => render(<MainView />, root));
    await settle();
    act(() => addFilesButton()!.click());
    await settle();
    expect(root.textContent!.split("Your disk is full.").length - 1).toBe(1);
    expect(root.querySelector(".disk-full")).not.toBeNull();
    expect(root.querySelector(".message-row .status-line")?.textContent ?? null).toBe(said);
  });

  it("tells an import refused for a full disk in the disk-full words", async () => {
    stubNative(base({ import_files: { created: 0, duplicates: 0, skipped: 0, failed: 0, cancelled: false, diskFull: true } }));
    act(() => render(<MainView />, root));
    await settle();
    act(() => addFilesButton()!.click());
    await settle();
    expect(root.querySelector(".status-line")?.textContent).toBe(
      "Your disk is full. You can still search, forget memories and export, but nothing new can be added until there’s free space.",
    );
  });

  it("offers Contact Support on the error screen", async () => {
    const calls = stubNative(base({ app_status: { state: "error", appName: "Fennu", version: "1", code: "library_damaged", message: "x" }, open_link: new Error("no browser") }));
    act(() => render(<MainView />, root));
    await settle();
    expect(root.textContent).toContain("Your library file is damaged");
    await click("Contact Support");
    expect(calls.filter((c) => c.name === "open_link").map((c) => c.args)).toEqual([{ link: "support" }]);
  });

  it("takes no menu command, palette or voice note while the welcome flow shows, nor later", async () => {
    const calls = stubNative(
      base({
        app_status: status(0),
        recovery_status: { state: "set", kind: "key", createdAt: 1 },
        watched_folders: [],
        model_status: { state: "missing" },
        chats_setting: { keep: true, saved: 0 },
        shortcuts: {},
        export_state: { state: "idle" },
        export_library: { state: "started" },
        start_voice_note: { state: "listening" },
      }),
    );
    act(() => render(<MainView />, root));
    await settle();
    const welcome = () => root.querySelector("[data-view=WelcomeFlow]") !== null;
    expect(welcome()).toBe(true);
    for (const kind of ["goSettings", "goExportLibrary", "goTimeline", "openPalette", "goNewVoiceNote", "toggleSidebar"]) await command(kind);
    await key({ key: "k", metaKey: true });
    await key({ key: "N", metaKey: true, shiftKey: true });
    expect(welcome()).toBe(true);
    expect(root.querySelector(".palette")).toBeNull();
    await click("Continue");
    await click("Continue");
    await click("Skip Setup");
    expect(welcome()).toBe(false);
    await until(() => expect(visible("SearchView")).toBe(true));
    await settle();
    expect(root.querySelector(".palette")).toBeNull();
    expect(calls.filter((c) => ["export_library", "start_voice_note"].includes(c.name))).toEqual([]);
  });

  it("opens Timeline > Voice Notes once a voice note is saved", async () => {
    const calls = stubNative(base({ start_voice_note: { state: "listening" }, finish_voice_note: { state: "saved", id: "n1" } }));
    act(() => render(<MainView />, root));
    await settle();
    await command("goNewVoiceNote");
    await click("Done");
    expect(visible("TimelineView")).toBe(true);
    expect(root.querySelector<HTMLInputElement>("input[name=timeline-filter]:checked")?.value).toBe("voiceNotes");
    expect(calls.filter((c) => c.name === "timeline").at(-1)!.args.filter).toBe("voiceNotes");
  });

  it("says a voice note is kept for want of room until the kept notes are saved", async () => {
    stubNative(base({ start_voice_note: { state: "listening" }, finish_voice_note: { state: "disk_full", kept: true } }));
    act(() => render(<MainView />, root));
    await settle();
    const kept = "Your disk is full. Fennu kept this voice note and will save it as soon as there’s free space.";
    const said = () => root.textContent?.includes(kept);
    await command("goNewVoiceNote");
    await click("Done");
    expect(said()).toBe(true);
    // Other changes to the library leave it; the saving of the kept notes takes it away.
    await command("libraryChanged");
    expect(said()).toBe(true);
    await command("keptNotesSaved");
    expect(said()).toBe(false);
  });

  // Every start reads which voice notes wait, and says so while any do, above whatever the window
  // shows (a library that cannot be opened too).
  it.each([
    ["a library that is open", status()],
    ["a library that cannot be opened", { state: "error", code: "key_missing", message: "key missing" }],
  ])("tells at start which voice notes wait to be saved, with %s", async (_, appStatus) => {
    const calls = stubNative(
      base({
        app_status: appStatus,
        kept_voice_notes: [
          { id: "n1", title: "Voice note, 17 Dec 2026 at 09:12", waiting: "otherLibrary" },
          { id: "n2", title: null, waiting: "stopped" },
        ],
      }),
    );
    act(() => render(<MainView />, root));
    await settle();
    const bar = root.querySelector(".kept-notes");
    expect(bar?.textContent).toContain("2 voice notes are waiting to be saved to your library.");
    expect(bar?.textContent).toContain("Voice note, 17 Dec 2026 at 09:12");
    expect(bar?.textContent).toContain("It was recorded for another library. Fennu saves it when that library is open again.");
    expect(bar?.textContent).toContain("Fennu couldn’t save it for a day and stopped trying.");
    expect(calls.filter((c) => c.name === "kept_voice_notes")).toHaveLength(1);
    await click("Dismiss");
    expect(root.querySelector(".kept-notes")).toBeNull();
  });

  it("discards the one waiting note the user chose, once the native dialog agrees", async () => {
    let notes = [
      { id: "n1", title: "Voice note, one", waiting: "retry" },
      { id: "n2", title: "Voice note, two", waiting: "later" },
    ];
    const calls = stubNative(
      base({
        kept_voice_notes: () => notes,
        discard_kept_voice_note: (a: Record<string, unknown>) => {
          notes = notes.filter((n) => n.id !== a.id);
          return { state: "discarded" };
        },
      }),
    );
    act(() => render(<MainView />, root));
    await settle();
    await click("Discard “Voice note, one”");
    const discards = calls.filter((c) => c.name === "discard_kept_voice_note");
    expect(discards).toHaveLength(1);
    expect(discards[0]!.args.id).toBe("n1");
    expect(discards[0]!.args.confirm).toEqual({
      title: "Discard “Voice note, one”?",
      message: "This voice note was never saved to your library. Discarding it deletes the recording permanently.",
      confirm: "Discard",
      cancel: "Cancel",
    });
    const bar = root.querySelector(".kept-notes");
    expect(bar?.textContent).toContain("1 voice note is waiting to be saved to your library.");
    expect(bar?.textContent).not.toContain("Voice note, one");
    await click("Discard “Voice note, two”");
    expect(root.querySelector(".kept-notes")).toBeNull();
  });

  it("reads the waiting notes again when kept notes were saved", async () => {
    let notes: unknown[] = [{ id: "n1", title: "Voice note, one", waiting: "later" }];
    stubNative(base({ kept_voice_notes: () => notes }));
    act(() => render(<MainView />, root));
    await settle();
    expect(root.querySelector(".kept-notes")).not.toBeNull();
    notes = [];
    await command("keptNotesSaved");
    expect(root.querySelector(".kept-notes")).toBeNull();
  });

  it("takes no palette or navigation while the voice-note dialog is up, and closes an open palette", async () => {
    const calls = stubNative(base({ start_voice_note: { state: "listening" }, shortcuts: {} }));
    act(() => render(<MainView />, root));
    await settle();
    await key({ key: "k", metaKey: true });
    expect(root.querySelector(".palette")).not.toBeNull();
    await key({ key: "N", metaKey: true, shiftKey: true });
    expect(root.querySelector("[role=dialog][aria-modal=true]")).not.toBeNull();
    expect(root.querySelector(".palette")).toBeNull();
    await key({ key: "k", metaKey: true });
    await command("openPalette");
    for (const kind of ["goSettings", "goTimeline", "goExportLibrary"]) await command(kind);
    expect(root.querySelector(".palette")).toBeNull();
    expect(visible("SearchView")).toBe(true);
    expect(root.querySelector("[role=dialog][aria-modal=true]")).not.toBeNull();
    expect(calls.some((c) => c.name === "cancel_dictation")).toBe(false);
    await click("Cancel");
    await key({ key: "k", metaKey: true });
    expect(root.querySelector(".palette")).not.toBeNull();
  });

  it("an open's outcome replaces the notice, so a successful open clears the one before", async () => {
    pushRecent("m1");
    const outcomes = ["missing", "done"];
    stubNative(
      base({
        shortcuts: {},
        recent_memories: [{ id: "m1", title: "Lease.pdf", sourceType: "document", capturedAt: 1_700_000_000_000 }],
        open_original: () => ({ state: outcomes.shift() }),
      }),
    );
    act(() => render(<MainView />, root));
    await settle();
    const gone = "The original file was moved or deleted, and Fennu didn’t keep a copy of it.";
    for (const shown of [true, false]) {
      await key({ key: "k", metaKey: true });
      act(() => [...root.querySelectorAll<HTMLElement>(".palette-row")].find((r) => r.textContent!.includes("Lease"))!.click());
      await settle();
      expect(root.querySelector(".notice-bar")?.textContent?.includes(gone) ?? false).toBe(shown);
    }
  });

  it("keeps Add Files busy in a search view shown again while the import it started elsewhere runs", async () => {
    let answer: (v: unknown) => void = () => undefined;
    stubNative(base({ import_files: () => new Promise((resolve) => (answer = resolve)), import_state: { state: "running", done: 0, total: 2 }, watched_folders: [], library_info: { state: "unavailable" }, export_state: { state: "idle" } }));
    act(() => render(<MainView />, root));
    await settle();
    const add = () => root.querySelector<HTMLButtonElement>(".add-files")!;
    act(() => add().click());
    await settle();
    await command("goSettings");
    await command("goSearch");
    expect(add().textContent).toContain("Adding Files");
    expect(add().disabled).toBe(true);
    answer({ cancelled: false, created: 2, duplicates: 0, skipped: 0, failed: 0 });
    await settle();
    expect(add().textContent).toContain("Add Files…");
    expect(add().disabled).toBe(false);
  });

  it("shows the search section disabled, not a text, until the first status arrives", async () => {
    stubNative(base({ app_status: () => new Promise(() => undefined) }));
    act(() => render(<MainView />, root));
    await settle();
    const body = root.querySelector(".main-body")!;
    expect(body.textContent).not.toContain("Opening library");
    expect(visible("SearchView")).toBe(true);
    expect(body.querySelector<HTMLInputElement>("input[type=search], input")!.disabled).toBe(true);
    expect(body.querySelector<HTMLButtonElement>(".add-files")!.disabled).toBe(true);
  });

  it("shows the Find Similar token's title without the override that fakes a type, its name isolated", async () => {
    stubNative(base());
    act(() => render(<MainView />, root));
    await settle();
    act(() => {
      globalThis.dispatchEvent(new CustomEvent("fennu:command", { detail: { kind: "findSimilar", id: "m1", title: "invoice\u202Efdp.exe.txt" }, cancelable: true }));
    });
    await settle();
    const token = root.querySelector(".token")!;
    expect(token.textContent).toContain("Similar to “invoicefdp.exe.txt”");
    expect(token.querySelector("bdi")!.textContent).toBe("invoicefdp.exe");
    // The sentence and the remove button are the token's only pieces: its gap parts nothing else.
    expect([...token.childNodes].map((n) => n.nodeName)).toEqual(["SPAN", "BUTTON"]);
  });

  it.each([
    [{ state: "noAccess" }, {}, "Fennu can’t use the microphone. Allow it in System Settings › Privacy & Security › Microphone.", true],
    [{ state: "failed" }, {}, "The voice note couldn’t be saved. Try again.", true],
    [{ state: "disk_full" }, {}, "Your disk is full. You can still search, forget memories and export, but nothing new can be added until there’s free space.", true],
    [{ state: "paused" }, {}, null, false],
    // With the banner up the same words are not said again under it.
    [{ state: "disk_full" }, { app_status: { ...status(), diskFull: true } }, null, false],
  ])("draws the voice note's message for %j (%j) as %j, a failure: %s", async (reply, extra, text, failure) => {
    stubNative(base({ start_voice_note: reply, ...extra }));
    act(() => render(<MainView />, root));
    await settle();
    await command("goNewVoiceNote");
    const line = root.querySelector(".search-message");
    if (text !== null) expect(line!.textContent).toBe(`${text} Dismiss`);
    expect(line === null ? null : line.classList.contains("alert")).toBe(text === null && reply.state === "disk_full" ? null : failure);
    expect(root.textContent!.split("Your disk is full.").length - 1).toBe(reply.state === "disk_full" ? 1 : 0);
  });

  it("shows a voice note's message in the search section with Dismiss, and not in other sections", async () => {
    stubNative(base({ start_voice_note: { state: "noAccess" } }));
    act(() => render(<MainView />, root));
    await settle();
    const text = "Fennu can’t use the microphone. Allow it in System Settings › Privacy & Security › Microphone.";
    const shown = () => root.textContent!.includes(text);
    await command("goNewVoiceNote");
    expect(shown()).toBe(true);
    await click("Dismiss");
    expect(shown()).toBe(false);
    await command("goNewVoiceNote");
    expect(shown()).toBe(true);
    await command("goSettings");
    expect(shown()).toBe(false);
  });
});

describe("search view", () => {
  it("makes the field read-only with the listening and working placeholders during voice search", async () => {
    let finish: (v: unknown) => void = () => undefined;
    stubNative(
      base({
        start_dictation: { state: "listening" },
        dictation_level: 0.2,
        finish_dictation: () => new Promise((r) => (finish = r)),
      }),
    );
    act(() => render(<MainView />, root));
    await settle();
    const field = () => root.querySelector<HTMLInputElement>("#search-field")!;
    expect([field().readOnly, field().placeholder]).toEqual([false, "What do you remember?"]);
    await click("Search by voice");
    expect([field().readOnly, field().placeholder]).toEqual([true, "Listening…"]);
    await click("Stop listening and search");
    expect([field().readOnly, field().placeholder]).toEqual([true, "Turning speech into text…"]);
    finish({ state: "text", text: "lease" });
    await settle();
    expect([field().readOnly, field().value]).toEqual([false, "lease"]);
  });
});

describe("timeline view", () => {
  let observers: ((entries: { isIntersecting: boolean }[]) => void)[] = [];
  beforeEach(() => {
    observers = [];
    vi.stubGlobal(
      "IntersectionObserver",
      class {
        constructor(callback: (entries: { isIntersecting: boolean }[]) => void) {
          observers.push(callback);
        }
        observe() {}
        disconnect() {}
      },
    );
  });

  it("asks for the next page with the filter shown now, never the one before", async () => {
    const calls = stubNative({ timeline: (a: Record<string, unknown>) => PAGE(a.filter as string, a.after ? 3 : 0) });
    const show = (filter: "photos" | "documents") =>
      act(() => render(<TimelineView tick={0} libraryTick={0} active onChanged={() => undefined} onOpen={() => undefined} filter={filter} onFilter={() => undefined} />, root));
    show("photos");
    await settle();
    show("documents");
    await settle();
    act(() => observers.at(-1)!([{ isIntersecting: true }]));
    await settle();
    expect(calls.filter((c) => c.name === "timeline").map((c) => c.args)).toEqual([
      { filter: "photos", after: null },
      { filter: "documents", after: null },
      { filter: "documents", after: { when: 1_700_000_000_000 - 2 * 60_000, id: "documents-2" } },
    ]);
    expect(root.querySelectorAll("[id^=tl-]").length).toBe(6);
    expect(root.textContent).not.toContain("photos");
  });

  it("shows the loading state until its first page arrives", async () => {
    let answer: (v: unknown) => void = () => undefined;
    stubNative({ timeline: () => new Promise((resolve) => (answer = resolve)) });
    act(() => render(<TimelineView tick={0} libraryTick={0} active onChanged={() => undefined} onOpen={() => undefined} filter="all" onFilter={() => undefined} />, root));
    await settle();
    expect(root.querySelector("[role=status]")?.textContent).toBe("Loading…");
    expect(root.querySelector(".timeline-list")).toBeNull();
    answer(PAGE("all"));
    await settle();
    expect(root.querySelector("[role=status]")).toBeNull();
    expect(root.querySelectorAll("[id^=tl-]").length).toBe(3);
  });

  it("lists its filter chips with photos before documents", async () => {
    stubNative({ timeline: PAGE("all") });
    act(() => render(<TimelineView tick={0} libraryTick={0} active onChanged={() => undefined} onOpen={() => undefined} filter="all" onFilter={() => undefined} />, root));
    await settle();
    expect([...root.querySelectorAll<HTMLInputElement>("input[name=timeline-filter]")].map((i) => i.value)).toEqual([
      "all",
      "photos",
      "documents",
      "recordings",
      "screenshots",
      "voiceNotes",
    ]);
  });
});

describe("sidebar", () => {
  it.each([
    ["linux", "Hide Sidebar (Ctrl+S)", "Shift+Ctrl+N"],
    ["windows", "Hide Sidebar (Ctrl+B)", "Ctrl+Shift+N"],
    ["mac", "Hide Sidebar (⌃⌘S)", "⌘⇧N"],
  ] as const)("on %s names the keys the menu binds: %s", async (platform: Platform, title, note) => {
    setPlatform(platform);
    stubNative({ library_info: { state: "unavailable" }, chats_setting: { keep: false }, chat_list: [] });
    act(() =>
      render(
        <Sidebar
          view="search"
          filter="all"
          onSection={() => undefined}
          onFilter={() => undefined}
          openChat={null}
          onChat={() => undefined}
          status={status()}
          counter={0}
          collapsed={false}
          onToggle={() => undefined}
        />,
        root,
      ),
    );
    await settle();
    expect(root.querySelector(".sidebar-toggle")!.getAttribute("title")).toBe(title);
    expect(menuShortcut("app.new_voice_note")).toBe(note);
  });
});
