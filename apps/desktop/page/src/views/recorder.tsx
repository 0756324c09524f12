// The small recorder window of a voice note started by the shortcut: the native side records;
// this page shows the time and the level, saves when told or when the native side stops, and
// closes its window.
import { useEffect, useRef, useState } from "preact/hooks";
import { cancelDictation, closeRecorder, dictationLevel, finishVoiceNote, recorderState } from "../generated/commands";
import { translate, type MessageKey } from "../i18n/catalog";
import { formatDuration } from "../i18n/format";
import { Button } from "../ui/controls";
import { finishMessage, isNoteFailure, LevelMeter, noteTitle, pushLevel, silentLevels, type FinishReply } from "./voiceNote";

export const RECORDER_POLL_MS = 100;
export const CLOSE_AFTER_SAVED_MS = 1200;
export const CLOSE_AFTER_FAILURE_MS = 3000;

type RecorderPhase = { kind: "recording"; elapsedMs: number } | { kind: "saving" } | { kind: "done"; message: MessageKey };

interface NativeState {
  recording?: unknown;
  elapsedMs?: unknown;
}

export function RecorderView() {
  const [phase, setPhase] = useState<RecorderPhase>({ kind: "recording", elapsedMs: 0 });
  const [levels, setLevels] = useState(silentLevels);
  const finished = useRef(false);

  const close = () => {
    closeRecorder().catch(() => {});
  };
  const finish = () => {
    if (finished.current) return;
    finished.current = true;
    setPhase({ kind: "saving" });
    finishVoiceNote<FinishReply>(noteTitle())
      .catch((): FinishReply => ({ state: "failed" }))
      .then((reply) => {
        const saved = reply?.state === "saved";
        const message: MessageKey = saved ? "capture.saved" : finishMessage(reply);
        setPhase({ kind: "done", message });
        setTimeout(close, saved ? CLOSE_AFTER_SAVED_MS : CLOSE_AFTER_FAILURE_MS);
      });
  };
  const cancel = () => {
    if (finished.current) return;
    finished.current = true;
    cancelDictation()
      .catch(() => {})
      .finally(close);
  };
  const actions = useRef({ finish, cancel });
  actions.current = { finish, cancel };

  useEffect(() => {
    const poll = setInterval(() => {
      if (finished.current) return;
      recorderState<NativeState | null>()
        .then((state) => {
          if (finished.current) return;
          if (state === null || typeof state !== "object") {
            finished.current = true;
            close();
          } else if (state.recording === false) {
            actions.current.finish();
          } else {
            const elapsedMs = typeof state.elapsedMs === "number" ? state.elapsedMs : 0;
            setPhase({ kind: "recording", elapsedMs });
          }
        })
        .catch(() => {});
      dictationLevel()
        .then((value) => {
          if (!finished.current) setLevels((old) => pushLevel(old, value));
        })
        .catch(() => {});
    }, RECORDER_POLL_MS);
    return () => clearInterval(poll);
  }, []);

  const recording = phase.kind === "recording";
  const failed = phase.kind === "done" && isNoteFailure(phase.message);
  const status =
    phase.kind === "recording"
      ? translate("note.recording")
      : phase.kind === "saving"
        ? translate("note.saving")
        : translate(phase.message);
  return (
    <section class="recorder-view" data-view="RecorderView" aria-label={translate("note.dialog")}>
      <div class="note-row">
        <span class={`note-dot${failed ? " failed" : phase.kind === "done" ? " done" : ""}${recording ? " pulsing" : ""}`} aria-hidden="true" />
        <span class={failed ? "note-status alert" : "note-status"} role={failed ? "alert" : "status"}>
          {status}
        </span>
        {phase.kind === "recording" && <span class="note-timer">{formatDuration(phase.elapsedMs)}</span>}
      </div>
      <LevelMeter levels={levels} active={recording} />
      <div class="note-buttons">
        <Button label={translate("note.cancel")} disabled={!recording} onClick={() => actions.current.cancel()} />
        <Button
          variant="primary"
          label={translate("note.done")}
          disabled={!recording}
          onClick={() => actions.current.finish()}
        />
      </div>
    </section>
  );
}
