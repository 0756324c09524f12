import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { MainView } from "../src/views/main";
import { drawGroups, normaliseGroup, RecoverySection, RecoverySetup, StrengthMeter } from "../src/views/recovery";
import { RestoreScreen } from "../src/views/restore";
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
  for (let i = 0; i < 4; i++) await act(flush);
};
const button = (text: string) =>
  [...root.querySelectorAll("button")].find((b) => b.textContent === text) as HTMLButtonElement;
const click = async (text: string) => {
  act(() => button(text).click());
  await settle();
};
const type = (input: Element, value: string) =>
  act(() => {
    (input as HTMLInputElement).value = value;
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
const text = () => root.textContent ?? "";

describe("confirming the key", () => {
  it.each([
    ["abcd", "ABCD"],
    [" yzo1 ", "YZ01"],
    ["yzOl", "YZ01"],
    ["Yzi1", "YZ11"],
    ["YZ 1", "YZ 1"],
  ])("typed %j compares as %j", (typed, group) => {
    expect(normaliseGroup(typed)).toBe(group);
  });

  it("asks for two different groups, smaller first", () => {
    for (let i = 0; i < 50; i++) {
      const [a, b] = drawGroups();
      expect(a).toBeLessThan(b);
      expect(a).toBeGreaterThanOrEqual(1);
      expect(b).toBeLessThanOrEqual(7);
    }
    expect(drawGroups(() => 0.99)).toEqual([6, 7]);
    expect(drawGroups(() => 0)).toEqual([1, 2]);
  });
});

describe("recovery set-up", () => {
  it("shows a new key, saves the kit, copies, confirms two groups and saves the key", async () => {
    vi.spyOn(Math, "random").mockReturnValue(0); // groups 1 and 2
    const calls = stubNative({
      new_recovery_key: KEY,
      save_recovery_kit: { state: "saved" },
      copy_recovery_key: true,
      save_recovery_key: { state: "saved", kind: "key", createdAt: 1 },
    });
    const saved = vi.fn();
    act(() => render(<RecoverySetup onSaved={saved} />, root));
    await settle();
    expect(root.querySelector(".recovery-key")?.textContent).toBe(KEY);
    expect(root.querySelector(".print-kit")?.textContent).toContain(KEY);

    await click("Save Recovery Kit…");
    const kit = calls.find((c) => c.name === "save_recovery_kit")!;
    expect(kit.args.key).toBe(KEY);
    expect((kit.args.text as { steps: string[] }).steps).toHaveLength(3);
    expect(text()).toContain("Recovery Kit saved.");
    await click("Copy");
    expect(text()).toContain("Copied. The clipboard is cleared in one minute.");

    await click("I’ve Saved It");
    expect(text()).toContain("type groups 1 and 2 of your recovery key");
    const [a, b] = [...root.querySelectorAll("input")];
    type(a!, "abcd");
    expect(button("Confirm").disabled).toBe(true);
    type(b!, "EFG");
    expect(button("Confirm").disabled).toBe(true);
    type(b!, "EFGX");
    await click("Confirm");
    expect(text()).toContain("That doesn’t match your recovery key.");
    expect(calls.some((c) => c.name === "save_recovery_key")).toBe(false);
    type(b!, "efgh");
    await click("Confirm");
    expect(calls.find((c) => c.name === "save_recovery_key")!.args).toEqual({ key: KEY });
    expect(saved).toHaveBeenCalledWith("key");
  });

  it("says so when no key could be made, and a cancelled kit save says nothing", async () => {
    stubNative({ new_recovery_key: null });
    act(() => render(<RecoverySetup onSaved={() => {}} />, root));
    await settle();
    expect(text()).toBe("Recovery couldn’t be set up. Try again.");
    expect(root.querySelectorAll("button")).toHaveLength(0);

    act(() => render(null, root));
    stubNative({ new_recovery_key: KEY, save_recovery_kit: { state: "cancelled" }, print_recovery_kit: false });
    act(() => render(<RecoverySetup onSaved={() => {}} />, root));
    await settle();
    await click("Save Recovery Kit…");
    expect(root.querySelector(".recovery-line")).toBeNull();
    await click("Print…");
    expect(text()).toContain("Couldn’t open printing.");
  });

  it("judges a passphrase 150 ms after typing and saves only an acceptable matching one", async () => {
    vi.useFakeTimers();
    const calls = stubNative({
      passphrase_strength: (args: Record<string, unknown>) =>
        (args.passphrase as string).length >= 20
          ? { score: 4, acceptable: true, problem: null }
          : { score: 1, acceptable: false, problem: "too_guessable" },
      save_recovery_passphrase: { state: "saved", kind: "passphrase", createdAt: 1 },
    });
    const saved = vi.fn();
    act(() => render(<RecoverySetup startWith="passphrase" onSaved={saved} />, root));
    const [first, again] = [...root.querySelectorAll("input")];
    type(first!, "short");
    type(first!, "shorter");
    await act(async () => {
      await vi.advanceTimersByTimeAsync(149);
    });
    expect(calls.filter((c) => c.name === "passphrase_strength")).toHaveLength(0);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1);
    });
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(calls.filter((c) => c.name === "passphrase_strength")).toHaveLength(1);
    expect(root.querySelector("[role=meter]")?.getAttribute("aria-valuetext")).toBe("Weak");
    expect(text()).toContain("Too easy to guess.");

    const strong = "maple river lantern quietly";
    type(first!, strong);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(150);
    });
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(root.querySelector("[role=meter]")?.getAttribute("aria-valuetext")).toBe("Very strong");
    type(again!, strong + "x");
    expect(text()).toContain("The passphrases don’t match.");
    expect(button("Use This Passphrase").disabled).toBe(true);
    type(again!, strong);
    expect(button("Use This Passphrase").disabled).toBe(false);
    act(() => button("Use This Passphrase").click());
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(calls.find((c) => c.name === "save_recovery_passphrase")!.args).toEqual({ passphrase: strong });
    expect(saved).toHaveBeenCalledWith("passphrase");

    // Clearing the field clears the result at once.
    type(first!, "");
    expect(root.querySelector("[role=meter]")).toBeNull();
  });

  it("shows the strength words by score", () => {
    act(() => render(<StrengthMeter result={null} />, root));
    expect(text()).toBe("Very weak");
    act(() => render(<StrengthMeter result={{ score: 3, acceptable: true, problem: null }} />, root));
    expect(text()).toBe("Strong");
  });

  it("the settings section reads the status and says when it could not", async () => {
    stubNative({ recovery_status: new Error("no") });
    act(() => render(<RecoverySection />, root));
    expect(text()).toContain("Recovery status couldn’t be read.");
    await settle();
    expect(text()).toContain("Recovery status couldn’t be read.");
    act(() => render(null, root));
    stubNative({ recovery_status: { state: "set", kind: "passphrase", createdAt: Date.UTC(2026, 0, 2) } });
    act(() => render(<RecoverySection />, root));
    await settle();
    expect(text()).toContain("Recovery passphrase set up on");
    expect(text()).toContain("Creating a new one makes the old one stop working.");
  });
});

