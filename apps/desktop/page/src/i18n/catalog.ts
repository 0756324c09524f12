// The message catalogue: every text the page shows or hands to the native side, looked up by a
// dotted key at the moment of use.
import en from "./en.json";
import enLinux from "./en.linux.json";
import enWindows from "./en.windows.json";
import { platform, type Platform } from "../platform";
import { readStored, STORAGE_KEYS } from "../storage";

export type PluralEntry = { other: string } & Partial<Record<Intl.LDMLPluralRule, string>>;
export type Entry = string | PluralEntry;
export type MessageCatalog = Readonly<Record<string, Entry>>;
export type MessageKey = keyof typeof en;
export type Values = Readonly<Record<string, unknown>>;

export const PSEUDO_LOCALE = "en-XB";
export const RTL_LANGUAGES = ["ar", "arc", "ckb", "dv", "fa", "he", "ks", "ps", "sd", "ug", "ur", "yi"];

const CATALOGS: Record<string, MessageCatalog> = { en };
/** Texts that replace catalogue texts when the page runs under Windows or Linux, by locale. */
export type PlatformOverrides = Readonly<Record<string, MessageCatalog>>;
// The catalogue is written for the Mac; the other platforms replace what names Mac-only things.
const OVERLAYS: Readonly<Partial<Record<Platform, PlatformOverrides>>> = {
  windows: { en: enWindows },
  linux: { en: enLinux },
};

const baseLanguage = (tag: string): string => (tag.split("-")[0] ?? "").toLowerCase();

// Tables are plain objects: only their own keys count, never "constructor" and the like.
function own<T>(table: Readonly<Record<string, T>> | undefined, key: string): T | undefined {
  return table !== undefined && Object.prototype.hasOwnProperty.call(table, key) ? table[key] : undefined;
}

/** Picks the page's locale from the stored override, then the web view's languages. */
export function chooseLocale(
  stored: string | null | undefined,
  languages: readonly unknown[],
  catalogs: Readonly<Record<string, MessageCatalog>> = CATALOGS,
): string {
  const candidates: unknown[] = [stored, ...languages];
  for (const candidate of candidates) {
    if (typeof candidate !== "string" || candidate === "") continue;
    if (candidate === PSEUDO_LOCALE) return candidate;
    if (own(catalogs, candidate)) return candidate;
    const base = baseLanguage(candidate);
    if (own(catalogs, base)) return base;
  }
  return "en";
}

export function directionOf(locale: string): "ltr" | "rtl" {
  if (locale === PSEUDO_LOCALE) return "rtl";
  return RTL_LANGUAGES.includes(baseLanguage(locale)) ? "rtl" : "ltr";
}

interface LocaleState {
  locale: string;
  formatLocale: string;
  direction: "ltr" | "rtl";
  catalog: MessageCatalog;
  plural: Intl.PluralRules;
  number: Intl.NumberFormat;
}

function stateFor(locale: string): LocaleState {
  const formatLocale = locale === PSEUDO_LOCALE ? "en" : locale;
  return {
    locale,
    formatLocale,
    direction: directionOf(locale),
    catalog: own(CATALOGS, locale) ?? own(CATALOGS, baseLanguage(locale)) ?? en,
    plural: new Intl.PluralRules(formatLocale),
    number: new Intl.NumberFormat(formatLocale),
  };
}

let state: LocaleState = stateFor("en");
const listeners: Array<(formatLocale: string) => void> = [];

/** Settles the locale once when the page loads. */
export function initLocale(): void {
  const nav = globalThis.navigator;
  const languages = nav?.languages?.length ? nav.languages : [nav?.language];
  setLocale(chooseLocale(readStored(STORAGE_KEYS.locale), languages));
}

export function setLocale(locale: string): void {
  state = stateFor(locale);
  for (const listener of listeners) listener(state.formatLocale);
}

/** Lets the formatters rebuild their cached formats when the locale is settled. */
export function onFormatLocale(listener: (formatLocale: string) => void): void {
  listeners.push(listener);
}

export const locale = (): string => state.locale;
export const formatLocale = (): string => state.formatLocale;
export const direction = (): "ltr" | "rtl" => state.direction;
export const formatNumber = (n: number): string => state.number.format(n);

