import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AnswerPanel, AnswerText, FollowUpForm, revealStep } from "../src/views/answer/AnswerPanel";
import { useAnswerController, type AnswerController, type Source, type Thread } from "../src/views/answer/controller";
import { resetCarriedDocument } from "../src/views/answer/DocumentOffers";
import { ChatView } from "../src/views/chat/ChatView";
import { CHATS_CHANGED_EVENT } from "../src/commandBus";
import { flush, stubNative } from "./stub";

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

const source = (n: number, title: string | null = `File ${n}`): Source => ({ n, id: `id-${n}`, title, sourceType: "document", capturedAt: 0 });
const turnState = (chat: number, turn: number, phase: string, extra: Record<string, unknown> = {}) => ({
  chat,
  turn,
  phase,
  question: `q${turn}`,
  search: null,
  text: "",
  cutShort: false,
  olderLeftOut: false,
  forgotten: false,
  sources: [],
  ...extra,
});

let controller: AnswerController;
function Host(props: { question: string; matchCase?: boolean; tick?: number }) {
  controller = useAnswerController(props.question, props.question, props.matchCase ?? false, props.tick ?? 0);
  return <AnswerPanel controller={controller} onOpen={(id) => opened.push(id)} onSettings={() => opened.push("settings")} />;
}
let opened: string[] = [];
beforeEach(() => {
  opened = [];
});
const show = (question: string, extra: { matchCase?: boolean; tick?: number } = {}) => act(() => render(<Host question={question} {...extra} />, root));

describe("answer text", () => {
  it("turns known citations into buttons and leaves the rest as text", () => {
    act(() => render(<AnswerText text={"**Bold** [1] and [3] then [2"} sources={[source(1), source(2)]} phase="done" onOpen={(id) => opened.push(id)} />, root));
    const buttons = [...root.querySelectorAll<HTMLButtonElement>("button.citation")];
    expect(buttons.map((b) => b.textContent)).toEqual(["1"]);
    expect(buttons[0]!.getAttribute("aria-label")).toBe("Source 1: File 1");
    expect(root.textContent).toBe("Bold 1 and [3] then [2");
    buttons[0]!.click();
    expect(opened).toEqual(["id-1"]);
  });

  it("keeps an answer's list markers while taking out its other marks", () => {
    const text = "## Steps\n1. Boil **water** [1]\n2. Pour\n\n- cups\n* lids\n> quoted";
    act(() => render(<AnswerText text={text} sources={[source(1)]} phase="done" onOpen={() => undefined} />, root));
    expect(root.querySelector(".answer-text")!.textContent).toBe("Steps\n1. Boil water 1\n2. Pour\n- cups\n* lids\nquoted");
  });

  it("never makes markup of the model's text", () => {
    act(() => render(<AnswerText text={'<img src=x onerror="window.__pwned=1"> [1]'} sources={[source(1, null)]} phase="done" onOpen={() => undefined} />, root));
    expect(root.querySelector("img")).toBeNull();
    expect(root.querySelector<HTMLButtonElement>("button.citation")!.title).toBe("Untitled");
  });

  it("reveals at least a twelfth of the rest and stops at word ends", () => {
    const text = "one two three four five six seven eight nine ten eleven twelve";
    expect(revealStep(text, 0)).toBe(8); // ceil(63/12) = 6 → on to after "two "
    expect(revealStep(text, text.length)).toBe(text.length);
    expect(revealStep("abcdefghijklmnop", 3)).toBe(16); // no space follows: the end
  });
});

