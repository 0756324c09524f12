// The search field and its row of small controls: Match Case, search tips, the notice line, the
// status hint, the time token and the clear button. The field takes extra controls (voice search)
// through its `controls` slot.
import type { ComponentChildren, Ref } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { translate, translateDynamic, type MessageKey } from "../../i18n/catalog";
import { STORAGE_KEYS, storedHiddenHints, storedMatchCase, writeStored } from "../../storage";
import { spanLabel, type FoundPhrase } from "../../time/timePhrases";
import { SearchGlyph } from "../../ui/rows";
import type { SearchNoticeRecord } from "./requests";

/** The Match Case flag shared by the windows through local storage. */
export function useMatchCase(): [boolean, () => void] {
  const [on, setOn] = useState(storedMatchCase);
  useEffect(() => {
    const listener = (e: StorageEvent) => {
      if (e.key === STORAGE_KEYS.matchCase) setOn(storedMatchCase());
    };
    window.addEventListener("storage", listener);
    return () => window.removeEventListener("storage", listener);
  }, []);
  const toggle = () =>
    setOn((was) => {
      writeStored(STORAGE_KEYS.matchCase, was ? "0" : "1");
      return !was;
    });
  return [on, toggle];
}

export function MatchCaseToggle({ on, onToggle, disabled }: { on: boolean; onToggle: () => void; disabled?: boolean }) {
  return (
    <button
      type="button"
      class={`field-control match-case${on ? " on" : ""}`}
      aria-pressed={on}
      aria-label={translate("search.matchCase")}
      title={translate(on ? "search.matchCase.on" : "search.matchCase.off")}
      disabled={disabled}
      onClick={onToggle}
    >
      {translate("search.matchCase.glyph")}
    </button>
  );
}

export const TIPS: readonly [MessageKey, MessageKey][] = [
  ["tips.startsWith.example", "tips.startsWith"],
  ["tips.endsWith.example", "tips.endsWith"],
  ["tips.contains.example", "tips.contains"],
  ["tips.oneChar.example", "tips.oneChar"],
  ["tips.phrase.example", "tips.phrase"],
  ["tips.either.example", "tips.either"],
  ["tips.exclude.example", "tips.exclude"],
];

