// The welcome flow's live demonstration: example queries typed into a mock search field, one
// perceived character at a time, with the items Fennu would find; and the three privacy promises.
// Nothing here calls the native side: the items are made from catalogue texts.
import type { ComponentChildren } from "preact";
import { useEffect, useId, useState } from "preact/hooks";
import { translate, translateDynamic, type MessageKey } from "../../i18n/catalog";
import { formatDateTime } from "../../i18n/format";
import { DeviceGlyph, MARK_END, MARK_START, ResultRowContent, SearchGlyph, ShieldGlyph, type Item } from "../../ui/rows";

export const TYPE_START_MS = 350;
export const TYPE_STEP_MS = 55;
export const CYCLE_MS = 4000;

type Picture = "ticket" | "diagram" | "damp";
type DemoPlace = "portland" | "sanFrancisco";

export interface DemoHit {
  title: string; // catalogue key
  kind: string;
  reasons: readonly string[];
  date: readonly [number, number, number, number, number]; // local year, month (1-12), day, hour, minute
  place?: DemoPlace;
  application?: string;
  moment?: number;
  snippet?: string;
  mark?: string;
  picture?: Picture;
}

export interface DemoExample {
  id: string;
  hits: readonly DemoHit[];
}

export const FIND_EXAMPLES: readonly DemoExample[] = [
  {
    id: "photos",
    hits: [
      {
        title: "demo.photos.title",
        kind: "image",
        reasons: ["text_in_image"],
        date: [2026, 6, 3, 21, 52],
        place: "portland",
        snippet: "demo.photos.snippet",
        mark: "demo.photos.mark",
        picture: "ticket",
      },
    ],
  },
  {
    id: "videos",
    hits: [
      {
        title: "demo.videos.title",
        kind: "video",
        reasons: ["shown_in_video"],
        date: [2026, 3, 12, 10, 30],
        place: "sanFrancisco",
        moment: 161_000,
      },
    ],
  },
  {
    id: "speech",
    hits: [
      {
        title: "demo.speech.title",
        kind: "audio",
        reasons: ["said_in_recording"],
        date: [2026, 3, 9, 15, 0],
        moment: 860_000,
        snippet: "demo.speech.snippet",
        mark: "demo.speech.mark",
      },
      {
        title: "note.title",
        kind: "voice_note",
        reasons: ["said_in_recording"],
        date: [2026, 3, 10, 8, 40],
        moment: 4_000,
        snippet: "demo.speech.snippet2",
        mark: "demo.speech.mark",
      },
    ],
  },
  {
    id: "sounds",
    hits: [
      {
        title: "demo.sounds.title",
        kind: "video",
        reasons: ["heard_in_recording"],
        date: [2026, 6, 4, 16, 20],
        moment: 11_000,
        snippet: "demo.sounds.snippet",
        mark: "demo.sounds.mark",
      },
    ],
  },
  {
    id: "languages",
    hits: [
      {
        title: "demo.languages.title",
        kind: "document",
        reasons: ["similar_meaning"],
        date: [2026, 10, 2, 9, 15],
        snippet: "demo.languages.snippet",
      },
      {
        title: "demo.languages.title2",
        kind: "document",
        reasons: ["similar_meaning"],
        date: [2026, 10, 3, 14, 20],
        snippet: "demo.languages.snippet2",
      },
    ],
  },
  {
    id: "screens",
    hits: [
      {
        title: "demo.screens.title",
        kind: "screenshot",
        reasons: ["looks_similar", "text_in_image"],
        date: [2026, 6, 5, 11, 24],
        application: "demo.screens.app",
        snippet: "demo.screens.snippet",
        mark: "demo.screens.mark",
        picture: "diagram",
      },
      {
        title: "demo.screens.title2",
        kind: "document",
        reasons: ["some_words"],
        date: [2026, 6, 5, 16, 2],
        snippet: "demo.screens.snippet2",
        mark: "demo.screens.mark2",
      },
    ],
  },
];

