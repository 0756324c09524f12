// The main window: the sidebar and the sections (search and timeline kept mounted together), the
// command palette over them, the banners above them, and the whole-window screens for a library
// that cannot be used as usual.
import type { ComponentChildren } from "preact";
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { pushAppMenuTexts, pushMenuTexts, takeNotice } from "../client";
import { clearCommandQueue, onCommand, postCommand, type CommandRecord } from "../commandBus";
import { hasMessage, translate, translateDynamic, type MessageKey } from "../i18n/catalog";
import { platform, primaryModifier, secondaryModifier } from "../platform";
import { storedSidebarCollapsed, storeSidebarCollapsed, TitleBar } from "../ui/controls";
import { openItem } from "./detail/actions";
import { ChatView } from "./chat/ChatView";
import { CommandPalette, type PaletteCommand } from "./palette/CommandPalette";
import { RecoveryBanner, RecoverySection, useRecoveryStatus } from "./recovery";
import { ImportProgress } from "./importProgress";
import { RestoreScreen } from "./restore";
import { SearchView } from "./search/SearchView";
import { useAppStatus, type AppStatus } from "./search/requests";
import { storedOnboarded } from "../storage";
import { watchPrivacyMode } from "../ui/privacy";
import { SettingsView, type SettingsViewProps } from "./settings/SettingsView";
import { WelcomeFlow } from "./welcome/WelcomeFlow";
import type { TimelineFilterName } from "./sidebar/filters";
import { Sidebar, type ViewName } from "./sidebar/Sidebar";
import { TimelineView } from "./timeline/TimelineView";
import { isVoiceNoteKey, useVoiceNoteRecorder, VoiceNoteDialog } from "./voiceNote";

export type { AppStatus } from "./search/requests";

const RESTORE_CODES = new Set(["key_missing", "wrong_key"]);
const NOTICES = new Set([
  "capture.noAccess",
  "capture.failed",
  "voice.noAccess",
  "note.failed",
  "original.openedCopy",
  "original.gone",
  "original.openFailed",
]);

export interface MainViewProps {
  /** The answer panel, mounted in the search view below its message row. */
  answer?: ComponentChildren;
  /** Extra controls of the search field (voice search). */
  fieldControls?: ComponentChildren;
  children?: ComponentChildren;
}

function ErrorScreen({ status }: { status: AppStatus }) {
  const key = `error.${status.code ?? "internal"}`;
  return <p class="library-note error">{hasMessage(key) ? translateDynamic(key) : status.message}</p>;
}

// Privacy Mode is watched only while the settings show its switch.
function SettingsHost(props: Omit<SettingsViewProps, "privacy">) {
  const privacy = watchPrivacyMode();
  return <SettingsView {...props} privacy={privacy} />;
}

