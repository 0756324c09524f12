// The settings section of the main window: the tab bar in the title bar, one scrolling pane per tab,
// a remembered tab, jumping to a section by id, and the General tab.
import type { ComponentChildren, TargetedKeyboardEvent } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { isDirectBuild } from "../../buildChannel";
import { batterySetting, checkForUpdates, setAutomaticUpdates, setBatterySaver, shortcuts, updateSettings } from "../../client";
import { onCommand } from "../../commandBus";
import { direction, translate, type MessageKey } from "../../i18n/catalog";
import { isWindows, platform } from "../../platform";
import { SETTINGS_TABS, STORAGE_KEYS, storedSettingsTab, writeStored, type SettingsTab } from "../../storage";
import { setTheme, storedTheme, type ThemeChoice } from "../../theme";
import { Button, ChoiceCard, TitleBar } from "../../ui/controls";
import { LibrarySettings } from "./LibrarySettings";
import { PrivacyTab, SearchTab } from "./SearchPrivacySettings";
import { FailureLine, SettingRow, SettingsSection } from "./Section";
import { ShortcutSettings } from "./ShortcutEditor";
import { readShortcutTable, type ShortcutTable } from "./ShortcutList";

export const BATTERY_POLL_MS = 10_000;

/** Which tab owns each section id that other views may ask for. */
export const SECTION_TABS: Readonly<Record<string, SettingsTab>> = {
  "section-settings-appearance": "general",
  "section-battery-title": "general",
  "section-updates-title": "general",
  "section-language-title": "general",
  "section-credits-title": "general",
  "section-watch-title": "library",
  "section-storage-title": "library",
  "section-export-title": "library",
  "section-activity-title": "library",
  "section-models-title": "search",
  "section-chats": "search",
  "section-delete-audio": "search",
  "section-searching-title": "search",
  "section-privacy-title": "privacy",
  recovery: "privacy",
  "section-excluded-title": "privacy",
  "section-permissions-title": "privacy",
  "crash-reports": "privacy",
  "section-shortcut-title": "shortcuts",
};

const SECTION_MARGIN = 16;

export interface PrivacyHook {
  on: boolean;
  set: (on: boolean) => void;
}

export interface SettingsViewProps {
  tick: number;
  privacy: PrivacyHook;
  search?: string;
  /** The disk has no room for new content. */
  diskFull?: boolean;
  onChanged: () => void;
  section?: { id: string } | null;
  onSectionShown?: () => void;
}

// Miniature windows of the theme cards.
const PALETTES = {
  light: { background: "#F7F9FB", sidebar: "#EDF1F6", bar: "#FFFFFF", line: "#C6CFDA", primary: "#0B1220" },
  dark: { background: "#070A12", sidebar: "#05080E", bar: "#121828", line: "#253047", primary: "#EEF2FA" },
} as const;

function Miniature({ choice, chosen }: { choice: ThemeChoice; chosen: boolean }) {
  const p = PALETTES[choice === "dark" ? "dark" : "light"];
  const ground =
    choice === "system"
      ? `linear-gradient(to right, ${PALETTES.light.background} 50%, ${PALETTES.dark.background} 50%)`
      : p.background;
  return (
    <span class="theme-mini" style={{ background: ground }} aria-hidden="true">
      <span class="theme-mini-sidebar" style={{ background: p.sidebar }} />
      <span class="theme-mini-main">
        <span class="theme-mini-toolbar">
          <span class="theme-mini-field" style={{ background: p.bar, borderColor: p.line }} />
          <span class="theme-mini-pill" style={{ background: p.primary }} />
        </span>
        <span class="theme-mini-line" style={{ background: chosen ? "var(--accent)" : p.line }} />
        <span class="theme-mini-line half" style={{ background: p.line }} />
      </span>
    </span>
  );
}

const THEMES: ReadonlyArray<{ choice: ThemeChoice; name: MessageKey; hint: MessageKey }> = [
  { choice: "light", name: "theme.light", hint: "theme.light.hint" },
  { choice: "dark", name: "theme.dark", hint: "theme.dark.hint" },
  { choice: "system", name: "theme.system", hint: "theme.system.hint" },
];