export const MEANING_EXAMPLES: readonly DemoExample[] = [
  {
    id: "synonyms",
    hits: [
      {
        title: "demo.synonyms.title",
        kind: "document",
        reasons: ["similar_meaning"],
        date: [2026, 3, 2, 10, 10],
        snippet: "demo.synonyms.snippet",
      },
    ],
  },
  {
    id: "crossLanguage",
    hits: [
      {
        title: "demo.crossLanguage.title",
        kind: "document",
        reasons: ["similar_meaning"],
        date: [2026, 3, 2, 18, 0],
        snippet: "demo.crossLanguage.snippet",
      },
      {
        title: "demo.crossLanguage.title2",
        kind: "document",
        reasons: ["similar_meaning"],
        date: [2026, 3, 3, 12, 30],
        snippet: "demo.crossLanguage.snippet2",
      },
    ],
  },
  {
    id: "ownLanguage",
    hits: [
      {
        title: "demo.ownLanguage.title",
        kind: "document",
        reasons: ["similar_meaning"],
        date: [2026, 3, 1, 9, 30],
        snippet: "demo.ownLanguage.snippet",
      },
    ],
  },
  {
    id: "pictures",
    hits: [
      {
        title: "demo.pictures.title",
        kind: "image",
        reasons: ["looks_similar"],
        date: [2026, 3, 12, 10, 42],
        place: "sanFrancisco",
        picture: "damp",
      },
    ],
  },
  {
    id: "moments",
    hits: [
      {
        title: "demo.moments.title",
        kind: "video",
        reasons: ["shown_in_video"],
        date: [2026, 6, 4, 16, 20],
        place: "portland",
        moment: 23_000,
      },
    ],
  },
];

const exampleText = (example: DemoExample, part: "label" | "about" | "query"): string =>
  translateDynamic(`demo.${example.id}.${part}`);

/** The text with the first occurrence of each marked piece between the highlight delimiters. */
export function markSnippet(text: string, mark: string | null): string {
  if (!mark) return text;
  let out = text;
  for (const piece of mark.split("|")) {
    if (piece === "") continue;
    const at = out.indexOf(piece);
    if (at < 0) continue;
    out = out.slice(0, at) + MARK_START + piece + MARK_END + out.slice(at + piece.length);
  }
  return out;
}

/** A demo hit as the search hit record that the result rows draw. */
export function demoHit(hit: DemoHit, position: number): Item & { score: number } {
  const [y, mo, d, h, mi] = hit.date;
  const local = new Date(y, mo - 1, d, h, mi).getTime();
  const title =
    hit.kind === "voice_note" ? translate("note.title", { date: formatDateTime(local) }) : translateDynamic(hit.title);
  const place = hit.place ? translateDynamic(`demo.place.${hit.place}`) : null;
  const snippet = hit.snippet ? markSnippet(translateDynamic(hit.snippet), hit.mark ? translateDynamic(hit.mark) : null) : null;
  return {
    id: `demo-${position}`,
    sourceType: hit.kind,
    title,
    application: hit.application ? translateDynamic(hit.application) : null,
    place,
    capturedAt: local,
    takenAt: hit.kind === "image" && place ? Date.UTC(y, mo - 1, d, h, mi) : null,
    score: 1,
    reasons: hit.reasons,
    snippet,
    momentMs: hit.moment ?? null,
  };
}

/** User-perceived characters where the platform can segment text, otherwise code points. */
export function graphemes(text: string): string[] {
  const Segmenter = (Intl as { Segmenter?: typeof Intl.Segmenter }).Segmenter;
  if (typeof Segmenter === "function") {
    return Array.from(new Segmenter(undefined, { granularity: "grapheme" }).segment(text), (s) => s.segment);
  }
  return Array.from(text);
}

const REDUCED_MOTION = "(prefers-reduced-motion: reduce)";

/** Follows the system's reduce-motion setting and changes with it (a hook). */
export function prefersReducedMotion(): boolean {
  const query = typeof globalThis.matchMedia === "function" ? globalThis.matchMedia(REDUCED_MOTION) : null;
  const [reduced, setReduced] = useState(query?.matches === true);
  useEffect(() => {
    if (!query) return;
    const onChange = (): void => setReduced(query.matches);
    onChange();
    query.addEventListener("change", onChange);
    return () => query.removeEventListener("change", onChange);
  }, []);
  return reduced;
}

const PICTURE_PROPS = { width: 32, height: 32, viewBox: "0 0 32 32", "aria-hidden": "true", focusable: "false" } as const;

