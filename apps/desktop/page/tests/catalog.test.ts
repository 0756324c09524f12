import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import en from "../src/i18n/en.json";
import enLinux from "../src/i18n/en.linux.json";
import enWindows from "../src/i18n/en.windows.json";
import {
  chooseLocale,
  directionOf,
  familyKey,
  hasMessage,
  NATIVE_FAMILIES,
  setLocale,
  translate,
  translateDynamic,
  translateFamily,
} from "../src/i18n/catalog";
import { dayHeading, formatBytes, formatDate, formatDateTime, formatDuration, formatWallDate, rebuildFormats } from "../src/i18n/format";
import { setPlatform } from "../src/platform";
import { setTimeZone } from "./stub";

const catalog = en as Record<string, string | Record<string, string>>;
// Names of things only the Mac has, and its key symbols.
const MAC_ONLY = /\bMac\b|macOS|Keychain|Finder|\bDock\b|Quick Look|System Settings|Applications folder|Low Power Mode|[⌘⌃⌥⌫↵]/i;
// The model server and the speech tool, by their programs' and their projects' names.
const MODEL_PROGRAMS = /llama-server|whisper-cli|llama\.cpp|whisper\.cpp/i;

function sourceFiles(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return name === "generated" ? [] : sourceFiles(path);
    return /\.(ts|tsx)$/.test(name) ? [path] : [];
  });
}

