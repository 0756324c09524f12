// Finds one English time phrase in a search text ("in March 2024", "last 3 weeks", "yesterday")
// and turns it, or a When preset, into a span of local calendar days.
import type { DateRange } from "../generated/commands";
import { dateFormat } from "../i18n/format";

export type SpanKind = "day" | "month" | "year" | "span";

/** Start included, end excluded; both local midnights in ms. */
export interface Span {
  start: number;
  end: number;
}

export interface FoundPhrase {
  rest: string;
  phrase: string;
  span: Span;
  kind: SpanKind;
}

export type WhenChoice = "any" | "today" | "week" | "month" | "year" | "thisYear" | "lastYear";

const MONTHS: ReadonlyArray<[string, number]> = [
  ["january", 0], ["february", 1], ["march", 2], ["april", 3], ["may", 4], ["june", 5],
  ["july", 6], ["august", 7], ["september", 8], ["october", 9], ["november", 10], ["december", 11],
  ["jan", 0], ["feb", 1], ["mar", 2], ["apr", 3], ["jun", 5], ["jul", 6], ["aug", 7],
  ["sep", 8], ["sept", 8], ["oct", 9], ["nov", 10], ["dec", 11],
];
const MONTH_INDEX = new Map(MONTHS);
const STANDALONE_MONTHS = ["january", "february", "april", "june", "july", "august", "september", "october", "november", "december"];
const WEEKDAYS = ["sunday", "monday", "tuesday", "wednesday", "thursday", "friday", "saturday"];
const NUMBER_WORDS: ReadonlyArray<[string, number]> = [
  ["a", 1], ["one", 1], ["two", 2], ["three", 3], ["four", 4], ["five", 5], ["six", 6],
  ["seven", 7], ["eight", 8], ["nine", 9], ["ten", 10], ["twelve", 12],
];
const NUMBER_INDEX = new Map(NUMBER_WORDS);

const MONTH = `(${MONTHS.map(([m]) => m).join("|")})`;
const PREP = "(?:(?:from|in|during|on)\\s+)";
const DAY = "(\\d{1,2})(?:st|nd|rd|th)?";
const YEAR = "((?:19|20)\\d{2})";
const COMMA = "(?:\\s*,\\s*|\\s+)";
const COUNT = `(${NUMBER_WORDS.map(([w]) => w).join("|")}|\\d{1,3})`;
const UNIT = "(days|day|weeks|week|months|month|years|year)";

const whole = (body: string): RegExp => new RegExp(`(?<![\\p{L}\\p{N}])(?:${body})(?![\\p{L}\\p{N}])`, "iu");

interface Today {
  y: number;
  m: number;
  d: number;
  weekday: number;
}

const midnight = (y: number, m: number, d: number): number => new Date(y, m, d).getTime();
const daysIn = (y: number, m: number): number => new Date(y, m + 1, 0).getDate();
const oneDay = (y: number, m: number, d: number): Span => ({ start: midnight(y, m, d), end: midnight(y, m, d + 1) });
const monthSpan = (y: number, m: number): Span => ({ start: midnight(y, m, 1), end: midnight(y, m + 1, 1) });

function exactDay(y: number, m: number, d: number): Span | null {
  return d >= 1 && d <= daysIn(y, m) ? oneDay(y, m, d) : null;
}

function recentDay(t: Today, m: number, d: number): Span | null {
  const y = m > t.m || (m === t.m && d > t.d) ? t.y - 1 : t.y;
  return exactDay(y, m, d);
}

const recentMonth = (t: Today, m: number): Span => monthSpan(m > t.m ? t.y - 1 : t.y, m);

const month = (name: string | undefined): number => MONTH_INDEX.get((name ?? "").toLowerCase()) ?? 0;
const int = (text: string | undefined): number => Number.parseInt(text ?? "", 10);

interface Pattern {
  re: RegExp;
  span(g: string[], t: Today, firstDay: number): Span | null;
  kind(g: string[]): SpanKind;
}

