import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { addFiles, IMPORT_POLL_MS, ImportProgress, isImporting } from "../src/views/importProgress";
import { stubNative } from "./stub";

let root: HTMLElement;
beforeEach(() => {
  root = document.createElement("div");
  document.body.append(root);
  vi.useFakeTimers();
});
afterEach(() => {
  act(() => render(null, root));
  root.remove();
  vi.useRealTimers();
});

const tick = (ms: number) =>
  act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });

describe("import progress", () => {
  it("follows an import it started, every 500 ms, and cancels between files", async () => {
    let finish: (v: unknown) => void = () => {};
    let state: unknown = { state: "running", done: 1, total: 3 };
    const calls = stubNative({
      import_files: () => new Promise((resolve) => (finish = resolve)),
      import_state: () => state,
    });
    act(() => render(<ImportProgress />, root));
    await tick(0);
    // Nothing is asked while no import runs.
    expect(calls.filter((c) => c.name === "import_state")).toHaveLength(0);
    expect(root.querySelector(".import-progress")).toBeNull();

    const summary = addFiles();
    expect(isImporting()).toBe(true);
    expect(await addFiles()).toBeNull(); // a second Add Files meanwhile is refused
    await tick(0);
    expect(root.querySelector("[role=status]")?.textContent).toBe("Adding 1 of 3…");
    expect(root.querySelector("progress")?.getAttribute("max")).toBe("3");

    state = { state: "running", done: 2, total: 3 };
    await tick(IMPORT_POLL_MS);
    expect(root.querySelector("[role=status]")?.textContent).toBe("Adding 2 of 3…");
    const cancel = [...root.querySelectorAll("button")].find((b) => b.textContent === "Cancel")!;
    act(() => cancel.click());
    await tick(0);
    expect(calls.filter((c) => c.name === "cancel_import")).toHaveLength(1);

    state = { state: "idle" };
    finish({ created: 2, duplicates: 0, skipped: 0, failed: 0, cancelled: false });
    expect(await summary).toEqual({ created: 2, duplicates: 0, skipped: 0, failed: 0, cancelled: false });
    // Gone with the answer, not one poll later.
    await tick(0);
    expect(root.querySelector(".import-progress")).toBeNull();
    await tick(IMPORT_POLL_MS);
    expect(root.querySelector(".import-progress")).toBeNull();
    const polls = calls.filter((c) => c.name === "import_state").length;
    await tick(5 * IMPORT_POLL_MS);
    expect(calls.filter((c) => c.name === "import_state")).toHaveLength(polls);
  });

  it("drops a poll answered after the import ended", async () => {
    let finish: (v: unknown) => void = () => {};
    let answerPoll: (v: unknown) => void = () => {};
    let polls = 0;
    stubNative({
      import_files: () => new Promise((resolve) => (finish = resolve)),
      import_state: () => {
        polls += 1;
        return polls === 1 ? { state: "running", done: 1, total: 2 } : new Promise((resolve) => (answerPoll = resolve));
      },
    });
    act(() => render(<ImportProgress />, root));
    const summary = addFiles();
    await tick(0);
    expect(root.querySelector("[role=status]")?.textContent).toBe("Adding 1 of 2…");
    await tick(IMPORT_POLL_MS); // a second poll is on its way
    finish({ created: 2, duplicates: 0, skipped: 0, failed: 0, cancelled: false });
    await summary;
    await tick(0);
    answerPoll({ state: "running", done: 1, total: 2 });
    await tick(0);
    expect(root.querySelector(".import-progress")).toBeNull();
  });

  it("answers a failed call as one unreadable file", async () => {
    stubNative({ import_files: new Error("gone"), import_state: { state: "idle" } });
    expect(await addFiles()).toEqual({ created: 0, duplicates: 0, skipped: 0, failed: 1, cancelled: false });
    expect(isImporting()).toBe(false);
  });
});
