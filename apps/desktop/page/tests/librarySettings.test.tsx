import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { groupActivity, LibrarySettings, WatchedFolders, WATCH_POLL_MS } from "../src/views/settings/LibrarySettings";
import { sendCommand } from "../src/commandBus";
import { flush, stubNative } from "./stub";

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
  for (let i = 0; i < 5; i++) await act(flush);
};
const click = (el: Element) => act(() => (el as HTMLElement).click());
const button = (text: string) =>
  [...root.querySelectorAll("button")].find((b) => b.textContent === text || b.getAttribute("aria-label") === text)!;

const folder = { id: "f1", name: "Notes", files: 1, keepCopy: false };

describe("watched folders", () => {
  it("draws nothing before the first answer, then the list, and polls every 5 s while shown", async () => {
    vi.useFakeTimers();
    const calls = stubNative({ watched_folders: [folder] });
    act(() => render(<WatchedFolders />, root));
    expect(root.querySelector(".watch-list, .watch-empty")).toBeNull();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(root.querySelector(".watch-name")?.textContent).toBe("Notes");
    expect(root.querySelector(".watch-count")?.textContent).toBe("1 file");
    expect(button("Remove Notes")).toBeTruthy();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(WATCH_POLL_MS);
    });
    expect(calls.filter((c) => c.name === "watched_folders")).toHaveLength(2);
    act(() => render(null, root));
    await act(async () => {
      await vi.advanceTimersByTimeAsync(3 * WATCH_POLL_MS);
    });
    expect(calls.filter((c) => c.name === "watched_folders")).toHaveLength(2);
  });

  it("a failed read is an empty list", async () => {
    stubNative({ watched_folders: new Error("x") });
    act(() => render(<WatchedFolders />, root));
    await settle();
    expect(root.querySelector(".watch-empty")?.textContent).toBe("No folders yet.");
  });

  it("adding a folder already watched says so and still refreshes the list", async () => {
    const onChanged = vi.fn();
    const calls = stubNative({ watched_folders: [folder], add_watched_folder: { state: "duplicate" } });
    act(() => render(<WatchedFolders onChanged={onChanged} />, root));
    await settle();
    click(button("Add Folder…"));
    await settle();
    expect(root.querySelector("[role=alert]")?.textContent).toBe("That folder is already watched.");
    expect(calls.filter((c) => c.name === "watched_folders")).toHaveLength(2);
    expect(onChanged).toHaveBeenCalledOnce();
  });

  it("removing sends the confirmation texts with the folder's name", async () => {
    const calls = stubNative({ watched_folders: [folder], remove_watched_folder: { state: "cancelled" } });
    act(() => render(<WatchedFolders />, root));
    await settle();
    click(button("Remove Notes"));
    await settle();
    expect(calls.find((c) => c.name === "remove_watched_folder")?.args).toEqual({
      id: "f1",
      confirm: {
        title: "Stop watching “Notes”?",
        message: "Fennu removes this folder’s files from your library. The files in the folder don’t change.",
        confirm: "Stop Watching",
        cancel: "Cancel",
      },
    });
    expect(root.querySelector("[role=alert]")).toBeNull();
  });

  it("a keep-copy switch that is not stored shows the failure", async () => {
    const calls = stubNative({ watched_folders: [folder], set_folder_keep_copy: false });
    act(() => render(<WatchedFolders />, root));
    await settle();
    click(root.querySelector("[role=switch]")!);
    await settle();
    expect(calls.find((c) => c.name === "set_folder_keep_copy")?.args).toEqual({ id: "f1", on: true });
    expect(root.querySelector("[role=alert]")?.textContent).toBe("That didn’t work. Try again.");
  });
});

