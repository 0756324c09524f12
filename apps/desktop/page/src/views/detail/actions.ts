// The actions on one item's original file, forgetting an item, and the keys that call them.
import { useEffect, useState } from "preact/hooks";
import { forgetMemory, openOriginal, quickLook, showOriginal } from "../../client";
import { translate, type MessageKey } from "../../i18n/catalog";
import { platform, primaryModifier, secondaryModifier } from "../../platform";
import { pushRecent } from "../../storage";
import { titleText } from "../../ui/rows";

const OPEN_NOTES: Record<string, MessageKey> = {
  openedCopy: "original.openedCopy",
  missing: "original.gone",
  noRoom: "original.noRoom",
  failed: "original.openFailed",
};
const SHOW_NOTES: Record<string, MessageKey> = {
  openedCopy: "original.openedCopy",
  missing: "original.missing",
  failed: "original.failed",
};
const LOOK_NOTES: Record<string, MessageKey> = {
  missing: "quickLook.missing",
  noRoom: "original.noRoom",
  failed: "quickLook.failed",
};

const stateOf = (answer: unknown): string =>
  answer && typeof answer === "object" && typeof (answer as { state?: unknown }).state === "string"
    ? (answer as { state: string }).state
    : "";

/** Remembers the item as recently opened and opens its original; gives the note key, if any. */
export async function openItem(id: string): Promise<MessageKey | null> {
  pushRecent(id);
  const answer = await openOriginal(id);
  return OPEN_NOTES[stateOf(answer)] ?? null;
}

export interface OriginalActions {
  busy: boolean;
  note: MessageKey | null;
  open: () => void;
  show: () => void;
  look: () => void;
}

export function useOriginalActions(id: string | null): OriginalActions {
  const [busy, setBusy] = useState(false);
  const [note, setNote] = useState<MessageKey | null>(null);
  useEffect(() => setNote(null), [id]);
  const run = (call: () => Promise<MessageKey | null>) => {
    if (!id || busy) return;
    setBusy(true);
    setNote(null);
    call()
      .then(setNote, () => setNote("original.failed"))
      .finally(() => setBusy(false));
  };
  return {
    busy,
    note,
    open: () => run(() => openItem(id!)),
    show: () => run(async () => SHOW_NOTES[stateOf(await showOriginal(id!))] ?? null),
    look: () => run(async () => LOOK_NOTES[stateOf(await quickLook(id!))] ?? null),
  };
}

/** Deletes an item after the native confirmation; the answer's state, or "failed". */
export async function confirmForget(id: string, title: string | null | undefined): Promise<string> {
  try {
    const answer = await forgetMemory(id, {
      title: translate("forget.title", { name: titleText(title) }),
      message: translate("forget.body"),
      confirm: translate("forget.confirm"),
      cancel: translate("forget.cancel"),
    });
    return stateOf(answer) || "failed";
  } catch {
    return "failed";
  }
}

export function isForgetKey(e: KeyboardEvent): boolean {
  // Off the Mac, Control with Delete (Control with Backspace deletes a word in the field).
  if (platform() !== "mac") return e.ctrlKey && e.key === "Delete" && !e.metaKey;
  return e.metaKey && (e.key === "Backspace" || e.key === "Delete");
}

export function originalKey(e: KeyboardEvent): "open" | "show" | null {
  if (!primaryModifier(e) || secondaryModifier(e)) return null;
  if (e.key === "o" || e.key === "O") return "open";
  if (e.key === "Enter") return "show";
  return null;
}

const CONTROL_ROLES = new Set(["button", "slider", "switch", "checkbox", "menuitem", "option", "tab"]);

export function isQuickLookKey(e: KeyboardEvent): boolean {
  if (e.key !== " " || e.metaKey || e.ctrlKey || e.altKey || e.shiftKey || e.repeat) return false;
  let node = e.target instanceof Element ? e.target : null;
  for (; node; node = node.parentElement) {
    const tag = node.tagName.toLowerCase();
    if (["input", "textarea", "select", "button", "audio", "video", "summary"].includes(tag)) return false;
    if (tag === "a" && node.hasAttribute("href")) return false;
    if ((node as HTMLElement).isContentEditable) return false;
    const role = node.getAttribute("role");
    if (role && CONTROL_ROLES.has(role)) return false;
  }
  return true;
}
