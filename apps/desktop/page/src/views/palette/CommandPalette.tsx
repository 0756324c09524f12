// A modal search box over the main window that finds both commands and library items.
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { recentMemories, searchMemories } from "../../client";
import { translate, type MessageKey } from "../../i18n/catalog";
import { formatDate, formatWallDate } from "../../i18n/format";
import { readRecent } from "../../storage";
import { ItemTitle, kindLabel, KindGlyph, type Item } from "../../ui/rows";
import { paletteScore } from "./score";

export const PALETTE_SEARCH_MS = 150;
export const PALETTE_LIMIT = 5;
const MIN_QUERY = 2;
const RECENT_EMPTY = 5;
const RECENT_QUERY = 3;
const COMMANDS_QUERY = 8;

export type PaletteGroup = "actions" | "go" | "settings" | "appearance";

export interface PaletteCommand {
  id: string;
  group: PaletteGroup;
  title: string;
  keywords?: string;
  shortcut?: string;
  run: () => void;
}

export type Row =
  | { key: string; command: PaletteCommand }
  | { key: string; item: Item; group: "recent" | "library" };

const HEADINGS: Readonly<Record<string, MessageKey>> & { actions: MessageKey } = {
  actions: "palette.group.actions",
  go: "palette.group.go",
  settings: "palette.group.settings",
  appearance: "palette.group.appearance",
  recent: "palette.group.recent",
  library: "palette.group.library",
};

export const rowHeading = (row: Row): string => ("command" in row ? row.command.group : row.group);

export function itemMetaText(item: Item): string {
  const parts = [
    kindLabel(item.sourceType),
    item.takenAt != null ? formatWallDate(item.takenAt) : formatDate(item.capturedAt),
    item.place || item.application || "",
  ];
  return parts.filter((p) => p !== "").join(" · ");
}

/** The palette's rows in display order. */
export function paletteRows(query: string, commands: readonly PaletteCommand[], recent: readonly Item[], library: readonly Item[]): Row[] {
  const q = query.trim();
  const scored = commands
    .map((command, i) => ({ command, i, score: paletteScore(q, command.title, command.keywords) }))
    .filter((c) => c.score > 0);
  if (q !== "") scored.sort((a, b) => b.score - a.score || a.i - b.i);
  const recentRows = recent
    .filter((item) => paletteScore(q, item.title || translate("item.untitled")) > 0)
    .slice(0, q === "" ? RECENT_EMPTY : RECENT_QUERY)
    .map((item): Row => ({ key: `recent-${item.id}`, item, group: "recent" }));
  const recentIds = new Set(recentRows.map((r) => ("item" in r ? r.item.id : "")));
  const libraryRows = library
    .filter((item) => !recentIds.has(item.id))
    .map((item): Row => ({ key: `lib-${item.id}`, item, group: "library" }));
  const commandRows = (q === "" ? scored : scored.slice(0, COMMANDS_QUERY)).map(
    (c): Row => ({ key: c.command.id, command: c.command }),
  );
  return q === "" ? [...recentRows, ...commandRows] : [...commandRows, ...libraryRows, ...recentRows];
}

/** Runs of adjacent rows under the same heading. */
export function groupRows(rows: readonly Row[]): { heading: string; rows: { row: Row; index: number }[] }[] {
  const groups: { heading: string; rows: { row: Row; index: number }[] }[] = [];
  rows.forEach((row, index) => {
    const heading = rowHeading(row);
    const last = groups[groups.length - 1];
    if (last && last.heading === heading) last.rows.push({ row, index });
    else groups.push({ heading, rows: [{ row, index }] });
  });
  return groups;
}

export interface CommandPaletteProps {
  commands: readonly PaletteCommand[];
  onOpen: (id: string) => void;
  onClose: () => void;
}