export function DemoPicture({ picture }: { picture: Picture }) {
  let drawing: ComponentChildren;
  if (picture === "ticket") {
    drawing = (
      <>
        <rect width="32" height="32" fill="#8a5a35" />
        <path d="M8 4h16v21l-2 2-2-2-2 2-2-2-2 2-2-2-2 2-2-2z" fill="#fff" />
        <path d="M11 9h10M11 13h8M11 17h10M11 21h6" stroke="#9aa3ae" stroke-width="1.4" stroke-linecap="round" />
      </>
    );
  } else if (picture === "diagram") {
    drawing = (
      <>
        <rect width="32" height="32" fill="#eef1f5" />
        <path d="M10 9h12M16 12v8M10 23h12" stroke="#2f6fdb" stroke-width="1.2" />
        <rect x="3" y="6" width="8" height="6" rx="1" fill="#fff" stroke="#2f6fdb" stroke-width="1.2" />
        <rect x="21" y="6" width="8" height="6" rx="1" fill="#fff" stroke="#2f6fdb" stroke-width="1.2" />
        <rect x="12" y="20" width="8" height="6" rx="1" fill="#fff" stroke="#2f6fdb" stroke-width="1.2" />
      </>
    );
  } else {
    drawing = (
      <>
        <rect width="32" height="32" fill="#e8dcc4" />
        <rect width="32" height="6" fill="#f4ecdc" />
        <path d="M12 10c4-2 9 0 10 4s-2 8-7 7-7-3-6-6 1-4 3-5z" fill="#9b7b55" opacity="0.75" />
        <rect x="22" y="20" width="7" height="8" rx="1" fill="#7fb2e5" />
      </>
    );
  }
  return (
    <span class="item-tile picture demo-picture">
      <svg {...PICTURE_PROPS}>{drawing}</svg>
    </span>
  );
}

function MockGlyph({ children }: { children: ComponentChildren }) {
  return (
    <span class="demo-control">
      <svg width="16" height="16" viewBox="0 0 16 16" fill="none" stroke="currentColor" stroke-width="1.4" stroke-linecap="round" stroke-linejoin="round">
        {children}
      </svg>
    </span>
  );
}

function MockField({ typed, typing }: { typed: string; typing: boolean }) {
  return (
    <div class="demo-field" aria-hidden="true" inert>
      <SearchGlyph size={18} />
      <span class={`demo-query${typed === "" ? " placeholder" : ""}`} dir="auto">
        {typed === "" ? translate("search.placeholder") : typed}
        {typing && <span class="demo-caret" />}
      </span>
      {typed !== "" && (
        <MockGlyph>
          <circle cx="8" cy="8" r="6" />
          <path d="m5.8 5.8 4.4 4.4m0-4.4-4.4 4.4" />
        </MockGlyph>
      )}
      <span class="demo-control demo-aa">Aa</span>
      <MockGlyph>
        <circle cx="8" cy="8" r="6" />
        <path d="M8 7.2v3.6M8 5.2v.1" />
      </MockGlyph>
      <MockGlyph>
        <rect x="6" y="2" width="4" height="7.5" rx="2" />
        <path d="M3.8 7.8a4.2 4.2 0 0 0 8.4 0M8 12v2" />
      </MockGlyph>
    </div>
  );
}

function PlayPauseGlyph({ playing }: { playing: boolean }) {
  return (
    <svg width="12" height="12" viewBox="0 0 12 12" fill="currentColor" aria-hidden="true" focusable="false">
      {playing ? (
        <path d="M3 2h2v8H3zM7 2h2v8H7z" />
      ) : (
        <path d="M3 1.8v8.4L10 6z" />
      )}
    </svg>
  );
}

