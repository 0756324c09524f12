// Every window shares one local storage; a read that fails gives the default and a failed write is
// ignored, so a broken storage never breaks a view.

export const STORAGE_KEYS = {
  locale: "fennu.locale",
  zoom: "fennu.zoom",
  theme: "fennu.theme",
  matchCase: "fennu.matchCase",
  hiddenHints: "fennu.hiddenHints",
  sidebarCollapsed: "fennu.sidebarCollapsed",
  recent: "fennu.recent",
  onboarded: "fennu.onboarded",
  settingsTab: "fennu.settingsTab",
} as const;

/** The stored text, null when absent; undefined when storage cannot be read at all. */
export function readStored(key: string): string | null | undefined {
  try {
    return globalThis.localStorage.getItem(key);
  } catch {
    return undefined;
  }
}

export function writeStored(key: string, value: string): void {
  try {
    globalThis.localStorage.setItem(key, value);
  } catch {
    // A full or disabled storage loses the preference; the page goes on with it in memory.
  }
}

const RECENT_LIMIT = 10;

export function readRecent(): string[] {
  const raw = readStored(STORAGE_KEYS.recent);
  if (!raw) return [];
  try {
    const parsed: unknown = JSON.parse(raw);
    if (!Array.isArray(parsed)) return [];
    return parsed.filter((v): v is string => typeof v === "string").slice(0, RECENT_LIMIT);
  } catch {
    return [];
  }
}

export function pushRecent(id: string): void {
  const list = [id, ...readRecent().filter((v) => v !== id)].slice(0, RECENT_LIMIT);
  writeStored(STORAGE_KEYS.recent, JSON.stringify(list));
}

/** Onboarded once the welcome flow was finished; a storage that cannot be read counts as onboarded. */
export function storedOnboarded(): boolean {
  const value = readStored(STORAGE_KEYS.onboarded);
  return value === undefined || value === "1";
}

export function storedMatchCase(): boolean {
  return readStored(STORAGE_KEYS.matchCase) === "1";
}

/** The search states whose hint the user hid. */
export function storedHiddenHints(): string[] {
  try {
    const parsed: unknown = JSON.parse(readStored(STORAGE_KEYS.hiddenHints) ?? "[]");
    return Array.isArray(parsed) ? parsed.filter((v): v is string => typeof v === "string") : [];
  } catch {
    return [];
  }
}

export const SETTINGS_TABS = ["general", "library", "search", "privacy", "shortcuts"] as const;
export type SettingsTab = (typeof SETTINGS_TABS)[number];

export function storedSettingsTab(): SettingsTab {
  const value = readStored(STORAGE_KEYS.settingsTab);
  return (SETTINGS_TABS as readonly (string | null | undefined)[]).includes(value) ? (value as SettingsTab) : "general";
}