describe("catalogue shape", () => {
  it("holds 833 keys in 64 groups, 34 plural entries and 45 more texts with placeholders", () => {
    const keys = Object.keys(catalog);
    expect(keys).toHaveLength(833);
    expect(new Set(keys.map((k) => k.split(".")[0])).size).toBe(64);
    const plural = keys.filter((k) => typeof catalog[k] !== "string");
    expect(plural).toHaveLength(34);
    for (const k of plural) expect(Object.keys(catalog[k]!).sort()).toEqual(["one", "other"]);
    expect(keys.filter((k) => typeof catalog[k] === "string" && /\{\w+\}/.test(catalog[k] as string))).toHaveLength(45);
  });

  it.each([
    ["Windows", 62, enWindows],
    ["Linux", 74, enLinux],
  ] as const)("keeps a %s overlay of %i keys, each also in the catalogue, with the same placeholders", (_, size, table) => {
    const overlay = table as Record<string, string | Record<string, string>>;
    expect(Object.keys(overlay)).toHaveLength(size);
    const names = (e: unknown): string[] => (JSON.stringify(e).match(/\{\w+\}/g) ?? []).sort();
    const forms = (e: unknown): string[] => (typeof e === "string" ? [] : Object.keys(e as object).sort());
    for (const [key, text] of Object.entries(overlay)) {
      expect(catalog, key).toHaveProperty([key]);
      expect(names(text), key).toEqual(names(catalog[key]));
      expect(forms(text), key).toEqual(forms(catalog[key]));
      expect(JSON.stringify(text), key).not.toMatch(MAC_ONLY);
    }
  });

  it("has every key the page's source asks for", () => {
    const root = join(__dirname, "..", "src");
    const used = new Set<string>();
    for (const file of sourceFiles(root)) {
      for (const m of readFileSync(file, "utf8").matchAll(/translate\(\s*"([^"]+)"/g)) used.add(m[1]!);
    }
    expect(used.size).toBeGreaterThan(50);
    for (const key of used) expect(catalog, key).toHaveProperty([key]);
  });

  it("is complete for every family built from native values, and falls back for others", () => {
    for (const [name, family] of Object.entries(NATIVE_FAMILIES)) {
      for (const value of family.values) expect(catalog, `${name} ${value}`).toHaveProperty([family.prefix + value]);
      if (family.fallback !== null) expect(catalog).toHaveProperty([family.prefix + family.fallback]);
    }
    expect(translateFamily("error", "wrong_key")).toBe(catalog["error.wrong_key"]);
    expect(translateFamily("error", "disk_on_fire")).toBe(catalog["error.internal"]);
    expect(translateFamily("kind", "hologram")).toBe("Document");
    expect(translateFamily("transcript", undefined)).toBe(catalog["transcript.failed"]);
    expect(translateFamily("strength", 3)).toBe("Strong");
    expect(translateFamily("strength", 9)).toBe("Very weak");
    expect(translateFamily("docNote", "interrupted")).toBe(catalog["doc.interrupted"]);
    expect(translateFamily("chatNote", "weird")).toBe(catalog["chat.note.failed"]);
    expect(familyKey("reason", "telepathy")).toBeNull();
  });
});

describe("translate", () => {
  it.each([
    ["status.memories", {}, "0 items"],
    ["status.memories", { count: 1 }, "1 item"],
    ["status.memories", { count: 1.5 }, "1.5 items"],
    ["status.memories", { count: "1" }, "{count} items".replace("{count}", "1")],
    ["search.count", { count: 1234 }, "1,234 results"],
    ["status.footer", {}, "Version {version}"],
    ["status.footer", { version: "1.2.5" }, "Version 1.2.5"],
    ["forget.title", { name: "<b>x</b>" }, "Delete “<b>x</b>” from Fennu?"],
  ] as const)("%s with %j", (key, values, expected) => {
    expect(translate(key, values)).toBe(expected);
  });

  it("fails for a key no table has", () => {
    expect(() => translateDynamic("nav.nowhere")).toThrow(/unknown message key/);
    expect(hasMessage("nav.nowhere")).toBe(false);
    expect(() => translateDynamic("constructor")).toThrow(/unknown message key/);
    expect(hasMessage("toString")).toBe(false);
  });

  it("uses each platform's overlay on that platform only", () => {
    expect(translate("forget.hint")).toBe("Delete from Fennu (⌘⌫)");
    setPlatform("windows");
    expect(translate("forget.hint")).toBe("Delete from Fennu (Ctrl+Delete)");
    expect(translate("original.show")).toBe("Show in File Explorer");
    setPlatform("linux");
    expect(translate("original.show")).toBe("Show in Folder");
  });

  it.each([
    ["forget.hint", {}, "Delete from Fennu (Ctrl+Delete)"],
    ["original.show.hint", {}, "Select the original file in the file manager (Ctrl+Enter)"],
    ["error.key_missing", {}, "The encryption key is missing from your login keyring, so your library can’t be opened. Nothing has been deleted."],
    ["quick.keys", {}, "↑↓ Move · Enter Open · Esc Close"],
    ["export.listed", { count: 1 }, "1 item that’s already on this computer is listed in index.csv with its location."],
    ["recovery.passphrase.body", { min: 12 }, expect.stringMatching(/at least 12 characters.*on another computer\.$/)],
  ] as const)("on Linux reads %s with %j for this computer", (key, values, expected) => {
    setPlatform("linux");
    expect(translate(key, values)).toEqual(expected);
  });

  it("names nothing Mac-only in any English text on Linux", () => {
    // Both plural forms of every key, as the catalogue resolves them.
    const offenders = (): string[] =>
      Object.keys(catalog).filter((key) => [1, 2].some((count) => MAC_ONLY.test(translateDynamic(key, { count }))));
    expect(offenders()).toContain("original.show");
    setPlatform("linux");
    expect(offenders()).toEqual([]);
  });

  // The user never starts them: their names belong in the log, which says which one is missing.
  it.each(["mac", "windows", "linux"] as const)("names none of the programs Fennu runs for its models on %s", (where) => {
    setPlatform(where);
    const named = Object.keys(catalog).filter((key) => [1, 2].some((count) => MODEL_PROGRAMS.test(translateDynamic(key, { count }))));
    expect(named).toEqual([]);
  });

  it("writes plural and number forms with the pseudo-locale's English formats", () => {
    setLocale("en-XB");
    expect(translate("search.count", { count: 1 })).toBe("1 result");
    expect(translate("search.count", { count: 12345 })).toBe("12,345 results");
  });
});

describe("locale and direction", () => {
  it.each([
    [null, ["en-US"], "en", "ltr"],
    ["en-XB", ["fr-FR"], "en-XB", "rtl"],
    ["en-xb", [], "en", "ltr"],
    [undefined, ["ar-EG", "en-US"], "en", "ltr"],
    [null, ["fr-FR", "en-GB"], "en", "ltr"],
    [null, [], "en", "ltr"],
    ["constructor", ["__proto__"], "en", "ltr"],
    ["", [42, "", "EN-us"], "en", "ltr"],
  ] as const)("stored %s, languages %j gives %s %s", (stored, languages, locale, dir) => {
    const chosen = chooseLocale(stored, languages);
    expect(chosen).toBe(locale);
    expect(directionOf(chosen)).toBe(dir);
  });

  it("reads right-to-left from the base language of any catalogue the machinery is given", () => {
    expect(chooseLocale(null, ["he-IL"], { en: {}, he: {} })).toBe("he");
    expect(directionOf("he")).toBe("rtl");
    expect(directionOf("FA-ir")).toBe("rtl");
    expect(directionOf("fr")).toBe("ltr");
  });
});

describe("formats", () => {
  it.each([
    [3_725_000, "1:02:05"],
    [65_400, "1:05"],
    [-5, "0:00"],
    [0, "0:00"],
    [59_499, "0:59"],
    [3_600_000, "1:00:00"],
    [Number.NaN, "0:00"],
  ])("duration of %d ms is %s", (ms, text) => {
    expect(formatDuration(ms)).toBe(text);
  });

  it.each([
    [0, "0 bytes"],
    [1, "1 byte"],
    [999, "999 bytes"],
    [1_000, "1 kB"],
    [1_500, "1.5 kB"],
    [1_250_000, "1.3 MB"],
    [2_000_000_000, "2 GB"],
    [1_000_000_000_000, "1,000 GB"],
  ])("%d bytes is %s", (bytes, text) => {
    expect(formatBytes(bytes)).toBe(text);
  });

  it("reads local dates in the machine's zone and wall-clock dates in UTC", () => {
    setTimeZone("America/Los_Angeles");
    rebuildFormats();
    const lateEvening = Date.UTC(2026, 2, 10, 3, 0); // 9 March, 20:00 in Los Angeles
    expect(formatDate(lateEvening)).toBe("Mar 9, 2026");
    expect(formatWallDate(lateEvening)).toBe("Mar 10, 2026");
    expect(formatDateTime(lateEvening)).toMatch(/^Mar 9, 2026, 8:00\sPM$/);
  });

  it("heads days as Today, Yesterday, or the long date with the year only when it differs", () => {
    setTimeZone("Europe/Berlin");
    rebuildFormats();
    const now = new Date(2026, 2, 29, 12).getTime(); // the day summer time starts
    expect(dayHeading(new Date(2026, 2, 29, 0, 30).getTime(), false, now)).toBe("Today");
    expect(dayHeading(new Date(2026, 2, 28, 23, 59).getTime(), false, now)).toBe("Yesterday");
    expect(dayHeading(new Date(2026, 2, 27, 9).getTime(), false, now)).toBe("Friday, March 27");
    expect(dayHeading(new Date(2025, 11, 31, 9).getTime(), false, now)).toBe("Wednesday, December 31, 2025");
    expect(dayHeading(Date.UTC(2026, 2, 28, 23, 30), true, now)).toBe("Yesterday");
  });
});
