// The five global shortcuts as a read-only list of names and key caps.
import { translate, type MessageKey } from "../../i18n/catalog";
import { shortcutLabel } from "../../platform";

export const SHORTCUT_ACTIONS = ["quickSearch", "captureRegion", "captureWindow", "voiceNote", "privacyMode"] as const;
export type ShortcutAction = (typeof SHORTCUT_ACTIONS)[number];
/** The actions' keys, and what each key types in the keyboard's current layout where known. */
export type ShortcutTable = Partial<Record<ShortcutAction, string | null>> & { keyText?: Readonly<Record<string, string>> };

/** The answer of `shortcuts` as a table; anything but an object is no table. */
export function readShortcutTable(answer: unknown): ShortcutTable | null {
  if (!answer || typeof answer !== "object" || Array.isArray(answer)) return null;
  const table: ShortcutTable = {};
  for (const action of SHORTCUT_ACTIONS) {
    const value = (answer as Record<string, unknown>)[action];
    table[action] = typeof value === "string" && value !== "" ? value : null;
  }
  const texts = (answer as Record<string, unknown>).keyText;
  if (texts && typeof texts === "object" && !Array.isArray(texts)) {
    const keyText: Record<string, string> = {};
    for (const [code, text] of Object.entries(texts)) if (typeof text === "string" && text.trim() !== "") keyText[code] = text;
    table.keyText = keyText;
  }
  return table;
}

export const shortcutName = (action: ShortcutAction): string => translate(`shortcut.${action}` as MessageKey);

export function KeyCap({ shortcut, keyText }: { shortcut: string | null | undefined; keyText?: ShortcutTable["keyText"] }) {
  return (
    <kbd class="key-cap" dir="ltr">
      {shortcut ? shortcutLabel(shortcut, keyText) : translate("shortcut.none")}
    </kbd>
  );
}

export function ShortcutList({ table }: { table: ShortcutTable | null }) {
  return (
    <ul class="shortcut-list">
      {SHORTCUT_ACTIONS.map((action) => (
        <li key={action} class="shortcut-item">
          <span class="shortcut-name">{shortcutName(action)}</span>
          <KeyCap shortcut={table?.[action]} keyText={table?.keyText} />
        </li>
      ))}
    </ul>
  );
}
