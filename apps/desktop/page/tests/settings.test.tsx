import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { loadBuildChannel } from "../src/buildChannel";
import { CHATS_CHANGED_EVENT } from "../src/commandBus";
import { setLocale } from "../src/i18n/catalog";
import { featureNote } from "../src/views/settings/SearchPrivacySettings";
import { BATTERY_POLL_MS, SettingsView, tabForKey } from "../src/views/settings/SettingsView";
import { CrashReportsSwitch, downloadPercent, KeepChatsSwitch, MODEL_POLL_MS, ModelDownload } from "../src/views/settings/SharedPieces";
import { setPlatform } from "../src/platform";
import { flush, stubNative, type Call } from "./stub";

let root: HTMLElement;
beforeEach(() => {
  root = document.createElement("div");
  document.body.append(root);
});
afterEach(async () => {
  act(() => render(null, root));
  root.remove();
  stubNative({ build_channel: null });
  await loadBuildChannel();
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
const button = (text: string) =>
  [...root.querySelectorAll("button")].find((b) => b.textContent === text || b.getAttribute("aria-label") === text) as
    | HTMLButtonElement
    | undefined;
const click = async (el: Element | undefined) => {
  if (!el) throw new Error("nothing to click");
  act(() => (el as HTMLElement).click());
  await settle();
};
const text = () => root.textContent ?? "";
const named = (calls: Call[], name: string) => calls.filter((c) => c.name === name);
const switchIn = (selector: string) => root.querySelector(`${selector} [role=switch]`) as HTMLButtonElement;

describe("model download", () => {
  it.each([
    [0, 0, 0],
    [1, 3, 33],
    [2, 3, 67],
    [5, 4, 100],
  ])("%d of %d bytes is %d percent", (done, total, percent) => {
    expect(downloadPercent(done, total)).toBe(percent);
  });

  it.each([
    ["ready", "Downloaded. Every search feature runs on this Mac."],
    ["off", "Downloaded. Every search feature runs on this Mac."],
    ["starting", "Downloaded. Getting search by meaning ready."],
    ["models_missing", "Downloaded. Getting search by meaning ready."],
    [undefined, "Downloaded. Getting search by meaning ready."],
    ["unavailable", "Downloaded, but search by meaning couldn’t start. Exact-word search still works."],
  ])("installed with search %s says so", async (search, line) => {
    stubNative({ model_status: { state: "installed" } });
    act(() => render(<ModelDownload feature="all" search={search} />, root));
    expect(text()).toBe("");
    await settle();
    expect(text()).toBe(line);
  });

  it("on Linux says what brings back search by meaning that couldn’t start", async () => {
    setPlatform("linux");
    stubNative({ model_status: { state: "installed" } });
    act(() => render(<ModelDownload feature="all" search="unavailable" />, root));
    await settle();
    expect(text()).toBe("Downloaded, but search by meaning couldn’t start. Exact-word search still works. Reinstalling Fennu brings it back.");
  });

  it("polls every 500 ms while downloading, and tells the caller once when it ends", async () => {
    vi.useFakeTimers();
    // Entering the downloading state starts the chain afresh: the first answer is asked twice.
    const answers = [
      { state: "downloading", doneBytes: 1_500_000, totalBytes: 3_000_000 },
      { state: "downloading", doneBytes: 1_500_000, totalBytes: 3_000_000 },
      { state: "downloading", doneBytes: 2_999_000, totalBytes: 3_000_000 },
      { state: "installed" },
    ];
    const calls = stubNative({ model_status: () => answers.shift() ?? { state: "installed" } });
    const changed = vi.fn();
    act(() => render(<ModelDownload feature="all" search="starting" onChanged={changed} />, root));
    await settle();
    expect((root.querySelector("progress") as HTMLProgressElement).value).toBe(50);
    expect(root.querySelector("progress")?.getAttribute("aria-label")).toBe("Download progress");
    expect(text()).toContain("Downloading 1.5 MB of 3 MB. You can keep using Fennu.");
    await advance(MODEL_POLL_MS);
    expect((root.querySelector("progress") as HTMLProgressElement).value).toBe(100);
    await advance(MODEL_POLL_MS);
    expect(changed).toHaveBeenCalledOnce();
    expect(text()).toBe("Downloaded. Getting search by meaning ready.");
    const count = named(calls, "model_status").length;
    await advance(MODEL_POLL_MS * 4);
    expect(named(calls, "model_status").length).toBe(count);
    expect(changed).toHaveBeenCalledOnce();
    expect(calls.every((c) => c.name !== "model_status" || c.args.feature === "all")).toBe(true);
  });

  it("a disk failure names the whole download's size; Try again restarts from the last known total", async () => {
    vi.useFakeTimers();
    let status: unknown = { state: "failed", code: "disk", totalBytes: 2_400_000_000 };
    const calls = stubNative({ model_status: () => status, download_models: null });
    act(() => render(<ModelDownload feature="all" />, root));
    await settle();
    expect(root.querySelector("[role=alert]")?.textContent).toBe(
      "The download couldn’t be saved. Make sure about 2.4 GB of disk space is free, then try again.",
    );
    expect(text()).toContain("Download once. After that, everything runs on this Mac, with no internet needed.");
    status = { state: "downloading", doneBytes: 0, totalBytes: 2_400_000_000 };
    await click(button("Try again"));
    expect(named(calls, "download_models")[0]?.args).toEqual({ feature: "all" });
    expect((root.querySelector("progress") as HTMLProgressElement).value).toBe(0);
    expect(text()).toContain("Downloading 0 bytes of 2.4 GB.");
    await click(button("Cancel"));
    expect(named(calls, "cancel_model_download")[0]?.args).toEqual({ feature: "all" });
  });

  it.each([
    ["network", 5, "The download stopped. Check your internet connection, then try again. The download continues from where it stopped."],
    ["network", 0, "The download stopped. Check your internet connection, then try again."],
    ["network", undefined, "The download stopped. Check your internet connection, then try again."],
    ["verification", undefined, "The download didn’t pass Fennu’s safety check, so it was deleted. Try again."],
  ])("a %s failure with %o bytes kept explains itself and offers Try again", async (code, partialBytes, line) => {
    stubNative({ model_status: { state: "failed", code, partialBytes } });
    act(() => render(<ModelDownload feature="all" />, root));
    await settle();
    expect(root.querySelector("[role=alert]")?.textContent).toBe(line);
    expect(button("Try again")).toBeTruthy();
  });

  // A download of everything says what happened and, for one file, which feature it held back.
  it.each([
    [
      { state: "failed", code: "network", reason: "unreachable", feature: "search", file: "a.gguf", totalBytes: 9 },
      "Fennu couldn’t reach the download server. Check your internet connection, then try again.",
    ],
    [
      { state: "failed", code: "network", reason: "notAtSource", feature: "rerank", file: "Qwen3-VL-Reranker-2B.Q8_0.gguf", totalBytes: 9 },
      "“Check the closest matches” wasn’t downloaded: its file Qwen3-VL-Reranker-2B.Q8_0.gguf isn’t where Fennu downloads it from. Try again later.",
    ],
    [
      { state: "failed", code: "verification", reason: "verification", feature: "rerank", file: "Qwen3-VL-Reranker-2B.mmproj-f16.gguf", totalBytes: 9 },
      "“Check the closest matches” wasn’t downloaded: its file Qwen3-VL-Reranker-2B.mmproj-f16.gguf didn’t pass Fennu’s safety check, so it was deleted. Try again.",
    ],
    // A busy server or a broken transfer: it continues only when bytes were kept.
    [
      { state: "failed", code: "network", reason: "stopped", feature: "speech", file: "ggml-base-q5_1.bin", totalBytes: 9, partialBytes: 4 },
      "“Search what’s said in recordings and videos” wasn’t downloaded: the download of its file ggml-base-q5_1.bin stopped. Check your internet connection, then try again. The download continues from where it stopped.",
    ],
    [
      { state: "failed", code: "network", reason: "stopped", feature: "answers", file: "answer.gguf", totalBytes: 9, partialBytes: 0 },
      "“Answer questions from your files” wasn’t downloaded: the download of its file answer.gguf stopped. Check your internet connection, then try again.",
    ],
    [
      { state: "failed", code: "network", reason: "stopped", feature: "search", file: "text.gguf", totalBytes: 9 },
      "“Search by meaning” wasn’t downloaded: the download of its file text.gguf stopped. Check your internet connection, then try again.",
    ],
    [
      { state: "failed", code: "verification", reason: "verification", totalBytes: 0 },
      "The download didn’t pass Fennu’s safety check, so it was deleted. Try again.",
    ],
    // Refused, or stopped, before it took the room the library keeps for forgetting.
    [
      { state: "failed", code: "disk", reason: "diskFull", feature: "search", file: "text.gguf", totalBytes: 9 },
      "Your disk is full. You can still search, forget memories and export, but nothing new can be added until there’s free space.",
    ],
  ])("a failure of %j reads: %s", async (status, line) => {
    stubNative({ model_status: status });
    act(() => render(<ModelDownload feature="all" />, root));
    await settle();
    expect(root.querySelector("[role=alert]")?.textContent).toBe(line);
    expect(button("Try again")).toBeTruthy();
  });

  // After a restart the download table is empty: the partial files are what tell of the attempt.
  it.each([
    // An attempt that wrote nothing left nothing to continue from.
    [{ state: "missing", totalBytes: 8_200_000_000, partialBytes: 0 }, null],
    [{ state: "missing", totalBytes: 8_200_000_000, partialBytes: 1_000_000_000 }, "An earlier download stopped after 1 GB of 8.2 GB. Download continues from where it stopped."],
    [{ state: "missing", totalBytes: 8_200_000_000 }, null],
    [{ state: "failed", code: "network", totalBytes: 8_200_000_000, partialBytes: 5 }, null],
  ])("a status of %j tells of an earlier attempt: %s", async (status, line) => {
    stubNative({ model_status: status });
    act(() => render(<ModelDownload feature="all" />, root));
    await settle();
    expect(root.querySelector("[data-stopped]")?.textContent ?? null).toBe(line);
    expect(button(status.state === "failed" ? "Try again" : "Download")).toBeTruthy();
  });

  it.each([{ state: "missing", totalBytes: 9 }, { state: "failed", code: "disk", reason: "diskFull", totalBytes: 9 }])(
    "while the disk is full, the button of a %j download is off, as Add Files is",
    async (status) => {
      const calls = stubNative({ model_status: status, download_models: null });
      act(() => render(<ModelDownload feature="all" diskFull />, root));
      await settle();
      const offered = button(status.state === "failed" ? "Try again" : "Download") as HTMLButtonElement;
      expect(offered.disabled).toBe(true);
      await click(offered);
      expect(named(calls, "download_models")).toEqual([]);
    },
  );

  it("a failed download call changes nothing; a missing model offers Download", async () => {
    stubNative({ model_status: { state: "missing" }, download_models: new Error("no") });
    act(() => render(<ModelDownload feature="all" />, root));
    await settle();
    await click(button("Download"));
    expect(root.querySelector("progress")).toBeNull();
    expect(button("Download")).toBeTruthy();
  });
});

describe("kept chats and crash reports", () => {
  it("turning keeping off with no kept chats sends no confirmation texts", async () => {
    const calls = stubNative({ chats_setting: { keep: true, saved: 0 }, set_keep_chats: { state: "off" } });
    act(() => render(<KeepChatsSwitch />, root));
    await settle();
    expect(button("Delete All Chats…")).toBeUndefined();
    await click(root.querySelector("[role=switch]")!);
    expect(named(calls, "set_keep_chats")[0]?.args).toEqual({ on: false, confirm: null });
  });

  it("with kept chats the native dialog gets the texts; every reply reloads through the chats event", async () => {
    const calls = stubNative({ chats_setting: { keep: true, saved: 3 }, set_keep_chats: { state: "failed" } });
    const heard = vi.fn();
    globalThis.addEventListener(CHATS_CHANGED_EVENT, heard);
    act(() => render(<KeepChatsSwitch />, root));
    await settle();
    await click(root.querySelector("[role=switch]")!);
    globalThis.removeEventListener(CHATS_CHANGED_EVENT, heard);
    expect(named(calls, "set_keep_chats")[0]?.args).toEqual({
      on: false,
      confirm: {
        title: "Stop keeping chats?",
        message: "You have 3 kept chats. Delete them now, or keep them to read in the sidebar without adding to them.",
        confirm: "Delete Chats",
        cancel: "Keep to Read",
      },
    });
    expect(heard).toHaveBeenCalledOnce();
    expect(named(calls, "chats_setting")).toHaveLength(2);
    expect(root.querySelector("[role=alert]")?.textContent).toBe("The change couldn’t be made. Try again.");
  });

  it.each([
    ["deleted", true, false],
    ["notFound", true, false],
    ["cancelled", false, false],
    ["failed", false, true],
  ])("Delete All Chats answered %s: reload %s, failure %s", async (state, reload, failure) => {
    const calls = stubNative({ chats_setting: { keep: true, saved: 1 }, chat_delete_all: { state } });
    act(() => render(<KeepChatsSwitch />, root));
    await settle();
    expect(text()).toContain("1 chat kept");
    await click(button("Delete All Chats…"));
    expect(named(calls, "chat_delete_all")[0]?.args).toEqual({
      confirm: {
        title: "Delete 1 kept chat?",
        message: "They’re deleted for good. The files they used stay in Fennu.",
        confirm: "Delete All",
        cancel: "Cancel",
      },
    });
    expect(named(calls, "chats_setting")).toHaveLength(reload ? 2 : 1);
    expect(root.querySelector("[role=alert]") !== null).toBe(failure);
  });

  it("a failed first load hides the piece", async () => {
    stubNative({ chats_setting: null, crash_reports: new Error("x") });
    act(() =>
      render(
        <>
          <KeepChatsSwitch />
          <CrashReportsSwitch />
        </>,
        root,
      ),
    );
    await settle();
    expect(root.innerHTML).toBe("");
  });

  it.each([
    [true, "Waiting to send"],
    [false, "Kept on this Mac"],
  ])("a build that can send %s marks unsent reports %s", async (canSend, word) => {
    const at = Date.UTC(2026, 2, 9, 12);
    stubNative({ crash_reports: { enabled: true, canSend, reports: [{ at, sent: false, text: "panic at x" }, { at, sent: true, text: "y" }] } });
    act(() => render(<CrashReportsSwitch />, root));
    await settle();
    expect(root.querySelector(".crash-list")).toBeNull();
    await click(button("View What’s Sent"));
    expect([...root.querySelectorAll(".crash-when")].map((p) => p.textContent)).toEqual([`Mar 9, 2026 · ${word}`, "Mar 9, 2026 · Sent"]);
    expect(text()).toContain(canSend ? "Before a report is sent" : "This build keeps reports on this Mac only");
    await click(button("Hide Reports"));
    expect(root.querySelector(".crash-list")).toBeNull();
  });

  it("the crash switch reloads after a stored change and shows the failure otherwise", async () => {
    let stored = true;
    const calls = stubNative({ crash_reports: { enabled: false, canSend: false, reports: [] }, set_crash_reports: () => stored });
    act(() => render(<CrashReportsSwitch />, root));
    await settle();
    await click(root.querySelector("[role=switch]")!);
    expect(named(calls, "set_crash_reports")[0]?.args).toEqual({ on: true });
    expect(named(calls, "crash_reports")).toHaveLength(2);
    stored = false;
    await click(root.querySelector("[role=switch]")!);
    expect(root.querySelector("[role=alert]")?.textContent).toBe("That didn’t work. Try again.");
  });
});

const privacy = { on: false, set: vi.fn() };

function settingsAnswers(extra: Record<string, unknown> = {}) {
  return {
    shortcuts: { quickSearch: "alt+shift+Space" },
    battery_setting: { enabled: true, paused: null },
    set_battery_saver: true,
    update_settings: { version: "1.2.5", available: false, automatic: false },
    watched_folders: [],
    library_info: { state: "ready", activity: [] },
    export_state: { state: "idle" },
    model_status: { state: "missing" },
    feature_switches: [
      { name: "meaning", on: true, needsGpu: false, onProcessor: false },
      { name: "answers", on: true, needsGpu: true, onProcessor: false },
      { name: "image_text", on: true, needsGpu: false, onProcessor: false },
    ],
    set_feature_switch: true,
    chats_setting: { keep: false, saved: 0 },
    delete_audio_setting: false,
    set_delete_audio: true,
    recovery_status: { state: "set", kind: "key", createdAt: 1 },
    excluded_apps: [{ bundleId: "org.keepassxc.KeePassXC", name: "KeePassXC" }],
    permissions: { screenRecording: "allowed", microphone: "notAsked" },
    crash_reports: { enabled: false, canSend: false, reports: [] },
    ...extra,
  };
}

const tabSelected = () => root.querySelector("[role=tab][aria-selected=true]")?.id;

function renderSettings(props: Partial<Parameters<typeof SettingsView>[0]> = {}) {
  act(() => render(<SettingsView tick={0} privacy={privacy} onChanged={() => {}} {...props} />, root));
}

describe("settings view frame", () => {
  it.each([
    ["nothing stored", null, "settings-tab-general"],
    ["an unknown word", "advanced", "settings-tab-general"],
    ["a tab id", "privacy", "settings-tab-privacy"],
  ])("opens on the stored tab: %s", async (_, stored, tab) => {
    if (stored) localStorage.setItem("fennu.settingsTab", stored);
    stubNative(settingsAnswers());
    renderSettings();
    await settle();
    expect(tabSelected()).toBe(tab);
    expect(root.querySelector("[role=tabpanel]")?.getAttribute("aria-labelledby")).toBe(tab);
  });

  it.each([
    ["mac", false, false],
    ["linux", true, false],
    ["windows", true, true],
  ] as const)("credits on %s: the PDF engine %s, the sound model %s", async (platform, pdf, sounds) => {
    setPlatform(platform);
    stubNative(settingsAnswers());
    renderSettings();
    await settle();
    const text = root.textContent ?? "";
    expect(text).toContain("Fonts: Geist and Geist Mono");
    expect(text.includes("PDF reading: Poppler")).toBe(pdf);
    expect(text.includes("Sound recognition:")).toBe(sounds);
  });

  it.each([
    ["ArrowRight", "general", false, "library"],
    ["ArrowRight", "shortcuts", false, "general"],
    ["ArrowLeft", "general", false, "shortcuts"],
    ["ArrowLeft", "general", true, "library"],
    ["ArrowRight", "library", true, "general"],
    ["End", "library", false, "shortcuts"],
    ["Home", "privacy", true, "general"],
    ["Enter", "privacy", false, null],
  ] as const)("%s from %s (rtl %s) picks %s", (key, from, rtl, to) => {
    expect(tabForKey(key, from, rtl)).toBe(to);
  });

  it("keys on the tab list pick, store and focus tabs; only the current tab is reachable with Tab", async () => {
    stubNative(settingsAnswers());
    renderSettings();
    await settle();
    const list = root.querySelector("[role=tablist]")!;
    expect(list.getAttribute("aria-label")).toBe("Settings");
    const press = (key: string) => {
      const event = new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true });
      act(() => {
        list.querySelector("[aria-selected=true]")!.dispatchEvent(event);
      });
      return event;
    };
    expect(press("End").defaultPrevented).toBe(true);
    await settle();
    expect(tabSelected()).toBe("settings-tab-shortcuts");
    expect(document.activeElement?.id).toBe("settings-tab-shortcuts");
    expect(localStorage.getItem("fennu.settingsTab")).toBe("shortcuts");
    press("ArrowRight");
    await settle();
    expect(tabSelected()).toBe("settings-tab-general");
    expect([...root.querySelectorAll("[role=tab]")].map((t) => t.getAttribute("tabindex"))).toEqual(["0", "-1", "-1", "-1", "-1"]);
    expect(press("a").defaultPrevented).toBe(false);
  });

  it("in a right-to-left page the Left arrow moves to the next tab", async () => {
    setLocale("ar");
    stubNative(settingsAnswers());
    renderSettings();
    await settle();
    act(() => {
      root.querySelector("#settings-tab-general")!.dispatchEvent(new KeyboardEvent("keydown", { key: "ArrowLeft", bubbles: true }));
    });
    await settle();
    expect(tabSelected()).toBe("settings-tab-library");
  });

  it.each([
    ["recovery", "settings-tab-privacy"],
    ["section-export-title", "settings-tab-library"],
    ["section-models-title", "settings-tab-search"],
    ["no-such-section", "settings-tab-general"],
  ])("a request for %s opens %s and is reported taken", async (id, tab) => {
    stubNative(settingsAnswers());
    const shown = vi.fn();
    renderSettings({ section: { id }, onSectionShown: shown });
    await settle();
    expect(tabSelected()).toBe(tab);
    expect(shown).toHaveBeenCalledOnce();
    if (id !== "no-such-section") expect(root.querySelector(`#${id}`)).not.toBeNull();
  });

  it("the Shortcuts tab keeps its section and lists the keys read when the view opened", async () => {
    localStorage.setItem("fennu.settingsTab", "shortcuts");
    const calls = stubNative(settingsAnswers());
    renderSettings();
    await settle();
    expect(root.querySelector("#section-shortcut-title h2")?.textContent).toBe("Keyboard shortcuts");
    expect(root.querySelector(".key-cap")?.textContent).toBe("⌥⇧Space");
    expect(named(calls, "shortcuts")).toHaveLength(1);
  });

  it("a key cap names the key as the keyboard's layout prints it", async () => {
    localStorage.setItem("fennu.settingsTab", "shortcuts");
    stubNative(settingsAnswers({ shortcuts: { quickSearch: "alt+shift+Space", voiceNote: "control+alt+KeyZ", keyText: { KeyZ: "y" } } }));
    renderSettings();
    await settle();
    expect([...root.querySelectorAll(".key-cap")].map((k) => k.textContent)).toContain("⌃⌥Y");
  });
});

