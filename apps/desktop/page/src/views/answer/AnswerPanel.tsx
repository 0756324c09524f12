// The answer panel and the pieces it shares with the kept-chat view: the answer text with its
// citation buttons, the source list, one turn, and the follow-up form. Answer texts come from the
// model and are shown only as text, with Markdown marks taken out.
import { useEffect, useRef, useState } from "preact/hooks";
import { translate, translateFamily } from "../../i18n/catalog";
import { Button } from "../../ui/controls";
import { ItemTitle, itemMetaLine, titleText } from "../../ui/rows";
import { stripMarkdown } from "../../ui/markdown";
import { prefersReducedMotion } from "../welcome/SearchDemo";
import { DocumentOffers, useDocumentMaker } from "./DocumentOffers";
import { isActive, type AnswerController, type Phase, type Source, type Thread, type Turn } from "./controller";

export function progressText(count: number): string {
  return count > 0 ? translate("answer.reading", { count }) : translate("answer.finding");
}

/** The next shown length: a twelfth of the hidden rest at least, then on to a word's end. */
export function revealStep(text: string, shown: number): number {
  if (shown >= text.length) return text.length;
  const rest = text.length - shown;
  const next = shown + Math.max(1, Math.ceil(rest / 12));
  const space = text.indexOf(" ", next);
  return space === -1 ? text.length : space + 1;
}

/** The part of the text to show, growing once per display frame while writing. */
export function useRevealText(text: string, writing: boolean): string {
  const reduced = prefersReducedMotion();
  const [shown, setShown] = useState(writing ? 0 : text.length);
  const target = useRef(text);
  target.current = text;
  useEffect(() => {
    if (!writing || reduced) return;
    let frame = 0;
    const step = (): void => {
      setShown((s) => revealStep(target.current, s));
      frame = requestAnimationFrame(step);
    };
    frame = requestAnimationFrame(step);
    return () => cancelAnimationFrame(frame);
  }, [writing, reduced]);
  if (!writing || reduced) return text;
  return text.slice(0, Math.min(shown, text.length));
}

const CITATION = /(\[\d+\])/;

export function AnswerText({ text, sources, phase, onOpen }: { text: string; sources: Source[]; phase: Phase; onOpen: (id: string) => void }) {
  const writing = phase === "writing";
  // A numbered or bulleted list in an answer reads as one only with its markers.
  const shown = useRevealText(stripMarkdown(text, { keepLists: true }), writing);
  const reduced = prefersReducedMotion();
  const pieces = shown.split(CITATION);
  return (
    <p class="answer-text" dir="auto">
      {pieces.map((piece, i) => {
        const m = /^\[(\d+)\]$/.exec(piece);
        const source = m ? sources.find((s) => s.n === Number(m[1])) : undefined;
        if (!source) return piece;
        const title = titleText(source.title);
        return (
          <button
            type="button"
            key={i}
            class="citation"
            title={title}
            aria-label={translate("answer.source", { n: source.n, title })}
            onClick={() => onOpen(source.id)}
          >
            {source.n}
          </button>
        );
      })}
      {writing && <span class={`writing-bar${reduced ? "" : " blinking"}`} aria-hidden="true" />}
    </p>
  );
}

export function SourceList({ sources, onOpen }: { sources: Source[]; onOpen: (id: string) => void }) {
  if (sources.length === 0) return null;
  return (
    <ol class="source-list">
      {sources.map((s) => (
        <li key={`${s.n}-${s.id}`}>
          <button type="button" class="source" onClick={() => onOpen(s.id)}>
            <span class="source-n">{s.n}</span>
            <span class="source-title">
              <ItemTitle title={s.title} />
            </span>
            <span class="source-meta">{itemMetaLine({ ...s, snippet: null, reasons: null })}</span>
          </button>
        </li>
      ))}
    </ol>
  );
}

/** The written answer of an answer or a turn: text, the stopped or cut-short note, the sources. */
function Written({ text, phase, cutShort, sources, onOpen }: { text: string; phase: Phase; cutShort: boolean; sources: Source[]; onOpen: (id: string) => void }) {
  return (
    <>
      <div aria-live="polite" aria-busy={isActive(phase)}>
        <AnswerText text={text} sources={sources} phase={phase} onOpen={onOpen} />
        {phase === "cancelled" && <p class="answer-note">{translate("answer.stopped")}</p>}
        {phase === "done" && cutShort && <p class="answer-note">{translate("answer.cutShort")}</p>}
      </div>
      <SourceList sources={sources} onOpen={onOpen} />
    </>
  );
}

