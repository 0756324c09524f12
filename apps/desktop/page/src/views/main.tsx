// The main window: the sidebar and the sections (search and timeline kept mounted together), the
// command palette over them, the banners above them, and the whole-window screens for a library
// that cannot be used as usual.
import type { ComponentChildren } from "preact";
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { openLink, openPrivacySettings, permissions, pushAppMenuTexts, pushMenuTexts, shortcuts, takeNotice, takeSearchSettingsRequest } from "../client";
import { loadedBuildChannel } from "../buildChannel";
import { clearCommandQueue, onCommand, postCommand, type CommandRecord } from "../commandBus";
import { hasMessage, translate, translateDynamic } from "../i18n/catalog";
import { platform, primaryModifier, secondaryModifier } from "../platform";
import { Button, storedSidebarCollapsed, storeSidebarCollapsed } from "../ui/controls";
import { openItem } from "./detail/actions";
import { ChatView } from "./chat/ChatView";
import { CommandPalette } from "./palette/CommandPalette";
import { mainCommands } from "./palette/mainCommands";
import { RecoveryBanner, useRecoveryStatus } from "./recovery";
import { ImportProgress } from "./importProgress";
import { RestoreScreen } from "./restore";
import { SearchView } from "./search/SearchView";
import { useAppStatus, type AppStatus } from "./search/requests";
import { storedOnboarded } from "../storage";
import { PrivacyBanner, watchPrivacyMode } from "../ui/privacy";
import { SettingsView } from "./settings/SettingsView";
import { readShortcutTable, type ShortcutTable } from "./settings/ShortcutList";
import { WelcomeFlow } from "./welcome/WelcomeFlow";
import type { TimelineFilterName } from "./sidebar/filters";
import { Sidebar, type ViewName } from "./sidebar/Sidebar";
import { TimelineView } from "./timeline/TimelineView";
import { KeptNotesBar } from "./keptNotes";
import { isVoiceNoteKey, useVoiceNoteRecorder, VoiceNoteDialog } from "./voiceNote";

export type { AppStatus } from "./search/requests";

const RESTORE_CODES = new Set(["key_missing", "wrong_key"]);
// The notices the bar shows, with the settings pane that mends the cause where there is one.
const NOTICES: ReadonlyMap<string, "screenRecording" | "microphone" | null> = new Map([
  ["capture.noAccess", "screenRecording"],
  ["capture.failed", null],
  ["voice.noAccess", "microphone"],
  ["note.failed", null],
  ["note.noLibrary", null],
  ["original.openedCopy", null],
  ["original.gone", null],
  ["original.openFailed", null],
  ["original.noRoom", null],
  ["library.failed", null],
  ["library.diskFull", null],
]);

// The messages of a note kept to be saved later.
const KEPT_MESSAGES: ReadonlySet<string> = new Set(["note.diskFull", "note.diskFullUntilQuit", "note.kept", "note.retry"]);

export interface MainViewProps {
  /** The answer panel, mounted in the search view below its message row. */
  answer?: ComponentChildren;
  /** Extra controls of the search field (voice search). */
  fieldControls?: ComponentChildren;
  children?: ComponentChildren;
}

function ErrorScreen({ status }: { status: AppStatus }) {
  const key = `error.${status.code ?? "internal"}`;
  return (
    <div class="library-note error-screen">
      <p>{hasMessage(key) ? translateDynamic(key) : status.message}</p>
      <Button label={translate("error.support")} onClick={() => void openLink("support").catch(() => undefined)} />
    </div>
  );
}

/**
 * Whether the system's settings can be opened for a pane. Under Linux that takes a settings
 * program the desktop may not have, and the native side tells whether it has one.
 */