const PATTERNS: Pattern[] = [
  {
    re: whole(`${PREP}?(?:the\\s+)?${DAY}\\s+(?:of\\s+)?${MONTH}${COMMA}${YEAR}`),
    span: (g) => exactDay(int(g[3]), month(g[2]), int(g[1])),
    kind: () => "day",
  },
  {
    re: whole(`${PREP}?${MONTH}\\s+${DAY}${COMMA}${YEAR}`),
    span: (g) => exactDay(int(g[3]), month(g[1]), int(g[2])),
    kind: () => "day",
  },
  {
    re: whole(`${PREP}?${MONTH}${COMMA}${YEAR}`),
    span: (g) => monthSpan(int(g[2]), month(g[1])),
    kind: () => "month",
  },
  {
    re: whole(`${PREP}?(?:the\\s+)?${DAY}\\s+(?:of\\s+)?${MONTH}`),
    span: (g, t) => recentDay(t, month(g[2]), int(g[1])),
    kind: () => "day",
  },
  {
    re: whole(`${PREP}?${MONTH}\\s+${DAY}`),
    span: (g, t) => recentDay(t, month(g[1]), int(g[2])),
    kind: () => "day",
  },
  {
    re: whole(`${PREP}${MONTH}`),
    span: (g, t) => recentMonth(t, month(g[1])),
    kind: () => "month",
  },
  {
    re: whole(`(${STANDALONE_MONTHS.join("|")})`),
    span: (g, t) => recentMonth(t, month(g[1])),
    kind: () => "month",
  },
  {
    re: whole(`${PREP}${YEAR}`),
    span: (g) => ({ start: midnight(int(g[1]), 0, 1), end: midnight(int(g[1]) + 1, 0, 1) }),
    kind: () => "year",
  },
  { re: whole("today"), span: (_g, t) => oneDay(t.y, t.m, t.d), kind: () => "day" },
  { re: whole("yesterday"), span: (_g, t) => oneDay(t.y, t.m, t.d - 1), kind: () => "day" },
  {
    re: whole(`(?:(?:in|from|over)\\s+)?(?:the\\s+)?(?:last|past)\\s+${COUNT}\\s+${UNIT}`),
    span: (g, t) => {
      const word = (g[1] ?? "").toLowerCase();
      const n = NUMBER_INDEX.get(word) ?? int(word);
      if (!(n > 0)) return null;
      const end = midnight(t.y, t.m, t.d + 1);
      const unit = (g[2] ?? "").toLowerCase();
      if (unit.startsWith("day")) return { start: midnight(t.y, t.m, t.d + 1 - n), end };
      if (unit.startsWith("week")) return { start: midnight(t.y, t.m, t.d + 1 - 7 * n), end };
      if (unit.startsWith("month")) return { start: midnight(t.y, t.m - n, t.d + 1), end };
      return { start: midnight(t.y - n, t.m, t.d + 1), end };
    },
    kind: () => "span",
  },
  {
    re: whole("(?:(?:from|in|during)\\s+)?(this|last)\\s+(week|month|year)"),
    span: (g, t, firstDay) => {
      const r = (g[1] ?? "").toLowerCase() === "last" ? 1 : 0;
      const unit = (g[2] ?? "").toLowerCase();
      if (unit === "year") return { start: midnight(t.y - r, 0, 1), end: midnight(t.y - r + 1, 0, 1) };
      if (unit === "month") return monthSpan(t.y, t.m - r);
      const first = t.d - ((t.weekday - firstDay + 7) % 7) - 7 * r;
      return { start: midnight(t.y, t.m, first), end: midnight(t.y, t.m, first + 7) };
    },
    kind: (g) => {
      const unit = (g[2] ?? "").toLowerCase();
      return unit === "year" ? "year" : unit === "month" ? "month" : "span";
    },
  },
  {
    re: whole(`(?:last|on)\\s+(${WEEKDAYS.join("|")})`),
    span: (g, t) => {
      const named = WEEKDAYS.indexOf((g[1] ?? "").toLowerCase());
      const back = (t.weekday - named + 7) % 7 || 7;
      return oneDay(t.y, t.m, t.d - back);
    },
    kind: () => "day",
  },
];