describe("general tab", () => {
  it("lists its sections in order; without the direct channel there is no Updates section", async () => {
    stubNative(settingsAnswers());
    renderSettings();
    await settle();
    expect([...root.querySelectorAll("section.settings-section")].map((s) => s.id)).toEqual([
      "section-settings-appearance",
      "section-battery-title",
      "section-language-title",
      "section-credits-title",
    ]);
    expect(text()).not.toContain("PDF reading");
  });

  it("the direct channel shows the version, and a build without an updater says so", async () => {
    stubNative({ ...settingsAnswers(), build_channel: "direct" });
    await loadBuildChannel();
    renderSettings();
    await settle();
    expect(root.querySelector("#section-updates-title")?.textContent).toContain("You have version 1.2.5.");
    expect(text()).toContain("This build doesn’t update itself.");
  });

  it("the updater's switch and check button send their commands", async () => {
    const calls = stubNative({
      ...settingsAnswers({ update_settings: { version: "1", available: true, automatic: true } }),
      build_channel: "direct",
      set_automatic_updates: false,
      check_for_updates: null,
    });
    await loadBuildChannel();
    renderSettings();
    await settle();
    await click(switchIn("#section-updates-title"));
    expect(named(calls, "set_automatic_updates")[0]?.args).toEqual({ on: false });
    expect(root.querySelector("#section-updates-title [role=alert]")?.textContent).toBe("That didn’t work. Try again.");
    await click(button("Check for Updates…"));
    expect(named(calls, "check_for_updates")).toHaveLength(1);
  });

  it("a theme card is chosen at once and stored", async () => {
    stubNative(settingsAnswers());
    renderSettings();
    await settle();
    const dark = root.querySelector("input[aria-label='Viza Ruzor']") as HTMLInputElement;
    act(() => dark.click());
    await settle();
    expect(localStorage.getItem("fennu.theme")).toBe("dark");
    expect(root.querySelector(".theme-card.chosen")?.getAttribute("data-theme-choice")).toBe("dark");
  });

  it("battery: the switch re-reads when stored, and the status line follows within 10 s", async () => {
    vi.useFakeTimers();
    let paused: string | null = null;
    const calls = stubNative(settingsAnswers({ battery_setting: () => ({ enabled: true, paused }) }));
    renderSettings();
    await settle();
    expect(text()).not.toContain("Waiting now");
    paused = "lowPowerMode";
    await advance(BATTERY_POLL_MS);
    expect(text()).toContain("Waiting now: Low Power Mode is on.");
    paused = "lowBattery";
    await advance(BATTERY_POLL_MS);
    expect(text()).toContain("Waiting now: the battery is low.");
    const before = named(calls, "battery_setting").length;
    await click(switchIn("#section-battery-title"));
    expect(named(calls, "set_battery_saver")[0]?.args).toEqual({ on: false });
    expect(named(calls, "battery_setting").length).toBe(before + 1);
  });

  it("battery: a refused change shows the failure line; a failed read leaves the section empty", async () => {
    stubNative(settingsAnswers({ set_battery_saver: false }));
    renderSettings();
    await settle();
    await click(switchIn("#section-battery-title"));
    expect(root.querySelector("#section-battery-title [role=alert]")?.textContent).toBe("The setting couldn’t be changed. Try again.");
    act(() => render(null, root));
    stubNative(settingsAnswers({ battery_setting: new Error("x") }));
    renderSettings();
    await settle();
    expect(root.querySelector("#section-battery-title .settings-panel")).toBeNull();
  });
});

