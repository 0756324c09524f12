// The answer written from the found files and its follow-up chat: starting, polling, stopping and
// sending, with late replies for older answers and chats dropped.
import { useEffect, useRef, useState } from "preact/hooks";
import { ask, answerState, cancelAnswer, chatCancel, chatClear, chatSend, chatState } from "../../client";
import { CHATS_CHANGED_EVENT } from "../../commandBus";
import { primaryModifier, secondaryModifier } from "../../platform";
import type { Item } from "../../ui/rows";

export const POLL_MS = 60;

export type Phase = "starting" | "writing" | "done" | "failed" | "cancelled";
export type ChatNote = "failed" | "full" | "needsModel" | "unavailable" | "off" | "readOnly";

export interface Source extends Item {
  n: number;
}

export interface AnswerStateRecord {
  id: number;
  phase: Phase;
  text: string;
  cutShort: boolean;
  sources: Source[];
  /** With a failed phase: "unavailable" when the model's program could not start. */
  code?: string;
}

export interface Turn {
  chat: number;
  turn: number;
  phase: Phase;
  question: string;
  search: string | null;
  text: string;
  cutShort: boolean;
  olderLeftOut: boolean;
  forgotten: boolean;
  sources: Source[];
  /** With a failed phase: "unavailable" when the model's program could not start. */
  code?: string;
}

/** What the turn pieces, the follow-up form and the document offers need of a conversation. */
export interface Thread {
  turns: Turn[];
  busy: boolean;
  send: (text: string) => Promise<boolean>;
  chatNote: ChatNote | null;
  chatId: number | null;
  answerId: number | null;
  fresh: string;
}

export type AnswerView =
  | { kind: "idle" }
  | { kind: "needsModel" }
  | { kind: "unavailable" }
  | { kind: "off" }
  | { kind: "failed" }
  | { kind: "answer"; answer: AnswerStateRecord };

export interface AnswerController extends Thread {
  view: AnswerView;
  start: () => void;
  stop: () => void;
}

const PHASES = new Set(["starting", "writing", "done", "failed", "cancelled"]);
const NOTES = new Set(["full", "needsModel", "unavailable", "off", "readOnly"]);

export const isActive = (phase: Phase | undefined): boolean => phase === "starting" || phase === "writing";

export function notifyChatsChanged(): void {
  globalThis.dispatchEvent(new CustomEvent(CHATS_CHANGED_EVENT));
}

/** Listens to `fennu:chats-changed` while the calling view is mounted. */
export function onChatsChanged(handler: () => void): void {
  const current = useRef(handler);
  current.current = handler;
  useEffect(() => {
    const listener = (): void => current.current();
    globalThis.addEventListener(CHATS_CHANGED_EVENT, listener);
    return () => globalThis.removeEventListener(CHATS_CHANGED_EVENT, listener);
  }, []);
}

/** Return with the primary modifier and without Shift, Alt or the secondary modifier. */
export function isAskKey(e: KeyboardEvent): boolean {
  return e.key === "Enter" && primaryModifier(e) && !e.shiftKey && !e.altKey && !secondaryModifier(e);
}

function sourcesOf(value: unknown): Source[] {
  if (!Array.isArray(value)) return [];
  return value.filter((s): s is Source => !!s && typeof s === "object" && typeof s.n === "number" && typeof s.id === "string");
}

export function answerRecord(value: unknown): AnswerStateRecord | null {
  if (!value || typeof value !== "object") return null;
  const v = value as Record<string, unknown>;
  if (typeof v.id !== "number" || typeof v.phase !== "string" || !PHASES.has(v.phase)) return null;
  const record: AnswerStateRecord = { id: v.id, phase: v.phase as Phase, text: typeof v.text === "string" ? v.text : "", cutShort: v.cutShort === true, sources: sourcesOf(v.sources) };
  if (typeof v.code === "string") record.code = v.code;
  return record;
}