describe("answer controller", () => {
  it("asks, polls every 60 ms while active, then shows the sources and the follow-up form", async () => {
    vi.useFakeTimers();
    const states = [
      { id: 4, phase: "starting", text: "", cutShort: false, sources: [] },
      { id: 4, phase: "writing", text: "Half", cutShort: false, sources: [] },
      { id: 4, phase: "done", text: "Done [2]", cutShort: true, sources: [source(2)] },
    ];
    const calls = stubNative({ ask: { state: "started", id: 4 }, answer_state: () => states.shift() ?? null });
    show("lease ends");
    await act(async () => controller.start());
    expect(calls.find((c) => c.name === "ask")!.args).toEqual({ question: "lease ends", search: "lease ends", matchCase: false });
    expect(root.textContent).toContain("Finding the right files…");
    for (let i = 0; i < 3; i++) await act(async () => void (await vi.advanceTimersByTimeAsync(60)));
    expect(calls.filter((c) => c.name === "answer_state").length).toBe(3);
    expect(root.textContent).toContain("This answer was cut short.");
    expect(root.querySelector(".source-list")!.textContent).toContain("File 2");
    expect(root.querySelector("#follow-up-field")).not.toBeNull();
    await act(async () => void (await vi.advanceTimersByTimeAsync(600)));
    expect(calls.filter((c) => c.name === "answer_state").length).toBe(3); // nothing polls a finished answer
  });

  it("stops polling when the native side answers null, and frees the follow-up form", async () => {
    vi.useFakeTimers();
    let answer: unknown = { id: 2, phase: "done", text: "Yes", cutShort: false, sources: [] };
    const calls = stubNative({
      ask: () => ({ state: "started", id: 2 }),
      answer_state: () => answer,
      chat_send: { state: "started", chat: 4, turn: 1 },
      chat_state: null, // the chat was deleted elsewhere while its turn was writing
    });
    show("lease");
    await act(async () => controller.start());
    await act(async () => void (await vi.advanceTimersByTimeAsync(60)));
    await act(async () => void (await controller.send("why?")));
    expect(controller.busy).toBe(true);
    await act(async () => void (await vi.advanceTimersByTimeAsync(600)));
    expect(calls.filter((c) => c.name === "chat_state").length).toBe(1);
    expect(controller.busy).toBe(false);

    answer = null; // replaced by an answer asked elsewhere
    show("lease again");
    await act(async () => controller.start());
    await act(async () => void (await vi.advanceTimersByTimeAsync(600)));
    expect(calls.filter((c) => c.name === "answer_state").length).toBe(2);
    expect(root.textContent).toContain("The answer couldn’t be written. Try again.");
  });

  it("drops a follow-up whose reply arrives after the question changed, and ends the chat it started", async () => {
    vi.useFakeTimers();
    let reply: (v: unknown) => void = () => {};
    const calls = stubNative({
      ask: () => ({ state: "started", id: 2 }),
      answer_state: { id: 2, phase: "done", text: "Yes", cutShort: false, sources: [] },
      chat_send: () => new Promise((resolve) => (reply = resolve)),
    });
    show("lease");
    await act(async () => controller.start());
    await act(async () => void (await vi.advanceTimersByTimeAsync(60)));
    let sent: Promise<boolean> = Promise.resolve(true);
    act(() => void (sent = controller.send("why?")));
    show("kettle");
    reply({ state: "started", chat: 4, turn: 1 });
    let result: boolean | undefined;
    await act(async () => void (result = await sent));
    expect(result).toBe(false);
    expect(controller.turns).toEqual([]);
    expect(controller.chatId).toBeNull();
    expect(calls.filter((c) => c.name === "chat_clear")).toHaveLength(1);
  });

  it.each([
    ["needsModel", "Answers need the one-time download. Get it in Settings."],
    ["off", "Answers are turned off. Turn them on in Settings."],
    ["unavailable", "The answer model couldn’t start. Search still works."],
    ["invalid", "The answer couldn’t be written. Try again."],
  ])("shows %s from ask", async (state, text) => {
    stubNative({ ask: { state } });
    show("lease");
    await act(async () => controller.start());
    await act(flush);
    expect(root.textContent).toContain(text);
  });

  it.each([
    ["unavailable", "The answer model couldn’t start. Search still works.", "Try again"],
    [undefined, "The answer couldn’t be written. Try again.", "couldn’t start"],
  ])("a failed answer with code %s says %s", async (code, text, absent) => {
    vi.useFakeTimers();
    stubNative({ ask: { state: "started", id: 2 }, answer_state: { id: 2, phase: "failed", text: "", cutShort: false, sources: [], code } });
    show("lease");
    await act(async () => controller.start());
    await act(async () => void (await vi.advanceTimersByTimeAsync(60)));
    expect(root.querySelector('[role="alert"]')!.textContent).toBe(text);
    expect(root.textContent).not.toContain(absent);
  });

  it.each([
    ["unavailable", "The answer model couldn’t start. Search still works.", "Try again"],
    [undefined, "The answer couldn’t be written. Try again.", "couldn’t start"],
  ])("a failed follow-up with code %s says what a failed answer says: %s", async (code, text, absent) => {
    vi.useFakeTimers();
    stubNative({
      ask: { state: "started", id: 7 },
      answer_state: { id: 7, phase: "done", text: "Yes", cutShort: false, sources: [] },
      chat_send: { state: "started", chat: 3, turn: 1 },
      chat_state: turnState(3, 1, "failed", { code }),
    });
    show("lease");
    await act(async () => controller.start());
    await act(async () => void (await vi.advanceTimersByTimeAsync(60)));
    await act(async () => void (await controller.send("why?")));
    await act(async () => void (await vi.advanceTimersByTimeAsync(60)));
    const turn = root.querySelector(".turn")!;
    expect(turn.querySelector('[role="alert"]')!.textContent).toBe(text);
    expect(turn.textContent).not.toContain(absent);
  });

  it("cancels and hides when the question changes", async () => {
    const calls = stubNative({ ask: { state: "started", id: 1 }, answer_state: { id: 1, phase: "writing", text: "a", cutShort: false, sources: [] } });
    show("lease");
    await act(async () => controller.start());
    show("lease!");
    await act(flush);
    expect(calls.map((c) => c.name)).toContain("cancel_answer");
    expect(root.querySelector(".answer-panel")).toBeNull();
  });

  it("sends the answer id first, then the chat id; gone resets the chat with a note", async () => {
    vi.useFakeTimers();
    let sends = 0;
    const calls = stubNative({
      ask: { state: "started", id: 7 },
      answer_state: { id: 7, phase: "done", text: "Yes", cutShort: false, sources: [] },
      chat_send: () => (++sends === 3 ? { state: "gone" } : { state: "started", chat: 3, turn: sends }),
      chat_state: (a: Record<string, unknown>) => turnState(3, a.turn as number, "done", { text: "fine" }),
    });
    const changed = vi.fn();
    globalThis.addEventListener(CHATS_CHANGED_EVENT, changed);
    show("lease");
    await act(async () => controller.start());
    await act(async () => void (await vi.advanceTimersByTimeAsync(60)));
    expect(await act(async () => void (await controller.send(" why? ")))).toBeUndefined();
    await act(async () => void (await vi.advanceTimersByTimeAsync(60)));
    await act(async () => void (await controller.send("and?")));
    await act(async () => void (await vi.advanceTimersByTimeAsync(60)));
    const sent = calls.filter((c) => c.name === "chat_send").map((c) => c.args);
    expect(sent).toEqual([
      { chat: null, answer: 7, text: "why?" },
      { chat: 3, answer: null, text: "and?" },
    ]);
    expect(root.querySelectorAll(".turn").length).toBe(2);
    await act(async () => void (await controller.send("more?")));
    expect(calls.map((c) => c.name)).toContain("chat_clear");
    expect(root.querySelectorAll(".turn").length).toBe(0);
    expect(root.textContent).toContain("The follow-up couldn’t be sent. Ask again from the search field.");
    expect(changed).toHaveBeenCalled();
    globalThis.removeEventListener(CHATS_CHANGED_EVENT, changed);
  });

  it("fetches every turn again when the change counter moves", async () => {
    vi.useFakeTimers();
    let forgotten = false;
    const calls = stubNative({
      ask: { state: "started", id: 1 },
      answer_state: { id: 1, phase: "done", text: "Yes", cutShort: false, sources: [] },
      chat_send: { state: "started", chat: 1, turn: 1 },
      chat_state: (a: Record<string, unknown>) => turnState(1, a.turn as number, "done", forgotten ? { forgotten: true } : { text: "kept" }),
    });
    show("lease");
    await act(async () => controller.start());
    await act(async () => void (await vi.advanceTimersByTimeAsync(60)));
    await act(async () => void (await controller.send("why?")));
    await act(async () => void (await vi.advanceTimersByTimeAsync(60)));
    forgotten = true;
    show("lease", { tick: 1 });
    await act(async () => void (await vi.advanceTimersByTimeAsync(0)));
    expect(root.textContent).toContain("This answer used a file you forgot, so it was removed.");
    expect(calls.filter((c) => c.name === "chat_state").length).toBe(2);
  });
});

