// The main window's palette entries, in the order the palette lists them before anything is typed.
import { checkForUpdates, startCapture } from "../../client";
import { sendCommand } from "../../commandBus";
import { translate, type MessageKey } from "../../i18n/catalog";
import { menuShortcut } from "../../menuKeys";
import { platform, platformText, shortcutLabel } from "../../platform";
import { setTheme, type ThemeChoice } from "../../theme";
import type { ShortcutAction, ShortcutTable } from "../settings/ShortcutList";
import type { TimelineFilterName } from "../sidebar/filters";
import type { ViewName } from "../sidebar/Sidebar";
import type { PaletteCommand } from "./CommandPalette";

export const SETTINGS_ENTRIES: readonly (readonly [string, MessageKey, MessageKey])[] = [
  ["section-watch-title", "watch.title", "cmd.kw.watch"],
  ["section-privacy-title", "privacy.title", "cmd.kw.privacy"],
  ["recovery", "recovery.title", "cmd.kw.recovery"],
  ["section-excluded-title", "excluded.title", "cmd.kw.excluded"],
  ["section-permissions-title", "permissions.title", "cmd.kw.permissions"],
  ["section-models-title", "models.title", "cmd.kw.models"],
  ["section-settings-appearance", "settings.appearance", "cmd.kw.appearance"],
  ["section-shortcut-title", "shortcut.title", "cmd.kw.shortcuts"],
  ["section-searching-title", "searching.title", "cmd.kw.searching"],
  ["section-battery-title", "battery.title", "cmd.kw.battery"],
  ["section-storage-title", "storage.title", "cmd.kw.storage"],
  ["section-export-title", "export.title", "cmd.kw.export"],
  ["section-activity-title", "activity.title", "cmd.kw.activity"],
];

const TIMELINE_ENTRIES = ["photos", "documents", "recordings", "screenshots", "voiceNotes"] as const;
const THEMES: readonly (readonly [ThemeChoice, MessageKey])[] = [
  ["light", "cmd.themeLight"],
  ["dark", "cmd.themeDark"],
  ["system", "cmd.themeSystem"],
];

export interface MainCommandContext {
  privacyOn: boolean;
  setPrivacy: (on: boolean) => void;
  /** The global shortcuts, or none when they could not be read. */
  keys: ShortcutTable | null;
  collapsed: boolean;
  toggleSidebar: () => void;
  channel: string | null;
  navigate: (view: ViewName, command?: { kind: string }, section?: string) => boolean;
  openTimeline: (filter?: TimelineFilterName) => void;
  newVoiceNote: () => void;
  showWelcome: () => void;
}

export function mainCommands(c: MainCommandContext): PaletteCommand[] {
  const key = (action: ShortcutAction): string | undefined => {
    const accelerator = c.keys?.[action];
    return accelerator ? shortcutLabel(accelerator, c.keys?.keyText) : undefined;
  };
  const capture = (kind: "region" | "window") => () => void startCapture(kind).catch(() => undefined);
  const list: PaletteCommand[] = [
    { id: "add", group: "actions", title: translate("cmd.addFiles"), keywords: translate("cmd.kw.addFiles"), run: () => c.navigate("search", { kind: "addFiles" }) },
    {
      id: "note",
      group: "actions",
      title: translate("cmd.newVoiceNote"),
      keywords: translate("cmd.kw.voiceNote"),
      shortcut: menuShortcut("app.new_voice_note"),
      run: c.newVoiceNote,
    },
    { id: "region", group: "actions", title: translate("cmd.captureRegion"), keywords: translate("cmd.kw.capture"), shortcut: key("captureRegion"), run: capture("region") },
    { id: "window", group: "actions", title: translate("cmd.captureWindow"), keywords: translate("cmd.kw.capture"), shortcut: key("captureWindow"), run: capture("window") },
    {
      id: "privacy",
      group: "actions",
      title: translate(c.privacyOn ? "cmd.privacyOff" : "cmd.privacyOn"),
      keywords: translate("cmd.kw.privacy"),
      shortcut: key("privacyMode"),
      run: () => c.setPrivacy(!c.privacyOn),
    },
    {
      id: "ask",
      group: "actions",
      title: translate("cmd.ask"),
      keywords: translate("cmd.kw.ask"),
      shortcut: platformText("⌘↵", "Ctrl+Enter"),
      run: () => c.navigate("search", { kind: "ask" }),
    },
    { id: "matchCase", group: "actions", title: translate("cmd.matchCase"), keywords: translate("cmd.kw.matchCase"), run: () => c.navigate("search", { kind: "matchCase" }) },
    {
      id: "export",
      group: "actions",
      title: translate("cmd.exportLibrary"),
      keywords: translate("cmd.kw.export"),
      run: () => c.navigate("settings", { kind: "exportLibrary" }, "section-export-title"),
    },
    { id: "search", group: "go", title: translate("cmd.goSearch"), keywords: translate("cmd.kw.search"), run: () => c.navigate("search", { kind: "focusSearch" }) },
    { id: "timeline", group: "go", title: translate("cmd.goTimeline"), run: () => c.openTimeline("all") },
    {
      id: "sidebar",
      group: "actions",
      title: translate(c.collapsed ? "appMenu.showSidebar" : "appMenu.hideSidebar"),
      keywords: translate("cmd.kw.sidebar"),
      shortcut: menuShortcut("app.sidebar"),
      run: c.toggleSidebar,
    },
    ...TIMELINE_ENTRIES.map(
      (f): PaletteCommand => ({ id: `timeline-${f}`, group: "go", title: translate(`cmd.timeline.${f}`), run: () => c.openTimeline(f) }),
    ),
    { id: "settings", group: "go", title: translate("cmd.goSettings"), keywords: translate("cmd.kw.settings"), run: () => c.navigate("settings") },
    { id: "welcome", group: "go", title: translate("cmd.showWelcome"), keywords: translate("cmd.kw.welcome"), run: c.showWelcome },
    ...SETTINGS_ENTRIES.map(
      ([section, title, keywords]): PaletteCommand => ({
        id: `settings-${section}`,
        group: "settings",
        title: translate(title),
        keywords: translate(keywords),
        run: () => c.navigate("settings", undefined, section),
      }),
    ),
  ];
  // Linux builds have no update feed: the menu greys the item out and the command does nothing.
  if (c.channel === "direct" && platform() !== "linux")
    list.push({
      id: "checkUpdates",
      group: "actions",
      title: translate("cmd.checkUpdates"),
      keywords: translate("cmd.kw.updates"),
      run: () => void checkForUpdates().catch(() => undefined),
    });
  for (const [choice, title] of THEMES)
    list.push({
      id: choice,
      group: "appearance",
      title: translate(title),
      keywords: translate("cmd.kw.theme"),
      run: () => {
        setTheme(choice);
        sendCommand({ kind: "appearanceChanged" });
      },
    });
  return list;
}
