// The search section of the main window: the search field with its controls, the message row,
// the answer slot, and the results with the detail pane (or the start panel while empty).
import type { ComponentChildren } from "preact";
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { findSimilar } from "../../client";
import { onCommand } from "../../commandBus";
import { translate, type MessageKey } from "../../i18n/catalog";
import type { WhenChoice } from "../../time/timePhrases";
import { Button, TitleBar } from "../../ui/controls";
import { ItemTitle, ResultRow } from "../../ui/rows";
import { confirmForget, isForgetKey, isQuickLookKey, originalKey, useOriginalActions } from "../detail/actions";
import { ResultDetail } from "../detail/ResultDetail";
import { filterOfKind, LIBRARY_FILTERS, type LibraryFilter } from "../sidebar/filters";
import { addFiles as startImport, useImporting } from "../importProgress";
import { AnswerPanel } from "../answer/AnswerPanel";
import { isNoteFailure } from "../voiceNote";
import { isAskKey, useAnswerController } from "../answer/controller";
import { StartPanel } from "../start/StartPanel";
import { useVoiceSearch, VoiceSearchButton } from "../voiceSearch";
import { MatchCaseToggle, SearchField, SearchHint, SearchNotice, SearchTipsButton, useMatchCase, WhenToken } from "./controls";
import { useListSelection, useSearchRequests, useTypedTimePhrase, type AppStatus, type SearchResponse } from "./requests";

const WHEN_CHOICES: readonly [WhenChoice, MessageKey][] = [
  ["any", "when.any"],
  ["today", "when.today"],
  ["week", "when.week"],
  ["month", "when.month"],
  ["year", "when.year"],
  ["thisYear", "when.thisYear"],
  ["lastYear", "when.lastYear"],
];

interface ImportSummary {
  created: number;
  duplicates: number;
  skipped: number;
  failed: number;
  cancelled?: boolean;
  /** Files refused for want of room: too large for the room left, or not tried once the disk was full. */
  noRoom?: number;
  /** The disk had no room for new content: nothing more was tried. */
  diskFull?: boolean;
}

/** The summary line; without the full disk's words while the window's banner says them. */
export function importSummaryText(s: ImportSummary, diskFullShown = false): string {
  const noRoom = s.noRoom ?? 0;
  if (s.diskFull && s.created + s.duplicates + s.skipped + s.failed + noRoom === 0) return diskFullShown ? "" : translate("library.diskFull");
  const parts = [translate("import.added", { count: s.created })];
  if (s.duplicates) parts.push(translate("import.duplicates", { count: s.duplicates }));
  if (s.skipped) parts.push(translate("import.skipped", { count: s.skipped }));
  if (s.failed) parts.push(translate("import.failed", { count: s.failed }));
  if (noRoom) parts.push(translate("import.noRoom", { count: noRoom }));
  if (s.diskFull && !diskFullShown) parts.push(translate("library.diskFull"));
  return parts.join(" · ");
}

/** An import that left files out for a failure or want of room. */
const importFailed = (s: ImportSummary): boolean => s.failed > 0 || (s.noRoom ?? 0) > 0 || s.diskFull === true;

export interface SearchViewProps {
  active: boolean;
  status: AppStatus | null;
  tick: number;
  libraryTick: number;
  onChanged: () => void;
  onOpen: (id: string) => void;
  onSettings: (section: string) => void;
  /** Controls added to the search field by other features (voice search). */
  fieldControls?: ComponentChildren;
  /** Where the answer panel is mounted, below the message row. */
  answer?: ComponentChildren;
  /** The voice-note dialog's message, shown first in the message row until dismissed. */
  noteMessage?: MessageKey | null;
  onDismissNote?: () => void;
}

// The title sits inside the sentence as the rows show it, isolated from the words around it; the
// sentence is one piece of the token, so the token's gap falls only before its remove button.
function SimilarToken({ title }: { title: string | null }) {
  const [before, after = ""] = translate("similar.token", { name: "\u0000" }).split("\u0000");
  return (
    <span>
      {before}
      <ItemTitle title={title} />
      {after}
    </span>
  );
}