describe("restore screen", () => {
  it("sends the key as typed and tells each answer", async () => {
    const answers = ["typo", "wrong", "failed", "restored"];
    const calls = stubNative({
      recovery_status: { state: "set", kind: "key", createdAt: 1 },
      restore_library: () => ({ state: answers.shift() }),
    });
    act(() => render(<RestoreScreen />, root));
    await settle();
    expect(text()).toContain("Type your recovery key to unlock it.");
    const input = root.querySelector("input")!;
    expect(button("Unlock").disabled).toBe(true);
    type(input, "   ");
    expect(button("Unlock").disabled).toBe(true);
    type(input, "abcd efgh");
    await click("Unlock");
    expect(calls.find((c) => c.name === "restore_library")!.args).toEqual({ kind: "key", secret: "abcd efgh" });
    expect(text()).toContain("That isn’t a complete recovery key.");
    expect(input.getAttribute("aria-invalid")).toBe("true");
    await click("Unlock");
    expect(text()).toContain("That recovery key doesn’t unlock this library.");
    await click("Unlock");
    expect(text()).toContain("The library couldn’t be unlocked. Try again.");
    await click("Unlock");
    expect(text()).toContain("Unlocked. Fennu is restarting.");
    expect(button("Unlocking").disabled).toBe(true);
    expect(button("Start a New Library…").disabled).toBe(true);
  });

  it.each([
    [{ state: "none" }, "no recovery key was set up"],
    [{ state: "damaged" }, "its recovery data is damaged"],
    [new Error("no"), "no recovery key was set up"],
  ])("without a recovery kind (%j) offers only Start Over", async (status, body) => {
    const calls = stubNative({ recovery_status: status, start_new_library: { state: "failed" } });
    act(() => render(<RestoreScreen />, root));
    await settle();
    expect(text()).toContain(body);
    expect(root.querySelector("input")).toBeNull();
    await click("Start a New Library…");
    expect(calls.find((c) => c.name === "start_new_library")!.args.confirm).toEqual({
      title: "Start a new, empty library?",
      message: expect.stringContaining("Previous Libraries"),
      confirm: "Start New Library",
      cancel: "Cancel",
    });
    expect(root.querySelector("[role=alert]")?.textContent).toBe("A new library couldn’t be started.");
  });

  it("a passphrase is sent with its spaces; a cancelled start over says nothing", async () => {
    const calls = stubNative({
      recovery_status: { state: "set", kind: "passphrase", createdAt: 1 },
      restore_library: { state: "wrong" },
      start_new_library: { state: "cancelled" },
    });
    act(() => render(<RestoreScreen />, root));
    await settle();
    const input = root.querySelector("input")!;
    expect(input.type).toBe("password");
    type(input, "  my words  ");
    await click("Unlock");
    expect(calls.find((c) => c.name === "restore_library")!.args.secret).toBe("  my words  ");
    expect(text()).toContain("That passphrase doesn’t unlock this library.");
    await click("Start a New Library…");
    expect(text()).not.toContain("couldn’t be started");
  });
});