function overlay(): MessageCatalog | undefined {
  const overlays = OVERLAYS[platform()];
  return own(overlays, state.locale) ?? own(overlays, baseLanguage(state.locale));
}

export function hasMessage(key: string): boolean {
  return own(overlay(), key) !== undefined || own(state.catalog, key) !== undefined || own<Entry>(en, key) !== undefined;
}

function lookup(key: string): Entry {
  const entry = own(overlay(), key) ?? own(state.catalog, key) ?? own<Entry>(en, key);
  if (entry === undefined) throw new Error(`unknown message key: ${key}`);
  return entry;
}

function fill(text: string, values: Values): string {
  return text.replace(/\{([A-Za-z0-9_]+)\}/g, (whole, name: string) => {
    if (!Object.prototype.hasOwnProperty.call(values, name)) return whole;
    const value = values[name];
    if (typeof value === "number") return state.number.format(value);
    return String(value);
  });
}

/** The text for a key with its placeholders filled; an unknown key is a programming error. */
export function translate(key: MessageKey, values: Values = {}): string {
  return translateDynamic(key, values);
}

/** As `translate`, for keys built at run time; callers must only build keys the catalogue holds. */
export function translateDynamic(key: string, values: Values = {}): string {
  const entry = lookup(key);
  if (typeof entry === "string") return fill(entry, values);
  const count = typeof values.count === "number" ? values.count : 0;
  const category = state.plural.select(count);
  // A plural text asked for without a count reads as zero of it.
  const filled = "count" in values ? values : { ...values, count };
  return fill(entry[category] ?? entry.other, filled);
}

/**
 * Families of keys built from values the native side sends. A value outside the family gets the
 * family's generic text instead of failing the view.
 */
export const NATIVE_FAMILIES = {
  error: {
    prefix: "error.",
    values: ["key_missing", "wrong_key", "credential_access_denied", "unsupported_platform", "library_damaged", "schema_too_new", "internal", "unreachable"],
    fallback: "internal",
  },
  kind: {
    prefix: "kind.",
    values: ["document", "image", "audio", "screenshot", "voice_note", "video"],
    fallback: "document",
  },
  transcript: {
    prefix: "transcript.",
    values: ["pending", "needsModel", "unavailable", "noSpeech", "failed"],
    fallback: "failed",
  },
  strength: {
    prefix: "recovery.strength.",
    values: ["0", "1", "2", "3", "4"],
    fallback: "0",
  },
  problem: {
    prefix: "recovery.problem.",
    values: ["too_short", "too_guessable", "too_long"],
    fallback: "too_guessable",
  },
  docNote: {
    prefix: "doc.",
    values: ["failed", "stopped", "interrupted", "left", "busy", "gone", "unknown"],
    fallback: "failed",
  },
  chatNote: {
    prefix: "chat.note.",
    values: ["full", "failed", "needsModel", "unavailable", "off", "readOnly"],
    fallback: "failed",
  },
  reason: {
    prefix: "reason.",
    values: ["exact_words", "some_words", "text_in_image", "text_in_video", "said_in_recording", "shown_in_video", "heard_in_recording", "similar_meaning", "looks_similar", "similar_item"],
    fallback: null,
  },
  why: {
    prefix: "why.",
    values: ["exact_words", "some_words", "text_in_image", "text_in_video", "said_in_recording", "shown_in_video", "heard_in_recording", "similar_meaning", "looks_similar", "similar_item"],
    fallback: null,
  },
} as const satisfies Record<string, { prefix: string; values: readonly string[]; fallback: string | null }>;

export type NativeFamily = keyof typeof NATIVE_FAMILIES;

/** The key for a native value, its family's generic key when the value is unknown, or null. */
export function familyKey(family: NativeFamily, value: unknown): string | null {
  const f = NATIVE_FAMILIES[family];
  const text = typeof value === "number" ? String(value) : value;
  if (typeof text === "string" && (f.values as readonly string[]).includes(text)) return f.prefix + text;
  return f.fallback === null ? null : f.prefix + f.fallback;
}

/** The text for a native value within its family (see `familyKey`); "" when the family has none. */
export function translateFamily(family: NativeFamily, value: unknown, values: Values = {}): string {
  const key = familyKey(family, value);
  return key === null ? "" : translateDynamic(key, values);
}