describe("search tab", () => {
  beforeEach(() => localStorage.setItem("fennu.settingsTab", "search"));

  it.each([
    [{ name: "answers", on: true, needsGpu: true }, true, "features.needsGpu"],
    [{ name: "meaning", on: true }, false, "features.afterDownload"],
    [{ name: "image_text", on: true }, false, null],
    [{ name: "answers", on: true, onProcessor: true }, true, "features.onProcessor"],
    [{ name: "answers", on: true, onProcessor: true }, false, "features.afterDownload"],
  ])("the note of %j with models installed %s is %s", (feature, installed, note) => {
    expect(featureNote(feature, installed)).toBe(note);
  });

  it("draws the features with their notes; a needsGpu feature is off and disabled", async () => {
    stubNative(settingsAnswers());
    renderSettings();
    await settle();
    const answers = root.querySelector("[data-feature=answers]")!;
    expect(answers.querySelector("[role=switch]")?.getAttribute("aria-checked")).toBe("false");
    expect((answers.querySelector("[role=switch]") as HTMLButtonElement).disabled).toBe(true);
    expect(answers.textContent).toContain("with its sources. Needs a graphics card");
    expect(root.querySelector("[data-feature=meaning]")?.textContent).toContain("in any language. Works after the download.");
    expect(root.querySelector("[data-feature=image_text]")?.textContent).not.toContain("Works after the download.");
  });

  // The second look's files failing to download holds back that feature alone.
  it("notes a feature as waiting for the download only when its own group is missing", async () => {
    const calls = stubNative(
      settingsAnswers({
        model_status: (args: Record<string, unknown>) => ({ state: args.feature === "rerank" || args.feature === "all" ? "failed" : "installed" }),
        feature_switches: [
          { name: "meaning", on: true },
          { name: "rerank", on: true },
          { name: "speech", on: true },
          { name: "answers", on: true },
        ],
      }),
    );
    renderSettings();
    await settle();
    expect(root.querySelector("[data-feature=rerank]")?.textContent).toContain("Works after the download.");
    for (const name of ["meaning", "speech", "answers"])
      expect(root.querySelector(`[data-feature=${name}]`)?.textContent).not.toContain("Works after the download.");
    expect(new Set(named(calls, "model_status").map((c) => c.args.feature))).toEqual(new Set(["all", "search", "rerank", "speech", "answers"]));
  });

  it("a stored toggle changes that row only, without reading the list again", async () => {
    const changed = vi.fn();
    const calls = stubNative(settingsAnswers());
    renderSettings({ onChanged: changed });
    await settle();
    await click(switchIn("[data-feature=image_text]"));
    expect(named(calls, "set_feature_switch")[0]?.args).toEqual({ name: "image_text", on: false });
    expect(switchIn("[data-feature=image_text]").getAttribute("aria-checked")).toBe("false");
    expect(switchIn("[data-feature=meaning]").getAttribute("aria-checked")).toBe("true");
    expect(named(calls, "feature_switches")).toHaveLength(1);
    expect(changed).toHaveBeenCalledOnce();
  });

  it("a refused toggle shows the failure; tick re-reads the features", async () => {
    const calls = stubNative(settingsAnswers({ set_feature_switch: false }));
    renderSettings();
    await settle();
    await click(switchIn("[data-feature=meaning]"));
    expect(root.querySelector("#section-models-title [role=alert]")?.textContent).toBe("The setting couldn’t be changed. Try again.");
    renderSettings({ tick: 1 });
    await settle();
    expect(named(calls, "feature_switches")).toHaveLength(2);
  });

  it("recordings: the switch sends set_delete_audio and shows the stored value", async () => {
    const calls = stubNative(settingsAnswers());
    renderSettings();
    await settle();
    await click(switchIn("#section-delete-audio"));
    expect(named(calls, "set_delete_audio")[0]?.args).toEqual({ on: true });
    expect(switchIn("#section-delete-audio").getAttribute("aria-checked")).toBe("true");
  });

  it("lists the sections and the search patterns", async () => {
    stubNative(settingsAnswers());
    renderSettings();
    await settle();
    expect([...root.querySelectorAll("section.settings-section")].map((s) => s.id)).toEqual([
      "section-models-title",
      "section-chats",
      "section-delete-audio",
      "section-searching-title",
    ]);
    expect([...root.querySelectorAll(".tips-list dt")].map((d) => d.textContent)).toEqual([
      "inv*",
      "*voice",
      "*voi*",
      "gr?y",
      "\"quarterly report\"",
      "invoice OR receipt",
      "invoice -draft",
    ]);
  });
});