export function MainView(props: MainViewProps) {
  const { answer, fieldControls } = props;
  const [changes, setChanges] = useState(0);
  const [libraryTick, setLibraryTick] = useState(0);
  const status = useAppStatus(changes + libraryTick);
  const recovery = useRecoveryStatus(changes);
  const [view, setView] = useState<ViewName>("search");
  const [filter, setFilter] = useState<TimelineFilterName>("all");
  const [section, setSection] = useState<string | null>(null);
  const [openChat, setOpenChat] = useState<string | null>(null);
  const [pending, setPending] = useState<CommandRecord | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [palette, setPalette] = useState(false);
  const [collapsed, setCollapsed] = useState(storedSidebarCollapsed);
  const ready = status?.state === "ready";
  const locked = status?.state === "error";
  const changed = () => setChanges((c) => c + 1);
  // Read once when the view is made. Once shown, the welcome flow stays until it is finished,
  // even when the files of a folder chosen in it fill the library meanwhile.
  const [onboarded, setOnboarded] = useState(storedOnboarded);
  const [welcomeShown, setWelcomeShown] = useState(false);
  const welcome = ready && status !== null && (welcomeShown || (!onboarded && (status.memoryCount ?? 0) === 0));
  useEffect(() => {
    if (welcome && !welcomeShown) setWelcomeShown(true);
  }, [welcome]);
  const note = useVoiceNoteRecorder(changed);
  const startNote = useRef(note.start);
  startNote.current = note.start;
  onCommand("goNewVoiceNote", () => ready && startNote.current());
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.defaultPrevented || !isVoiceNoteKey(event)) return;
      event.preventDefault();
      startNote.current();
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

  useEffect(() => {
    takeNotice<string | null>().then((n) => typeof n === "string" && n !== "" && setNotice(n), () => undefined);
  }, []);
  useEffect(() => {
    if (!pending) return;
    postCommand(pending);
    setPending(null);
  }, [pending, view]);

  const navigate = (next: ViewName, command?: CommandRecord, target?: string): boolean => {
    if (locked) return false;
    setView(next);
    setSection(target ?? null);
    clearCommandQueue();
    setPending(command ?? null);
    return true;
  };
  const openTimeline = (f: TimelineFilterName = "all") => {
    if (navigate("timeline")) setFilter(f);
  };
  const open = (id: string) => {
    openItem(id).then(
      (key) => key && setNotice(key),
      () => setNotice("original.openFailed"),
    );
  };
  const toggleSidebar = () =>
    setCollapsed((c) => {
      storeSidebarCollapsed(!c);
      return !c;
    });

  onCommand("libraryChanged", () => setLibraryTick((t) => t + 1));
  onCommand("collectPending", () =>
    takeNotice<string | null>().then((n) => typeof n === "string" && n !== "" && setNotice(n), () => undefined),
  );
  onCommand("goSearch", () => navigate("search", { kind: "focusSearch" }));
  onCommand("goTimeline", () => openTimeline("all"));
  onCommand("goSettings", () => navigate("settings"));
  onCommand("toggleSidebar", toggleSidebar);
  onCommand("goAddFiles", () => navigate("search", { kind: "addFiles" }));
  onCommand("goExportLibrary", () => navigate("settings", undefined, "section-export-title"));
  onCommand("searchTips", () => navigate("settings", undefined, "section-searching-title"));
  onCommand("openPalette", () => ready && setPalette(true));
  onCommand("findSimilar", () => navigate("search"));

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if ((e.key === "k" || e.key === "K") && primaryModifier(e) && !e.shiftKey && !e.altKey && !secondaryModifier(e)) {
        if (!ready) return;
        e.preventDefault();
        setPalette((p) => !p);
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [ready]);

  const commands = useMemo<PaletteCommand[]>(
    () => [
      { id: "add", group: "actions", title: translate("cmd.addFiles"), keywords: translate("cmd.kw.addFiles"), run: () => navigate("search", { kind: "addFiles" }) },
      {
        id: "ask",
        group: "actions",
        title: translate("cmd.ask"),
        keywords: translate("cmd.kw.ask"),
        shortcut: platform() === "mac" ? "⌘↵" : "Ctrl+Enter",
        run: () => navigate("search", { kind: "ask" }),
      },
      { id: "matchCase", group: "actions", title: translate("cmd.matchCase"), keywords: translate("cmd.kw.matchCase"), run: () => navigate("search", { kind: "matchCase" }) },
      { id: "search", group: "go", title: translate("cmd.goSearch"), keywords: translate("cmd.kw.search"), run: () => navigate("search", { kind: "focusSearch" }) },
      { id: "timeline", group: "go", title: translate("cmd.goTimeline"), run: () => openTimeline("all") },
      {
        id: "sidebar",
        group: "actions",
        title: translate(collapsed ? "appMenu.showSidebar" : "appMenu.hideSidebar"),
        keywords: translate("cmd.kw.sidebar"),
        shortcut: "Ctrl+B",
        run: toggleSidebar,
      },
      ...(["photos", "documents", "recordings", "screenshots", "voiceNotes"] as const).map((f) => ({
        id: `timeline-${f}`,
        group: "go" as const,
        title: translate(`cmd.timeline.${f}` as MessageKey),
        run: () => openTimeline(f),
      })),
      { id: "settings", group: "go", title: translate("cmd.goSettings"), keywords: translate("cmd.kw.settings"), run: () => navigate("settings") },
    ],
    [collapsed, locked],
  );

  let body: ComponentChildren;
  if (status === null) body = <p class="library-note">{translate("status.opening")}</p>;
  else if (status.state === "error" && RESTORE_CODES.has(status.code ?? "")) body = <RestoreScreen />;
  else if (status.state === "error") body = <ErrorScreen status={status} />;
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
        <SettingsHost
          tick={changes}
          search={status.search}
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
        {notice && NOTICES.has(notice) && (
          <div class="notice-bar" role="status">
            <span>{translateDynamic(notice)}</span>
            <button type="button" class="link-button" onClick={() => setNotice(null)}>
              {translate("capture.dismiss")}
            </button>
          </div>
        )}
        {recoveryWanted && view !== "settings" && (
          <RecoveryBanner onSetUp={() => navigate("settings", undefined, "recovery")} />
        )}
        <VoiceNoteDialog recorder={note} />
        {note.message && (
          <p class="status-line note-message" role="status">
            {translate(note.message)}
          </p>
        )}
        <ImportProgress />
        <div class="main-body">{body}</div>
      </main>
      {palette && ready && <CommandPalette commands={commands} onOpen={open} onClose={() => setPalette(false)} />}
    </div>
  );
}
