// Voice notes in the main window: the recorder state behind "New Voice Note", its modal dialog,
// and the level meter the recorder window shares.
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { cancelDictation, dictationLevel, finishVoiceNote, startVoiceNote } from "../generated/commands";
import { translate, type MessageKey } from "../i18n/catalog";
import { formatDateTime, formatDuration } from "../i18n/format";
import { primaryModifier, secondaryModifier } from "../platform";
import { Button } from "../ui/controls";

export const NOTE_LIMIT_MS = 1_800_000;
export const DIALOG_LEVEL_POLL_MS = 80;
export const DIALOG_TICK_MS = 250;
export const BARS = 7;

/** The title a saved note gets: the moment of saving. */
export const noteTitle = (): string => translate("note.title", { date: formatDateTime(Date.now()) });

/** The last seven levels, newest last; a value that is not a number counts as silence. */
export function pushLevel(levels: readonly number[], value: unknown): number[] {
  const level = typeof value === "number" && Number.isFinite(value) ? Math.min(1, Math.max(0, value)) : 0;
  return [...levels.slice(1), level];
}

export const silentLevels = (): number[] => Array.from({ length: BARS }, () => 0);

export function LevelMeter({ levels, active }: { levels: readonly number[]; active: boolean }) {
  return (
    <div class="level-meter" aria-hidden="true">
      {levels.map((value, i) => (
        <span key={i} class="level-bar" style={{ height: `${active ? Math.max(4, Math.round(value * 32)) : 4}px` }} />
      ))}
    </div>
  );
}

export type NotePhase = "idle" | "starting" | "recording" | "saving";

export interface VoiceNoteRecorder {
  phase: NotePhase;
  startedAt: number | null;
  message: MessageKey | null;
  start: () => void;
  done: () => void;
  cancel: () => void;
  clearMessage: () => void;
  /** The dialog is up (any phase but idle), read at once rather than at the next render. */
  open: () => boolean;
}

const START_MESSAGES: Readonly<Record<string, MessageKey>> = {
  noAccess: "voice.noAccess",
  paused: "privacy.noteRefused",
  disk_full: "library.diskFull",
  noLibrary: "note.noLibrary",
};

const FINISH_MESSAGES: Readonly<Record<string, MessageKey>> = {
  empty: "note.empty",
  disk_full: "library.diskFull",
  kept: "note.kept",
  retry: "note.retry",
};

export interface FinishReply {
  state?: string;
  id?: string;
  /** With disk_full: the note is kept and saved once there is room. */
  kept?: boolean;
  /** With a kept note: it could not be kept beyond quit. */
  untilQuit?: boolean;
}

// What went wrong, drawn as failures; a refusal in Privacy Mode, a recording too short to keep or
// one kept until there is room are outcomes.
const NOTE_FAILURES: ReadonlySet<MessageKey> = new Set(["note.failed", "library.diskFull", "voice.noAccess"]);
export const isNoteFailure = (message: MessageKey): boolean => NOTE_FAILURES.has(message);

/** The message of a note that was not saved. */
export const finishMessage = (reply: FinishReply | null | undefined): MessageKey => {
  if (reply?.state === "disk_full" && reply.kept === true) return reply.untilQuit === true ? "note.diskFullUntilQuit" : "note.diskFull";
  return FINISH_MESSAGES[reply?.state ?? ""] ?? "note.failed";
};

