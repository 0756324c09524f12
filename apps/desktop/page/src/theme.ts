// The theme follows the stored choice and the system preference in every window at once.
import { APPEARANCE_EVENT } from "./commandBus";
import { readStored, STORAGE_KEYS, writeStored } from "./storage";

export type ThemeChoice = "light" | "dark" | "system";

export function storedTheme(): ThemeChoice {
  const value = readStored(STORAGE_KEYS.theme);
  return value === "light" || value === "dark" ? value : "system";
}

export function setTheme(choice: ThemeChoice): void {
  writeStored(STORAGE_KEYS.theme, choice);
  globalThis.dispatchEvent(new Event(APPEARANCE_EVENT));
}

const darkQuery = (): MediaQueryList | null =>
  typeof globalThis.matchMedia === "function" ? globalThis.matchMedia("(prefers-color-scheme: dark)") : null;

export function applyTheme(): void {
  const choice = storedTheme();
  const dark = choice === "dark" || (choice === "system" && darkQuery()?.matches === true);
  document.documentElement.setAttribute("data-theme", dark ? "dark" : "light");
}

/** Applies now and on every system, storage or appearance change; returns the stop function. */
export function watchTheme(): () => void {
  applyTheme();
  const query = darkQuery();
  const onChange = (): void => applyTheme();
  query?.addEventListener("change", onChange);
  globalThis.addEventListener("storage", onChange);
  globalThis.addEventListener(APPEARANCE_EVENT, onChange);
  return () => {
    query?.removeEventListener("change", onChange);
    globalThis.removeEventListener("storage", onChange);
    globalThis.removeEventListener(APPEARANCE_EVENT, onChange);
  };
}
