import { beforeEach, describe, expect, it } from "vitest";
import { rebuildFormats } from "../src/i18n/format";
import { findTimePhrase, presetSpan, spanLabel, spanToRange, weekStart, type WhenChoice } from "../src/time/timePhrases";
import { setTimeZone } from "./stub";

// Local midnight of a calendar date, and a time of day on it, in the zone under test.
const day = (y: number, m: number, d: number): number => new Date(y, m - 1, d).getTime();
const at = (y: number, m: number, d: number): number => new Date(y, m - 1, d, 14, 30).getTime();
const iso = (ms: number): string => {
  const t = new Date(ms);
  return `${t.getFullYear()}-${String(t.getMonth() + 1).padStart(2, "0")}-${String(t.getDate()).padStart(2, "0")}`;
};

beforeEach(() => {
  setTimeZone("Europe/Berlin");
  rebuildFormats();
});

describe("finding a time phrase", () => {
  // today, text, then rest / phrase / first day / day after the last / kind, or null for no phrase
  const cases: Array<[string, [number, number, number], string, [string, string, string, string, string] | null]> = [
    ["a phrase alone is searched as words", [2026, 3, 5], "today", null],
    ["words plus today", [2026, 3, 5], "photos today", ["photos", "today", "2026-03-05", "2026-03-06", "day"]],
    ["yesterday", [2026, 3, 1], "Yesterday receipts", ["receipts", "Yesterday", "2026-02-28", "2026-03-01", "day"]],
    ["march alone is a word", [2026, 3, 5], "photos march", null],
    ["may alone is a word", [2026, 3, 5], "photos may", null],
    ["in march before March", [2026, 2, 10], "photos in march", ["photos", "in march", "2025-03-01", "2025-04-01", "month"]],
    ["in may", [2026, 3, 5], "photos in May", ["photos", "in May", "2025-05-01", "2025-06-01", "month"]],
    ["june on its own", [2026, 3, 5], "photos june", ["photos", "june", "2025-06-01", "2025-07-01", "month"]],
    ["in march during March", [2026, 3, 20], "notes in march", ["notes", "in march", "2026-03-01", "2026-04-01", "month"]],
    ["a future day is last year's", [2026, 3, 1], "notes 5 march", ["notes", "5 march", "2025-03-05", "2025-03-06", "day"]],
    ["today's date is this year's", [2026, 3, 5], "notes 5 march", ["notes", "5 march", "2026-03-05", "2026-03-06", "day"]],
    ["day of month with year", [2026, 3, 5], "on the 3rd of june 2025 invoice", ["invoice", "on the 3rd of june 2025", "2025-06-03", "2025-06-04", "day"]],
    ["month day, year", [2026, 3, 5], "call March 5, 2024", ["call", "March 5, 2024", "2024-03-05", "2024-03-06", "day"]],
    ["month, year", [2026, 3, 5], "trip sept, 2025", ["trip", "sept, 2025", "2025-09-01", "2025-10-01", "month"]],
    ["an impossible date", [2026, 3, 5], "notes feb 30 2024", null],
    ["29 February of a leap year", [2026, 3, 5], "notes feb 29 2024", ["notes", "feb 29 2024", "2024-02-29", "2024-03-01", "day"]],
    ["a year", [2026, 3, 5], "taxes in 2024", ["taxes", "in 2024", "2024-01-01", "2025-01-01", "year"]],
    ["a year before 1900", [2026, 3, 5], "maps in 1899", null],
    ["a year after 2099", [2026, 3, 5], "plans in 2100", null],
    ["the earliest pattern wins", [2026, 3, 5], "today notes in 2024", ["today notes", "in 2024", "2024-01-01", "2025-01-01", "year"]],
    ["last 0 days", [2026, 3, 5], "notes last 0 days", null],
    ["past 2 days", [2026, 3, 5], "notes past 2 days", ["notes", "past 2 days", "2026-03-04", "2026-03-06", "span"]],
    ["past twelve months", [2026, 3, 5], "notes the past twelve months", ["notes", "the past twelve months", "2025-03-06", "2026-03-06", "span"]],
    ["last 3 weeks", [2026, 3, 5], "in the last 3 weeks photos", ["photos", "in the last 3 weeks", "2026-02-13", "2026-03-06", "span"]],
    ["over the last a year", [2026, 3, 5], "over the last a year x", ["x", "over the last a year", "2025-03-06", "2026-03-06", "span"]],
    ["last month", [2026, 1, 15], "bills last month", ["bills", "last month", "2025-12-01", "2026-01-01", "month"]],
    ["this year", [2026, 3, 5], "during this year trips", ["trips", "during this year", "2026-01-01", "2027-01-01", "year"]],
    ["last week from a Sunday", [2026, 3, 8], "notes last week", ["notes", "last week", "2026-02-23", "2026-03-02", "span"]],
    ["this week", [2026, 3, 5], "this week notes", ["notes", "this week", "2026-03-02", "2026-03-09", "span"]],
    ["last friday on a Friday", [2026, 3, 6], "call last friday", ["call", "last friday", "2026-02-27", "2026-02-28", "day"]],
    ["on monday", [2026, 3, 5], "memo on Monday", ["memo", "on Monday", "2026-03-02", "2026-03-03", "day"]],
    ["quoted phrases are words", [2026, 3, 5], 'notes "in march"', null],
    ["an unclosed quote hides the rest", [2026, 3, 5], 'notes "from today', null],
    ["positions survive the quotes", [2026, 3, 5], '"a b" notes yesterday', ['"a b" notes', "yesterday", "2026-03-04", "2026-03-05", "day"]],
    ["glued to letters", [2026, 3, 5], "todays notes xyesterday", null],
    ["glued to other scripts", [2026, 3, 5], "éyesterday notes", null],
    ["white space runs made single", [2026, 3, 5], "  a \t in  2024   b ", ["a b", "in  2024", "2024-01-01", "2025-01-01", "year"]],
  ];

  it.each(cases)("%s", (_, [y, m, d], text, expected) => {
    const found = findTimePhrase(text, at(y, m, d), 1);
    if (expected === null) {
      expect(found).toBeNull();
      return;
    }
    expect(found).not.toBeNull();
    expect([found!.rest, found!.phrase, iso(found!.span.start), iso(found!.span.end), found!.kind]).toEqual(expected);
    expect(new Date(found!.span.start).getHours()).toBe(0);
  });

  it("starts the week on the region's first day", () => {
    const found = findTimePhrase("notes this week", at(2026, 3, 5), 0);
    expect([iso(found!.span.start), iso(found!.span.end)]).toEqual(["2026-03-01", "2026-03-08"]);
    expect(weekStart("en-US")).toBe(0);
    expect(weekStart("de-DE")).toBe(1);
    expect(weekStart("not a tag!")).toBe(1);
  });
});

