// Locale-aware formats of numbers, sizes, durations and dates, built once for the formatting locale.
import { formatLocale, onFormatLocale, translate } from "./catalog";

interface Formats {
  date: Intl.DateTimeFormat;
  wallDate: Intl.DateTimeFormat;
  dateTime: Intl.DateTimeFormat;
  heading: Intl.DateTimeFormat;
  headingYear: Intl.DateTimeFormat;
  wallHeading: Intl.DateTimeFormat;
  wallHeadingYear: Intl.DateTimeFormat;
  bytes: Map<string, Intl.NumberFormat>;
}

function build(loc: string): Formats {
  const heading: Intl.DateTimeFormatOptions = { weekday: "long", day: "numeric", month: "long" };
  const bytes = new Map<string, Intl.NumberFormat>();
  for (const unit of BYTE_UNITS) {
    bytes.set(
      unit,
      new Intl.NumberFormat(loc, {
        style: "unit",
        unit,
        // The short form of byte has no plural in English ("0 byte"); the long one follows the
        // locale's plural rules.
        unitDisplay: unit === "byte" ? "long" : "short",
        maximumFractionDigits: unit === "byte" ? 0 : 1,
      }),
    );
  }
  return {
    date: new Intl.DateTimeFormat(loc, { dateStyle: "medium" }),
    wallDate: new Intl.DateTimeFormat(loc, { dateStyle: "medium", timeZone: "UTC" }),
    dateTime: new Intl.DateTimeFormat(loc, { dateStyle: "medium", timeStyle: "short" }),
    heading: new Intl.DateTimeFormat(loc, heading),
    headingYear: new Intl.DateTimeFormat(loc, { ...heading, year: "numeric" }),
    wallHeading: new Intl.DateTimeFormat(loc, { ...heading, timeZone: "UTC" }),
    wallHeadingYear: new Intl.DateTimeFormat(loc, { ...heading, year: "numeric", timeZone: "UTC" }),
    bytes,
  };
}

const BYTE_UNITS = ["byte", "kilobyte", "megabyte", "gigabyte"] as const;

let formats: Formats | null = null;
const current = (): Formats => (formats ??= build(formatLocale()));

/** Drops the cached formats; the next call builds them for the current locale and time zone. */
export function rebuildFormats(): void {
  formats = null;
}
onFormatLocale(rebuildFormats);

export const formatDate = (ms: number): string => current().date.format(ms);
/** A wall-clock value (stored as if it were UTC), such as a photo's time taken. */
export const formatWallDate = (ms: number): string => current().wallDate.format(ms);
export const formatDateTime = (ms: number): string => current().dateTime.format(ms);

/** The date format cache for callers that need other styles (time phrases). */
export function dateFormat(key: string, options: Intl.DateTimeFormatOptions): Intl.DateTimeFormat {
  const f = current() as Formats & { extra?: Map<string, Intl.DateTimeFormat> };
  f.extra ??= new Map();
  let format = f.extra.get(key);
  if (!format) {
    format = new Intl.DateTimeFormat(formatLocale(), options);
    f.extra.set(key, format);
  }
  return format;
}

const DAY_MS = 86_400_000;

/** "Today", "Yesterday", or the long weekday and date (the year only when not the current one). */
export function dayHeading(ms: number, wallClock: boolean, now: number = Date.now()): string {
  const d = new Date(ms);
  const [y, m, day] = wallClock
    ? [d.getUTCFullYear(), d.getUTCMonth(), d.getUTCDate()]
    : [d.getFullYear(), d.getMonth(), d.getDate()];
  const today = new Date(now);
  const diff = Math.round(
    (new Date(y, m, day).getTime() -
      new Date(today.getFullYear(), today.getMonth(), today.getDate()).getTime()) /
      DAY_MS,
  );
  if (diff === 0) return translate("timeline.today");
  if (diff === -1) return translate("timeline.yesterday");
  const f = current();
  const sameYear = y === today.getFullYear();
  if (wallClock) return (sameYear ? f.wallHeading : f.wallHeadingYear).format(ms);
  return (sameYear ? f.heading : f.headingYear).format(ms);
}

const two = (n: number): string => String(n).padStart(2, "0");

/** h:mm:ss from one hour on, else m:ss; rounded to whole seconds, negatives as 0. */
export function formatDuration(ms: number): string {
  const total = Math.max(0, Math.round(ms / 1000)) || 0;
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${m}:${two(s)}`;
}

/** Decimal units up to gigabytes: 950 bytes, 1.5 kB, 2 GB (a terabyte shows as 1,000 GB). */
export function formatBytes(bytes: number): string {
  let value = bytes;
  let unit = 0;
  while (value >= 1000 && unit < BYTE_UNITS.length - 1) {
    value /= 1000;
    unit += 1;
  }
  return current().bytes.get(BYTE_UNITS[unit] ?? "byte")!.format(value);
}