describe("main view", () => {
  it("shows the library with the recovery banner, and the unlock screen for a missing key", async () => {
    stubNative({
      app_status: { state: "ready", appName: "Fennu", version: "1.2.5", memoryCount: 3, search: "ready", quickSearchShortcut: null },
      recovery_status: { state: "none" },
      new_recovery_key: KEY,
    });
    act(() => render(<MainView />, root));
    await settle();
    // The sidebar counts the library's items under "All items".
    expect(root.querySelector(".nav-group .nav-count")?.textContent).toBe("3");
    expect(text()).toContain("Set up a recovery key");
    await click("Set Up Now");
    expect(root.querySelector(".recovery-banner")).toBeNull();
    expect(text()).toContain("No recovery key is set up yet.");

    act(() => render(null, root));
    stubNative({
      app_status: { state: "error", appName: "Fennu", version: "1.2.5", code: "wrong_key", message: "x" },
      recovery_status: { state: "none" },
    });
    act(() => render(<MainView />, root));
    await settle();
    expect(root.querySelector("[data-view=RestoreScreen]")).not.toBeNull();

    act(() => render(null, root));
    stubNative({ app_status: { state: "error", appName: "Fennu", version: "1.2.5", code: "schema_too_new", message: "x" } });
    act(() => render(<MainView />, root));
    await settle();
    expect(text()).toContain("A newer version of Fennu created this library.");
  });
});

describe("print style", () => {
  it("prints only the kit the set-up renders, from one print block", async () => {
    const { readFileSync } = await import("node:fs");
    const css = readFileSync(`${__dirname}/../src/styles.css`, "utf8");
    const starts = [...css.matchAll(/@media print\s*\{/g)].map((m) => m.index! + m[0].length);
    expect(starts).toHaveLength(1);
    let depth = 1;
    let end = starts[0]!;
    for (; depth > 0 && end < css.length; end++) depth += css[end] === "{" ? 1 : css[end] === "}" ? -1 : 0;
    const classes = new Set([...css.slice(starts[0], end).matchAll(/\.([a-z][\w-]*)/g)].map((m) => m[1]!));
    // Each class the print block names is one the recovery set-up renders.
    const source = readFileSync(`${__dirname}/../src/views/recovery.tsx`, "utf8");
    expect([...classes].filter((c) => !source.includes(`"${c}"`))).toEqual([]);
  });
});