describe("privacy tab", () => {
  beforeEach(() => localStorage.setItem("fennu.settingsTab", "privacy"));

  it("lists the sections; the privacy row calls the hook", async () => {
    const set = vi.fn();
    stubNative(settingsAnswers());
    renderSettings({ privacy: { on: true, set } });
    await settle();
    expect([...root.querySelectorAll("section.settings-section")].map((s) => s.id)).toEqual([
      "section-privacy-title",
      "recovery",
      "section-excluded-title",
      "section-permissions-title",
      "crash-reports",
      "section-policy-title",
    ]);
    expect(switchIn("#section-privacy-title").getAttribute("aria-checked")).toBe("true");
    await click(switchIn("#section-privacy-title"));
    expect(set).toHaveBeenCalledWith(false);
  });

  it("excluded apps: a duplicate says so and the list is read again; remove sends the bundle id", async () => {
    const calls = stubNative(settingsAnswers({ add_excluded_app: { state: "duplicate" }, remove_excluded_app: false }));
    renderSettings();
    await settle();
    await click(button("Add App…"));
    expect(root.querySelector("#section-excluded-title [role=alert]")?.textContent).toBe("That app is already excluded.");
    expect(named(calls, "excluded_apps")).toHaveLength(2);
    await click(button("Remove KeePassXC"));
    expect(named(calls, "remove_excluded_app")[0]?.args).toEqual({ bundleId: "org.keepassxc.KeePassXC" });
    expect(root.querySelector("#section-excluded-title [role=alert]")?.textContent).toBe("That didn’t work. Try again.");
    expect(named(calls, "excluded_apps")).toHaveLength(3);
  });

  it.each([
    ["full", "You can exclude up to 100 apps. Remove one to add another."],
    ["badName", "That app’s file name has characters Fennu can’t keep, such as a tab or a line break. Rename the file, then try again."],
    ["done", undefined],
  ])("excluded apps: an add answered %s shows its own line (none when done), never the duplicate one", async (state, line) => {
    stubNative(settingsAnswers({ add_excluded_app: { state } }));
    renderSettings();
    await settle();
    await click(button("Add App…"));
    expect(root.querySelector("#section-excluded-title [role=alert]")?.textContent).toBe(line);
  });

  it("excluded apps: an empty or unreadable list says no apps are excluded", async () => {
    stubNative(settingsAnswers({ excluded_apps: new Error("x") }));
    renderSettings();
    await settle();
    expect(text()).toContain("No apps excluded. Every app’s windows can appear in screenshots.");
  });

  it("permissions: read again on focus, without any click; unknown shows a dash", async () => {
    let microphone = "notAsked";
    const calls = stubNative(settingsAnswers({ permissions: () => ({ screenRecording: "notAllowed", microphone }), open_privacy_settings: false }));
    renderSettings();
    await settle();
    const state = (pane: string) => root.querySelector(`[data-pane=${pane}] .permission-state`)?.textContent;
    expect(state("screenRecording")).toBe("Not allowed");
    expect(state("microphone")).toBe("Not asked yet");
    microphone = "allowed";
    act(() => {
      globalThis.dispatchEvent(new Event("focus"));
    });
    await settle();
    expect(state("microphone")).toBe("Allowed");
    await click(root.querySelector("[data-pane=microphone] button")!);
    expect(named(calls, "open_privacy_settings")[0]?.args).toEqual({ pane: "microphone" });
    act(() => render(null, root));
    stubNative(settingsAnswers({ permissions: new Error("x") }));
    renderSettings();
    await settle();
    expect(state("microphone")).toBe("—");
  });

  it("permissions on Linux: the text alone, with no rows to contradict it and no button", async () => {
    setPlatform("linux");
    stubNative(settingsAnswers());
    renderSettings();
    await settle();
    const section = root.querySelector("#section-permissions-title")!;
    expect(section.textContent).toBe(
      "PermissionsThis computer shows no permission prompts for screen capture or the microphone, so there is nothing for Fennu to ask for here.",
    );
    expect(section.querySelector("button, .permission-row")).toBeNull();
  });

  it("the policy button opens the privacy policy; the crash switch sends its value", async () => {
    const calls = stubNative(settingsAnswers({ open_link: true, set_crash_reports: true }));
    renderSettings();
    await settle();
    await click(button("Read the Privacy Policy"));
    expect(named(calls, "open_link")[0]?.args).toEqual({ link: "privacyPolicy" });
    await click(switchIn("#crash-reports"));
    expect(named(calls, "set_crash_reports")[0]?.args).toEqual({ on: true });
  });
});