/** One note at a time; a view dropped while recording cancels it on the native side. */
export function useVoiceNoteRecorder(onSaved: (id: string) => void): VoiceNoteRecorder {
  const [phase, setPhase] = useState<NotePhase>("idle");
  const [startedAt, setStartedAt] = useState<number | null>(null);
  const [message, setMessage] = useState<MessageKey | null>(null);
  const phaseRef = useRef<NotePhase>("idle");
  const saved = useRef(onSaved);
  saved.current = onSaved;
  const enter = (next: NotePhase) => {
    phaseRef.current = next;
    setPhase(next);
  };
  useEffect(
    () => () => {
      if (phaseRef.current === "recording") cancelDictation().catch(() => {});
    },
    [],
  );
  const start = () => {
    if (phaseRef.current !== "idle") return;
    setMessage(null);
    enter("starting");
    startVoiceNote<{ state?: string }>()
      .then((reply) => {
        if (reply?.state === "listening") {
          setStartedAt(Date.now());
          enter("recording");
          return;
        }
        enter("idle");
        setMessage(START_MESSAGES[reply?.state ?? ""] ?? "note.failed");
      })
      .catch(() => {
        enter("idle");
        setMessage("note.failed");
      });
  };
  const done = () => {
    if (phaseRef.current !== "recording") return;
    enter("saving");
    // Idle before the saved callback, so what it opens is not refused for a dialog still up.
    finishVoiceNote<FinishReply>(noteTitle())
      .then((reply) => {
        enter("idle");
        if (reply?.state === "saved" && typeof reply.id === "string") saved.current(reply.id);
        else setMessage(finishMessage(reply));
      })
      .catch(() => {
        enter("idle");
        setMessage("note.failed");
      });
  };
  const cancel = () => {
    if (phaseRef.current !== "recording") return;
    enter("idle");
    cancelDictation().catch(() => {});
  };
  return { phase, startedAt, message, start, done, cancel, clearMessage: () => setMessage(null), open: () => phaseRef.current !== "idle" };
}

/** Primary modifier, Shift and N, without Alt or the secondary modifier. */
export function isVoiceNoteKey(event: KeyboardEvent): boolean {
  return (
    event.key.toLowerCase() === "n" &&
    event.shiftKey &&
    !event.altKey &&
    primaryModifier(event) &&
    !secondaryModifier(event)
  );
}

export function VoiceNoteDialog({ recorder }: { recorder: VoiceNoteRecorder }) {
  const { phase, startedAt } = recorder;
  const recording = phase === "recording";
  const [now, setNow] = useState(Date.now());
  const [levels, setLevels] = useState(silentLevels);
  const dialogRef = useRef<HTMLDivElement>(null);
  const cancel = useRef(recorder.cancel);
  cancel.current = recorder.cancel;

  // The dialog's keys act from the frame that shows it.
  useLayoutEffect(() => {
    if (!recording) return;
    setNow(Date.now());
    const tick = setInterval(() => setNow(Date.now()), DIALOG_TICK_MS);
    const poll = setInterval(() => {
      dictationLevel()
        .then((value) => setLevels((old) => pushLevel(old, value)))
        .catch(() => {});
    }, DIALOG_LEVEL_POLL_MS);
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape") return;
      event.preventDefault();
      event.stopImmediatePropagation();
      cancel.current();
    };
    globalThis.addEventListener("keydown", onKey, true);
    dialogRef.current?.querySelector<HTMLButtonElement>(".btn-primary")?.focus();
    return () => {
      clearInterval(tick);
      clearInterval(poll);
      globalThis.removeEventListener("keydown", onKey, true);
    };
  }, [recording]);

  if (!recording && phase !== "saving") return null;
  const elapsed = Math.min(Math.max(0, now - (startedAt ?? now)), NOTE_LIMIT_MS);
  const atLimit = elapsed >= NOTE_LIMIT_MS;
  return (
    <div class="note-backdrop">
      <div class="note-dialog" ref={dialogRef} role="dialog" aria-modal="true" aria-label={translate("note.dialog")}>
        <div class="note-row">
          <span class={`note-dot${recording && !atLimit ? " pulsing" : ""}`} aria-hidden="true" />
          <span class="note-status">{translate(recording ? "note.recording" : "note.saving")}</span>
          <span class="note-timer">{formatDuration(elapsed)}</span>
        </div>
        <LevelMeter levels={levels} active={recording} />
        {atLimit && (
          <p class="note-limit" role="status">
            {translate("note.limit")}
          </p>
        )}
        <div class="note-buttons">
          <Button label={translate("note.cancel")} disabled={!recording} onClick={recorder.cancel} />
          <Button
            variant="primary"
            label={translate("note.done")}
            disabled={!recording}
            onClick={recorder.done}
          />
        </div>
      </div>
    </div>
  );
}
