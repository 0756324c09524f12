// The five global shortcuts as a read-only list of names and key caps.
import { translate, type MessageKey } from "../../i18n/catalog";
import { shortcutLabel } from "../../platform";

export const SHORTCUT_ACTIONS = ["quickSearch", "captureRegion", "captureWindow", "voiceNote", "privacyMode"] as const;
export type ShortcutAction = (typeof SHORTCUT_ACTIONS)[number];
export type ShortcutTable = Partial<Record<ShortcutAction, string | null>>;

/** The answer of `shortcuts` as a table; anything but an object is no table. */
export function readShortcutTable(answer: unknown): ShortcutTable | null {
  if (!answer || typeof answer !== "object" || Array.isArray(answer)) return null;
  const table: ShortcutTable = {};
  for (const action of SHORTCUT_ACTIONS) {
    const value = (answer as Record<string, unknown>)[action];
    table[action] = typeof value === "string" && value !== "" ? value : null;
  }
  return table;
}

export const shortcutName = (action: ShortcutAction): string => translate(`shortcut.${action}` as MessageKey);

export function KeyCap({ shortcut }: { shortcut: string | null | undefined }) {
  return (
    <kbd class="key-cap" dir="ltr">
      {shortcut ? shortcutLabel(shortcut) : translate("shortcut.none")}
    </kbd>
  );
}

export function ShortcutList({ table }: { table: ShortcutTable | null }) {
  return (
    <ul class="shortcut-list">
      {SHORTCUT_ACTIONS.map((action) => (
        <li key={action} class="shortcut-item">
          <span class="shortcut-name">{shortcutName(action)}</span>
          <KeyCap shortcut={table?.[action]} />
        </li>
      ))}
    </ul>
  );
}
