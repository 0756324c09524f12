import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { CLOSE_AFTER_FAILURE_MS, CLOSE_AFTER_SAVED_MS, RECORDER_POLL_MS, RecorderView } from "../src/views/recorder";
import {
  isVoiceNoteKey,
  LevelMeter,
  NOTE_LIMIT_MS,
  pushLevel,
  useVoiceNoteRecorder,
  VoiceNoteDialog,
} from "../src/views/voiceNote";
import { useVoiceSearch, VOICE_LEVEL_POLL_MS, VOICE_LIMIT_MS, VoiceSearchButton } from "../src/views/voiceSearch";
import { setPlatform } from "../src/platform";
import { stubNative } from "./stub";

let root: HTMLElement;
beforeEach(() => {
  vi.useFakeTimers();
  root = document.createElement("div");
  document.body.append(root);
});
afterEach(() => {
  act(() => render(null, root));
  root.remove();
  vi.useRealTimers();
});

const advance = (ms: number) =>
  act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
const button = (text: string) =>
  [...root.querySelectorAll("button")].find((b) => b.textContent === text || b.getAttribute("aria-label") === text)!;
const names = (calls: { name: string }[]) => calls.map((c) => c.name).filter((n) => n !== "dictation_level");

describe("level meter", () => {
  it("keeps the last seven values and draws bars of at least 4 px", () => {
    let levels = [0, 0, 0, 0, 0, 0, 0];
    for (const v of [0.5, 1, 2, Number.NaN, "x", 0.01]) levels = pushLevel(levels, v);
    expect(levels).toEqual([0, 0.5, 1, 1, 0, 0, 0.01]);
    act(() => render(<LevelMeter levels={levels} active />, root));
    const heights = [...root.querySelectorAll<HTMLElement>(".level-bar")].map((b) => b.style.height);
    expect(heights).toEqual(["4px", "16px", "32px", "32px", "4px", "4px", "4px"]);
    act(() => render(<LevelMeter levels={levels} active={false} />, root));
    expect([...root.querySelectorAll<HTMLElement>(".level-bar")].every((b) => b.style.height === "4px")).toBe(true);
  });

  it("takes the primary modifier with Shift and N only", () => {
    setPlatform("linux");
    const key = (init: KeyboardEventInit) => isVoiceNoteKey(new KeyboardEvent("keydown", init));
    expect(key({ key: "N", ctrlKey: true, shiftKey: true })).toBe(true);
    expect(key({ key: "n", ctrlKey: true, shiftKey: true })).toBe(true);
    expect(key({ key: "N", ctrlKey: true, shiftKey: true, altKey: true })).toBe(false);
    expect(key({ key: "N", ctrlKey: true, shiftKey: true, metaKey: true })).toBe(false);
    expect(key({ key: "N", ctrlKey: true })).toBe(false);
  });
});

function DialogHost({ onSaved, show = true }: { onSaved: (id: string) => void; show?: boolean }) {
  const recorder = useVoiceNoteRecorder(onSaved);
  return show ? (
    <div>
      <button type="button" onClick={recorder.start}>
        start
      </button>
      <span class="message">{recorder.message ?? ""}</span>
      <VoiceNoteDialog recorder={recorder} />
    </div>
  ) : null;
}

