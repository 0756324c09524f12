// The voice notes that wait to be saved, told in the main window at every start while any wait:
// why each one waits, and a way to let one go.
import { useEffect, useState } from "preact/hooks";
import { discardKeptVoiceNote, keptVoiceNotes } from "../client";
import { translate, type MessageKey } from "../i18n/catalog";

export interface KeptNote {
  id: string;
  title: string | null;
  waiting: string;
}

const WAITING: Readonly<Record<string, MessageKey>> = {
  noLibrary: "note.waiting.noLibrary",
  otherLibrary: "note.waiting.otherLibrary",
  stopped: "note.waiting.stopped",
  retry: "note.waiting.retry",
  later: "note.waiting.later",
};

/** The native side's list; anything that is not a note is left out. */
export function readKeptNotes(reply: unknown): KeptNote[] {
  if (!Array.isArray(reply)) return [];
  return reply.flatMap((item: unknown): KeptNote[] => {
    const v = item as { id?: unknown; title?: unknown; waiting?: unknown } | null;
    if (typeof v?.id !== "string" || v.id === "") return [];
    const title = typeof v.title === "string" && v.title !== "" ? v.title : null;
    return [{ id: v.id, title, waiting: typeof v.waiting === "string" ? v.waiting : "later" }];
  });
}

const noteName = (note: KeptNote): string => note.title ?? translate("note.untitled");

/** Read again whenever `tick` changes; hidden until the next start once dismissed. */
export function KeptNotesBar({ tick }: { tick: number }) {
  const [notes, setNotes] = useState<KeptNote[]>([]);
  const [reread, setReread] = useState(0);
  const [dismissed, setDismissed] = useState(false);
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    let live = true;
    keptVoiceNotes<unknown>().then(
      (reply) => live && setNotes(readKeptNotes(reply)),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [tick, reread]);
  if (dismissed || notes.length === 0) return null;

  const discard = (note: KeptNote) => {
    setBusy(true);
    discardKeptVoiceNote(note.id, {
      title: translate("note.discard.title", { name: noteName(note) }),
      message: translate("note.discard.body"),
      confirm: translate("note.discard.confirm"),
      cancel: translate("note.discard.cancel"),
    })
      .catch(() => undefined)
      .finally(() => {
        setBusy(false);
        setReread((r) => r + 1);
      });
  };
  return (
    <div class="notice-bar kept-notes" role="status">
      <div class="kept-notes-body">
        <span>{translate("note.waiting", { count: notes.length })}</span>
        <ul class="kept-notes-list">
          {notes.map((note) => (
            <li key={note.id} class="kept-note">
              <span class="kept-note-title">{noteName(note)}</span>
              <span class="kept-note-why">{translate(WAITING[note.waiting] ?? "note.waiting.later")}</span>
              <button
                type="button"
                class="link-button"
                disabled={busy}
                aria-label={translate("note.discard.named", { name: noteName(note) })}
                onClick={() => discard(note)}
              >
                {translate("note.discard")}
              </button>
            </li>
          ))}
        </ul>
      </div>
      <span class="notice-actions">
        <button type="button" class="link-button" onClick={() => setDismissed(true)}>
          {translate("capture.dismiss")}
        </button>
      </span>
    </div>
  );
}
