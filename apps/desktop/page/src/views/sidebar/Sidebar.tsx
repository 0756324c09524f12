// The navigation column of the main window: the sections, the library filters with their counts,
// the kept chats and a footer that says where the library lives.
import { useEffect, useState } from "preact/hooks";
import { chatList, chatsSetting, libraryInfo } from "../../client";
import { CHATS_CHANGED_EVENT } from "../../commandBus";
import { translate } from "../../i18n/catalog";
import { menuShortcut } from "../../menuKeys";
import { TitleBar } from "../../ui/controls";
import { LogoMark } from "../../ui/LogoMark";
import { DeviceGlyph, KindGlyph, LockGlyph, SearchGlyph, ShieldGlyph } from "../../ui/rows";
import type { AppStatus } from "../search/requests";
import { LIBRARY_FILTERS, type TimelineFilterName } from "./filters";

export type ViewName = "search" | "timeline" | "chat" | "settings";

export interface SidebarProps {
  view: ViewName;
  filter: TimelineFilterName;
  onSection: (view: ViewName) => void;
  onFilter: (filter: TimelineFilterName) => void;
  openChat: string | null;
  onChat: (id: string) => void;
  status: AppStatus | null;
  counter: number;
  collapsed: boolean;
  onToggle: () => void;
}

interface ChatEntry {
  id: string;
  title: string;
}

/** Item counts by kind from the library information, none until it answers ready. */
function useKindCounts(counter: number): Map<string, number> | null {
  const [counts, setCounts] = useState<Map<string, number> | null>(null);
  useEffect(() => {
    let live = true;
    libraryInfo<{ state?: string; byKind?: { kind: string; count: number }[] }>().then(
      (info) => {
        if (!live) return;
        if (info?.state !== "ready" || !Array.isArray(info.byKind)) return setCounts(null);
        setCounts(new Map(info.byKind.map((k) => [k.kind, k.count])));
      },
      () => live && setCounts(null),
    );
    return () => {
      live = false;
    };
  }, [counter]);
  return counts;
}

function useKeptChats(counter: number): { keep: boolean; chats: ChatEntry[] | null } {
  const [state, setState] = useState<{ keep: boolean; chats: ChatEntry[] | null }>({ keep: false, chats: null });
  const [changes, setChanges] = useState(0);
  useEffect(() => {
    const bump = () => setChanges((c) => c + 1);
    window.addEventListener(CHATS_CHANGED_EVENT, bump);
    return () => window.removeEventListener(CHATS_CHANGED_EVENT, bump);
  }, []);
  useEffect(() => {
    let live = true;
    Promise.all([chatsSetting<{ keep?: boolean }>(), chatList<ChatEntry[]>()]).then(
      ([setting, list]) => live && setState({ keep: setting?.keep === true, chats: Array.isArray(list) ? list : null }),
      () => live && setState({ keep: false, chats: null }),
    );
    return () => {
      live = false;
    };
  }, [counter, changes]);
  return state;
}

// Drawn, since the desktop's fonts may have no emoji.
const ChatGlyph = () => (
  <svg width="16" height="16" viewBox="0 0 16 16" fill="none" stroke="currentColor" stroke-width="1.4" stroke-linejoin="round" aria-hidden="true">
    <path d="M2.5 3.5h11v7h-6l-3 2.5v-2.5h-2z" />
  </svg>
);

const SettingsGlyph = () => (
  <svg width="16" height="16" viewBox="0 0 16 16" fill="none" stroke="currentColor" stroke-width="1.4" aria-hidden="true">
    <circle cx="8" cy="8" r="2.2" />
    <path d="M8 1.5v2M8 12.5v2M1.5 8h2M12.5 8h2M3.4 3.4l1.4 1.4M11.2 11.2l1.4 1.4M3.4 12.6l1.4-1.4M11.2 4.8l1.4-1.4" />
  </svg>
);
const TimelineGlyph = () => (
  <svg width="16" height="16" viewBox="0 0 16 16" fill="none" stroke="currentColor" stroke-width="1.4" aria-hidden="true">
    <circle cx="8" cy="8" r="6" />
    <path d="M8 4.5V8l2.5 1.5" />
  </svg>
);
const AllGlyph = () => (
  <svg width="16" height="16" viewBox="0 0 16 16" fill="none" stroke="currentColor" stroke-width="1.4" aria-hidden="true">
    <rect x="2" y="2" width="5" height="5" rx="1" />
    <rect x="9" y="2" width="5" height="5" rx="1" />
    <rect x="2" y="9" width="5" height="5" rx="1" />
    <rect x="9" y="9" width="5" height="5" rx="1" />
  </svg>
);

