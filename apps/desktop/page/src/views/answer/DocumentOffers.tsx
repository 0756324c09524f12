// Documents made from the conversation: the offers the native side finds fitting, the job's
// progress with Stop, the saved file with Open and Show, and the outcome notes.
import { useEffect, useRef, useState } from "preact/hooks";
import { cancelDocument, docLabels, documentOffers, documentState, makeDocument, openDocument, showDocument, type DocKind } from "../../client";
import { translate, translateDynamic } from "../../i18n/catalog";
import { Button } from "../../ui/controls";
import { IDLE_ANSWER, type Thread } from "./controller";

export const DOC_POLL_MS = 250;

export type DocPhase = "writing" | "done" | "failed" | "cancelled";
export type DocFormat = "office" | "pdf";
export type DocNote = "failed" | "partial" | "stopped" | "interrupted" | "left" | "busy" | "gone" | "needsModel" | "unavailable" | "off" | "unknown";

export interface DocState {
  id: number;
  phase: DocPhase;
  kind: DocKind;
  name: string;
  /** A failed write in place: the file may be incomplete, and the whole document is kept here. */
  kept?: string;
}

export interface DocumentMaker {
  offers: DocKind[];
  pdf: boolean;
  format: DocFormat;
  setFormat: (format: DocFormat) => void;
  doc: DocState | null;
  note: DocNote | null;
  make: (offer: DocKind) => void;
  writing: boolean;
  stop: () => void;
}

const PHASES = new Set(["writing", "done", "failed", "cancelled"]);

// Documents still being written when their kept chat left the screen: the native side goes on
// writing them, and the chat takes its own back when it is shown again. An answer in the search
// section (with or without follow-ups) is never shown again, so its document is cancelled when
// the panel goes away.
interface Carried {
  doc: DocState;
  stopRequested: boolean;
}
const MAX_CARRIED = 8;
const carried = new Map<string, Carried>();

function carry(key: string, held: Carried): void {
  carried.delete(key);
  carried.set(key, held);
  while (carried.size > MAX_CARRIED) carried.delete(carried.keys().next().value!);
}

// An answer panel's thread always has its answer's id or is idle; a kept chat's never has one.
const keptChat = (thread: Thread): boolean => thread.answerId === null && thread.fresh !== IDLE_ANSWER;

function takeCarried(thread: Thread): Carried | null {
  const mine = keptChat(thread) ? carried.get(thread.fresh) : undefined;
  if (!mine) return null;
  carried.delete(thread.fresh);
  return mine;
}

// A document the page stopped because its answer left with Search: the next answer panel says so,
// and a new document waits until the stopped one has ended (the native side answers "busy" while
// its writer winds down).
let left = false;
let windingDown: number | null = null;
const leftListeners = new Set<() => void>();
/** Longest wait for a stopped document to end before a new one is asked for anyway. */
const WIND_DOWN_MAX_MS = 15_000;

function stoppedUnseen(id: number | null): void {
  if (id !== null) windingDown = id;
  left = true;
  for (const listener of [...leftListeners]) listener();
}

// A maker that goes while its document is being written: a kept chat takes the document back
// when it is shown again; an answer in Search never is, so nobody would see it and it is stopped.
function letGo(key: string | null, held: Carried): void {
  if (key !== null) carry(key, held);
  else {
    cancelDocument().catch(() => undefined);
    stoppedUnseen(held.doc.id);
  }
}

function takeLeft(): boolean {
  const was = left;
  left = false;
  return was;
}

/** Resolves once the stopped document has ended, or is no longer known, or after the longest wait. */
async function windDown(): Promise<void> {
  const until = Date.now() + WIND_DOWN_MAX_MS;
  while (windingDown !== null && Date.now() < until) {
    const id = windingDown;
    const reply = await documentState(id).catch(() => undefined);
    const state = reply === undefined ? null : docState(reply);
    if (reply === null || (state && state.phase !== "writing")) {
      if (windingDown === id) windingDown = null;
      return;
    }
    await new Promise((resolve) => setTimeout(resolve, DOC_POLL_MS));
  }
  windingDown = null;
}

/** Test seam: forgets carried and stopped documents. */
export function resetCarriedDocument(): void {
  carried.clear();
  left = false;
  windingDown = null;
}
const NOTES = new Set(["busy", "gone", "needsModel", "unavailable", "off", "failed"]);