describe("voice note dialog", () => {
  it("records, shows the time and level, and saves with the title", async () => {
    const calls = stubNative({
      start_voice_note: { state: "listening" },
      dictation_level: 0.5,
      finish_voice_note: { state: "saved", id: "m1" },
    });
    const saved = vi.fn();
    act(() => render(<DialogHost onSaved={saved} />, root));
    expect(root.querySelector(".note-dialog")).toBeNull();
    button("start").click();
    await advance(0);
    expect(root.querySelector('[role="dialog"]')?.getAttribute("aria-label")).toBe("New voice note");
    await advance(2000);
    expect(root.querySelector(".note-timer")?.textContent).toBe("0:02");
    expect(root.querySelector<HTMLElement>(".level-bar:last-child")?.style.height).toBe("16px");
    button("start").click(); // a second start while recording is ignored
    button("Done").click();
    await advance(0);
    expect(saved).toHaveBeenCalledWith("m1");
    expect(root.querySelector(".note-dialog")).toBeNull();
    const finish = calls.find((c) => c.name === "finish_voice_note")!;
    expect(finish.args.title).toMatch(/^Voice note, /);
    expect(names(calls)).toEqual(["start_voice_note", "finish_voice_note"]);
  });

  it("stops its timer at 30 minutes and still saves", async () => {
    stubNative({ start_voice_note: { state: "listening" }, finish_voice_note: { state: "empty" } });
    act(() => render(<DialogHost onSaved={() => {}} />, root));
    button("start").click();
    await advance(NOTE_LIMIT_MS + 5000);
    expect(root.querySelector(".note-timer")?.textContent).toBe("30:00");
    expect(root.querySelector(".note-limit")?.textContent).toContain("up to 30 minutes");
    expect(root.querySelector(".note-dot.pulsing")).toBeNull();
    button("Done").click();
    await advance(0);
    expect(root.querySelector(".message")?.textContent).toBe("note.empty");
  });

  it("says a note refused for a full disk in the disk-full words, that a kept one waits for room, and whether it outlasts quit", async () => {
    for (const [reply, key] of [
      [{ state: "disk_full" }, "library.diskFull"],
      [{ state: "disk_full", kept: false }, "library.diskFull"],
      [{ state: "disk_full", kept: true }, "note.diskFull"],
      [{ state: "disk_full", kept: true, untilQuit: true }, "note.diskFullUntilQuit"],
      [{ state: "kept" }, "note.kept"],
      [{ state: "retry" }, "note.retry"],
    ] as const) {
      act(() => render(null, root));
      stubNative({ start_voice_note: { state: "listening" }, finish_voice_note: reply });
      act(() => render(<DialogHost onSaved={() => {}} />, root));
      button("start").click();
      await advance(0);
      button("Done").click();
      await advance(0);
      expect(root.querySelector(".message")?.textContent).toBe(key);
    }
  });

  it("turns refusals into messages and cancels on Escape or when dropped", async () => {
    const answers: Record<string, unknown> = { start_voice_note: { state: "paused" } };
    const calls = stubNative({ start_voice_note: () => answers.start_voice_note });
    act(() => render(<DialogHost onSaved={() => {}} />, root));
    for (const [state, key] of [
      ["paused", "privacy.noteRefused"],
      ["noAccess", "voice.noAccess"],
      ["failed", "note.failed"],
      ["disk_full", "library.diskFull"],
      ["noLibrary", "note.noLibrary"],
    ]) {
      answers.start_voice_note = { state };
      button("start").click();
      await advance(0);
      expect(root.querySelector(".message")?.textContent).toBe(key);
      expect(root.querySelector(".note-dialog")).toBeNull();
    }
    answers.start_voice_note = { state: "listening" };
    button("start").click();
    await advance(0);
    const escape = new KeyboardEvent("keydown", { key: "Escape", cancelable: true });
    act(() => {
      globalThis.dispatchEvent(escape);
    });
    expect(escape.defaultPrevented).toBe(true);
    expect(root.querySelector(".note-dialog")).toBeNull();
    button("start").click();
    await advance(0);
    act(() => render(<DialogHost onSaved={() => {}} show={false} />, root));
    act(() => render(null, root));
    await advance(0);
    expect(names(calls).filter((n) => n === "cancel_dictation")).toHaveLength(2);
  });
});

describe("recorder window", () => {
  it("shows the native time, saves when the native side stops and closes after 1.2 s", async () => {
    let state: unknown = { recording: true, elapsedMs: 65_000 };
    const calls = stubNative(
      { recorder_state: () => state, dictation_level: 0.25, finish_voice_note: { state: "saved", id: "m" } },
      "recorder",
    );
    act(() => render(<RecorderView />, root));
    await advance(RECORDER_POLL_MS);
    expect(root.querySelector(".note-timer")?.textContent).toBe("1:05");
    state = { recording: false, elapsedMs: 66_000 };
    await advance(RECORDER_POLL_MS);
    expect(root.querySelector(".note-status")?.textContent).toBe("Saved to Fennu");
    expect(root.querySelector(".note-dot.done")).not.toBeNull();
    await advance(CLOSE_AFTER_SAVED_MS - 1);
    expect(names(calls)).not.toContain("close_recorder");
    await advance(1);
    expect(names(calls).filter((n) => n !== "recorder_state")).toEqual(["finish_voice_note", "close_recorder"]);
  });

  it("keeps a failure on screen for 3 s, and closes at once when nothing is recording", async () => {
    const calls = stubNative(
      { recorder_state: { recording: true, elapsedMs: 0 }, finish_voice_note: { state: "empty" } },
      "recorder",
    );
    act(() => render(<RecorderView />, root));
    await advance(RECORDER_POLL_MS);
    button("Done").click();
    await advance(0);
    expect(root.querySelector(".note-status")?.textContent).toBe("That recording was too short to keep.");
    await advance(CLOSE_AFTER_FAILURE_MS);
    expect(names(calls)).toContain("close_recorder");

    act(() => render(null, root));
    const gone = stubNative({ recorder_state: null }, "recorder");
    act(() => render(<RecorderView />, root));
    await advance(RECORDER_POLL_MS * 3);
    expect(names(gone)).toEqual(["recorder_state", "close_recorder"]);
  });

  it("tells a note refused for a full disk why, and finishes by itself when its disk ran out of room", async () => {
    stubNative({ recorder_state: { recording: true, elapsedMs: 0 }, finish_voice_note: { state: "disk_full" } }, "recorder");
    act(() => render(<RecorderView />, root));
    await advance(RECORDER_POLL_MS);
    button("Done").click();
    await advance(0);
    expect(root.querySelector(".note-status")?.textContent).toBe(
      "Your disk is full. You can still search, forget memories and export, but nothing new can be added until there’s free space.",
    );

    act(() => render(null, root));
    let state = { recording: true, elapsedMs: 0 };
    const calls = stubNative(
      { recorder_state: () => state, finish_voice_note: { state: "disk_full", kept: true } },
      "recorder",
    );
    act(() => render(<RecorderView />, root));
    await advance(RECORDER_POLL_MS);
    state = { recording: false, elapsedMs: 100 }; // the native side ended it: no room left
    await advance(RECORDER_POLL_MS);
    expect(root.querySelector(".note-status")?.textContent).toBe(
      "Your disk is full. Fennu kept this voice note and will save it as soon as there’s free space.",
    );
    expect(names(calls).filter((n) => n === "finish_voice_note")).toHaveLength(1);
  });

  // A failure in the danger colour, as an alert; a saved note or a too short one quiet, as the saved one is.
  it.each([
    [{ state: "failed" }, "The voice note couldn’t be saved. Try again.", true],
    [{ state: "disk_full" }, "Your disk is full. You can still search, forget memories and export, but nothing new can be added until there’s free space.", true],
    [{ state: "saved", id: "m" }, "Saved to Fennu", false],
    [{ state: "empty" }, "That recording was too short to keep.", false],
    [{ state: "disk_full", kept: true }, "Your disk is full. Fennu kept this voice note and will save it as soon as there’s free space.", false],
  ])("draws the end %j as %j, a failure: %s", async (reply, text, failure) => {
    stubNative({ recorder_state: { recording: true, elapsedMs: 0 }, finish_voice_note: reply }, "recorder");
    act(() => render(<RecorderView />, root));
    await advance(RECORDER_POLL_MS);
    button("Done").click();
    await advance(0);
    const status = root.querySelector(".note-status")!;
    expect(status.textContent).toBe(text);
    expect(status.classList.contains("alert")).toBe(failure);
    expect(status.getAttribute("role")).toBe(failure ? "alert" : "status");
    expect(root.querySelector(failure ? ".note-dot.failed" : ".note-dot.done")).not.toBeNull();
  });

  it("cancels, then closes", async () => {
    const calls = stubNative({ recorder_state: { recording: true, elapsedMs: 0 } }, "recorder");
    act(() => render(<RecorderView />, root));
    await advance(RECORDER_POLL_MS);
    button("Cancel").click();
    await advance(RECORDER_POLL_MS * 2);
    expect(names(calls)).toEqual(["recorder_state", "cancel_dictation", "close_recorder"]);
  });
});