export function SearchView(props: SearchViewProps) {
  const { status, tick } = props;
  const ready = status?.state === "ready";
  // Nothing new can be added: the banner says why.
  const diskFull = ready && status?.diskFull === true;
  // The window's banner says the disk is full: no line here says it again.
  const noteMessage = diskFull && props.noteMessage === "library.diskFull" ? null : props.noteMessage;
  const [text, setText] = useState("");
  const [when, setWhen] = useState<WhenChoice>("any");
  const [phrase, dismissPhrase] = useTypedTimePhrase(text);
  const [matchCase, toggleMatchCase] = useMatchCase();
  const [similar, setSimilar] = useState<{ id: string; title: string | null } | null>(null);
  const [similarResponse, setSimilarResponse] = useState<SearchResponse | null>(null);
  const [kind, setKind] = useState<LibraryFilter | null>(null);
  const [starting, setImporting] = useState(false);
  // An import this view did not start (an earlier search view, left and shown again) holds it too.
  const running = useImporting();
  const importing = starting || running;
  const [summary, setSummary] = useState<ImportSummary | null>(null);
  const summaryText = summary ? importSummaryText(summary, diskFull) : "";
  const field = useRef<HTMLInputElement>(null);
  const list = useRef<HTMLDivElement>(null);

  const voice = useVoiceSearch((t) => {
    setSimilar(null);
    setText(t);
  });
  // Cleared in the same frame the button turns to "Stop": after paint, the old words showed for a
  // moment under a field already listening.
  useLayoutEffect(() => {
    if (voice.phase === "listening") setText("");
  }, [voice.phase]);

  const search = useSearchRequests(similar ? "" : text, tick, when, phrase, matchCase);
  const answer = useAnswerController(text, phrase ? phrase.rest : text, matchCase, tick);
  const askNow = () => {
    if (text.trim() === "") field.current?.focus();
    else if (ready && !answer.busy) answer.start();
  };
  useEffect(() => {
    if (!similar) return setSimilarResponse(null);
    let live = true;
    setSimilarResponse(null);
    findSimilar<SearchResponse>(similar.id).then(
      (r) => live && setSimilarResponse(r && typeof r === "object" && "state" in r ? r : { state: "failed", code: "internal" }),
      () => live && setSimilarResponse({ state: "failed", code: "internal" }),
    );
    return () => {
      live = false;
    };
  }, [similar?.id, tick]);

  const shown = similar ? similarResponse : search.response;
  const allHits = shown?.state === "results" ? shown.hits : [];
  const hits = kind ? allHits.filter((h) => filterOfKind(h.sourceType) === kind) : allHits;
  const [selected, select, move] = useListSelection(hits.length, `${String(shown && JSON.stringify(shown))}|${kind}`);
  const hit = hits[selected] ?? null;
  const actions = useOriginalActions(hit?.id ?? null);

  useEffect(() => {
    if (ready) field.current?.focus();
  }, [ready]);
  useEffect(() => {
    document.getElementById(`hit-${selected}`)?.scrollIntoView({ block: "nearest" });
  }, [selected, hits.length]);

  const addFiles = () => {
    if (!ready || importing || diskFull) return;
    setImporting(true);
    startImport()
      .then(
        (r) => {
          if (!r || r.cancelled) return;
          setSummary(r);
        },
        () => setSummary({ created: 0, duplicates: 0, skipped: 0, failed: 1 }),
      )
      .finally(() => {
        setImporting(false);
        props.onChanged();
      });
  };

  onCommand("addFiles", addFiles);
  onCommand("matchCase", () => ready && toggleMatchCase());
  onCommand("focusSearch", () => field.current?.focus());
  onCommand("quickLook", () => props.active && hit && actions.look());
  onCommand("ask", askNow);
  onCommand("findSimilar", (record) => {
    if (typeof record.id !== "string") return;
    setText("");
    setSimilar({ id: record.id, title: typeof record.title === "string" ? record.title : null });
    setTimeout(() => field.current?.focus(), 0);
  });

  const onFieldKeyDown = (e: KeyboardEvent) => {
    if (isAskKey(e) && text.trim() !== "") {
      e.preventDefault();
      askNow();
      return;
    }
    onKeyDown(e);
  };
  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      move(e.key === "ArrowDown" ? 1 : -1);
      return;
    }
    if (!hit) return;
    if (isForgetKey(e)) {
      e.preventDefault();
      confirmForget(hit.id, hit.title).then((s) => (s === "deleted" || s === "notFound") && props.onChanged());
      return;
    }
    const which = originalKey(e);
    if (which) {
      e.preventDefault();
      (which === "open" ? actions.open : actions.show)();
      return;
    }
    if (e.key === "Enter") {
      e.preventDefault();
      actions.open();
      return;
    }
    if (isQuickLookKey(e)) {
      e.preventDefault();
      actions.look();
    }
  };

  const blank = text.trim() === "";
  const showHint = ready && status?.search !== "ready" && !(shown?.state === "results" && shown.pattern);
  const results = shown?.state === "results" ? shown : null;
  const kindCounts = LIBRARY_FILTERS.map((f) => ({ ...f, count: allHits.filter((h) => filterOfKind(h.sourceType) === f.name).length }));

  let body: ComponentChildren;
  if (blank && !similar) {
    body = (
      <StartPanel
        empty={ready && status?.memoryCount === 0}
        meaning={ready && status?.search === "ready"}
        tick={tick + props.libraryTick}
        onTry={(t) => setText(t)}
        onOpen={props.onOpen}
      />
    );
  } else if (shown?.state === "failed") {
    body = (
      <p class="search-empty alert" role="alert">
        {translate(!similar ? "search.failed" : shown.code === "models_missing" ? "similar.needsModel" : shown.code === "unavailable" ? "similar.unavailable" : "search.failed")}
      </p>
    );
  } else if (shown && hits.length === 0) {
    let key: MessageKey | null;
    if (similar) key = "similar.none";
    else if (results?.notice && results.notice.kind !== "preparing") key = null;
    else if (results?.pattern) key = matchCase ? "search.nonePatternCase" : "search.nonePattern";
    else if (phrase) key = "search.noneTyped";
    else key = when === "any" ? "search.none" : "search.noneWhen";
    body = key ? <p class="search-empty">{translate(key)}</p> : null;
  } else if (shown) {
    body = (
      <div class="panes">
        <div
          id="results"
          ref={list}
          class="result-list"
          role="listbox"
          tabIndex={0}
          aria-label={translate("search.results")}
          aria-activedescendant={hit ? `hit-${selected}` : undefined}
          onKeyDown={onKeyDown}
        >
          {hits.map((h, i) => (
            <ResultRow
              key={h.id}
              item={h}
              elementId={`hit-${i}`}
              selected={i === selected}
              onSelect={() => {
                select(i);
                list.current?.focus();
              }}
              onOpen={() => actions.open()}
            />
          ))}
        </div>
        <ResultDetail hit={hit} onOpen={props.onOpen} onForgotten={props.onChanged} actions={actions} />
      </div>
    );
  } else body = null;

  return (
    <div class="search-view" data-view="SearchView" hidden={!props.active}>
      <TitleBar>
        <span data-drag="" />
        <SearchField
          text={text}
          onText={(t) => {
            setSimilar(null);
            setText(t);
          }}
          disabled={!ready}
          readOnly={voice.phase === "listening" || voice.phase === "working"}
          placeholder={voice.phase === "listening" ? translate("voice.listening") : voice.phase === "working" ? translate("voice.working") : undefined}
          inputRef={field}
          onKeyDown={onFieldKeyDown}
          expanded={hits.length > 0}
          busy={search.pending}
          activeDescendant={hit ? `hit-${selected}` : undefined}
          controls={
            <>
              <MatchCaseToggle on={matchCase} onToggle={toggleMatchCase} disabled={!ready} />
              <SearchTipsButton onTry={(t) => setText(t)} disabled={!ready} />
              <VoiceSearchButton phase={voice.phase} level={voice.level} onToggle={voice.toggle} />
              {props.fieldControls}
            </>
          }
        />
        <Button
          variant="primary"
          class="add-files"
          icon={<span aria-hidden="true">+</span>}
          label={translate(importing ? "import.busy" : "import.button")}
          disabled={!ready || importing || diskFull}
          onClick={addFiles}
        />
      </TitleBar>
      {(showHint || summaryText || results || !blank || similar || voice.message || noteMessage) && (
        <div class="message-row">
          {noteMessage && (
            <p class={isNoteFailure(noteMessage) ? "search-message alert" : "search-message"} role={isNoteFailure(noteMessage) ? "alert" : "status"}>
              <span>{translate(noteMessage)}</span>{" "}
              <button type="button" class="link-button" onClick={props.onDismissNote}>
                {translate("capture.dismiss")}
              </button>
            </p>
          )}
          {voice.message && (
            <p class="search-message" role="status">
              {translate(voice.message)}
            </p>
          )}
          {showHint && <SearchHint state={status?.search} onSettings={props.onSettings} />}
          <SearchNotice notice={results?.notice} />
          {summary && summaryText !== "" && (
            <p class={importFailed(summary) ? "status-line alert" : "status-line"} role={importFailed(summary) ? "alert" : "status"}>
              {summaryText}
            </p>
          )}
          {allHits.length > 0 && (
            <div class="kind-chips" role="group" aria-label={translate("search.kinds")}>
              <button type="button" class="chip" aria-pressed={kind === null} onClick={() => setKind(null)}>
                {translate("timeline.all")} {allHits.length}
              </button>
              {kindCounts
                .filter((f) => f.count > 0 || f.name === kind)
                .map((f) => (
                  <button type="button" class="chip" key={f.name} aria-pressed={kind === f.name} onClick={() => setKind(f.name)}>
                    {translate(f.label)} {f.count}
                  </button>
                ))}
            </div>
          )}
          {similar ? (
            <span class="token">
              <SimilarToken title={similar.title} />
              <button
                type="button"
                class="token-remove"
                aria-label={translate("similar.remove")}
                title={translate("similar.remove")}
                onClick={() => setSimilar(null)}
              >
                ×
              </button>
            </span>
          ) : phrase ? (
            <WhenToken phrase={phrase} onDismiss={dismissPhrase} />
          ) : !blank ? (
            <label class="when">
              {translate("when.label")}{" "}
              <select value={when} onChange={(e) => setWhen((e.target as HTMLSelectElement).value as WhenChoice)}>
                {WHEN_CHOICES.map(([value, label]) => (
                  <option value={value} key={value}>
                    {translate(label)}
                  </option>
                ))}
              </select>
            </label>
          ) : null}
          {!blank && (
            <Button
              class="ask-button"
              label={translate("answer.ask")}
              title={translate("answer.ask.hint")}
              disabled={!ready || answer.busy}
              onClick={askNow}
            />
          )}
          {results && <span class="result-count">{translate("search.count", { count: hits.length })}</span>}
        </div>
      )}
      {props.answer}
      <AnswerPanel controller={answer} onOpen={props.onOpen} onSettings={() => props.onSettings("section-models-title")} />
      <div class="search-body">{body}</div>
    </div>
  );
}
