// How every list of library items draws an item: labels, the meta line, the highlighted snippet,
// reason chips, kind glyphs, the tile and the result row. Item texts come from the library and
// are only ever rendered as text.
import type { ComponentChildren, SVGAttributes } from "preact";
import { useEffect, useState } from "preact/hooks";
import { resourceUrl } from "../client";
import { familyKey, translate, translateDynamic, translateFamily } from "../i18n/catalog";
import { formatDate, formatDuration, formatWallDate } from "../i18n/format";
import { stripMarkdown } from "./markdown";

export interface Item {
  id: string;
  sourceType: string;
  title?: string | null;
  capturedAt: number;
  takenAt?: number | null;
  place?: string | null;
  application?: string | null;
  momentMs?: number | null;
  snippet?: string | null;
  reasons?: readonly string[] | null;
}

export const MARK_START = "\uE000";
export const MARK_END = "\uE001";
const PICTURE_KINDS = new Set(["image", "screenshot"]);

export function kindLabel(kind: string): string {
  return translateFamily("kind", kind);
}

export function itemMetaLine(item: Item): string {
  const parts = [
    kindLabel(item.sourceType),
    item.takenAt != null ? formatWallDate(item.takenAt) : formatDate(item.capturedAt),
    item.place || item.application || "",
    item.momentMs != null ? translate("moment.at", { time: formatDuration(item.momentMs) }) : "",
  ];
  return parts.filter((p) => p !== "").join(" · ");
}

/**
 * The snippet on one line. Only a Markdown file's snippet loses its marks (headings, paired marks,
 * code ticks and escapes): in any other file they are what it says, as `__init__` or `2**10` in code.
 */
export function plainSnippet(text: string, markdown: boolean): string {
  const plain = markdown ? stripMarkdown(text, { keepLists: true, cutMarks: true }) : text;
  return plain.replace(/\s+/g, " ").trim();
}

export type SnippetPart = { text: string; marked: boolean };

/** Splits a snippet at its highlight marks; an unclosed mark highlights to the end. */
export function snippetParts(text: string): SnippetPart[] {
  const parts: SnippetPart[] = [];
  let rest = text;
  while (rest !== "") {
    const start = rest.indexOf(MARK_START);
    if (start < 0) {
      parts.push({ text: rest, marked: false });
      break;
    }
    if (start > 0) parts.push({ text: rest.slice(0, start), marked: false });
    rest = rest.slice(start + 1);
    const end = rest.indexOf(MARK_END);
    const marked = end < 0 ? rest : rest.slice(0, end);
    if (marked !== "") parts.push({ text: marked, marked: true });
    rest = end < 0 ? "" : rest.slice(end + 1);
  }
  return parts.map((p) => ({ ...p, text: p.text.replaceAll(MARK_END, "") })).filter((p) => p.text !== "");
}

// Embeddings, overrides and isolates have no business in a title; in a file name they only serve
// to show it as something else ("invoice\u202Efdp.exe.txt" read as "invoicetxt.exe.pdf").
const BIDI_CONTROLS = /[\u202A-\u202E\u2066-\u2069]/g;
const EXTENSION = /^(.+)(\.[\p{L}\p{N}]{1,10})$/u;

/** A title as shown: without bidirectional controls, its extension apart from its name. */
export function titleParts(title: string): { name: string; extension: string } {
  const shown = title.replace(BIDI_CONTROLS, "");
  const m = EXTENSION.exec(shown);
  return m ? { name: m[1]!, extension: m[2]! } : { name: shown, extension: "" };
}

/**
 * An item's title. The name is isolated so that right-to-left letters in it cannot carry the
 * extension to the other side ("عقد الإيجار.pdf" stays a PDF at the end).
 */
export function ItemTitle({ title }: { title: string | null | undefined }) {
  const { name, extension } = titleParts(title || translate("item.untitled"));
  if (extension === "") return <>{name}</>;
  return (
    <>
      <bdi>{name}</bdi>
      {extension}
    </>
  );
}

/**
 * The same title as plain text, for tooltips, labels, tokens and native dialogs: the name between
 * first-strong and pop isolates, the text form of `ItemTitle`'s isolation.
 */
export function titleText(title: string | null | undefined): string {
  const { name, extension } = titleParts(title || translate("item.untitled"));
  return extension === "" ? name : `\u2068${name}\u2069${extension}`;
}

export function Snippet({ text, lines = 2, markdown }: { text: string; lines?: number; markdown: boolean }) {
  const clamp = lines === 1 ? 1 : lines === 2 ? 2 : 4;
  return (
    <p class={`snippet clamp-${clamp}`} dir="auto">
      {snippetParts(plainSnippet(text, markdown)).map((part, i) => (part.marked ? <mark key={i}>{part.text}</mark> : part.text))}
    </p>
  );
}

export function ReasonChip({ reason, selected = false }: { reason: string; selected?: boolean }) {
  const key = familyKey("reason", reason);
  if (key === null) return null;
  return <span class={`reason-chip${selected ? " selected" : ""}`}>{translateDynamic(key)}</span>;
}

const GLYPH_PROPS = {
  width: 16,
  height: 16,
  viewBox: "0 0 16 16",
  fill: "none",
  stroke: "currentColor",
  "stroke-width": 1.4,
  "stroke-linecap": "round",
  "stroke-linejoin": "round",
  "aria-hidden": "true",
  focusable: "false",
} as const;

