// Shortcut hints for the application menu's own items, read from the table the native menu binds
// its keys from, so a hint cannot name keys the menu does not have.
import table from "../../menu-keys.json";
import { platform, shortcutLabel } from "./platform";

export type MenuItemId = keyof typeof table;

// The Mac menu and the Windows key handling keep their own long-standing keys.
const MAC: Readonly<Partial<Record<MenuItemId, string>>> = {
  "app.new_voice_note": "⌘⇧N",
  "app.sidebar": "⌃⌘S",
  "app.palette": "⌘K",
};
const WINDOWS: Readonly<Partial<Record<MenuItemId, string>>> = {
  "app.new_voice_note": "Ctrl+Shift+N",
  "app.sidebar": "Ctrl+B",
  "app.palette": "Ctrl+K",
};

/** The text shown for a menu item's keys, or none when it has none. */
export function menuShortcut(id: MenuItemId): string | undefined {
  const p = platform();
  if (p === "mac") return MAC[id];
  if (p === "windows") return WINDOWS[id];
  // Written as the GTK menu beside it writes the same keys.
  const accelerator: string | undefined = table[id];
  return accelerator ? shortcutLabel(accelerator) : undefined;
}