function Appearance() {
  const [chosen, setChosen] = useState<ThemeChoice>(storedTheme());
  onCommand("appearanceChanged", () => setChosen(storedTheme()));
  return (
    <SettingsSection id="section-settings-appearance" heading="settings.appearance" body="settings.appearance.body">
      <div class="theme-group" role="radiogroup" aria-label={translate("theme.title")}>
        <p class="theme-title">{translate("theme.title")}</p>
        <div class="theme-cards">
          {THEMES.map(({ choice, name, hint }) => (
            <ChoiceCard
              key={choice}
              name="theme"
              selected={chosen === choice}
              label={translate(name)}
              onChange={() => {
                setTheme(choice);
                setChosen(choice);
              }}
            >
              <span class={`theme-card${chosen === choice ? " chosen" : ""}`} data-theme-choice={choice}>
                <Miniature choice={choice} chosen={chosen === choice} />
                <span class="theme-name">{translate(name)}</span>
                <span class="theme-hint">{translate(hint)}</span>
              </span>
            </ChoiceCard>
          ))}
        </div>
      </div>
    </SettingsSection>
  );
}

interface Battery {
  enabled: boolean;
  paused: string | null;
}

function BatterySection() {
  const [battery, setBattery] = useState<Battery | null>(null);
  const [failed, setFailed] = useState(false);
  const live = useRef(true);
  const read = (): void => {
    batterySetting<unknown>()
      .then((answer) => {
        if (!live.current) return;
        const a = answer as Partial<Battery> | null;
        setBattery(a && typeof a.enabled === "boolean" ? { enabled: a.enabled, paused: typeof a.paused === "string" && a.paused !== "" ? a.paused : null } : null);
      })
      .catch(() => live.current && setBattery(null));
  };
  useEffect(() => {
    live.current = true;
    read();
    const timer = setInterval(read, BATTERY_POLL_MS);
    return () => {
      live.current = false;
      clearInterval(timer);
    };
  }, []);
  const flip = async (on: boolean): Promise<void> => {
    setFailed(false);
    try {
      if ((await setBatterySaver<unknown>(on)) === true) read();
      else setFailed(true);
    } catch {
      setFailed(true);
    }
  };
  return (
    <SettingsSection heading="battery.title" body="battery.body">
      {battery && (
        <>
          <SettingRow label={translate("battery.label")} on={battery.enabled} onChange={(on) => void flip(on)} />
          {battery.paused && (
            <p class="setting-note" role="status">
              {translate(battery.paused === "lowPowerMode" ? "battery.paused.lowPowerMode" : "battery.paused.lowBattery")}
            </p>
          )}
          <FailureLine text={failed ? translate("battery.failed") : null} />
        </>
      )}
    </SettingsSection>
  );
}

interface Updates {
  version: string;
  available: boolean;
  automatic: boolean;
}

function UpdatesSection() {
  const [updates, setUpdates] = useState<Updates | null>(null);
  const [failed, setFailed] = useState(false);
  const live = useRef(true);
  const read = (): void => {
    updateSettings<unknown>()
      .then((answer) => {
        if (!live.current) return;
        const a = answer as Partial<Updates> | null;
        setUpdates(
          a && typeof a.version === "string"
            ? { version: a.version, available: a.available === true, automatic: a.automatic === true }
            : null,
        );
      })
      .catch(() => live.current && setUpdates(null));
  };
  useEffect(() => {
    live.current = true;
    read();
    return () => {
      live.current = false;
    };
  }, []);
  const flip = async (on: boolean): Promise<void> => {
    setFailed(false);
    try {
      if ((await setAutomaticUpdates<unknown>(on)) === true) read();
      else setFailed(true);
    } catch {
      setFailed(true);
    }
  };
  return (
    <SettingsSection heading="updates.title" body="updates.body">
      {updates && (
        <>
          <p>{translate("updates.version", { version: updates.version })}</p>
          {updates.available ? (
            <>
              <SettingRow label={translate("updates.label")} on={updates.automatic} onChange={(on) => void flip(on)} />
              <p class="setting-note">{translate("updates.note")}</p>
              <div class="setting-actions">
                <Button
                  label={translate("updates.check")}
                  onClick={() => void checkForUpdates<unknown>().catch(() => setFailed(true))}
                />
              </div>
            </>
          ) : (
            <p class="setting-note">{translate("updates.devBuild")}</p>
          )}
          <FailureLine text={failed ? translate("updates.failed") : null} />
        </>
      )}
    </SettingsSection>
  );
}

function GeneralTab() {
  return (
    <>
      <Appearance />
      <BatterySection />
      {isDirectBuild() && <UpdatesSection />}
      <SettingsSection heading="language.title" body="language.body" />
      <SettingsSection heading="credits.title" body="credits.body">
        <p>{translate("credits.places")}</p>
        <p>{translate("credits.fonts")}</p>
        {/* Linux reads PDFs with Poppler too; it has no sound model. */}
        {platform() !== "mac" && <p>{translate("credits.pdf")}</p>}
        {isWindows() && <p>{translate("credits.sounds")}</p>}
      </SettingsSection>
    </>
  );
}