export function Sidebar(props: SidebarProps) {
  const { status, collapsed } = props;
  const locked = status?.state === "error";
  const ready = status?.state === "ready";
  const counts = useKindCounts(props.counter);
  const { keep, chats } = useKeptChats(props.counter);
  const toggleKeys = menuShortcut("app.sidebar");
  const toggleTitle = `${translate(collapsed ? "appMenu.showSidebar" : "appMenu.hideSidebar")}${toggleKeys ? ` (${toggleKeys})` : ""}`;
  const entry = (key: string, label: string, glyph: preact.ComponentChildren, current: boolean, onClick: () => void, count?: number | null) => (
    <li key={key}>
      <button
        type="button"
        class={`nav-entry${current ? " current" : ""}`}
        aria-current={current ? "page" : undefined}
        disabled={locked}
        title={collapsed ? (count != null ? `${label} · ${count}` : label) : undefined}
        onClick={onClick}
      >
        <span class="nav-glyph">{glyph}</span>
        <span class={collapsed ? "visually-hidden" : "nav-label"}>{count != null && collapsed ? `${label} · ${count}` : label}</span>
        {!collapsed && count != null && <span class={`nav-count${count === 0 ? " muted" : ""}`}>{count}</span>}
      </button>
    </li>
  );
  const chatsShown = !collapsed && chats !== null && (keep || chats.length > 0);
  return (
    <nav class={`sidebar${collapsed ? " collapsed" : ""}`} aria-label={translate("nav.label")}>
      <TitleBar inset>
        <span data-drag="" />
        <button type="button" class="sidebar-toggle" title={toggleTitle} aria-label={toggleTitle} aria-expanded={!collapsed} onClick={props.onToggle}>
          ☰
        </button>
      </TitleBar>
      <ul class="nav-list">
        {entry("search", translate("nav.search"), <SearchGlyph size={16} />, !locked && props.view === "search", () => props.onSection("search"))}
        {entry("timeline", translate("nav.timeline"), <TimelineGlyph />, !locked && props.view === "timeline" && props.filter === "all", () =>
          props.onFilter("all"),
        )}
        {entry("settings", translate("nav.settings"), <SettingsGlyph />, !locked && props.view === "settings", () => props.onSection("settings"))}
      </ul>
      {ready && (
        <section class="nav-group" aria-labelledby="nav-library">
          <h2 id="nav-library" class={collapsed ? "visually-hidden" : "nav-heading"}>
            {translate("nav.library")}
          </h2>
          <ul class="nav-list">
            {entry("all", translate("library.allItems"), <AllGlyph />, props.view === "timeline" && props.filter === "all", () => props.onFilter("all"), status?.memoryCount ?? null)}
            {LIBRARY_FILTERS.map((f) =>
              entry(
                f.name,
                translate(f.label),
                <span class="tile" style={{ background: `var(--tile-${f.name})`, color: "var(--on-tile)" }}>
                  <KindGlyph kind={f.icon} />
                </span>,
                props.view === "timeline" && props.filter === f.name,
                () => props.onFilter(f.name),
                counts ? f.kinds.reduce((sum, k) => sum + (counts.get(k) ?? 0), 0) : null,
              ),
            )}
          </ul>
        </section>
      )}
      {ready && chatsShown && (
        <section class="nav-group" aria-labelledby="nav-chats">
          <h2 id="nav-chats" class="nav-heading">
            {translate("chats.title")}
          </h2>
          {chats!.length === 0 ? (
            <p class="muted small">{translate("chats.empty")}</p>
          ) : (
            <ul class="nav-list chats">
              {chats!.map((c) => entry(`chat-${c.id}`, c.title, <ChatGlyph />, !locked && props.openChat === c.id, () => props.onChat(c.id)))}
            </ul>
          )}
        </section>
      )}
      <footer class="sidebar-footer" title={`${translate("status.local")} · ${translate("status.encrypted")}`}>
        <p>
          <LogoMark size={16} tile={false} /> <span class={collapsed ? "visually-hidden" : ""}>{status?.appName ?? document.title}</span>
        </p>
        {!collapsed && (
          <>
            <p class="muted small">
              <DeviceGlyph /> {translate("status.local")}
            </p>
            <p class="muted small">
              <ShieldGlyph /> {translate("status.encrypted")}
            </p>
          </>
        )}
        {status?.state === "error" && (status.code === "key_missing" || status.code === "wrong_key") ? (
          <p class="small" title={translate("status.locked")}>
            <LockGlyph /> {collapsed ? "" : translate("status.locked")}
          </p>
        ) : status?.state === "error" ? (
          <p class="small">{translate("status.unavailable")}</p>
        ) : status === null ? (
          <p class="small">{translate("status.opening")}</p>
        ) : null}
      </footer>
    </nav>
  );
}
