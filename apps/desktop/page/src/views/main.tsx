// The main window: the application status decides between the library, the unlock screen of a
// library this computer has no key for, and the reason a library could not be opened.
import { useEffect, useRef, useState } from "preact/hooks";
import { appStatus } from "../client";
import { onCommand } from "../commandBus";
import { hasMessage, translate, translateDynamic } from "../i18n/catalog";
import { TitleBar } from "../ui/controls";
import { RecoveryBanner, RecoverySection, useRecoveryStatus } from "./recovery";
import { RestoreScreen } from "./restore";
import { LibrarySettings } from "./settings/LibrarySettings";
import { isVoiceNoteKey, useVoiceNoteRecorder, VoiceNoteDialog } from "./voiceNote";
import { useVoiceSearch, VoiceSearchButton } from "./voiceSearch";

export interface AppStatus {
  state: "ready" | "error";
  appName: string;
  version: string;
  memoryCount?: number;
  search?: string;
  quickSearchShortcut?: string | null;
  code?: string;
  message?: string;
}

const RESTORE_CODES = new Set(["key_missing", "wrong_key"]);

function useAppStatus(): [AppStatus | null | "failed", () => void] {
  const [status, setStatus] = useState<AppStatus | null | "failed">(null);
  const [tick, setTick] = useState(0);
  useEffect(() => {
    let live = true;
    appStatus<AppStatus>()
      .then((s) => live && setStatus(s && typeof s.state === "string" ? s : "failed"))
      .catch(() => live && setStatus("failed"));
    return () => {
      live = false;
    };
  }, [tick]);
  return [status, () => setTick((t) => t + 1)];
}

// Until the search view is built: its field with the voice search button, and its message row.
function SearchStandIn({ note }: { note: ReturnType<typeof useVoiceNoteRecorder> }) {
  const [query, setQuery] = useState("");
  const voice = useVoiceSearch(setQuery);
  useEffect(() => {
    if (voice.phase === "listening") setQuery("");
  }, [voice.phase]);
  const message = voice.message ?? note.message;
  return (
    <div class="search-stand-in">
      <div class="search-field-row">
        <input
          type="search"
          class="search-field"
          aria-label={translate("search.label")}
          placeholder={translate("search.placeholder")}
          value={query}
          onInput={(e) => setQuery((e.target as HTMLInputElement).value)}
        />
        <VoiceSearchButton phase={voice.phase} level={voice.level} onToggle={voice.toggle} />
      </div>
      {message && (
        <p class="search-message" role="status">
          {translate(message)}
        </p>
      )}
    </div>
  );
}

function LibraryHome({ status, onChanged }: { status: AppStatus; onChanged: () => void }) {
  const [tick, setTick] = useState(0);
  const recovery = useRecoveryStatus(tick);
  const [setUp, setSetUp] = useState(false);
  const needsRecovery = recovery?.state === "none" || recovery?.state === "damaged";
  const note = useVoiceNoteRecorder(onChanged);
  const startNote = useRef(note.start);
  startNote.current = note.start;
  onCommand("goNewVoiceNote", () => startNote.current());
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.defaultPrevented || !isVoiceNoteKey(event)) return;
      event.preventDefault();
      startNote.current();
    };
    globalThis.addEventListener("keydown", onKey);
    return () => globalThis.removeEventListener("keydown", onKey);
  }, []);
  return (
    <div class="library-home">
      {needsRecovery && !setUp && <RecoveryBanner onSetUp={() => setSetUp(true)} />}
      <VoiceNoteDialog recorder={note} />
      <div class="library-home-body">
        <SearchStandIn note={note} />
        <p class="library-count" data-count={status.memoryCount ?? 0}>
          {translate("status.memories", { count: status.memoryCount ?? 0 })}
        </p>
        {setUp && (
          <section aria-labelledby="recovery-heading">
            <h2 id="recovery-heading">{translate("recovery.title")}</h2>
            <p class="recovery-hint">{translate("recovery.body")}</p>
            <RecoverySection tick={tick} onChanged={() => setTick((t) => t + 1)} />
          </section>
        )}
      </div>
    </div>
  );
}

export function MainView() {
  const [status, refresh] = useAppStatus();
  onCommand("libraryChanged", refresh);
  // Until the settings view is built, the menu's goSettings shows the library settings here.
  const [settings, setSettings] = useState(false);
  onCommand("goSettings", () => setSettings(true));
  let content;
  if (status === null) content = <p class="library-note">{translate("status.opening")}</p>;
  else if (status === "failed") content = <p class="library-note error">{translate("error.unreachable")}</p>;
  else if (status.state === "ready") content = settings ? <LibrarySettings /> : <LibraryHome status={status} onChanged={refresh} />;
  else if (RESTORE_CODES.has(status.code ?? "")) content = <RestoreScreen />;
  else {
    const key = `error.${status.code ?? "internal"}`;
    content = <p class="library-note error">{hasMessage(key) ? translateDynamic(key) : status.message}</p>;
  }
  return (
    <div class="main-view" data-view="MainView">
      <TitleBar inset>
        <span data-drag="">Fennu</span>
      </TitleBar>
      <main class="main-content">{content}</main>
    </div>
  );
}
