// The search request cycle shared by the search views: a debounce after typing, repeats while
// search by meaning or the second look is still working, and a guard that never lets an answer to
// an older text be drawn.
import { useEffect, useRef, useState } from "preact/hooks";
import { appStatus, searchMemories, type DateRange } from "../../client";
import { findTimePhrase, presetSpan, spanToRange, type FoundPhrase, type WhenChoice } from "../../time/timePhrases";
import type { Item } from "../../ui/rows";

export const SEARCH_DELAY_MS = 120;
export const REFINE_DELAY_MS = 400;
export const MAX_REFINES = 40;
export const STATUS_REPEAT_MS = 1000;

export interface SearchNoticeRecord {
  kind: string;
  term?: string;
  progress?: number;
}

export interface Hit extends Item {
  score?: number | null;
}

export type SearchResponse =
  | {
      state: "results";
      hits: Hit[];
      semantic: boolean;
      meaningPending: boolean;
      refining: boolean;
      pattern: boolean;
      notice: SearchNoticeRecord | null;
    }
  | { state: "failed"; code: string };

export const FAILED_RESPONSE: SearchResponse = { state: "failed", code: "internal" };

export interface SearchRequest {
  text: string;
  range: DateRange | null;
  matchCase: boolean;
}

export type Searcher = (request: SearchRequest) => Promise<SearchResponse>;

export const defaultSearcher: Searcher = async ({ text, range, matchCase }) => {
  const answer = await searchMemories<SearchResponse>(text, 20, range, matchCase);
  return answer && typeof answer === "object" && typeof answer.state === "string" ? answer : FAILED_RESPONSE;
};

export interface CycleView {
  response: SearchResponse | null;
  pending: boolean;
}

/**
 * One search field's requests: `change` starts a new request (cancelling the previous one),
 * answers of older requests are dropped, and refinement repeats up to 40 calls in all.
 */
export class SearchCycle {
  private current = 0;
  private heldFor = 0;
  private held: SearchResponse | null = null;
  private final = true;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private stopped = false;

  constructor(
    private readonly searcher: Searcher,
    private readonly onChange: (view: CycleView) => void,
  ) {}

  view(): CycleView {
    return { response: this.held, pending: this.heldFor < this.current || !this.final };
  }

  change(request: SearchRequest | null): void {
    this.current += 1;
    this.cancelTimer();
    if (!request || request.text === "") {
      this.held = null;
      this.heldFor = this.current;
      this.final = true;
      this.emit();
      return;
    }
    const number = this.current;
    this.emit();
    this.timer = setTimeout(() => this.send(number, request, 1), SEARCH_DELAY_MS);
  }

  stop(): void {
    this.stopped = true;
    this.cancelTimer();
  }

  private cancelTimer(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }

  private send(number: number, request: SearchRequest, calls: number): void {
    this.timer = null;
    this.searcher(request).then(
      (answer) => this.take(number, request, calls, answer),
      () => this.take(number, request, calls, FAILED_RESPONSE, true),
    );
  }

  private take(number: number, request: SearchRequest, calls: number, answer: SearchResponse, failed = false): void {
    if (this.stopped || number !== this.current) return;
    this.held = answer;
    this.heldFor = number;
    const flagged = !failed && answer.state === "results" && (answer.meaningPending || answer.refining);
    this.final = !(flagged && calls < MAX_REFINES);
    if (!this.final) this.timer = setTimeout(() => this.send(number, request, calls + 1), REFINE_DELAY_MS);
    this.emit();
  }

  private emit(): void {
    if (!this.stopped) this.onChange(this.view());
  }
}

/** The typed time phrase unless dismissed, and the dismissal. */
export function useTypedTimePhrase(text: string): [FoundPhrase | null, () => void] {
  const [dismissed, setDismissed] = useState<string | null>(null);
  const found = findTimePhrase(text);
  const shown = found && found.phrase.toLowerCase() !== dismissed ? found : null;
  return [shown, () => found && setDismissed(found.phrase.toLowerCase())];
}

/** What a search field asks for: the rest after a typed phrase, its range, else the When range. */
export function buildRequest(text: string, phrase: FoundPhrase | null, when: WhenChoice, matchCase: boolean): SearchRequest {
  const query = (phrase ? phrase.rest : text).trim();
  let range: DateRange | null = null;
  if (phrase) range = spanToRange(phrase.span);
  else {
    const preset = presetSpan(when);
    range = preset ? spanToRange(preset) : null;
  }
  return { text: query, range, matchCase };
}

export function useSearchRequests(
  text: string,
  tick: number,
  when: WhenChoice,
  phrase: FoundPhrase | null,
  matchCase: boolean,
  searcher: Searcher = defaultSearcher,
): CycleView {
  const [view, setView] = useState<CycleView>({ response: null, pending: false });
  const cycle = useRef<SearchCycle | null>(null);
  if (!cycle.current) cycle.current = new SearchCycle(searcher, setView);
  useEffect(() => () => cycle.current?.stop(), []);
  useEffect(() => {
    cycle.current!.change(buildRequest(text, phrase, when, matchCase));
  }, [text, tick, when, phrase?.phrase, matchCase]);
  return view;
}

export interface AppStatus {
  state: "ready" | "error";
  appName: string;
  version: string;
  memoryCount?: number;
  search?: string;
  /** The disk had no room left even for what forgetting needs: nothing new can be added. */
  diskFull?: boolean;
  code?: string;
  message?: string;
}

/** The application status, asked again every second while search is starting. */
export function useAppStatus(tick: number): AppStatus | null {
  const [status, setStatus] = useState<AppStatus | null>(null);
  useEffect(() => {
    let live = true;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const ask = () => {
      appStatus<AppStatus>().then(
        (s) => {
          if (!live) return;
          const good = s && typeof s === "object" && typeof s.state === "string";
          const next: AppStatus = good
            ? s
            : { state: "error", appName: document.title, version: "", code: "unreachable", message: "" };
          if (good && s.appName) document.title = s.appName;
          setStatus(next);
          if (next.state === "ready" && next.search === "starting") timer = setTimeout(ask, STATUS_REPEAT_MS);
        },
        () => live && setStatus({ state: "error", appName: document.title, version: "", code: "unreachable", message: "" }),
      );
    };
    ask();
    return () => {
      live = false;
      if (timer !== null) clearTimeout(timer);
    };
  }, [tick]);
  return status;
}

/** The selected row of a list, back on the first whenever the reset key changes. */
export function useListSelection(count: number, resetKey: unknown): [number, (i: number) => void, (step: number) => void] {
  const [index, setIndex] = useState(0);
  const [key, setKey] = useState(resetKey);
  if (key !== resetKey) {
    setKey(resetKey);
    setIndex(0);
  }
  const clamped = count === 0 ? 0 : Math.min(Math.max(index, 0), count - 1);
  const move = (step: number) => {
    if (count === 0) return setIndex(0);
    setIndex((((clamped + step) % count) + count) % count);
  };
  return [clamped, setIndex, move];
}
