import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { IDLE_ANSWER, type Thread } from "../src/views/answer/controller";
import { DocumentOffers, offerLabel, resetCarriedDocument, useDocumentMaker, type DocumentMaker } from "../src/views/answer/DocumentOffers";
import { stubNative } from "./stub";

let root: HTMLElement;
beforeEach(() => {
  root = document.createElement("div");
  document.body.append(root);
  resetCarriedDocument();
});
afterEach(() => {
  act(() => render(null, root));
  root.remove();
  vi.useRealTimers();
});

const thread = (extra: Partial<Thread> = {}): Thread => ({
  turns: [],
  busy: false,
  send: async () => true,
  chatNote: null,
  chatId: null,
  answerId: 3,
  fresh: "3-false",
  ...extra,
});

let maker: DocumentMaker;
function Host({ t, enabled = true }: { t: Thread; enabled?: boolean }) {
  maker = useDocumentMaker(t, enabled);
  return <DocumentOffers maker={maker} />;
}
const show = (t: Thread, enabled = true) => act(() => render(<Host t={t} enabled={enabled} />, root));
// Lets the stubbed replies arrive; works with fake timers too.
const settle = async () => {
  await act(async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
  });
};
const buttons = () => [...root.querySelectorAll<HTMLButtonElement>("button")].map((b) => b.textContent);
const offers = { kinds: [{ kind: "brief" }, { kind: "slides", count: 6 }], pdf: true };