/** The first day of the week of the web view's language region (Sunday 0), Monday when unknown. */
export function weekStart(language: string | undefined = globalThis.navigator?.language): number {
  try {
    const loc = new Intl.Locale(language ?? "") as Intl.Locale & {
      getWeekInfo?: () => { firstDay: number };
      weekInfo?: { firstDay: number };
    };
    const info = loc.getWeekInfo?.() ?? loc.weekInfo;
    if (info && Number.isInteger(info.firstDay)) return info.firstDay % 7;
  } catch {
    // An unreadable tag falls back to Monday.
  }
  return 1;
}

function today(now: number): Today {
  const d = new Date(now);
  return { y: d.getFullYear(), m: d.getMonth(), d: d.getDate(), weekday: d.getDay() };
}

/** Quoted parts become runs of "q" so that nothing inside quotes reads as a time phrase. */
function maskQuotes(text: string): string {
  return text.replace(/"[^"]*(?:"|$)/g, (quoted) => "q".repeat(quoted.length));
}

const HAS_WORD = /[\p{L}\p{N}]/u;

export function findTimePhrase(text: string, now: number = Date.now(), firstDay: number = weekStart()): FoundPhrase | null {
  const masked = maskQuotes(text);
  const t = today(now);
  for (const pattern of PATTERNS) {
    const match = pattern.re.exec(masked);
    if (!match) continue;
    const groups = Array.from(match, (g) => g ?? "");
    const span = pattern.span(groups, t, firstDay);
    if (!span) continue;
    const at = match.index;
    const phrase = text.slice(at, at + match[0].length);
    const rest = `${text.slice(0, at)} ${text.slice(at + match[0].length)}`.replace(/\s+/g, " ").trim();
    if (!HAS_WORD.test(rest)) return null;
    return { rest, phrase, span, kind: pattern.kind(groups) };
  }
  return null;
}

/** The span of a When preset, or null for any time. */
export function presetSpan(choice: WhenChoice, now: number = Date.now()): Span | null {
  const t = today(now);
  const tomorrow = midnight(t.y, t.m, t.d + 1);
  switch (choice) {
    case "any":
      return null;
    case "today":
      return oneDay(t.y, t.m, t.d);
    case "week":
      return { start: midnight(t.y, t.m, t.d - 6), end: tomorrow };
    case "month":
      return { start: midnight(t.y, t.m, t.d - 29), end: tomorrow };
    case "year":
      return { start: midnight(t.y - 1, t.m, t.d + 1), end: tomorrow };
    case "thisYear":
      return { start: midnight(t.y, 0, 1), end: midnight(t.y + 1, 0, 1) };
    case "lastYear":
      return { start: midnight(t.y - 1, 0, 1), end: midnight(t.y, 0, 1) };
  }
}

const wallMidnight = (ms: number): number => {
  const d = new Date(ms);
  return Date.UTC(d.getFullYear(), d.getMonth(), d.getDate());
};

/** The `range` argument of `search_memories` for a span. */
export function spanToRange(span: Span): DateRange {
  return { from: span.start, to: span.end, fromWall: wallMidnight(span.start), toWall: wallMidnight(span.end) };
}

/** The label of a found phrase, in the page's language. */
export function spanLabel(span: Span, kind: SpanKind): string {
  switch (kind) {
    case "year":
      return dateFormat("year", { year: "numeric" }).format(span.start);
    case "month":
      return dateFormat("month", { month: "long", year: "numeric" }).format(span.start);
    case "day":
      return dateFormat("day", { dateStyle: "long" }).format(span.start);
    case "span": {
      const end = new Date(span.end);
      const last = new Date(end.getFullYear(), end.getMonth(), end.getDate() - 1).getTime();
      return dateFormat("range", { dateStyle: "medium" }).formatRange(span.start, last);
    }
  }
}