export function TurnItem({ turn, onOpen, last }: { turn: Turn; onOpen: (id: string) => void; last: boolean }) {
  const item = useRef<HTMLLIElement>(null);
  useEffect(() => {
    if (last) item.current?.scrollIntoView?.({ block: "nearest" });
  }, [last]);
  let body;
  if (turn.forgotten) body = <p class="answer-note">{translate("chat.forgotten")}</p>;
  else if (turn.phase === "failed" && turn.code === "unavailable")
    body = (
      <p class="alert" role="alert">
        {translate("answer.unavailable")}
      </p>
    );
  else if (turn.phase === "failed")
    body = (
      <p class="alert" role="alert">
        {translate("answer.failed")}
      </p>
    );
  else if (turn.phase === "starting")
    body = (
      <p class="status-line" role="status">
        {progressText(turn.sources.length)}
      </p>
    );
  else body = <Written text={turn.text} phase={turn.phase} cutShort={turn.cutShort} sources={turn.sources} onOpen={onOpen} />;
  return (
    <li class="turn" ref={item}>
      <p class="turn-question" dir="auto">
        <span class="visually-hidden">{translate("chat.you")} </span>
        {turn.question}
      </p>
      {turn.search !== null && <p class="turn-search muted small">{translate("chat.searchedFor", { search: turn.search })}</p>}
      {body}
      {turn.olderLeftOut && !isActive(turn.phase) && <p class="answer-note">{translate("chat.olderLeftOut")}</p>}
    </li>
  );
}

export function FollowUpForm({ thread, held }: { thread: Thread; held: boolean }) {
  const [text, setText] = useState("");
  const submit = (e: Event): void => {
    e.preventDefault();
    thread.send(text).then((ok) => ok && setText(""));
  };
  return (
    <form class="follow-up" onSubmit={submit}>
      <label class="visually-hidden" for="follow-up-field">
        {translate("chat.followUp")}
      </label>
      <div class="follow-up-row">
        <input
          id="follow-up-field"
          type="text"
          dir="auto"
          maxLength={500}
          autoComplete="off"
          placeholder={translate("chat.followUp")}
          value={text}
          onInput={(e) => setText((e.target as HTMLInputElement).value)}
        />
        <button type="submit" class="btn btn-primary" disabled={text.trim() === "" || thread.busy || held}>
          <span class="btn-label">{translate("chat.send")}</span>
        </button>
      </div>
      {thread.chatNote && (
        <p class="alert" role="alert">
          {translateFamily("chatNote", thread.chatNote)}
        </p>
      )}
    </form>
  );
}

export function AnswerPanel({ controller, onOpen, onSettings }: { controller: AnswerController; onOpen: (id: string) => void; onSettings: () => void }) {
  const { view, turns } = controller;
  const answer = view.kind === "answer" ? view.answer : null;
  const maker = useDocumentMaker(controller, answer?.phase === "done");
  // A document from a plain answer that left the screen is still told of here, also when what
  // became of it is no longer known: the answer is gone.
  if (view.kind === "idle")
    return maker.doc || maker.note ? (
      <section class="answer-panel" aria-label={translate("answer.title")}>
        <div class="answer-box">
          <DocumentOffers maker={maker} />
        </div>
      </section>
    ) : null;
  let body;
  if (view.kind === "needsModel" || view.kind === "off")
    body = (
      <div class="answer-setup">
        <p>{translate(view.kind === "off" ? "answer.off" : "answer.needsModel")}</p>
        <Button label={translate("answer.openSettings")} onClick={onSettings} />
      </div>
    );
  else if (view.kind === "unavailable" || (answer?.phase === "failed" && answer.code === "unavailable"))
    body = (
      <p class="alert" role="alert">
        {translate("answer.unavailable")}
      </p>
    );
  else if (view.kind === "failed" || answer?.phase === "failed")
    body = (
      <p class="alert" role="alert">
        {translate("answer.failed")}
      </p>
    );
  else if (answer?.phase === "starting")
    body = (
      <p class="status-line" role="status">
        {progressText(answer.sources.length)}
      </p>
    );
  else if (answer)
    body = (
      <>
        <Written text={answer.text} phase={answer.phase} cutShort={answer.cutShort} sources={answer.sources} onOpen={onOpen} />
        {answer.phase === "done" && turns.length === 0 && <p class="answer-caveat muted small">{translate("answer.caveat")}</p>}
      </>
    );
  return (
    <section class="answer-panel" aria-label={translate("answer.title")}>
      <div class="answer-box">
        <div class="answer-header">
          <h2 class="answer-heading">{translate("answer.title")}</h2>
          {controller.busy && <Button variant="ghost" label={translate("answer.stop")} onClick={controller.stop} />}
        </div>
        {body}
        {turns.length > 0 && (
          <>
            <ol class="turns" aria-label={translate("chat.followUps")}>
              {turns.map((t, i) => (
                <TurnItem key={`${t.chat}-${t.turn}`} turn={t} onOpen={onOpen} last={i === turns.length - 1} />
              ))}
            </ol>
            {!controller.busy && <p class="answer-caveat muted small">{translate("answer.caveat")}</p>}
          </>
        )}
        {answer?.phase === "done" && (
          <>
            <DocumentOffers maker={maker} />
            <FollowUpForm thread={controller} held={maker.writing} />
          </>
        )}
      </div>
    </section>
  );
}