describe("follow-up form", () => {
  it("is held while busy, limits the text and empties after an accepted send", async () => {
    const sent: string[] = [];
    const thread = (busy: boolean): Thread => ({
      turns: [],
      busy,
      send: async (t) => (sent.push(t), true),
      chatNote: "full",
      chatId: 1,
      answerId: null,
      fresh: "x",
    });
    act(() => render(<FollowUpForm thread={thread(true)} held={false} />, root));
    const field = root.querySelector<HTMLInputElement>("#follow-up-field")!;
    expect(field.maxLength).toBe(500);
    field.value = "why?";
    act(() => {
      field.dispatchEvent(new Event("input"));
    });
    expect(root.querySelector<HTMLButtonElement>("button[type=submit]")!.disabled).toBe(true);
    expect(root.textContent).toContain("This chat is full. Start a new search to ask more.");
    act(() => render(<FollowUpForm thread={thread(false)} held={false} />, root));
    await act(async () => {
      root.querySelector("form")!.dispatchEvent(new Event("submit"));
    });
    await act(flush);
    expect(sent).toEqual(["why?"]);
    expect(root.querySelector<HTMLInputElement>("#follow-up-field")!.value).toBe("");
  });
});

describe("kept-chat view", () => {
  const chatId = "5f0c3a4e-1b2c-4d5e-8f90-0a1b2c3d4e5f";
  const mount = (extra: { onClosed?: () => void } = {}) =>
    act(() =>
      render(<ChatView id={chatId} tick={0} onOpen={(id) => opened.push(id)} onClosed={extra.onClosed ?? (() => undefined)} onSettings={(s) => opened.push(s)} />, root),
    );

  it("opens with the turns that can be read and shows the read-only bar", async () => {
    stubNative({
      chat_open: { chat: 2, turns: 3, title: "Lease", readOnly: true },
      chat_state: (a: Record<string, unknown>) => (a.turn === 2 ? null : turnState(2, a.turn as number, "done", { text: `answer ${a.turn as number}` })),
    });
    mount();
    expect(root.textContent).toContain("Opening the chat…");
    await act(flush);
    await act(flush);
    expect(root.querySelectorAll(".turn").length).toBe(2);
    expect(root.querySelector(".chat-title")!.textContent).toBe("Lease");
    expect(root.textContent).toContain("Keep Chats is off, so you can read this chat but not add to it.");
    expect(root.querySelector("#follow-up-field")).toBeNull();
    root.querySelector<HTMLButtonElement>(".read-only-bar button")!.click();
    expect(opened).toEqual(["section-chats"]);
  });

  it("shows the failure when the chat cannot be opened", async () => {
    stubNative({ chat_open: null });
    mount();
    await act(flush);
    expect(root.textContent).toContain("This chat couldn’t be opened. It may have been deleted.");
  });

  it("opens again and resends once after gone", async () => {
    let opens = 0;
    let sends = 0;
    const calls = stubNative({
      chat_open: () => ({ chat: ++opens, turns: 1, title: "Lease", readOnly: false }),
      chat_state: (a: Record<string, unknown>) => turnState(a.chat as number, a.turn as number, "done"),
      chat_send: () => (++sends === 1 ? { state: "gone" } : { state: "started", chat: 2, turn: 1 }),
    });
    mount();
    await act(flush);
    await act(flush);
    const field = root.querySelector<HTMLInputElement>("#follow-up-field")!;
    field.value = "and?";
    act(() => {
      field.dispatchEvent(new Event("input"));
    });
    await act(async () => {
      root.querySelector("form")!.dispatchEvent(new Event("submit"));
    });
    for (let i = 0; i < 4; i++) await act(flush);
    expect(calls.filter((c) => c.name === "chat_send").map((c) => c.args.chat)).toEqual([1, 2]);
    expect(root.querySelectorAll(".turn").length).toBe(2);
  });

  it("deletes after the native dialog and closes, also when the chat was already gone", async () => {
    const closed = vi.fn();
    const calls = stubNative({
      chat_open: { chat: 1, turns: 0, title: "Lease", readOnly: false },
      chat_delete: { state: "notFound" },
    });
    mount({ onClosed: closed });
    await act(flush);
    await act(async () => root.querySelector<HTMLButtonElement>(".chat-delete")!.click());
    await act(flush);
    expect(calls.find((c) => c.name === "chat_delete")!.args).toEqual({
      id: chatId,
      confirm: { title: "Delete “Lease”?", message: "The chat is deleted for good. The files it used stay in Fennu.", confirm: "Delete Chat", cancel: "Cancel" },
    });
    expect(closed).toHaveBeenCalled();
  });

  it("keeps the chat with a note when deleting fails, and clears the live chat when left", async () => {
    const calls = stubNative({ chat_open: { chat: 1, turns: 0, title: "Lease", readOnly: false }, chat_delete: { state: "failed" } });
    mount();
    await act(flush);
    await act(async () => root.querySelector<HTMLButtonElement>(".chat-delete")!.click());
    await act(flush);
    expect(root.textContent).toContain("The chat couldn’t be deleted. Try again.");
    act(() => render(null, root));
    expect(calls.map((c) => c.name)).toContain("chat_clear");
  });
});