export function turnRecord(value: unknown): Turn | null {
  if (!value || typeof value !== "object") return null;
  const v = value as Record<string, unknown>;
  if (typeof v.chat !== "number" || typeof v.turn !== "number" || typeof v.phase !== "string" || !PHASES.has(v.phase)) return null;
  const turn: Turn = {
    chat: v.chat,
    turn: v.turn,
    phase: v.phase as Phase,
    question: typeof v.question === "string" ? v.question : "",
    search: typeof v.search === "string" ? v.search : null,
    text: typeof v.text === "string" ? v.text : "",
    cutShort: v.cutShort === true,
    olderLeftOut: v.olderLeftOut === true,
    forgotten: v.forgotten === true,
    sources: sourcesOf(v.sources),
  };
  if (typeof v.code === "string") turn.code = v.code;
  return turn;
}

export function placeholderTurn(chat: number, turn: number, question: string): Turn {
  return { chat, turn, phase: "starting", question, search: null, text: "", cutShort: false, olderLeftOut: false, forgotten: false, sources: [] };
}

export function replaceTurn(turns: Turn[], next: Turn): Turn[] {
  return turns.map((t) => (t.turn === next.turn ? next : t));
}

/** The note word of a `chat_send` reply other than started and busy. */
export function noteOf(state: unknown): ChatNote {
  return typeof state === "string" && NOTES.has(state) ? (state as ChatNote) : "failed";
}