export function SearchTipsButton({ onTry, disabled }: { onTry: (text: string) => void; disabled?: boolean }) {
  const [open, setOpen] = useState(false);
  const holder = useRef<HTMLSpanElement>(null);
  useEffect(() => {
    if (!open) return;
    const outside = (e: MouseEvent) => {
      if (holder.current && !holder.current.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener("mousedown", outside);
    return () => document.removeEventListener("mousedown", outside);
  }, [open]);
  // Escape closes from the button as well as from inside the popover, and goes no further.
  const onKeyDown = (e: KeyboardEvent) => {
    if (!open || e.key !== "Escape") return;
    e.preventDefault();
    e.stopPropagation();
    setOpen(false);
  };
  return (
    <span class="tips-holder" ref={holder} onKeyDown={onKeyDown}>
      <button
        type="button"
        class="field-control tips-button"
        aria-label={translate("tips.button")}
        title={translate("tips.button")}
        aria-expanded={open}
        disabled={disabled}
        onClick={() => setOpen((o) => !o)}
      >
        i
      </button>
      {open && (
        <div
          class="tips-popover"
          role="dialog"
          aria-label={translate("tips.title")}
        >
          <h3>{translate("tips.title")}</h3>
          {TIPS.map(([example, about]) => (
            <button
              type="button"
              class="tip"
              key={example}
              onClick={() => {
                setOpen(false);
                onTry(translate(example));
              }}
            >
              <code dir="ltr">{translate(example)}</code>
              <span>{translate(about)}</span>
            </button>
          ))}
          <p class="tips-note">{translate("tips.matchCase")}</p>
        </div>
      )}
    </span>
  );
}

export function noticeText(notice: SearchNoticeRecord | null | undefined): string | null {
  if (!notice) return null;
  switch (notice.kind) {
    case "unclosedQuote":
      return translate("notice.unclosedQuote");
    case "onlyExclusions":
      return translate("notice.onlyExclusions");
    case "tooShort":
      return translate("notice.tooShort", { term: notice.term ?? "" });
    case "preparing":
      return translate("notice.preparing", { percent: Math.round((notice.progress ?? 0) * 100) });
    default:
      return null;
  }
}

export function SearchNotice({ notice }: { notice: SearchNoticeRecord | null | undefined }) {
  const text = noticeText(notice);
  return text ? (
    <p class="search-notice" role="status">
      {text}
    </p>
  ) : null;
}

const HINTS: Record<string, { short: string; full: string; button: boolean }> = {
  starting: { short: "search.hint.starting", full: "search.hint.starting", button: false },
  models_missing: { short: "search.hint.models_missing", full: "search.hint.models_missing.full", button: true },
  unavailable: { short: "search.hint.unavailable", full: "search.hint.unavailable", button: false },
  off: { short: "search.hint.off", full: "search.hint.off.full", button: true },
};

export function SearchHint({ state, onSettings }: { state?: string | null; onSettings?: (section: string) => void }) {
  const [hidden, setHidden] = useState(storedHiddenHints);
  if (!state || state === "ready" || !HINTS[state] || hidden.includes(state)) return null;
  const hint = HINTS[state];
  if (!onSettings) return <p class="search-hint">{translateDynamic(hint.full)}</p>;
  return (
    <p class="search-hint">
      {translateDynamic(hint.short)}
      {hint.button && (
        <>
          {" "}
          <button type="button" class="link-button" onClick={() => onSettings("section-models-title")}>
            {translate("search.hint.turnOn")}
          </button>
          <button
            type="button"
            class="hint-hide"
            aria-label={translate("search.hint.hide")}
            title={translate("search.hint.hide")}
            onClick={() => {
              const next = [...hidden, state];
              setHidden(next);
              writeStored(STORAGE_KEYS.hiddenHints, JSON.stringify(next));
            }}
          >
            ×
          </button>
        </>
      )}
    </p>
  );
}

export function WhenToken({ phrase, onDismiss }: { phrase: FoundPhrase; onDismiss: () => void }) {
  const remove = translate("when.typed.remove", { phrase: phrase.phrase });
  return (
    <span class="token when-token">
      {translate("when.typed", { span: spanLabel(phrase.span, phrase.kind) })}
      <button type="button" class="token-remove" aria-label={remove} title={remove} onClick={onDismiss}>
        ×
      </button>
    </span>
  );
}

export function ClearSearchButton({ onClear, disabled }: { onClear: () => void; disabled?: boolean }) {
  return (
    <button
      type="button"
      class="clear-search"
      aria-label={translate("search.clear")}
      title={translate("search.clear")}
      disabled={disabled}
      onClick={onClear}
    >
      ×
    </button>
  );
}

export interface SearchFieldProps {
  text: string;
  onText: (text: string) => void;
  disabled?: boolean;
  readOnly?: boolean;
  placeholder?: string;
  inputRef?: Ref<HTMLInputElement>;
  onKeyDown?: (e: KeyboardEvent) => void;
  expanded?: boolean;
  busy?: boolean;
  activeDescendant?: string;
  /** Controls after the clear button: Match Case, tips, and whatever the view adds (voice). */
  controls?: ComponentChildren;
}

export function SearchField(props: SearchFieldProps) {
  const local = useRef<HTMLInputElement>(null);
  const ref = (props.inputRef ?? local) as Ref<HTMLInputElement>;
  return (
    <div class="search-lens" role="search">
      <SearchGlyph />
      <label class="visually-hidden" for="search-field">
        {translate("search.label")}
      </label>
      <input
        id="search-field"
        ref={ref}
        type="search"
        dir="auto"
        role="combobox"
        list={undefined}
        aria-expanded={props.expanded ?? false}
        aria-controls="results"
        aria-busy={props.busy ?? false}
        aria-activedescendant={props.activeDescendant}
        spellcheck={false}
        autocomplete="off"
        autocapitalize="off"
        autocorrect="off"
        placeholder={props.placeholder ?? translate("search.placeholder")}
        value={props.text}
        disabled={props.disabled}
        readOnly={props.readOnly}
        onInput={(e) => props.onText((e.target as HTMLInputElement).value)}
        onKeyDown={props.onKeyDown}
      />
      {props.text !== "" && (
        <ClearSearchButton
          disabled={props.disabled}
          onClear={() => {
            props.onText("");
            const input = (ref as { current: HTMLInputElement | null }).current;
            input?.focus();
          }}
        />
      )}
      {props.controls}
    </div>
  );
}