describe("kept-chat view with a document being written", () => {
  it("keeps Delete Chat disabled until the document is finished", async () => {
    let phase = "writing";
    stubNative({
      chat_open: { chat: 1, turns: 1, title: "Lease", readOnly: false },
      chat_state: (a: Record<string, unknown>) => turnState(1, a.turn as number, "done"),
      document_offers: { kinds: [{ kind: "brief" }], pdf: false },
      make_document: { state: "started", id: 4 },
      document_state: () => ({ id: 4, phase, kind: { kind: "brief" }, name: "Lease.docx" }),
    });
    vi.useFakeTimers();
    act(() => render(<ChatView id="c1" tick={0} onOpen={() => undefined} onClosed={() => undefined} onSettings={() => undefined} />, root));
    const step = () => act(async () => void (await vi.advanceTimersByTimeAsync(0)));
    for (let i = 0; i < 4; i++) await step();
    const remove = () => root.querySelector<HTMLButtonElement>(".chat-delete")!;
    expect(remove().disabled).toBe(false);
    [...root.querySelectorAll<HTMLButtonElement>("button")].find((b) => b.textContent === "Make a brief")!.click();
    for (let i = 0; i < 4; i++) await step();
    expect(root.textContent).toContain("Writing the brief…");
    expect(remove().disabled).toBe(true);
    phase = "done";
    await act(async () => void (await vi.advanceTimersByTimeAsync(250)));
    expect(root.textContent).toContain("Saved “Lease.docx”");
    expect(remove().disabled).toBe(false);
  });
});