export function KindGlyph({ kind }: { kind: string }) {
  switch (kind) {
    case "image":
    case "screenshot":
      return (
        <svg {...GLYPH_PROPS}>
          <rect x="2" y="3" width="12" height="10" rx="1.5" />
          <path d="M2.5 11.5 6 8l2.5 2.5L10.5 8.5 13.5 11.5" />
          <circle cx="10.5" cy="5.8" r="1" />
        </svg>
      );
    case "video":
      return (
        <svg {...GLYPH_PROPS}>
          <rect x="1.8" y="4" width="9" height="8" rx="1.5" />
          <path d="m10.8 7 3.4-2v6l-3.4-2" />
        </svg>
      );
    case "audio":
      return (
        <svg {...GLYPH_PROPS}>
          <circle cx="8" cy="8" r="6" />
          <path d="M6.8 5.6v4.8L10.4 8z" />
        </svg>
      );
    case "voice_note":
      return (
        <svg {...GLYPH_PROPS}>
          <rect x="6" y="2" width="4" height="7.5" rx="2" />
          <path d="M3.8 7.8a4.2 4.2 0 0 0 8.4 0M8 12v2" />
        </svg>
      );
    default:
      return (
        <svg {...GLYPH_PROPS}>
          <path d="M4 1.8h5l3 3v9.4H4z" />
          <path d="M9 1.8v3h3" />
        </svg>
      );
  }
}

/** Waits before asking again for a refused thumbnail: a busy native side refuses for a moment only. */
export const THUMBNAIL_RETRY_MS: readonly number[] = [1000, 4000];

export function ItemTile({ id, kind, selected = false }: { id: string; kind: string; selected?: boolean }) {
  const [failed, setFailed] = useState(false);
  const [tries, setTries] = useState(0);
  useEffect(() => {
    setFailed(false);
    setTries(0);
  }, [id]);
  useEffect(() => {
    if (!failed || tries >= THUMBNAIL_RETRY_MS.length) return;
    const timer = setTimeout(() => {
      setTries((n) => n + 1);
      setFailed(false);
    }, THUMBNAIL_RETRY_MS[tries]);
    return () => clearTimeout(timer);
  }, [failed, tries]);
  if (PICTURE_KINDS.has(kind) && !failed) {
    // A retry asks by a new address, so no failed answer is reused.
    const src = resourceUrl(id, "fennu-thumb", tries > 0 ? { retry: tries } : undefined);
    return (
      <span class="item-tile picture">
        <img src={src} alt="" loading="lazy" decoding="async" draggable={false} onError={() => setFailed(true)} />
      </span>
    );
  }
  return (
    <span class={`item-tile${selected ? " selected" : ""}`}>
      <KindGlyph kind={kind} />
    </span>
  );
}

export function ResultRowContent({ item, selected = false, tile }: { item: Item; selected?: boolean; tile?: ComponentChildren }) {
  return (
    <>
      {tile ?? <ItemTile id={item.id} kind={item.sourceType} selected={selected} />}
      <span class="row-main">
        <span class="row-title" dir="auto">
          <ItemTitle title={item.title} />
        </span>
        <span class="row-meta">{itemMetaLine(item)}</span>
        {item.snippet ? <Snippet text={item.snippet} lines={2} markdown={isMarkdownName(item.title ?? "")} /> : null}
      </span>
      {item.reasons && item.reasons.length > 0 ? (
        <span class="row-reasons">
          {item.reasons.map((reason, i) => (
            <ReasonChip key={`${reason}-${i}`} reason={reason} selected={selected} />
          ))}
        </span>
      ) : null}
    </>
  );
}

export interface ResultRowProps {
  item: Item;
  selected: boolean;
  onSelect: () => void;
  onOpen: () => void;
  elementId?: string;
}

export function ResultRow({ item, selected, onSelect, onOpen, elementId }: ResultRowProps) {
  return (
    <div
      role="option"
      id={elementId}
      aria-selected={selected}
      class={`result-row${selected ? " selected" : ""}`}
      onClick={onSelect}
      onDblClick={onOpen}
    >
      <ResultRowContent item={item} selected={selected} />
    </div>
  );
}

export function isMarkdownName(name: string): boolean {
  return /\.(md|markdown)$/i.test(name);
}

type GlyphProps = Omit<SVGAttributes<SVGSVGElement>, "size"> & { size?: number };

export function SearchGlyph({ size = 18, accent = false }: { size?: number; accent?: boolean }) {
  return (
    <svg class={accent ? "glyph accent" : "glyph muted"} width={size} height={size} viewBox="0 0 18 18" fill="none" stroke="currentColor" stroke-width="1.6" stroke-linecap="round" aria-hidden="true" focusable="false">
      <circle cx="7.8" cy="7.8" r="5.3" />
      <path d="m11.8 11.8 4 4" />
    </svg>
  );
}

function Small({ children, size = 14 }: GlyphProps & { children: ComponentChildren }) {
  return (
    <svg class="glyph accent" width={size} height={size} viewBox="0 0 14 14" fill="none" stroke="currentColor" stroke-width="1.3" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true" focusable="false">
      {children}
    </svg>
  );
}

export const LockGlyph = () => (
  <Small>
    <rect x="2.5" y="6" width="9" height="6.5" rx="1.3" />
    <path d="M4.5 6V4.3a2.5 2.5 0 0 1 5 0V6" />
  </Small>
);

export const ShieldGlyph = () => (
  <Small>
    <path d="M7 1.5 2.5 3.2v3.6c0 2.7 1.9 4.7 4.5 5.7 2.6-1 4.5-3 4.5-5.7V3.2z" />
    <path d="m4.9 7 1.5 1.5 2.8-2.9" />
  </Small>
);

export const DeviceGlyph = () => (
  <Small>
    <rect x="2.5" y="3" width="9" height="6.2" rx="1" />
    <path d="M1 11.3h12" />
  </Small>
);