function docState(value: unknown): DocState | null {
  if (!value || typeof value !== "object") return null;
  const v = value as Record<string, unknown>;
  if (typeof v.id !== "number" || typeof v.phase !== "string" || !PHASES.has(v.phase) || !v.kind || typeof v.kind !== "object") return null;
  const state: DocState = { id: v.id, phase: v.phase as DocPhase, kind: v.kind as DocKind, name: typeof v.name === "string" ? v.name : "" };
  if (typeof v.kept === "string" && v.kept !== "") state.kept = v.kept;
  return state;
}

export function offerLabel(offer: DocKind): string {
  if (offer.kind === "brief") return translate("doc.brief");
  if (offer.kind === "slides") return translate("doc.slides", { count: offer.count });
  return translate("doc.shortSlides");
}

export function useDocumentMaker(thread: Thread, enabled: boolean): DocumentMaker {
  const [offers, setOffers] = useState<DocKind[]>([]);
  const [pdf, setPdf] = useState(false);
  const [format, setFormat] = useState<DocFormat>("office");
  const [taken] = useState(() => takeCarried(thread));
  const [doc, setDoc] = useState<DocState | null>(taken?.doc ?? null);
  const [note, setNote] = useState<DocNote | null>(() => (keptChat(thread) ? null : takeLeft() ? "left" : null));
  const stopRequested = useRef(taken?.stopRequested ?? false);
  const docRef = useRef(doc);
  docRef.current = doc;
  const carryKey = useRef<string | null>(null);
  carryKey.current = keptChat(thread) ? thread.fresh : null;
  const request = useRef(0);
  // A make_document still waiting on its save dialog, and whether the maker is still shown.
  const making = useRef(false);
  const mounted = useRef(true);
  const writing = doc?.phase === "writing";
  const writingRef = useRef(writing);
  writingRef.current = writing;

  const active = enabled && !thread.busy;
  const chat = thread.chatId;
  const answer = chat === null ? thread.answerId : null;
  const last = thread.turns[thread.turns.length - 1];
  useEffect(() => {
    const mine = ++request.current;
    if (!active) {
      setOffers([]);
      return;
    }
    documentOffers(chat, answer).then(
      (reply) => {
        if (request.current !== mine) return;
        const r = reply as { kinds?: unknown; pdf?: unknown } | null;
        setOffers(Array.isArray(r?.kinds) ? (r.kinds as DocKind[]) : []);
        setPdf(r?.pdf === true);
      },
      () => request.current === mine && setOffers([]),
    );
  }, [active, chat, answer, thread.turns.length, last?.forgotten]);

  // A new conversation: a document being written is cancelled and the outcome forgotten.
  const first = useRef(true);
  useEffect(() => {
    if (first.current) {
      first.current = false;
      return;
    }
    if (writingRef.current) {
      windingDown = docRef.current?.id ?? null;
      cancelDocument().catch(() => undefined);
    }
    setDoc(null);
    setNote(null);
  }, [thread.fresh]);
  useEffect(() => {
    // Only the search section's panel tells of a document stopped when Search was left.
    const listener = () => takeLeft() && setNote("left");
    if (carryKey.current === null) leftListeners.add(listener);
    return () => {
      leftListeners.delete(listener);
      mounted.current = false;
      if (!writingRef.current || !docRef.current) return;
      letGo(carryKey.current, { doc: docRef.current, stopRequested: stopRequested.current });
    };
  }, []);

  useEffect(() => {
    if (!writing || !doc) return;
    const id = doc.id;
    let live = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const poll = (): void => {
      documentState(id).then(
        (reply) => {
          if (!live) return;
          // Null: the native side no longer knows this document (other documents came after it),
          // so what became of it cannot be told; polling on would never end.
          if (reply === null) {
            setDoc(null);
            setNote("unknown");
            return;
          }
          const next = docState(reply);
          if (next) {
            setDoc(next);
            if (next.phase === "failed") setNote(next.kept ? "partial" : "failed");
            if (next.phase === "cancelled") setNote(stopRequested.current ? "stopped" : "interrupted");
            if (next.phase !== "writing") return;
          }
          timer = setTimeout(poll, DOC_POLL_MS);
        },
        () => live && (timer = setTimeout(poll, DOC_POLL_MS)),
      );
    };
    timer = setTimeout(poll, DOC_POLL_MS);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [doc?.id, writing]);

  const make = (offer: DocKind): void => {
    if (writingRef.current || making.current || thread.busy) return;
    setNote(null);
    stopRequested.current = false;
    making.current = true;
    const key = carryKey.current;
    windDown()
      .then(() => makeDocument(chat, answer, offer, pdf ? format : "office", docLabels()))
      .then(
        (reply) => {
          making.current = false;
          const r = reply as { state?: unknown; id?: unknown } | null;
          if (r?.state === "started" && typeof r.id === "number") {
            const started: DocState = { id: r.id, phase: "writing", kind: offer, name: "" };
            // The maker went while the save dialog was open.
            if (!mounted.current) letGo(key, { doc: started, stopRequested: false });
            else setDoc(started);
          } else if (!mounted.current || r?.state === "cancelled") return;
          else if (r?.state === "invalid") setNote("failed");
          else setNote(typeof r?.state === "string" && NOTES.has(r.state) ? (r.state as DocNote) : "failed");
        },
        () => {
          making.current = false;
          if (mounted.current) setNote("failed");
        },
      );
  };

  const stop = (): void => {
    stopRequested.current = true;
    cancelDocument().catch(() => undefined);
  };

  return { offers, pdf, format, setFormat, doc, note, make, writing, stop };
}

export function FormatSelect({ value, onChange }: { value: DocFormat; onChange: (format: DocFormat) => void }) {
  return (
    <label class="doc-format">
      <span>{translate("doc.format")}</span>
      <select value={value === "pdf" ? "pdf" : "office"} onChange={(e) => onChange((e.target as HTMLSelectElement).value === "pdf" ? "pdf" : "office")}>
        <option value="office">{translate("doc.format.office")}</option>
        <option value="pdf">{translate("doc.format.pdf")}</option>
      </select>
    </label>
  );
}

function noteText(note: DocNote, doc: DocState | null): string {
  if (note === "partial") return doc?.kept ? translate("doc.partial", { name: doc.name, path: doc.kept }) : translate("doc.failed");
  if (note === "needsModel") return translate("chat.note.needsModel");
  if (note === "unavailable") return translate("chat.note.unavailable");
  if (note === "off") return translate("chat.note.off");
  return translateDynamic(`doc.${note}`);
}

export function DocumentOffers({ maker }: { maker: DocumentMaker }) {
  const { offers, doc, note, writing } = maker;
  const block = useRef<HTMLDivElement>(null);
  // A bare desktop often has no program for a .docx or .pptx: a refused Open must say so.
  const [refused, setRefused] = useState<"doc.openFailed" | "doc.showFailed" | null>(null);
  useEffect(() => setRefused(null), [doc?.id, doc?.phase]);
  const reveal = (call: (id: number) => Promise<unknown>, failure: "doc.openFailed" | "doc.showFailed") => {
    if (!doc) return;
    setRefused(null);
    call(doc.id).then(
      (opened) => opened === false && setRefused(failure),
      () => setRefused(failure),
    );
  };
  useEffect(() => {
    if (doc || note) block.current?.scrollIntoView?.({ block: "nearest" });
  }, [doc?.phase, note]);
  if (offers.length === 0 && !doc && !note) return null;
  return (
    <div class="doc-offers" ref={block}>
      {writing ? (
        <div class="doc-status">
          <p class="status-line" role="status">
            {translate(doc?.kind.kind === "brief" ? "doc.writing.brief" : "doc.writing.slides")}
          </p>
          <Button variant="ghost" label={translate("answer.stop")} onClick={maker.stop} />
        </div>
      ) : (
        offers.length > 0 && (
          <div class="doc-row" role="group" aria-label={translate("doc.offers")}>
            {offers.map((offer, i) => (
              <Button
                key={i}
                variant="ghost"
                label={offerLabel(offer)}
                title={translate(offer.kind === "brief" ? "doc.brief.hint" : "doc.slides.hint")}
                onClick={() => maker.make(offer)}
              />
            ))}
            {maker.pdf && <FormatSelect value={maker.format} onChange={maker.setFormat} />}
          </div>
        )
      )}
      {doc?.phase === "done" && (
        <>
          <div class="doc-status">
            <p class="status-line" role="status">
              {translate("doc.saved", { name: doc.name })}
            </p>
            <Button variant="ghost" label={translate("doc.open")} onClick={() => reveal(openDocument, "doc.openFailed")} />
            <Button variant="ghost" label={translate("doc.show")} onClick={() => reveal(showDocument, "doc.showFailed")} />
          </div>
          {refused && (
            <p class="alert" role="alert">
              {translate(refused)}
            </p>
          )}
          <p class="answer-caveat muted small">{translate("doc.caveat")}</p>
        </>
      )}
      {note === "stopped" ? (
        // The user's own Stop is an outcome, not a failure.
        <p class="status-line" role="status">
          {noteText(note, doc)}
        </p>
      ) : (
        note && (
          <p class="alert" role="alert">
            {noteText(note, doc)}
          </p>
        )
      )}
    </div>
  );
}