describe("a brief made from an answer in the search section", () => {
  const LEFT = "You left Search, so the document wasn’t finished. Nothing was saved.";
  const makeBrief = () => [...root.querySelectorAll<HTMLButtonElement>("button")].find((b) => b.textContent === "Make a brief")!.click();
  const step = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));
  const answered = async () => {
    show("lease");
    await act(async () => controller.start());
    await step(60);
    await step(0);
  };

  // Leaving Search unmounts the panel, and an answer there is never shown again: its document is
  // cancelled rather than left to a panel that has nothing to do with it, and Search says so.
  it("is cancelled when Search is left while it is written, said so on return, and a new one waits for it to end", async () => {
    resetCarriedDocument();
    vi.useFakeTimers();
    let oldPhase = "writing";
    const calls = stubNative({
      ask: { state: "started", id: 2 },
      answer_state: { id: 2, phase: "done", text: "It ends in March [1].", cutShort: false, sources: [source(1)] },
      document_offers: { kinds: [{ kind: "brief" }], pdf: false },
      make_document: () => ({ state: "started", id: calls.filter((c) => c.name === "make_document").length === 1 ? 6 : 7 }),
      document_state: (a: Record<string, unknown>) => ({ id: a.id, phase: a.id === 6 ? oldPhase : "writing", kind: { kind: "brief" }, name: "" }),
    });
    await answered();
    makeBrief();
    await step(0);
    expect(root.textContent).toContain("Writing the brief…");
    act(() => render(null, root));
    expect(calls.filter((c) => c.name === "cancel_document")).toHaveLength(1);
    show("lease");
    await step(250);
    expect(root.textContent).not.toContain("Writing");
    expect(root.querySelector(".doc-offers [role=alert]")!.textContent).toBe(LEFT);

    // While the stopped brief winds down the native side would answer "busy": the new one waits.
    await act(async () => controller.start());
    await step(60);
    await step(0);
    makeBrief();
    await step(1000);
    expect(calls.filter((c) => c.name === "make_document")).toHaveLength(1);
    expect(root.textContent).not.toContain(LEFT);
    oldPhase = "cancelled";
    await step(250);
    expect(calls.filter((c) => c.name === "make_document")).toHaveLength(2);
    await step(0);
    expect(root.textContent).toContain("Writing the brief…");
    expect(root.textContent).not.toContain("Wait for the answer");
  });

  it("is cancelled too when Search is left while its save dialog is open", async () => {
    resetCarriedDocument();
    vi.useFakeTimers();
    let choose: (reply: unknown) => void = () => undefined;
    const calls = stubNative({
      ask: { state: "started", id: 2 },
      answer_state: { id: 2, phase: "done", text: "It ends in March [1].", cutShort: false, sources: [source(1)] },
      document_offers: { kinds: [{ kind: "brief" }], pdf: false },
      make_document: () => new Promise((resolve) => (choose = resolve)),
      document_state: { id: 8, phase: "cancelled", kind: { kind: "brief" }, name: "" },
    });
    await answered();
    makeBrief();
    await step(0);
    expect(calls.filter((c) => c.name === "make_document")).toHaveLength(1);
    act(() => render(null, root));
    expect(calls.filter((c) => c.name === "cancel_document")).toHaveLength(0);
    choose({ state: "started", id: 8 });
    await step(0);
    expect(calls.filter((c) => c.name === "cancel_document")).toHaveLength(1);
    show("lease");
    await step(0);
    expect(root.querySelector(".doc-offers [role=alert]")!.textContent).toBe(LEFT);
  });

  it("says nothing when Search is left with no document being written", async () => {
    resetCarriedDocument();
    vi.useFakeTimers();
    const calls = stubNative({
      ask: { state: "started", id: 2 },
      answer_state: { id: 2, phase: "done", text: "It ends in March [1].", cutShort: false, sources: [source(1)] },
      document_offers: { kinds: [{ kind: "brief" }], pdf: false },
      make_document: { state: "cancelled" },
    });
    await answered();
    makeBrief();
    await step(0);
    act(() => render(null, root));
    show("lease");
    await step(250);
    expect(calls.filter((c) => c.name === "cancel_document")).toHaveLength(0);
    expect(root.querySelector(".doc-offers")).toBeNull();
  });
});