function SearchHost({ heard }: { heard: (t: string) => void }) {
  const voice = useVoiceSearch(heard);
  return (
    <div>
      <VoiceSearchButton phase={voice.phase} level={voice.level} onToggle={voice.toggle} />
      <span class="message">{voice.message ?? ""}</span>
    </div>
  );
}

describe("voice search", () => {
  it("listens with a level ring and hands over the heard text", async () => {
    const calls = stubNative({
      start_dictation: { state: "listening" },
      dictation_level: 0.5,
      finish_dictation: { state: "text", text: "invoice" },
    });
    const heard = vi.fn();
    act(() => render(<SearchHost heard={heard} />, root));
    button("Search by voice").click();
    await advance(0);
    await advance(VOICE_LEVEL_POLL_MS);
    const mic = button("Stop listening and search");
    expect(mic.getAttribute("aria-pressed")).toBe("true");
    expect(mic.style.boxShadow).toContain("5px");
    mic.click();
    await advance(0);
    expect(heard).toHaveBeenCalledWith("invoice");
    expect(names(calls)).toEqual(["start_dictation", "finish_dictation"]);
  });

  it("finishes by itself after 30 s and cancels on Escape", async () => {
    const calls = stubNative({ start_dictation: { state: "listening" }, finish_dictation: { state: "empty" } });
    act(() => render(<SearchHost heard={() => {}} />, root));
    button("Search by voice").click();
    await advance(0);
    await advance(VOICE_LIMIT_MS - 1);
    expect(names(calls)).toEqual(["start_dictation"]);
    await advance(1);
    expect(root.querySelector(".message")?.textContent).toBe("voice.empty");
    button("Search by voice").click();
    await advance(0);
    const escape = new KeyboardEvent("keydown", { key: "Escape", cancelable: true });
    act(() => {
      globalThis.dispatchEvent(escape);
    });
    expect(escape.defaultPrevented).toBe(true);
    const late = new KeyboardEvent("keydown", { key: "Escape", cancelable: true });
    globalThis.dispatchEvent(late);
    expect(late.defaultPrevented).toBe(false);
    expect(names(calls)).toEqual(["start_dictation", "finish_dictation", "start_dictation", "cancel_dictation"]);
  });

  it("explains refusals", async () => {
    const answers: Record<string, unknown> = {};
    stubNative({ start_dictation: () => answers.start_dictation });
    act(() => render(<SearchHost heard={() => {}} />, root));
    for (const [state, key] of [
      ["needsModel", "voice.needsModel"],
      ["unavailable", "voice.unavailable"],
      ["noAccess", "voice.noAccess"],
      ["failed", "voice.failed"],
    ]) {
      answers.start_dictation = { state };
      button("Search by voice").click();
      await advance(0);
      expect(root.querySelector(".message")?.textContent).toBe(key);
    }
  });
});
