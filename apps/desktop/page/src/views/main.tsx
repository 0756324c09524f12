// The main window: the application status decides between the library, the unlock screen of a
// library this computer has no key for, and the reason a library could not be opened.
import { useEffect, useState } from "preact/hooks";
import { appStatus } from "../client";
import { onCommand } from "../commandBus";
import { hasMessage, translate, translateDynamic } from "../i18n/catalog";
import { TitleBar } from "../ui/controls";
import { RecoveryBanner, RecoverySection, useRecoveryStatus } from "./recovery";
import { RestoreScreen } from "./restore";
import { storedOnboarded } from "../storage";
import { watchPrivacyMode } from "../ui/privacy";
import { SettingsView } from "./settings/SettingsView";
import { WelcomeFlow } from "./welcome/WelcomeFlow";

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

function LibraryHome({ status }: { status: AppStatus }) {
  const [tick, setTick] = useState(0);
  const recovery = useRecoveryStatus(tick);
  const [setUp, setSetUp] = useState(false);
  const needsRecovery = recovery?.state === "none" || recovery?.state === "damaged";
  return (
    <div class="library-home">
      {needsRecovery && !setUp && <RecoveryBanner onSetUp={() => setSetUp(true)} />}
      <div class="library-home-body">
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

// Privacy Mode is watched only while the settings show its switch.
function SettingsHost(props: { tick: number; search?: string; onChanged: () => void }) {
  const privacy = watchPrivacyMode();
  return <SettingsView {...props} privacy={privacy} />;
}

export function MainView() {
  const [status, refresh] = useAppStatus();
  const [tick, setTick] = useState(0);
  const changed = () => {
    setTick((t) => t + 1);
    refresh();
  };
  onCommand("libraryChanged", refresh);
  // Until the main view's sections are built, the menu's goSettings shows the settings here.
  const [settings, setSettings] = useState(false);
  onCommand("goSettings", () => setSettings(true));
  // Read once when the view is made. Once shown, the welcome flow stays until it is finished,
  // even when the files of a folder chosen in it fill the library meanwhile.
  const [onboarded, setOnboarded] = useState(storedOnboarded);
  const [welcomeShown, setWelcomeShown] = useState(false);
  const ready = status !== null && status !== "failed" && status.state === "ready";
  const welcome = ready && (welcomeShown || (!onboarded && (status.memoryCount ?? 0) === 0));
  useEffect(() => {
    if (welcome && !welcomeShown) setWelcomeShown(true);
  }, [welcome]);
  if (welcome)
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
  if (ready && settings)
    return (
      <div class="main-view" data-view="MainView">
        <SettingsHost tick={tick} search={status.search} onChanged={changed} />
      </div>
    );
  let content;
  if (status === null) content = <p class="library-note">{translate("status.opening")}</p>;
  else if (status === "failed") content = <p class="library-note error">{translate("error.unreachable")}</p>;
  else if (status.state === "ready") content = <LibraryHome status={status} />;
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
