// The quick-search panel: one field, a list of results moved through by the arrow keys, Return
// opens the selected memory from here, Escape hides the panel.
import { useEffect, useRef, useState } from "preact/hooks";
import { hideQuickSearch, openFromQuickSearch, openSearchSettingsInMain } from "../client";
import { translate, type MessageKey } from "../i18n/catalog";
import { LogoMark } from "../ui/LogoMark";
import { DeviceGlyph, ResultRow, SearchGlyph } from "../ui/rows";
import { ClearSearchButton, MatchCaseToggle, SearchHint, SearchNotice, useMatchCase, WhenToken } from "./search/controls";
import { useAppStatus, useListSelection, useSearchRequests, useTypedTimePhrase } from "./search/requests";

/** Counts the times the window gains focus; the field is focused and its text selected each time. */
function useFocusCounter(field: { current: HTMLInputElement | null }): number {
  const [count, setCount] = useState(0);
  useEffect(() => {
    const onFocus = () => {
      field.current?.focus();
      field.current?.select();
      setCount((c) => c + 1);
    };
    window.addEventListener("focus", onFocus);
    return () => window.removeEventListener("focus", onFocus);
  }, []);
  return count;
}

export function QuickSearchView() {
  const field = useRef<HTMLInputElement>(null);
  const focusCount = useFocusCounter(field);
  const status = useAppStatus(focusCount);
  const ready = status?.state === "ready";
  const [text, setText] = useState("");
  const [phrase, dismissPhrase] = useTypedTimePhrase(text);
  const [matchCase, toggleMatchCase] = useMatchCase();
  const search = useSearchRequests(text, focusCount, "any", phrase, matchCase);
  const response = search.response;
  const results = response?.state === "results" ? response : null;
  const hits = results?.hits ?? [];
  const [selected, select, move] = useListSelection(hits.length, response);
  const hit = hits[selected] ?? null;

  useEffect(() => {
    field.current?.focus();
  }, [ready]);
  useEffect(() => {
    document.getElementById(`qhit-${selected}`)?.scrollIntoView({ block: "nearest" });
  }, [selected, hits.length]);
  // An Escape that nothing took (the focus is outside the field) hides the panel too.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || e.defaultPrevented) return;
      e.preventDefault();
      hideQuickSearch().catch(() => undefined);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  const open = (id: string) => openFromQuickSearch(id).catch(() => undefined);
  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      hideQuickSearch().catch(() => undefined);
    } else if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      move(e.key === "ArrowDown" ? 1 : -1);
    } else if (e.key === "Enter" && hit) {
      e.preventDefault();
      open(hit.id);
    }
  };

  const showHint = ready && status?.search !== "ready" && !results?.pattern;
  let body = null;
  if (response?.state === "failed") {
    body = (
      <p class="search-empty alert" role="alert">
        {translate("search.failed")}
      </p>
    );
  } else if (results && hits.length === 0 && text.trim() !== "") {
    let key: MessageKey | null;
    if (results.notice && results.notice.kind !== "preparing") key = null;
    else if (results.pattern) key = matchCase ? "search.nonePatternCase" : "search.nonePattern";
    else if (phrase) key = "search.noneTyped";
    else key = "search.none";
    body = key ? <p class="search-empty">{translate(key)}</p> : null;
  } else if (hits.length > 0) {
    body = (
      <div id="quick-results" class="result-list quick-results" role="listbox" aria-label={translate("search.results")}>
        {hits.map((h, i) => (
          <ResultRow key={h.id} item={h} elementId={`qhit-${i}`} selected={i === selected} onSelect={() => select(i)} onOpen={() => open(h.id)} />
        ))}
      </div>
    );
  }

  return (
    <div class="quick-view" data-view="QuickSearchView" aria-label={translate("search.label")} role="region">
      <div class="quick-row">
        <SearchGlyph size={22} />
        <label class="visually-hidden" for="quick-field">
          {translate("search.label")}
        </label>
        <input
          id="quick-field"
          ref={field}
          class="quick-field"
          type="search"
          dir="auto"
          role="combobox"
          list={undefined}
          aria-expanded={hits.length > 0}
          aria-controls="quick-results"
          aria-busy={search.pending}
          aria-activedescendant={hit ? `qhit-${selected}` : undefined}
          spellcheck={false}
          autocomplete="off"
          autocapitalize="off"
          autocorrect="off"
          placeholder={translate("search.placeholder")}
          value={text}
          disabled={!ready}
          onInput={(e) => setText((e.target as HTMLInputElement).value)}
          onKeyDown={onKeyDown}
        />
        {text !== "" && (
          <ClearSearchButton
            onClear={() => {
              setText("");
              field.current?.focus();
            }}
          />
        )}
        <MatchCaseToggle on={matchCase} onToggle={toggleMatchCase} disabled={!ready} />
      </div>
      <div class="quick-scroll">
        {(phrase || results?.notice) && (
          <div class="message-row">
            {phrase && <WhenToken phrase={phrase} onDismiss={dismissPhrase} />}
            <SearchNotice notice={results?.notice} />
          </div>
        )}
        {showHint && (
          <SearchHint
            state={status?.search}
            onSettings={status?.search === "models_missing" ? () => openSearchSettingsInMain().catch(() => undefined) : undefined}
          />
        )}
        {body}
      </div>
      <footer class="quick-footer">
        <span class="quick-origin">
          <LogoMark size={14} tile={false} />
          <span>{status?.appName ?? document.title}</span>
          <span aria-hidden="true">·</span>
          <DeviceGlyph />
          <span>{translate("quick.local")}</span>
        </span>
        <span class="quick-keys" dir="ltr">
          {translate("quick.keys")}
        </span>
      </footer>
    </div>
  );
}