export function CommandPalette({ commands, onOpen, onClose }: CommandPaletteProps) {
  const [query, setQuery] = useState("");
  const [recent, setRecent] = useState<Item[]>([]);
  const [library, setLibrary] = useState<Item[]>([]);
  const [active, setActive] = useState(0);
  const field = useRef<HTMLInputElement>(null);
  const before = useRef<Element | null>(document.activeElement);

  useEffect(() => {
    field.current?.focus();
    const ids = readRecent();
    if (ids.length > 0)
      recentMemories<Item[]>(ids).then(
        (list) => setRecent(Array.isArray(list) ? list : []),
        () => setRecent([]),
      );
    return () => {
      const back = before.current as HTMLElement | null;
      if (back && back.isConnected) back.focus();
    };
  }, []);

  useEffect(() => {
    setActive(0);
    const q = query.trim();
    if (q.length < MIN_QUERY) {
      setLibrary([]);
      return;
    }
    let live = true;
    const timer = setTimeout(() => {
      searchMemories<{ state?: string; hits?: Item[] }>(q, PALETTE_LIMIT, null, false).then(
        (r) => live && setLibrary(r?.state === "results" && Array.isArray(r.hits) ? r.hits.slice(0, PALETTE_LIMIT) : []),
        () => live && setLibrary([]),
      );
    }, PALETTE_SEARCH_MS);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [query]);

  const rows = useMemo(() => paletteRows(query, commands, recent, library), [query, commands, recent, library]);
  useEffect(() => {
    document.getElementById(`palette-row-${active}`)?.scrollIntoView({ block: "nearest" });
  }, [active]);

  const choose = (row: Row | undefined) => {
    if (!row) return;
    onClose();
    if ("command" in row) row.command.run();
    else onOpen(row.item.id);
  };

  const onKeyDown = (e: KeyboardEvent) => {
    const n = rows.length;
    if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      onClose();
    } else if (e.key === "ArrowDown") {
      e.preventDefault();
      setActive((a) => (n === 0 ? 0 : (a + 1) % n));
    } else if (e.key === "ArrowUp") {
      e.preventDefault();
      setActive((a) => (n === 0 ? 0 : (a - 1 + n) % n));
    } else if (e.key === "Enter") {
      e.preventDefault();
      choose(rows[active]);
    } else if (e.key === "Tab") {
      e.preventDefault();
    }
  };

  return (
    <div
      class="palette-backdrop"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      <div class="palette" role="dialog" aria-modal="true" aria-label={translate("palette.title")} onKeyDown={onKeyDown}>
        <div class="palette-top">
          <label class="visually-hidden" for="palette-field">
            {translate("palette.label")}
          </label>
          <input
            id="palette-field"
            ref={field}
            class="palette-field"
            dir="auto"
            spellcheck={false}
            autocomplete="off"
            role="combobox"
            aria-expanded={rows.length > 0}
            aria-controls="palette-list"
            aria-activedescendant={rows.length > 0 ? `palette-row-${active}` : undefined}
            placeholder={translate("palette.placeholder")}
            value={query}
            onInput={(e) => setQuery((e.target as HTMLInputElement).value)}
          />
          <kbd>{translate("palette.esc")}</kbd>
        </div>
        <div id="palette-list" class="palette-list" role="listbox" aria-label={translate("palette.results")}>
          {rows.length === 0 ? (
            <p class="muted palette-none">{translate("palette.none")}</p>
          ) : (
            groupRows(rows).map((group, g) => (
              <div role="group" aria-label={translate(HEADINGS[group.heading] ?? HEADINGS.actions)} key={`${group.heading}-${g}`}>
                <p class="palette-heading" aria-hidden="true">
                  {translate(HEADINGS[group.heading] ?? HEADINGS.actions)}
                </p>
                {group.rows.map(({ row, index }) => (
                  <div
                    key={row.key}
                    id={`palette-row-${index}`}
                    role="option"
                    aria-selected={index === active}
                    class={`palette-row${index === active ? " active" : ""}`}
                    onMouseMove={() => setActive(index)}
                    onClick={() => choose(row)}
                  >
                    {"command" in row ? (
                      <>
                        <span class="palette-title">{row.command.title}</span>
                        {row.command.shortcut && <kbd dir="ltr">{row.command.shortcut}</kbd>}
                      </>
                    ) : (
                      <>
                        <span class="item-tile small">
                          <KindGlyph kind={row.item.sourceType} />
                        </span>
                        <span class="row-main">
                          <span class="palette-title" dir="auto">
                            <ItemTitle title={row.item.title} />
                          </span>
                          <span class="row-meta">{itemMetaText(row.item)}</span>
                        </span>
                      </>
                    )}
                  </div>
                ))}
              </div>
            ))
          )}
        </div>
      </div>
    </div>
  );
}