/** Polls the last turn while it is active; `current` says whether its chat is still shown. */
export function useTurnPolling(turns: Turn[], current: (chat: number) => boolean, apply: (turn: Turn) => void): void {
  const last = turns[turns.length - 1];
  const active = last !== undefined && isActive(last.phase);
  useEffect(() => {
    if (!active || !last) return;
    let live = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const poll = (): void => {
      chatState(last.chat, last.turn).then(
        (reply) => {
          if (!live) return;
          // Null is final (the chat was closed or deleted elsewhere): the turn ends here.
          if (reply === null) {
            if (current(last.chat)) {
              apply({ ...last, phase: "failed" });
              notifyChatsChanged();
            }
            return;
          }
          const turn = turnRecord(reply);
          if (turn && current(turn.chat)) {
            apply(turn);
            if (!isActive(turn.phase)) {
              notifyChatsChanged();
              return;
            }
          }
          timer = setTimeout(poll, POLL_MS);
        },
        () => live && (timer = setTimeout(poll, POLL_MS)),
      );
    };
    timer = setTimeout(poll, POLL_MS);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [active, last?.chat, last?.turn]);
}

/** Fetches every held turn again when the change counter moves. */
/** The conversation key of an answer panel with no answer yet. */
export const IDLE_ANSWER = "null-true";

export function useTurnRefresh(tick: number, turns: Turn[], current: (chat: number) => boolean, apply: (turn: Turn) => void): void {
  const first = useRef(true);
  const held = useRef(turns);
  held.current = turns;
  useEffect(() => {
    if (first.current) {
      first.current = false;
      return;
    }
    for (const t of held.current)
      chatState(t.chat, t.turn).then(
        (reply) => {
          const turn = turnRecord(reply);
          if (turn && current(turn.chat)) apply(turn);
        },
        () => undefined,
      );
  }, [tick]);
}

export function useAnswerController(question: string, search: string, matchCase: boolean, tick: number): AnswerController {
  const [view, setView] = useState<AnswerView>({ kind: "idle" });
  const [turns, setTurns] = useState<Turn[]>([]);
  const [chatNote, setChatNote] = useState<ChatNote | null>(null);
  const [chatId, setChatIdState] = useState<number | null>(null);
  const [answerId, setAnswerIdState] = useState<number | null>(null);
  const sequence = useRef(0);
  const ids = useRef<{ answer: number | null; chat: number | null }>({ answer: null, chat: null });
  const setAnswerId = (id: number | null): void => {
    ids.current.answer = id;
    setAnswerIdState(id);
  };
  const setChatId = (id: number | null): void => {
    ids.current.chat = id;
    setChatIdState(id);
  };
  const forgetChat = (): void => {
    setChatId(null);
    setTurns([]);
    setChatNote(null);
  };

  // Reset on a new question or Match Case, and once at the start.
  useEffect(() => {
    if (ids.current.answer !== null) cancelAnswer().catch(() => undefined);
    setAnswerId(null);
    sequence.current += 1;
    if (ids.current.chat !== null) chatClear().catch(() => undefined);
    forgetChat();
    setView({ kind: "idle" });
  }, [question, matchCase]);

  const answer = view.kind === "answer" ? view.answer : null;
  const answerActive = isActive(answer?.phase);
  useEffect(() => {
    if (!answer || !answerActive) return;
    const id = answer.id;
    let live = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const poll = (): void => {
      answerState(id).then(
        (reply) => {
          if (!live) return;
          // Null is final: this answer is no longer the current one.
          if (reply === null) {
            if (ids.current.answer === id) setView({ kind: "failed" });
            return;
          }
          const next = answerRecord(reply);
          if (next && ids.current.answer === id) {
            setView({ kind: "answer", answer: next });
            if (!isActive(next.phase)) return;
          }
          timer = setTimeout(poll, POLL_MS);
        },
        () => live && (timer = setTimeout(poll, POLL_MS)),
      );
    };
    timer = setTimeout(poll, POLL_MS);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [answer?.id, answerActive]);

  const current = (chat: number): boolean => ids.current.chat === chat;
  const apply = (turn: Turn): void => setTurns((ts) => replaceTurn(ts, turn));
  useTurnPolling(turns, current, apply);
  useTurnRefresh(tick, turns, current, apply);

  const lastTurn = turns[turns.length - 1];
  const turnActive = isActive(lastTurn?.phase);
  const busy = answerActive || turnActive;

  const start = (): void => {
    const q = question.trim();
    if (q === "") return;
    forgetChat();
    const mine = ++sequence.current;
    const s = search.trim() || q;
    ask(q, s, matchCase).then(
      (reply) => {
        if (sequence.current !== mine) return;
        const r = reply as { state?: unknown; id?: unknown } | null;
        if (r?.state === "started" && typeof r.id === "number") {
          setAnswerId(r.id);
          setView({ kind: "answer", answer: { id: r.id, phase: "starting", text: "", cutShort: false, sources: [] } });
        } else if (r?.state === "needsModel") setView({ kind: "needsModel" });
        else if (r?.state === "unavailable") setView({ kind: "unavailable" });
        else if (r?.state === "off") setView({ kind: "off" });
        else setView({ kind: "failed" });
      },
      () => sequence.current === mine && setView({ kind: "failed" }),
    );
  };

  const stop = (): void => {
    (turnActive ? chatCancel() : cancelAnswer()).catch(() => undefined);
  };

  const send = async (text: string): Promise<boolean> => {
    const t = text.trim();
    if (t === "" || turnActive || answerActive) return false;
    setChatNote(null);
    const heldChat = ids.current.chat;
    const mine = sequence.current;
    try {
      const reply = (await chatSend(heldChat, heldChat === null ? ids.current.answer : null, t)) as { state?: unknown; chat?: unknown; turn?: unknown } | null;
      // The question changed meanwhile: this follow-up belongs to a conversation no longer shown,
      // and a chat it started is ended rather than left writing unseen.
      if (sequence.current !== mine) {
        if (reply?.state === "started") chatClear().catch(() => undefined);
        return false;
      }
      if (reply?.state === "started" && typeof reply.chat === "number" && typeof reply.turn === "number") {
        if (heldChat === null) notifyChatsChanged();
        setChatId(reply.chat);
        const placeholder = placeholderTurn(reply.chat, reply.turn, t);
        setTurns((ts) => [...ts, placeholder]);
        return true;
      }
      if (reply?.state === "busy") return false;
      if (reply?.state === "gone") {
        if (ids.current.chat !== null) chatClear().catch(() => undefined);
        forgetChat();
        setChatNote("failed");
        return false;
      }
      setChatNote(noteOf(reply?.state));
      return false;
    } catch {
      if (sequence.current === mine) setChatNote("failed");
      return false;
    }
  };

  return {
    view,
    start,
    stop,
    busy,
    turns,
    send,
    chatNote,
    chatId,
    answerId,
    fresh: answerId === null && view.kind === "idle" ? IDLE_ANSWER : `${answerId === null ? "null" : String(answerId)}-${String(view.kind === "idle")}`,
  };
}