const TAB_LABELS: Readonly<Record<SettingsTab, MessageKey>> = {
  general: "settings.tab.general",
  library: "settings.tab.library",
  search: "settings.tab.search",
  privacy: "settings.tab.privacy",
  shortcuts: "settings.tab.shortcuts",
};

/** The tab a key on the tab list picks, or null for a key the list does not handle. */
export function tabForKey(key: string, current: SettingsTab, rtl: boolean): SettingsTab | null {
  const at = SETTINGS_TABS.indexOf(current);
  const n = SETTINGS_TABS.length;
  const forward = rtl ? "ArrowLeft" : "ArrowRight";
  const back = rtl ? "ArrowRight" : "ArrowLeft";
  if (key === forward) return SETTINGS_TABS[(at + 1) % n]!;
  if (key === back) return SETTINGS_TABS[(at - 1 + n) % n]!;
  if (key === "Home") return SETTINGS_TABS[0];
  if (key === "End") return SETTINGS_TABS[n - 1]!;
  return null;
}

export function SettingsView({ tick, privacy, search, diskFull, onChanged, section, onSectionShown }: SettingsViewProps) {
  const [tab, setTab] = useState<SettingsTab>(storedSettingsTab);
  const [pending, setPending] = useState<string | null>(null);
  const [table, setTable] = useState<ShortcutTable | null>(null);
  const pane = useRef<HTMLDivElement>(null);
  const tabList = useRef<HTMLDivElement>(null);

  const readShortcuts = (): void => {
    shortcuts<unknown>()
      .then((answer) => setTable(readShortcutTable(answer)))
      .catch(() => setTable(null));
  };
  useEffect(readShortcuts, []);

  const pick = (next: SettingsTab): void => {
    writeStored(STORAGE_KEYS.settingsTab, next);
    setTab(next);
    if (pane.current) pane.current.scrollTop = 0;
  };

  useEffect(() => {
    if (!section) return;
    const owner = SECTION_TABS[section.id];
    if (owner) pick(owner);
    setPending(section.id);
    onSectionShown?.();
  }, [section]);

  useEffect(() => {
    if (pending === null) return;
    const box = pane.current;
    const target = box ? document.getElementById(pending) : null;
    if (box && target && box.contains(target)) {
      box.scrollTop += target.getBoundingClientRect().top - box.getBoundingClientRect().top - SECTION_MARGIN;
    }
    setPending(null);
  }, [pending, tab]);

  const onKeyDown = (event: TargetedKeyboardEvent<HTMLDivElement>): void => {
    const next = tabForKey(event.key, tab, direction() === "rtl");
    if (!next) return;
    event.preventDefault();
    event.stopPropagation();
    pick(next);
    tabList.current?.querySelector<HTMLElement>(`#settings-tab-${next}`)?.focus();
  };

  let content: ComponentChildren;
  switch (tab) {
    case "library":
      content = <LibrarySettings onChanged={onChanged} />;
      break;
    case "search":
      content = <SearchTab tick={tick} search={search} diskFull={diskFull} onChanged={onChanged} />;
      break;
    case "privacy":
      content = <PrivacyTab tick={tick} privacy={privacy} onChanged={onChanged} />;
      break;
    case "shortcuts":
      content = (
        <ShortcutSettings
          table={table}
          onChange={() => {
            readShortcuts();
            onChanged();
          }}
        />
      );
      break;
    default:
      content = <GeneralTab />;
  }

  return (
    <div class="settings-view" data-view="SettingsView">
      <TitleBar inset>
        <h1 class="settings-title" data-drag="">
          {translate("settings.title")}
        </h1>
        <span class="title-space" data-drag="" />
        <div class="settings-tabs" role="tablist" aria-label={translate("settings.title")} ref={tabList} onKeyDown={onKeyDown}>
          {SETTINGS_TABS.map((id) => (
            <button
              key={id}
              type="button"
              role="tab"
              id={`settings-tab-${id}`}
              class={`settings-tab${id === tab ? " selected" : ""}`}
              aria-selected={id === tab}
              aria-controls={`settings-pane-${id}`}
              tabIndex={id === tab ? 0 : -1}
              onClick={() => pick(id)}
            >
              {translate(TAB_LABELS[id])}
            </button>
          ))}
        </div>
        <span class="title-space" data-drag="" />
      </TitleBar>
      <div
        class="settings-pane"
        id={`settings-pane-${tab}`}
        role="tabpanel"
        aria-labelledby={`settings-tab-${tab}`}
        ref={pane}
        data-tab={tab}
      >
        <div class="settings-column">{content}</div>
      </div>
    </div>
  );
}