describe("document offers", () => {
  it("labels offers with their counts", () => {
    expect(offerLabel({ kind: "brief" })).toBe("Make a brief");
    expect(offerLabel({ kind: "slides", count: 6 })).toBe("Make 6 slides");
    expect(offerLabel({ kind: "slides", count: 1 })).toBe("Make 1 slide");
    expect(offerLabel({ kind: "shortSlides" })).toBe("Make slides");
  });

  it("asks for offers with the answer id and shows them with the format select", async () => {
    const calls = stubNative({ document_offers: offers });
    show(thread());
    await settle();
    expect(calls).toEqual([{ name: "document_offers", args: { chat: null, answer: 3 } }]);
    expect(buttons()).toEqual(["Make a brief", "Make 6 slides"]);
    expect(root.querySelector("select")).not.toBeNull();
    expect(root.querySelector('[role="group"]')!.getAttribute("aria-label")).toBe("Make a document from this chat");
  });

  it("shows nothing while not enabled or busy, and without PDF sends office", async () => {
    const calls = stubNative({ document_offers: { kinds: [{ kind: "brief" }], pdf: false }, make_document: { state: "cancelled" } });
    show(thread({ busy: true }));
    await settle();
    expect(calls).toEqual([]);
    expect(root.textContent).toBe("");
    show(thread());
    await settle();
    expect(root.querySelector("select")).toBeNull();
    act(() => maker.setFormat("pdf"));
    root.querySelector<HTMLButtonElement>("button")!.click();
    await settle();
    const made = calls.find((c) => c.name === "make_document")!;
    expect(made.args).toEqual({ chat: null, answer: 3, kind: { kind: "brief" }, format: "office", labels: { sources: "Sources", name: "Document" } });
    // Closing the save dialog: no note, offers kept.
    expect(root.querySelector('[role="alert"]')).toBeNull();
    expect(buttons()).toEqual(["Make a brief"]);
  });

  it("writes, polls every 250 ms, and offers Open and Show once saved", async () => {
    vi.useFakeTimers();
    const states = [
      { id: 7, phase: "writing", kind: { kind: "brief" }, name: "" },
      { id: 7, phase: "done", kind: { kind: "brief" }, name: "Kettles.docx" },
    ];
    const calls = stubNative({ document_offers: offers, make_document: { state: "started", id: 7 }, document_state: () => states.shift() ?? null, open_document: true, show_document: true });
    show(thread());
    await settle();
    root.querySelector<HTMLButtonElement>("button")!.click();
    await settle();
    expect(root.textContent).toContain("Writing the brief…");
    expect(buttons()).toEqual(["Stop"]);
    expect(maker.writing).toBe(true);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(250);
    });
    await act(async () => {
      await vi.advanceTimersByTimeAsync(250);
    });
    expect(calls.filter((c) => c.name === "document_state").map((c) => c.args)).toEqual([{ id: 7 }, { id: 7 }]);
    expect(root.textContent).toContain("Saved “Kettles.docx”");
    expect(buttons()).toEqual(["Make a brief", "Make 6 slides", "Open", expect.stringMatching(/^Show in/)]);
    const open = [...root.querySelectorAll<HTMLButtonElement>("button")].find((b) => b.textContent === "Open")!;
    open.click();
    await settle();
    expect(calls.some((c) => c.name === "open_document" && c.args.id === 7)).toBe(true);
  });

  it("names the whole copy when the file may be incomplete, and says only failed otherwise", async () => {
    for (const kept of ["/home/ada/Documents/.fennu-0123456789abcdef.part", undefined]) {
      act(() => render(null, root));
      vi.useFakeTimers();
      stubNative({
        document_offers: offers,
        make_document: { state: "started", id: 8 },
        document_state: { id: 8, phase: "failed", kind: { kind: "brief" }, name: "Kettles.docx", ...(kept ? { kept } : {}) },
      });
      show(thread());
      await settle();
      root.querySelector<HTMLButtonElement>("button")!.click();
      await settle();
      await act(async () => {
        await vi.advanceTimersByTimeAsync(250);
      });
      expect(root.querySelector('[role="alert"]')!.textContent).toBe(
        kept
          ? "“Kettles.docx” couldn’t be written completely and may be incomplete. The whole document is kept at /home/ada/Documents/.fennu-0123456789abcdef.part."
          : "The document couldn’t be written. Try again.",
      );
      vi.useRealTimers();
    }
  });

  it("tells a stop the user asked for, drawn quiet, from an interruption, drawn as a failure", async () => {
    for (const asked of [true, false]) {
      act(() => render(null, root));
      vi.useFakeTimers();
      const calls = stubNative({
        document_offers: offers,
        make_document: { state: "started", id: 9 },
        document_state: { id: 9, phase: "cancelled", kind: { kind: "slides", count: 6 }, name: "" },
      });
      show(thread());
      await settle();
      root.querySelectorAll<HTMLButtonElement>("button")[1]!.click();
      await settle();
      expect(root.textContent).toContain("Writing the slides…");
      if (asked) root.querySelector<HTMLButtonElement>("button")!.click();
      await act(async () => {
        await vi.advanceTimersByTimeAsync(250);
      });
      const line = root.querySelector(asked ? ".doc-offers [role=status]" : ".doc-offers [role=alert]")!;
      expect(line.textContent).toBe(asked ? "Stopped. Nothing was saved." : "Another answer started, so the document wasn’t finished. Nothing was saved.");
      expect(line.className).toBe(asked ? "status-line" : "alert");
      expect(root.querySelectorAll(".doc-offers .alert, .doc-offers .status-line")).toHaveLength(1);
      expect(calls.some((c) => c.name === "cancel_document")).toBe(asked);
      vi.useRealTimers();
    }
  });

  it("turns refusals into notes and cancels a document when the conversation changes", async () => {
    for (const [state, text] of [
      ["busy", "Wait for the answer to finish, then try again."],
      ["gone", "This chat has ended. Ask again from the search field."],
      ["needsModel", "Answers need the one-time download. Get it in Settings."],
      ["unavailable", "The answer model couldn’t start. Search still works."],
      ["invalid", "The document couldn’t be written. Try again."],
    ] as const) {
      act(() => render(null, root));
      stubNative({ document_offers: offers, make_document: { state } });
      show(thread());
      await settle();
      root.querySelector<HTMLButtonElement>("button")!.click();
      await settle();
      expect(root.querySelector('[role="alert"]')!.textContent).toBe(text);
    }
    act(() => render(null, root));
    const calls = stubNative({ document_offers: offers, make_document: { state: "started", id: 2 }, document_state: null });
    show(thread());
    await settle();
    root.querySelector<HTMLButtonElement>("button")!.click();
    await settle();
    show(thread({ answerId: 4, fresh: "4-false" }));
    await settle();
    expect(calls.filter((c) => c.name === "cancel_document")).toHaveLength(1);
    expect(root.textContent).not.toContain("Writing");
  });

  it("asks again when the last turn is forgotten", async () => {
    const calls = stubNative({ document_offers: offers });
    const turn = { chat: 1, turn: 0, phase: "done" as const, question: "q", search: null, text: "", cutShort: false, olderLeftOut: false, forgotten: false, sources: [] };
    show(thread({ chatId: 1, turns: [turn] }));
    await settle();
    show(thread({ chatId: 1, turns: [{ ...turn, forgotten: true }] }));
    await settle();
    expect(calls.map((c) => c.args)).toEqual([
      { chat: 1, answer: null },
      { chat: 1, answer: null },
    ]);
  });

  it("keeps a document being written when its conversation leaves the screen, and shows it again on return", async () => {
    vi.useFakeTimers();
    let phase = "writing";
    const calls = stubNative({
      document_offers: offers,
      make_document: { state: "started", id: 5 },
      document_state: () => ({ id: 5, phase, kind: { kind: "brief" }, name: phase === "done" ? "Kettles.docx" : "" }),
    });
    const chat = thread({ chatId: 2, answerId: null, fresh: "kept-a" });
    show(chat);
    await settle();
    root.querySelector<HTMLButtonElement>("button")!.click();
    await settle();
    expect(root.textContent).toContain("Writing the brief…");
    // Settings shown: the chat view goes away while the native side goes on writing.
    act(() => render(null, root));
    expect(calls.some((c) => c.name === "cancel_document")).toBe(false);
    // Another conversation does not take it.
    show(thread({ chatId: 3, answerId: null, fresh: "kept-b" }));
    await settle();
    expect(root.textContent).not.toContain("Writing");
    act(() => render(null, root));
    phase = "done";
    show(chat);
    await settle();
    expect(root.textContent).toContain("Writing the brief…");
    await act(async () => {
      await vi.advanceTimersByTimeAsync(250);
    });
    expect(calls.filter((c) => c.name === "document_state").at(-1)!.args).toEqual({ id: 5 });
    expect(root.textContent).toContain("Saved “Kettles.docx”");
    expect(calls.some((c) => c.name === "cancel_document")).toBe(false);
  });

  it.each([
    ["a plain answer", {}],
    ["a follow-up in the search section", { chatId: 7, turns: [{ chat: 7, turn: 0, phase: "done" as const, question: "q", search: null, text: "", cutShort: false, olderLeftOut: false, forgotten: false, sources: [] }] }],
  ])("cancels the document of %s when its panel goes away, and the next panel only says it was stopped", async (_, extra) => {
    vi.useFakeTimers();
    const calls = stubNative({
      document_offers: offers,
      make_document: { state: "started", id: 6 },
      document_state: { id: 6, phase: "writing", kind: { kind: "brief" }, name: "" },
    });
    show(thread(extra));
    await settle();
    root.querySelector<HTMLButtonElement>("button")!.click();
    await settle();
    expect(root.textContent).toContain("Writing the brief…");
    expect(calls.some((c) => c.name === "cancel_document")).toBe(false);
    act(() => render(null, root));
    expect(calls.filter((c) => c.name === "cancel_document")).toHaveLength(1);
    show(thread({ chatId: null, answerId: null, fresh: IDLE_ANSWER }), false);
    await settle();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(500);
    });
    expect(root.textContent).toBe("You left Search, so the document wasn’t finished. Nothing was saved.");
    expect(calls.filter((c) => c.name === "document_state")).toHaveLength(0);
  });

  it("keeps each left chat's document and stops, saying so, when the native side no longer knows one", async () => {
    vi.useFakeTimers();
    const states = new Map<number, unknown>();
    const writing = (id: number) => ({ id, phase: "writing", kind: { kind: "brief" }, name: "" });
    let next = 5;
    const calls = stubNative({
      document_offers: offers,
      make_document: () => ({ state: "started", id: next++ }),
      document_state: (args: Record<string, unknown>) => states.get(args.id as number) ?? null,
    });
    const chatA = thread({ chatId: 2, answerId: null, fresh: "kept-a" });
    const chatB = thread({ chatId: 3, answerId: null, fresh: "kept-b" });
    for (const chat of [chatA, chatB]) {
      states.set(next, writing(next));
      show(chat);
      await settle();
      root.querySelector<HTMLButtonElement>("button")!.click();
      await settle();
      expect(root.textContent).toContain("Writing the brief…");
      act(() => render(null, root));
    }
    // Later documents pushed A's out of what the native side remembers; B's is remembered as saved.
    states.delete(5);
    states.set(6, { id: 6, phase: "done", kind: { kind: "brief" }, name: "B.docx" });
    show(chatA);
    await settle();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(250);
    });
    expect(root.textContent).not.toContain("Writing");
    expect(root.querySelector('[role="alert"]')!.textContent).toBe("What became of this document is no longer known. Look for it where you chose to save it.");
    expect(maker.writing).toBe(false);
    const polls = calls.filter((c) => c.name === "document_state").length;
    await act(async () => {
      await vi.advanceTimersByTimeAsync(2000);
    });
    expect(calls.filter((c) => c.name === "document_state")).toHaveLength(polls);
    act(() => render(null, root));
    show(chatB);
    await settle();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(250);
    });
    expect(root.textContent).toContain("Saved “B.docx”");
  });

  it.each([
    ["Open", { open_document: false }, "No app on this Mac opened the document. Show it in Finder to open it another way."],
    ["Open", { open_document: new Error("gone") }, "No app on this Mac opened the document. Show it in Finder to open it another way."],
    ["Show in Finder", { show_document: false }, "The document couldn’t be shown in Finder. It may have been moved or deleted."],
  ] as const)("says so when %s is refused (%o)", async (label, answers, alert) => {
    stubNative({
      document_offers: offers,
      make_document: { state: "started", id: 7 },
      document_state: { id: 7, phase: "done", kind: { kind: "brief" }, name: "Kettles.docx" },
      open_document: true,
      show_document: true,
      ...answers,
    });
    vi.useFakeTimers();
    show(thread());
    await settle();
    root.querySelector<HTMLButtonElement>("button")!.click();
    await settle();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(250);
    });
    expect(root.querySelector('[role="alert"]')).toBeNull();
    [...root.querySelectorAll<HTMLButtonElement>("button")].find((b) => b.textContent === label)!.click();
    await settle();
    expect(root.querySelector('[role="alert"]')!.textContent).toBe(alert);
  });
});
