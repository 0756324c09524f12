// The command client: the generated wrappers (one per native command), the menu texts the native
// side builds its menus from, and the URLs of the custom URI schemes.
import { setAppMenu, setMenuText, type AppMenuText, type DocLabels, type ExportNames, type MenuText } from "./generated/commands";
import { translate } from "./i18n/catalog";
import { platform } from "./platform";
import { readStored, STORAGE_KEYS } from "./storage";

export * from "./generated/commands";

export function menuText(): MenuText {
  return {
    open: translate("menu.open"),
    quickSearch: translate("menu.quickSearch"),
    captureRegion: translate("menu.captureRegion"),
    captureWindow: translate("menu.captureWindow"),
    voiceNote: translate("menu.voiceNote"),
    privacyMode: translate("menu.privacyMode"),
    quit: translate("menu.quit"),
    tooltip: translate("menu.tooltip"),
    tooltipPaused: translate("menu.tooltipPaused"),
  };
}

/**
 * The 38 application-menu texts; the Sidebar entry names what choosing it will do, and the full
 * screen and zoom items have a second text for the window already in that state.
 */
export function appMenuText(): AppMenuText {
  const collapsed = readStored(STORAGE_KEYS.sidebarCollapsed) === "1";
  return {
    about: translate("appMenu.about"),
    checkUpdates: translate("appMenu.checkUpdates"),
    settings: translate("appMenu.settings"),
    services: translate("appMenu.services"),
    hide: translate("appMenu.hide"),
    hideOthers: translate("appMenu.hideOthers"),
    showAll: translate("appMenu.showAll"),
    quit: translate("appMenu.quit"),
    file: translate("appMenu.file"),
    addFiles: translate("appMenu.addFiles"),
    newVoiceNote: translate("appMenu.newVoiceNote"),
    quickLook: translate("appMenu.quickLook"),
    exportLibrary: translate("appMenu.exportLibrary"),
    closeWindow: translate("appMenu.closeWindow"),
    edit: translate("appMenu.edit"),
    undo: translate("appMenu.undo"),
    redo: translate("appMenu.redo"),
    cut: translate("appMenu.cut"),
    copy: translate("appMenu.copy"),
    paste: translate("appMenu.paste"),
    selectAll: translate("appMenu.selectAll"),
    view: translate("appMenu.view"),
    search: translate("appMenu.search"),
    timeline: translate("appMenu.timeline"),
    sidebar: translate(collapsed ? "appMenu.showSidebar" : "appMenu.hideSidebar"),
    palette: translate("appMenu.palette"),
    fullScreen: translate("appMenu.fullScreen"),
    exitFullScreen: translate("appMenu.exitFullScreen"),
    window: translate("appMenu.window"),
    minimize: translate("appMenu.minimize"),
    zoom: translate("appMenu.zoom"),
    unzoom: translate("appMenu.unzoom"),
    quickSearch: translate("appMenu.quickSearch"),
    bringAllToFront: translate("appMenu.bringAllToFront"),
    help: translate("appMenu.help"),
    searchTips: translate("appMenu.searchTips"),
    privacyPolicy: translate("appMenu.privacyPolicy"),
    support: translate("appMenu.support"),
  };
}

/** Sends the application menu texts alone (after the sidebar was collapsed or expanded). */
export async function pushAppMenuTexts(): Promise<void> {
  await setAppMenu(appMenuText()).catch(() => {});
}

/** Sends the application menu texts, then the tray texts; failures are ignored. */
export async function pushMenuTexts(): Promise<void> {
  await pushAppMenuTexts();
  await setMenuText(menuText()).catch(() => {});
}

export type Scheme = "fennu-thumb" | "fennu-media" | "fennu-capture";

/** The URL of a resource id under one of the custom URI schemes; the id is percent-encoded. */
export function resourceUrl(id: string, scheme: Scheme, query?: Readonly<Record<string, string | number>>): string {
  const base = platform() === "windows" ? `http://${scheme}.localhost/` : `${scheme}://localhost/`;
  const search = query
    ? "?" + Object.entries(query).map(([k, v]) => `${encodeURIComponent(k)}=${encodeURIComponent(String(v))}`).join("&")
    : "";
  return base + encodeURIComponent(id) + search;
}

const pad = (n: number): string => String(n).padStart(2, "0");

/** The folder and part names of a library export, the folder dated with the local date. */
export function exportNames(now: number = Date.now()): ExportNames {
  const d = new Date(now);
  const date = `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
  return {
    folder: translate("export.folder", { date }),
    documents: translate("storage.documents"),
    photos: translate("storage.photos"),
    screenshots: translate("storage.screenshots"),
    recordings: translate("export.recordings"),
    voiceNotes: translate("storage.voiceNotes"),
    transcript: translate("export.transcript"),
    untitled: translate("item.untitled"),
  };
}

export function docLabels(): DocLabels {
  return { sources: translate("doc.sources"), name: translate("doc.defaultName") };
}
