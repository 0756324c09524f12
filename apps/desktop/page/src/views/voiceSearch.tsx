// Voice search for a search field: dictate for at most 30 s; the microphone button pulses with
// the voice and the heard text comes back to the field.
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { cancelDictation, dictationLevel, finishDictation, startDictation } from "../generated/commands";
import { translate, type MessageKey } from "../i18n/catalog";

export const VOICE_LEVEL_POLL_MS = 80;
export const VOICE_LIMIT_MS = 30_000;

export type VoicePhase = "idle" | "starting" | "listening" | "working";

export interface VoiceSearch {
  phase: VoicePhase;
  level: number;
  message: MessageKey | null;
  toggle: () => void;
  clearMessage: () => void;
}

const START_MESSAGES: Readonly<Record<string, MessageKey>> = {
  needsModel: "voice.needsModel",
  unavailable: "voice.unavailable",
  noAccess: "voice.noAccess",
};

export function useVoiceSearch(heard: (text: string) => void): VoiceSearch {
  const [phase, setPhase] = useState<VoicePhase>("idle");
  const [level, setLevel] = useState(0);
  const [message, setMessage] = useState<MessageKey | null>(null);
  const phaseRef = useRef<VoicePhase>("idle");
  const heardRef = useRef(heard);
  heardRef.current = heard;
  const enter = (next: VoicePhase) => {
    phaseRef.current = next;
    setPhase(next);
    if (next !== "listening") setLevel(0);
  };

  const finish = () => {
    if (phaseRef.current !== "listening") return;
    enter("working");
    finishDictation<{ state?: string; text?: unknown }>()
      .then((reply) => {
        if (reply?.state === "text" && typeof reply.text === "string") heardRef.current(reply.text);
        else setMessage(reply?.state === "empty" ? "voice.empty" : "voice.failed");
      })
      .catch(() => setMessage("voice.failed"))
      .finally(() => enter("idle"));
  };
  const finishRef = useRef(finish);
  finishRef.current = finish;

  // Escape cancels from the frame that shows the listening button.
  useLayoutEffect(() => {
    if (phase !== "listening") return;
    const poll = setInterval(() => {
      dictationLevel()
        .then((value) => {
          if (phaseRef.current === "listening" && typeof value === "number" && Number.isFinite(value))
            setLevel(Math.min(1, Math.max(0, value)));
        })
        .catch(() => {});
    }, VOICE_LEVEL_POLL_MS);
    const limit = setTimeout(() => finishRef.current(), VOICE_LIMIT_MS);
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape") return;
      event.preventDefault();
      enter("idle");
      cancelDictation().catch(() => {});
    };
    globalThis.addEventListener("keydown", onKey, true);
    return () => {
      clearInterval(poll);
      clearTimeout(limit);
      globalThis.removeEventListener("keydown", onKey, true);
    };
  }, [phase]);

  useEffect(
    () => () => {
      if (phaseRef.current === "listening") cancelDictation().catch(() => {});
    },
    [],
  );

  const toggle = () => {
    if (phaseRef.current === "listening") {
      finish();
      return;
    }
    if (phaseRef.current !== "idle") return;
    setMessage(null);
    enter("starting");
    startDictation<{ state?: string }>()
      .then((reply) => {
        if (reply?.state === "listening") {
          enter("listening");
          return;
        }
        enter("idle");
        setMessage(START_MESSAGES[reply?.state ?? ""] ?? "voice.failed");
      })
      .catch(() => {
        enter("idle");
        setMessage("voice.failed");
      });
  };
  return { phase, level, message, toggle, clearMessage: () => setMessage(null) };
}

export interface VoiceSearchButtonProps {
  phase: VoicePhase;
  level: number;
  onToggle: () => void;
  disabled?: boolean;
}

export function VoiceSearchButton({ phase, level, onToggle, disabled }: VoiceSearchButtonProps) {
  const listening = phase === "listening";
  const busy = phase === "starting" || phase === "working";
  const label = translate(listening ? "voice.stop" : "voice.start");
  return (
    <button
      type="button"
      class={`voice-button${listening ? " listening" : ""}`}
      aria-label={label}
      title={label}
      aria-pressed={listening}
      aria-busy={busy}
      disabled={busy || disabled}
      style={listening ? { boxShadow: `0 0 0 ${2 + Math.round(level * 6)}px var(--accent-soft)` } : undefined}
      onClick={onToggle}
    >
      {phase === "working" ? (
        <span class="voice-spinner" aria-hidden="true" />
      ) : (
        <svg viewBox="0 0 16 16" width="14" height="14" aria-hidden="true">
          <rect x="5.5" y="1.5" width="5" height="8.5" rx="2.5" fill="none" stroke="currentColor" stroke-width="1.4" />
          <path d="M3 8a5 5 0 0 0 10 0M8 13v2" fill="none" stroke="currentColor" stroke-width="1.4" stroke-linecap="round" />
        </svg>
      )}
    </button>
  );
}