describe("storage, export and activity", () => {
  const info = {
    state: "ready",
    databaseBytes: 1000,
    filesBytes: 500,
    modelBytes: 0,
    byKind: [{ kind: "document", count: 2 }],
    copies: 1,
    inPlace: 1,
    activity: [
      { hour: Date.UTC(2026, 0, 5, 9), event: "memory_created", count: 2 },
      { hour: Date.UTC(2026, 0, 5, 14), event: "memory_created", count: 3 },
      { hour: Date.UTC(2026, 0, 5, 15), event: "folder_watched", count: 1 },
    ],
  };

  it("shows no models as None, hides an absent partial index, sums a day's events", async () => {
    stubNative({ watched_folders: [], library_info: info, export_state: { state: "idle" } });
    act(() => render(<LibrarySettings />, root));
    await settle();
    const text = root.textContent ?? "";
    expect(text).toContain("Downloaded modelsNone");
    expect(text).toContain("Library1.5 kB");
    expect(text).toContain("Documents2 items");
    expect(text).not.toContain("Partial-word search");
    expect(text).not.toContain("Waiting for free space");
    expect(text).toContain("5 items added · 1 folder added");
  });

  it("Storage reads the library again each time its contents change while shown, as the sidebar does", async () => {
    let documents = 2;
    const calls = stubNative({
      watched_folders: [],
      library_info: () => ({ ...info, byKind: [{ kind: "document", count: documents }] }),
      export_state: { state: "idle" },
    });
    act(() => render(<LibrarySettings />, root));
    await settle();
    const storage = () => root.querySelector(".storage-list")?.textContent ?? "";
    expect(storage()).toContain("Documents2 items");
    for (const now of [5, 4]) {
      documents = now;
      act(() => sendCommand({ kind: "libraryChanged" }));
      // The counts shown stay until the new answer replaces them.
      expect(storage()).toContain("Documents");
      await settle();
      expect(storage()).toContain(`Documents${now} items`);
    }
    // Storage three times; Activity, which reads once when shown, once.
    expect(calls.filter((c) => c.name === "library_info")).toHaveLength(4);
  });

  it.each([
    [1, "Waiting for free space1 recording"],
    [3, "Waiting for free space3 recordings"],
  ])("tells of %i recordings whose indexing waits for room", async (waitingForRoom, line) => {
    stubNative({ watched_folders: [], library_info: { ...info, waitingForRoom }, export_state: { state: "idle" } });
    act(() => render(<LibrarySettings />, root));
    await settle();
    expect(root.textContent ?? "").toContain(line);
  });

  it("a finished export with one listed item uses the singular", async () => {
    stubNative({
      watched_folders: [],
      library_info: { state: "unavailable" },
      export_state: { state: "finished", copied: 3, folder: "Fennu Export", listed: 1, missing: 0 },
    });
    act(() => render(<LibrarySettings />, root));
    await settle();
    const text = root.textContent ?? "";
    expect(text).toContain("Exported 3 files to “Fennu Export”.");
    expect(text).toContain("1 item that’s already on this Mac is listed in index.csv with its location.");
    expect(text).not.toContain("couldn’t be read");
    expect(text).toContain("This information isn’t available right now.");
  });

  it("a finished export tells items the chosen disk refused apart from items that couldn't be read", async () => {
    for (const [state, shown, notShown] of [
      [
        { state: "finished", copied: 9, folder: "Fennu Export", listed: 0, missing: 0, tooLarge: 1, nameRefused: 2 },
        [
          "1 item is too large for the disk you chose and is listed without a file.",
          "2 items have names the disk you chose doesn’t allow and are listed without a file.",
        ],
        ["couldn’t be read", "couldn’t be written"],
      ],
      [
        { state: "finished", copied: 9, folder: "Fennu Export", listed: 0, missing: 1, notWritten: 3 },
        [
          "1 item couldn’t be read and is listed without a file.",
          "3 items couldn’t be written to the disk you chose and are listed without a file.",
        ],
        ["too large", "doesn’t allow"],
      ],
    ] as const) {
      act(() => render(null, root));
      stubNative({ watched_folders: [], library_info: info, export_state: state });
      act(() => render(<LibrarySettings />, root));
      await settle();
      const text = root.textContent ?? "";
      for (const line of shown) expect(text).toContain(line);
      for (const line of notShown) expect(text).not.toContain(line);
    }
  });

  it("a failed export, or a start that could not make its folder, tells a full disk apart from any other failure", async () => {
    for (const started of [false, true]) {
      for (const [failure, shown, notShown] of [
        [{ state: "failed", reason: "diskFull" }, "the disk you chose is full", "The export didn’t work."],
        [{ state: "failed" }, "The export didn’t work. Try again.", "disk you chose is full"],
      ] as const) {
        act(() => render(null, root));
        stubNative(
          started
            ? { watched_folders: [], library_info: info, export_state: { state: "idle" }, export_library: failure }
            : { watched_folders: [], library_info: info, export_state: failure },
        );
        act(() => render(<LibrarySettings />, root));
        await settle();
        if (started) {
          click(button("Export Library…"));
          await settle();
        }
        const alert = root.querySelector(".export-actions [role=alert]")?.textContent ?? "";
        expect(alert).toContain(shown);
        expect(alert).not.toContain(notShown);
      }
    }
  });

  it("pressing Export twice quickly starts one export; a cancelled dialog shows no failure", async () => {
    let answer: (v: unknown) => void = () => {};
    const calls = stubNative({
      watched_folders: [],
      library_info: info,
      export_state: { state: "idle" },
      export_library: () => new Promise((resolve) => (answer = resolve)),
    });
    act(() => render(<LibrarySettings />, root));
    await settle();
    click(button("Export Library…"));
    click(button("Export Library…"));
    answer({ state: "cancelled" });
    await settle();
    expect(calls.filter((c) => c.name === "export_library")).toHaveLength(1);
    expect(root.querySelector(".export-actions [role=alert]")).toBeNull();
  });

  it("Export Library from the menu or the palette starts again after a failed export, never over a running one", async () => {
    for (const [state, starts] of [
      ["failed", 1],
      ["running", 0],
      ["finished", 1],
    ] as const) {
      act(() => render(null, root));
      const calls = stubNative({ watched_folders: [], library_info: info, export_state: { state, done: 0, total: 1 }, export_library: { state: "cancelled" } });
      act(() => render(<LibrarySettings />, root));
      await settle();
      act(() => sendCommand({ kind: "exportLibrary" }));
      await settle();
      expect(calls.filter((c) => c.name === "export_library")).toHaveLength(starts);
    }
  });

  it("groups activity by local day, newest first", () => {
    const days = groupActivity([
      { hour: Date.UTC(2026, 0, 4, 9), event: "a", count: 1 },
      { hour: Date.UTC(2026, 0, 5, 9), event: "b", count: 1 },
      { hour: Date.UTC(2026, 0, 5, 10), event: "a", count: 2 },
      { hour: Date.UTC(2026, 0, 5, 11), event: "b", count: 4 },
    ]);
    expect(days.map((d) => [...d.events.entries()])).toEqual([
      [
        ["b", 5],
        ["a", 2],
      ],
      [["a", 1]],
    ]);
  });
});