export function SearchDemo({ examples }: { examples: readonly DemoExample[] }) {
  const reduced = prefersReducedMotion();
  const [current, setCurrent] = useState(0);
  const [playing, setPlaying] = useState(true);
  // The count belongs to one example, so a newly chosen one never shows the old one's count.
  const [typing, setTyping] = useState<[number, number]>([0, 0]);
  const typedCount = typing[0] === current ? typing[1] : 0;
  const example = examples[current]!;
  const query = graphemes(exampleText(example, "query"));
  const full = reduced || typedCount >= query.length;

  useEffect(() => {
    setTyping([current, 0]);
    if (reduced) return;
    const length = query.length;
    const shown = current;
    let count = 0;
    const step = (): void => {
      count += 1;
      setTyping([shown, count]);
      if (count < length) timer = setTimeout(step, TYPE_STEP_MS);
    };
    let timer = setTimeout(step, TYPE_START_MS);
    return () => clearTimeout(timer);
  }, [current, reduced]);

  useEffect(() => {
    if (!full || !playing || reduced) return;
    const timer = setTimeout(() => setCurrent((c) => (c + 1) % examples.length), CYCLE_MS);
    return () => clearTimeout(timer);
  }, [full, playing, reduced, current]);

  const rows = examples.map((ex) => ex.hits.map((hit, i) => demoHit(hit, i)));
  const typed = reduced ? query.join("") : query.slice(0, typedCount).join("");
  const titles = (rows[current] ?? []).map((item) => item.title ?? "").join(", ");
  const groupId = useId();

  return (
    <div class="search-demo" role="group" aria-label={translate("demo.label")}>
      <MockField typed={typed} typing={!full} />
      <p class="visually-hidden demo-announcement">
        {`${translate("demo.searchFor", { query: query.join("") })} ${translate("demo.found", { titles })}`}
      </p>
      <div class="demo-results" aria-hidden="true">
        {examples.map((ex, i) => (
          <div key={ex.id} class={`demo-list${i === current && full ? " shown" : ""}`} data-example={ex.id}>
            {rows[i]!.map((item, row) => {
              const picture = ex.hits[row]!.picture;
              return (
                <div key={item.id} class={`result-row${row === 0 ? " selected" : ""}`}>
                  <ResultRowContent item={item} selected={row === 0} tile={picture ? <DemoPicture picture={picture} /> : undefined} />
                </div>
              );
            })}
          </div>
        ))}
      </div>
      <div class="demo-chips" role="group" aria-labelledby={groupId}>
        <span id={groupId} class="visually-hidden">
          {translate("demo.examples")}
        </span>
        {examples.map((ex, i) => (
          <button
            key={ex.id}
            type="button"
            class={`demo-chip${i === current ? " current" : ""}`}
            aria-pressed={i === current}
            onClick={() => {
              setCurrent(i);
              setPlaying(false);
            }}
          >
            {exampleText(ex, "label")}
          </button>
        ))}
      </div>
      <div class="demo-about">
        <p>{exampleText(example, "about")}</p>
        {!reduced && (
          <button type="button" class="btn btn-ghost demo-play" onClick={() => setPlaying((p) => !p)}>
            <PlayPauseGlyph playing={playing} />
            <span class="btn-label">{translate(playing ? "demo.pause" : "demo.play")}</span>
          </button>
        )}
      </div>
    </div>
  );
}

function OfflineGlyph() {
  return (
    <svg class="glyph accent" width="14" height="14" viewBox="0 0 14 14" fill="none" stroke="currentColor" stroke-width="1.3" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true" focusable="false">
      <path d="M1.5 5.2a8 8 0 0 1 11 0M3.4 7.3a5.2 5.2 0 0 1 7.2 0M5.3 9.4a2.4 2.4 0 0 1 3.4 0" />
      <circle cx="7" cy="11.4" r="0.6" fill="currentColor" />
      <path d="M2 1.8 12 12.2" />
    </svg>
  );
}

const PROMISES: ReadonlyArray<{ id: string; icon: () => ComponentChildren; title: MessageKey; body: MessageKey }> = [
  { id: "offline", icon: OfflineGlyph, title: "welcome.offline.title", body: "welcome.offline.body" },
  { id: "local", icon: DeviceGlyph, title: "welcome.local.title", body: "welcome.local.body" },
  { id: "encrypted", icon: ShieldGlyph, title: "welcome.encrypted.title", body: "welcome.encrypted.body" },
];

export function PrivacyPromises() {
  return (
    <ul class="privacy-promises">
      {PROMISES.map(({ id, icon: Icon, title, body }) => (
        <li key={id} class="promise" data-promise={id}>
          <span class="promise-icon">
            <Icon />
          </span>
          <span class="promise-text">
            <span class="promise-title">{translate(title)}</span>
            <span class="promise-body">{translate(body)}</span>
          </span>
        </li>
      ))}
    </ul>
  );
}
