// The timeline section: every item newest first under day headings, filtered by kind, loaded a
// page at a time as the list scrolls, with the detail pane of the selected item.
import { useEffect, useRef, useState } from "preact/hooks";
import { timeline } from "../../client";
import { onCommand } from "../../commandBus";
import { translate } from "../../i18n/catalog";
import { dayHeading } from "../../i18n/format";
import { TitleBar } from "../../ui/controls";
import { ResultRow, type Item } from "../../ui/rows";
import { confirmForget, isForgetKey, isQuickLookKey, originalKey, useOriginalActions } from "../detail/actions";
import { ResultDetail } from "../detail/ResultDetail";
import type { TimelineFilterName } from "../sidebar/filters";

// The chips' own order, which puts photos first unlike the sidebar's.
export const TIMELINE_FILTERS: readonly TimelineFilterName[] = ["all", "photos", "documents", "recordings", "screenshots", "voiceNotes"];
const NEAR_END = 10;

const pad = (n: number) => String(n).padStart(2, "0");

/** The calendar day of an item: UTC for a time taken (wall clock), local time otherwise. */
export function dayKey(item: Item): string {
  if (item.takenAt != null) {
    const d = new Date(item.takenAt);
    return `${d.getUTCFullYear()}-${pad(d.getUTCMonth() + 1)}-${pad(d.getUTCDate())}`;
  }
  const d = new Date(item.capturedAt);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

export interface DayGroup {
  key: string;
  label: string;
  first: number;
  items: Item[];
}

/** Runs of consecutive items on the same day, over the whole loaded list. */
export function dayGroups(items: readonly Item[], now: number = Date.now()): DayGroup[] {
  const groups: DayGroup[] = [];
  items.forEach((item, i) => {
    const key = dayKey(item);
    const last = groups[groups.length - 1];
    if (last && last.key === key) last.items.push(item);
    else
      groups.push({
        key,
        first: i,
        items: [item],
        label: dayHeading(item.takenAt ?? item.capturedAt, item.takenAt != null, now),
      });
  });
  return groups;
}

interface Page {
  state?: string;
  items?: Item[];
  more?: boolean;
}

export interface TimelineViewProps {
  tick: number;
  libraryTick: number;
  active: boolean;
  onChanged: () => void;
  onOpen: (id: string) => void;
  filter: TimelineFilterName;
  onFilter: (filter: TimelineFilterName) => void;
}

export function TimelineView({ tick, libraryTick, active, onChanged, onOpen, filter, onFilter }: TimelineViewProps) {
  const [items, setItems] = useState<Item[]>([]);
  const [more, setMore] = useState(false);
  const [failed, setFailed] = useState(false);
  const [loadedOnce, setLoadedOnce] = useState(false);
  const [selected, setSelected] = useState(0);
  const loading = useRef(false);
  const generation = useRef(0);
  const lastReset = useRef<{ filter: string; tick: number; library: number } | null>(null);
  const itemsRef = useRef(items);
  itemsRef.current = items;
  // The page observer keeps the load it was made with; every load asks for the filter shown now.
  const filterRef = useRef(filter);
  filterRef.current = filter;
  const list = useRef<HTMLDivElement>(null);
  const loadingLine = useRef<HTMLParagraphElement>(null);

  const load = (reset: boolean) => {
    if (!reset && loading.current) return;
    if (reset) generation.current += 1;
    const gen = generation.current;
    loading.current = true;
    const last = itemsRef.current[itemsRef.current.length - 1];
    const after = !reset && last ? { when: last.takenAt ?? last.capturedAt, id: last.id } : null;
    timeline<Page>(filterRef.current, after)
      .then(
        (page) => {
          if (gen !== generation.current) return;
          if (!page || page.state !== "page") return setFailed(true);
          setFailed(false);
          const got = Array.isArray(page.items) ? page.items : [];
          setItems(reset ? got : [...itemsRef.current, ...got]);
          setMore(page.more === true);
          if (reset) setSelected(0);
        },
        () => setFailed(true),
      )
      .finally(() => {
        if (gen !== generation.current) return;
        loading.current = false;
        setLoadedOnce(true);
      });
  };

  useEffect(() => {
    if (!active) return;
    const last = lastReset.current;
    if (last && last.filter === filter && last.tick === tick && last.library === libraryTick) return;
    lastReset.current = { filter, tick, library: libraryTick };
    load(true);
  }, [active, filter, tick]);

  useEffect(() => {
    const line = loadingLine.current;
    if (!line || !more) return;
    const observer = new IntersectionObserver((entries) => entries.some((e) => e.isIntersecting) && load(false));
    observer.observe(line);
    return () => observer.disconnect();
  }, [more, items.length]);

  const item = items[selected] ?? null;
  const hit = item ? { ...item, score: 0, reasons: [], snippet: null } : null;
  const actions = useOriginalActions(item?.id ?? null);
  onCommand("quickLook", () => active && item && actions.look());

  useEffect(() => {
    document.getElementById(`tl-${selected}`)?.scrollIntoView({ block: "nearest" });
  }, [selected]);

  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key === "ArrowDown") {
      e.preventDefault();
      if (more && selected >= items.length - NEAR_END) load(false);
      setSelected((s) => Math.min(s + 1, Math.max(items.length - 1, 0)));
      return;
    }
    if (e.key === "ArrowUp") {
      e.preventDefault();
      setSelected((s) => Math.max(s - 1, 0));
      return;
    }
    if (!item) return;
    const which = originalKey(e);
    if (which) {
      e.preventDefault();
      (which === "open" ? actions.open : actions.show)();
    } else if (e.key === "Enter") {
      e.preventDefault();
      actions.open();
    } else if (isForgetKey(e)) {
      e.preventDefault();
      confirmForget(item.id, item.title).then((s) => (s === "deleted" || s === "notFound") && onChanged());
    } else if (isQuickLookKey(e)) {
      e.preventDefault();
      actions.look();
    }
  };

  let body;
  if (failed && items.length === 0)
    body = (
      <p class="search-empty alert" role="alert">
        {translate("timeline.failed")}
      </p>
    );
  else if (loadedOnce && items.length === 0)
    body = <p class="search-empty">{translate(filter === "all" ? "timeline.empty" : "timeline.emptyFilter")}</p>;
  else if (items.length === 0)
    body = (
      <p class="search-empty muted" role="status">
        {translate("timeline.loadingFirst")}
      </p>
    );
  else
    body = (
      <div class="panes">
        <div
          class="result-list timeline-list"
          role="listbox"
          tabIndex={0}
          aria-label={translate("timeline.title")}
          aria-activedescendant={item ? `tl-${selected}` : undefined}
          ref={list}
          onKeyDown={onKeyDown}
        >
          {dayGroups(items).map((group) => (
            <div role="group" aria-labelledby={`day-${group.key}`} key={group.key + group.first}>
              <h3 class="day-heading" id={`day-${group.key}`}>
                {group.label}
              </h3>
              {group.items.map((it, j) => {
                const index = group.first + j;
                return (
                  <ResultRow
                    key={it.id}
                    item={it}
                    elementId={`tl-${index}`}
                    selected={index === selected}
                    onSelect={() => {
                      setSelected(index);
                      list.current?.focus();
                    }}
                    onOpen={() => actions.open()}
                  />
                );
              })}
            </div>
          ))}
          {more && (
            <p class="muted timeline-loading" ref={loadingLine}>
              {translate("timeline.loading")}
            </p>
          )}
        </div>
        <ResultDetail hit={hit} onOpen={onOpen} onForgotten={onChanged} actions={actions} />
      </div>
    );

  return (
    <div class="timeline-view" data-view="TimelineView" hidden={!active}>
      <TitleBar>
        <h1 class="view-title" data-drag="">
          {translate("timeline.title")}
        </h1>
        <div class="kind-chips" role="radiogroup" aria-label={translate("timeline.filter")}>
          {TIMELINE_FILTERS.map((name) => (
            <label class="chip" key={name}>
              <input
                type="radio"
                name="timeline-filter"
                value={name}
                checked={filter === name}
                onChange={() => onFilter(name)}
              />
              {translate(`timeline.${name}` as "timeline.all")}
            </label>
          ))}
        </div>
      </TitleBar>
      <div class="search-body">{body}</div>
    </div>
  );
}
