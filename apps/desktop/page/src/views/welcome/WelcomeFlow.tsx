// The first-run introduction: eight steps from the product to crash reports, with the recovery
// step required. Finishing it stores the onboarded flag.
import type { ComponentChildren } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { shortcuts } from "../../client";
import { translate, type MessageKey } from "../../i18n/catalog";
import { STORAGE_KEYS, writeStored } from "../../storage";
import { Button, TitleBar } from "../../ui/controls";
import { LogoMark } from "../../ui/LogoMark";
import { RecoverySetup, useRecoveryStatus, type RecoveryKind, type RecoveryStatus } from "../recovery";
import { WatchedFolders } from "../settings/LibrarySettings";
import { CrashReportsSwitch, KeepChatsSwitch, ModelDownload } from "../settings/SharedPieces";
import { readShortcutTable, ShortcutList, type ShortcutTable } from "../settings/ShortcutList";
import { FIND_EXAMPLES, MEANING_EXAMPLES, PrivacyPromises, SearchDemo } from "./SearchDemo";

interface Step {
  id: string;
  title: MessageKey;
  body: MessageKey;
  note?: MessageKey;
  required?: boolean;
}

export const STEPS: readonly Step[] = [
  { id: "welcome", title: "welcome.title", body: "welcome.body" },
  { id: "privacy", title: "welcome.privacy.title", body: "welcome.privacy.body" },
  { id: "folders", title: "welcome.folders.title", body: "welcome.folders.body" },
  { id: "meaning", title: "welcome.meaning.title", body: "welcome.meaning.body", note: "welcome.meaning.note" },
  { id: "chats", title: "welcome.chats.title", body: "welcome.chats.body" },
  { id: "keys", title: "welcome.keys.title", body: "welcome.keys.body" },
  { id: "recovery", title: "recovery.welcome.title", body: "recovery.welcome.body", required: true },
  { id: "done", title: "welcome.done.title", body: "welcome.done.body" },
];

export const REQUIRED_STEP = STEPS.findIndex((s) => s.required);
const LAST_STEP = STEPS.length - 1;

function ReadOnlyShortcuts() {
  const [table, setTable] = useState<ShortcutTable | null>(null);
  useEffect(() => {
    let live = true;
    shortcuts<unknown>()
      .then((answer) => live && setTable(readShortcutTable(answer)))
      .catch(() => {});
    return () => {
      live = false;
    };
  }, []);
  return <ShortcutList table={table} />;
}

/** The status line of a recovery already done: the kind saved now, else the kind found at opening. */
export function recoveryDoneLine(saved: RecoveryKind | null, opening: RecoveryStatus | undefined): MessageKey {
  const kind = saved ?? (opening?.state === "set" ? opening.kind : undefined);
  return kind === "passphrase" ? "recovery.done.passphrase" : "recovery.done.key";
}

export interface WelcomeFlowProps {
  search?: string;
  /** The disk has no room for new content. */
  diskFull?: boolean;
  onChanged: () => void;
  onDone: () => void;
}

export function WelcomeFlow({ search, diskFull, onChanged, onDone }: WelcomeFlowProps) {
  const [step, setStep] = useState(0);
  const opening = useRecoveryStatus();
  const [saved, setSaved] = useState<RecoveryKind | null>(null);
  const heading = useRef<HTMLHeadingElement>(null);
  const first = useRef(true);
  const recoveryDone = saved !== null || opening?.state === "set";
  const current = STEPS[step]!;

  useEffect(() => {
    if (first.current) {
      first.current = false;
      return;
    }
    heading.current?.focus();
  }, [step]);

  const finish = (): void => {
    writeStored(STORAGE_KEYS.onboarded, "1");
    onDone();
  };

  let content: ComponentChildren = null;
  let demonstration: ComponentChildren = null;
  switch (current.id) {
    case "welcome":
      demonstration = <SearchDemo examples={FIND_EXAMPLES} />;
      break;
    case "privacy":
      demonstration = <PrivacyPromises />;
      break;
    case "folders":
      content = <WatchedFolders onChanged={onChanged} />;
      break;
    case "meaning":
      content = <ModelDownload feature="all" search={search} diskFull={diskFull} onChanged={onChanged} />;
      demonstration = <SearchDemo examples={MEANING_EXAMPLES} />;
      break;
    case "chats":
      content = <KeepChatsSwitch deleteAll={false} />;
      break;
    case "keys":
      content = <ReadOnlyShortcuts />;
      break;
    case "recovery":
      content = recoveryDone ? (
        <p class="recovery-state" role="status">
          {translate(recoveryDoneLine(saved, opening))}
        </p>
      ) : (
        <RecoverySetup
          headingLevel={2}
          onSaved={(kind) => {
            setSaved(kind);
            onChanged();
          }}
        />
      );
      break;
    case "done":
      content = <CrashReportsSwitch list={false} />;
      break;
  }

  const blocked = current.required === true && !recoveryDone;
  const skip = (): void => {
    if (recoveryDone) finish();
    else setStep(REQUIRED_STEP);
  };

  return (
    <div class="welcome-flow" data-view="WelcomeFlow" data-step={current.id}>
      <TitleBar inset>
        <span class="title-space" data-drag="" />
      </TitleBar>
      <div class="welcome-scroll">
        <div class="welcome-column">
          <LogoMark size={56} />
          <h1 class="welcome-title" tabIndex={-1} ref={heading}>
            {translate(current.title)}
          </h1>
          <p class="welcome-body">{translate(current.body)}</p>
          {current.note && (
            <p class="welcome-note">
              <span aria-hidden="true">* </span>
              {translate(current.note)}
            </p>
          )}
          {content !== null && <div class="welcome-panel">{content}</div>}
          {demonstration !== null && <div class="welcome-demo">{demonstration}</div>}
        </div>
      </div>
      <footer class="welcome-footer">
        <div class="welcome-footer-row">
          <div class="welcome-lead">
            {step > 0 && <Button variant="ghost" label={translate("welcome.back")} onClick={() => setStep(step - 1)} />}
          </div>
          <div class="welcome-dots">
            <span class="visually-hidden">{translate("welcome.step", { step: step + 1, total: STEPS.length })}</span>
            {STEPS.map((s, i) => (
              <span key={s.id} class={`welcome-dot${i === step ? " current" : i < step ? " before" : ""}`} aria-hidden="true" />
            ))}
          </div>
          <div class="welcome-trail">
            {step < REQUIRED_STEP && <Button variant="ghost" label={translate("welcome.skip")} onClick={skip} />}
            {step === LAST_STEP ? (
              <Button variant="primary" label={translate("welcome.start")} onClick={finish} />
            ) : (
              <Button
                variant="primary"
                label={translate("welcome.continue")}
                disabled={blocked}
                aria-describedby={blocked ? "welcome-required" : undefined}
                onClick={() => setStep(step + 1)}
              />
            )}
          </div>
        </div>
        {blocked && (
          <p id="welcome-required" class="welcome-required">
            {translate("recovery.welcome.required")}
          </p>
        )}
      </footer>
    </div>
  );
}