describe("spans as search ranges", () => {
  it("keeps a day from local midnight to local midnight across the change to summer time", () => {
    const found = findTimePhrase("notes yesterday", at(2026, 3, 30), 1)!;
    expect(spanToRange(found.span)).toEqual({
      from: Date.UTC(2026, 2, 28, 23),
      to: Date.UTC(2026, 2, 29, 22),
      fromWall: Date.UTC(2026, 2, 29),
      toWall: Date.UTC(2026, 2, 30),
    });
  });

  it("counts calendar days, not 24-hour steps, over the change back", () => {
    const found = findTimePhrase("notes past 7 days", at(2026, 10, 28), 1)!;
    expect([iso(found.span.start), iso(found.span.end)]).toEqual(["2026-10-22", "2026-10-29"]);
    expect(found.span.end - found.span.start).toBe(7 * 86_400_000 + 3_600_000);
  });

  it.each([
    ["any", null],
    ["today", ["2026-03-05", "2026-03-06"]],
    ["week", ["2026-02-27", "2026-03-06"]],
    ["month", ["2026-02-04", "2026-03-06"]],
    ["year", ["2025-03-06", "2026-03-06"]],
    ["thisYear", ["2026-01-01", "2027-01-01"]],
    ["lastYear", ["2025-01-01", "2026-01-01"]],
  ] as const)("When preset %s", (choice, expected) => {
    const span = presetSpan(choice as WhenChoice, at(2026, 3, 5));
    expect(span && [iso(span.start), iso(span.end)]).toEqual(expected);
  });

  it("carries the 31st of a short month into the next", () => {
    const span = presetSpan("year", at(2024, 2, 29))!;
    expect(iso(span.start)).toBe("2023-03-02");
    const found = findTimePhrase("x past 1 month", at(2026, 3, 31), 1)!;
    expect(iso(found.span.start)).toBe("2026-03-04");
  });
});

describe("phrase labels", () => {
  it.each([
    ["taxes in 2024", "2024"],
    ["photos in march", "March 2026"],
    ["notes 5 march", "March 5, 2025"],
    ["notes past 2 days", "Feb 28 – Mar 1, 2026"],
    ["notes past 1 day", "Mar 1, 2026"],
  ])("%s reads %s", (text, label) => {
    const found = findTimePhrase(text, at(2026, 3, 1), 1)!;
    expect(spanLabel(found.span, found.kind).replace(/\u2009/g, " ")).toBe(label);
  });
});