function useSettingsOpenable(pane: "screenRecording" | "microphone" | null | undefined): boolean {
  const [openable, setOpenable] = useState(platform() !== "linux");
  useEffect(() => {
    if (!pane || platform() !== "linux") return;
    let live = true;
    permissions<{ openSettings?: unknown } | null>().then(
      (reply) => live && setOpenable(reply?.openSettings === true),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [pane]);
  return openable;
}

function NoticeBar({ notice, onDismiss }: { notice: string; onDismiss: () => void }) {
  const pane = NOTICES.get(notice);
  const openable = useSettingsOpenable(pane);
  // Every notice but the opened copy tells of something that failed, and looks it.
  const failure = notice !== "original.openedCopy";
  return (
    <div class={`notice-bar${failure ? " failure" : ""}`} role="status">
      <span>{translateDynamic(notice)}</span>
      <span class="notice-actions">
        {pane && openable && (
          <button type="button" class="link-button" onClick={() => void openPrivacySettings(pane).catch(() => undefined)}>
            {translate("capture.openSettings")}
          </button>
        )}
        <button type="button" class="link-button" onClick={onDismiss}>
          {translate("capture.dismiss")}
        </button>
      </span>
    </div>
  );
}

export function MainView(props: MainViewProps) {
  const { answer, fieldControls } = props;
  const [changes, setChanges] = useState(0);
  const [libraryTick, setLibraryTick] = useState(0);
  const status = useAppStatus(changes + libraryTick);
  const recovery = useRecoveryStatus(changes);
  const privacy = watchPrivacyMode();
  const [view, setView] = useState<ViewName>("search");
  const [filter, setFilter] = useState<TimelineFilterName>("all");
  const [section, setSection] = useState<string | null>(null);
  const [openChat, setOpenChat] = useState<string | null>(null);
  const [pending, setPending] = useState<CommandRecord | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [collect, setCollect] = useState(true);
  const [palette, setPalette] = useState(false);
  const [keys, setKeys] = useState<ShortcutTable | null>(null);
  const [keptTick, setKeptTick] = useState(0);
  const [collapsed, setCollapsed] = useState(storedSidebarCollapsed);
  const ready = status?.state === "ready";
  const diskFull = ready && status?.diskFull === true;
  const changed = () => setChanges((c) => c + 1);
  // Read once when the view is made. Once shown, the welcome flow stays until it is finished,
  // even when the files of a folder chosen in it fill the library meanwhile.
  const [onboarded, setOnboarded] = useState(storedOnboarded);
  const [welcomeShown, setWelcomeShown] = useState(false);
  const welcome = ready && status !== null && (welcomeShown || (!onboarded && (status.memoryCount ?? 0) === 0));
  useEffect(() => {
    if (welcome && !welcomeShown) setWelcomeShown(true);
  }, [welcome]);
  const locked = welcome || status?.state === "error";
  const lockedRef = useRef(locked);
  lockedRef.current = locked;

  const navigate = (next: ViewName, command?: CommandRecord, target?: string): boolean => {
    // Nothing is stored while refused, so a command never arrives once the lock ends. The voice
    // note's modal dialog holds the window too: leaving under it would leave the microphone on.
    if (lockedRef.current || note.open()) return false;
    note.clearMessage();
    setView(next);
    setSection(target ?? null);
    clearCommandQueue();
    setPending(command ?? null);
    return true;
  };
  const openTimeline = (f: TimelineFilterName = "all") => {
    if (navigate("timeline")) setFilter(f);
  };

  const note = useVoiceNoteRecorder(() => {
    changed();
    openTimeline("voiceNotes");
  });
  const noteUp = note.phase !== "idle";
  // A note just kept joins the list of those that wait.
  useEffect(() => {
    if (note.message !== null && KEPT_MESSAGES.has(note.message)) setKeptTick((t) => t + 1);
  }, [note.message]);
  const paletteAllowed = ready && !welcome && !noteUp;
  useEffect(() => {
    if (noteUp) setPalette(false);
  }, [noteUp]);
  // The dialog lives in the main column, so a note starts only where it can be seen.
  const newVoiceNote = () => {
    if (ready && navigate("search")) note.start();
  };
  const newVoiceNoteRef = useRef(newVoiceNote);
  newVoiceNoteRef.current = newVoiceNote;
  onCommand("goNewVoiceNote", newVoiceNote);
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.defaultPrevented || !isVoiceNoteKey(event)) return;
      event.preventDefault();
      newVoiceNoteRef.current();
    };
    globalThis.addEventListener("keydown", onKey);
    return () => globalThis.removeEventListener("keydown", onKey);
  }, []);

  // The native menus take their texts from here: all of them at start, the application menu
  // again when the sidebar item's label changes.
  const menusSent = useRef(false);
  useEffect(() => {
    if (!menusSent.current) {
      menusSent.current = true;
      void pushMenuTexts();
    } else void pushAppMenuTexts();
  }, [collapsed]);

  // A refused capture's notice says what the banner says: it goes with the banner, and does not
  // come back when room does.
  useEffect(() => {
    if (diskFull && notice === "library.diskFull") setNotice(null);
  }, [diskFull, notice]);

  const collectNotice = () =>
    takeNotice<string | null>().then((n) => typeof n === "string" && n !== "" && setNotice(n), () => undefined);
  useEffect(() => {
    void collectNotice();
  }, []);
  // The quick-search window's way to the search features, once a status says where we stand.
  useEffect(() => {
    if (!collect || status === null) return;
    setCollect(false);
    takeSearchSettingsRequest<unknown>().then(
      (asked) => asked === true && navigate("settings", undefined, "section-models-title"),
      () => undefined,
    );
  }, [collect, status]);
  useEffect(() => {
    if (!pending) return;
    postCommand(pending);
    setPending(null);
  }, [pending, view]);

  const open = (id: string) => {
    openItem(id).then(
      (key) => setNotice(key),
      () => setNotice("original.openFailed"),
    );
  };
  const toggleSidebar = () =>
    setCollapsed((c) => {
      storeSidebarCollapsed(!c);
      return !c;
    });
  const openPalette = (next: (open: boolean) => boolean) =>
    setPalette((was) => {
      const now = next(was);
      if (now && !was)
        shortcuts<unknown>().then(
          (answer) => setKeys(readShortcutTable(answer)),
          () => setKeys(null),
        );
      return now;
    });

  onCommand("libraryChanged", () => setLibraryTick((t) => t + 1));
  // Kept notes were saved: the words that the last one waits go, and the list of those that
  // still wait is read again.
  onCommand("keptNotesSaved", () => {
    if (note.message !== null && KEPT_MESSAGES.has(note.message)) note.clearMessage();
    setKeptTick((t) => t + 1);
  });
  onCommand("collectPending", () => {
    void collectNotice();
    setCollect(true);
  });
  onCommand("goSearch", () => navigate("search", { kind: "focusSearch" }));
  onCommand("goTimeline", () => openTimeline("all"));
  onCommand("goSettings", () => navigate("settings"));
  onCommand("toggleSidebar", toggleSidebar);
  onCommand("goAddFiles", () => navigate("search", { kind: "addFiles" }));
  onCommand("goExportLibrary", () => navigate("settings", { kind: "exportLibrary" }, "section-export-title"));
  onCommand("searchTips", () => navigate("settings", undefined, "section-searching-title"));
  onCommand("openPalette", () => paletteAllowed && openPalette(() => true));
  onCommand("findSimilar", () => navigate("search"));

  // Whether the palette may open follows a dialog from the frame that shows or hides it.
  useLayoutEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if ((e.key === "k" || e.key === "K") && primaryModifier(e) && !e.shiftKey && !e.altKey && !secondaryModifier(e)) {
        if (!paletteAllowed) return;
        e.preventDefault();
        openPalette((p) => !p);
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [paletteAllowed]);

  const commands = mainCommands({
    privacyOn: privacy.on,
    setPrivacy: privacy.set,
    keys,
    collapsed,
    toggleSidebar,
    channel: loadedBuildChannel(),
    navigate,
    openTimeline,
    newVoiceNote,
    showWelcome: () => setWelcomeShown(true),
  });

  let body: ComponentChildren;
  // Until the first status the sections show as they are while not ready: disabled.
  if (status?.state === "error" && RESTORE_CODES.has(status.code ?? "")) body = <RestoreScreen />;
  else if (status?.state === "error") body = <ErrorScreen status={status} />;
  else if (view === "chat" && openChat)
    body = (
      <ChatView
        key={openChat}
        id={openChat}
        tick={changes}
        onOpen={open}
        onClosed={() => navigate("search")}
        onSettings={(s) => navigate("settings", undefined, s)}
      />
    );
  else if (view === "settings")
    body = (
      <div class="settings-body">
        <SettingsView
          tick={changes}
          privacy={privacy}
          search={status?.search}
          diskFull={diskFull}
          onChanged={changed}
          section={section ? { id: section } : null}
          onSectionShown={() => setSection(null)}
        />
      </div>
    );
  else
    body = (
      <>
        <SearchView
          active={view === "search"}
          status={status}
          tick={changes}
          libraryTick={libraryTick}
          onChanged={changed}
          onOpen={open}
          onSettings={(s) => navigate("settings", undefined, s)}
          fieldControls={fieldControls}
          answer={answer}
          noteMessage={note.message}
          onDismissNote={note.clearMessage}
        />
        <TimelineView
          active={view === "timeline"}
          tick={changes}
          libraryTick={libraryTick}
          onChanged={changed}
          onOpen={open}
          filter={filter}
          onFilter={setFilter}
        />
      </>
    );

  // The welcome flow has the whole window: nothing else can be used until it is finished.
  if (welcome && status !== null)
    return (
      <WelcomeFlow
        search={status.search}
        diskFull={diskFull}
        onChanged={changed}
        onDone={() => {
          setOnboarded(true);
          setWelcomeShown(false);
        }}
      />
    );
  const recoveryWanted = ready && (recovery?.state === "none" || recovery?.state === "damaged");
  return (
    <div class={`main-view${collapsed ? " sidebar-collapsed" : ""}`} data-view="MainView">
      <Sidebar
        view={view}
        filter={filter}
        onSection={(v) => navigate(v)}
        onFilter={openTimeline}
        openChat={view === "chat" ? openChat : null}
        onChat={(id) => navigate("chat") && setOpenChat(id)}
        status={status}
        counter={changes + libraryTick}
        collapsed={collapsed}
        onToggle={toggleSidebar}
      />
      <main class="main-column">
        {privacy.on && <PrivacyBanner onTurnOff={() => privacy.set(false)} />}
        {diskFull && (
          <div class="notice-bar failure disk-full" role="alert">
            <span>{translate("library.diskFull")}</span>
          </div>
        )}
        {notice && NOTICES.has(notice) && !(diskFull && notice === "library.diskFull") && (
          <NoticeBar notice={notice} onDismiss={() => setNotice(null)} />
        )}
        <KeptNotesBar tick={changes + libraryTick + keptTick} />
        {recoveryWanted && view !== "settings" && (
          <RecoveryBanner onSetUp={() => navigate("settings", undefined, "recovery")} />
        )}
        <VoiceNoteDialog recorder={note} />
        <ImportProgress />
        <div class="main-body">{body}</div>
      </main>
      {palette && paletteAllowed && <CommandPalette commands={commands} onOpen={open} onClose={() => setPalette(false)} />}
    </div>
  );
}
