// The Shortcuts tab's rows: each records a new key combination from the keyboard, turns its
// shortcut off, and shows why the native side refused one.
import { useLayoutEffect, useState } from "preact/hooks";
import { setShortcut } from "../../client";
import { translate, type MessageKey } from "../../i18n/catalog";
import { Button } from "../../ui/controls";
import { KeyCap, SHORTCUT_ACTIONS, shortcutName, type ShortcutAction, type ShortcutTable } from "./ShortcutList";
import { SettingsSection } from "./Section";

const HELD_ONLY = new Set(
  ["Shift", "Control", "Alt", "Meta", "OS"].flatMap((k) => [k, `${k}Left`, `${k}Right`]).concat(["CapsLock", "Fn"]),
);

/** The shortcut text of a key press: held modifiers in the order shift, control, alt, super, then the key code. */
export function shortcutFromEvent(e: Pick<KeyboardEvent, "shiftKey" | "ctrlKey" | "altKey" | "metaKey" | "code">): string {
  const parts: string[] = [];
  if (e.shiftKey) parts.push("shift");
  if (e.ctrlKey) parts.push("control");
  if (e.altKey) parts.push("alt");
  if (e.metaKey) parts.push("super");
  parts.push(e.code);
  return parts.join("+");
}

const FAILURES: Readonly<Record<string, MessageKey>> = {
  invalid: "shortcut.invalid",
  unavailable: "shortcut.unavailable",
};

export interface ShortcutRowProps {
  action: ShortcutAction;
  label: string;
  current: string | null | undefined;
  keyText?: ShortcutTable["keyText"];
  onChange: () => void;
}

export function ShortcutRow({ action, label, current, keyText, onChange }: ShortcutRowProps) {
  const [recording, setRecording] = useState(false);
  const [failure, setFailure] = useState<MessageKey | null>(null);

  const send = (text: string | null): void => {
    setShortcut<{ state?: unknown } | null>(action, text).then(
      (answer) => {
        const state = answer && typeof answer.state === "string" ? answer.state : "";
        if (state === "saved") setFailure(null);
        else if (FAILURES[state]) setFailure(FAILURES[state]!);
        onChange();
      },
      () => setFailure("shortcut.unavailable"),
    );
  };

  // Listening from the frame that shows "Press keys": a press right after it must be recorded.
  useLayoutEffect(() => {
    if (!recording) return;
    // Before every other key handler of the page, and every press consumed.
    const onKey = (e: KeyboardEvent): void => {
      e.preventDefault();
      e.stopImmediatePropagation();
      if (e.key === "Escape" && !e.metaKey && !e.ctrlKey && !e.altKey) {
        setRecording(false);
        return;
      }
      if (HELD_ONLY.has(e.code) || HELD_ONLY.has(e.key)) return;
      setRecording(false);
      send(shortcutFromEvent(e));
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [recording]);

  return (
    <div class="shortcut-item" role="group" aria-label={label}>
      <span class="shortcut-name">{label}</span>
      <span aria-live="polite" dir="ltr">
        {recording ? <kbd class="key-cap recording">{translate("shortcut.recording")}</kbd> : <KeyCap shortcut={current} keyText={keyText} />}
      </span>
      <Button
        variant="secondary"
        label={translate(recording ? "shortcut.cancel" : "shortcut.change")}
        aria-pressed={recording}
        data-shortcut-change={action}
        onClick={() => {
          setFailure(null);
          setRecording((r) => !r);
        }}
      />
      {current && !recording && <Button variant="ghost" label={translate("shortcut.off")} data-shortcut-off={action} onClick={() => send(null)} />}
      {failure && (
        <p class="shortcut-failure" role="alert">
          {translate(failure)}
        </p>
      )}
    </div>
  );
}

export function ShortcutSettings({ table, onChange }: { table: ShortcutTable | null; onChange: () => void }) {
  return (
    <SettingsSection heading="shortcut.title" body="shortcut.body">
      <div class="shortcut-list">
        {SHORTCUT_ACTIONS.map((action) => (
          <ShortcutRow key={action} action={action} label={shortcutName(action)} current={table?.[action]} keyText={table?.keyText} onChange={onChange} />
        ))}
      </div>
    </SettingsSection>
  );
}
