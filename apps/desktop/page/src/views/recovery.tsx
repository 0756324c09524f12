// Setting up a recovery key or passphrase: the status reader, the set-up flow with its strength
// meter and printable kit, the settings section and the banner.
import { useEffect, useRef, useState } from "preact/hooks";
import {
  copyRecoveryKey,
  newRecoveryKey,
  passphraseStrength,
  printRecoveryKit,
  recoveryStatus,
  saveRecoveryKey,
  saveRecoveryPassphrase,
  saveRecoveryKit,
  type KitText,
} from "../client";
import { translate, translateDynamic, type MessageKey } from "../i18n/catalog";
import { formatDate } from "../i18n/format";
import { Button } from "../ui/controls";

export type RecoveryKind = "key" | "passphrase";

export interface RecoveryStatus {
  state: "set" | "none" | "damaged" | "unavailable";
  kind?: RecoveryKind;
  createdAt?: number;
}

export const MIN_PASSPHRASE = 12;
export const KEY_GROUPS = 7;
export const JUDGE_DELAY_MS = 150;

/** Asks `recovery_status` when first run and whenever `refresh` changes; nothing until then. */
export function useRecoveryStatus(refresh = 0): RecoveryStatus | undefined {
  const [status, setStatus] = useState<RecoveryStatus | undefined>(undefined);
  useEffect(() => {
    let live = true;
    recoveryStatus<RecoveryStatus>()
      .then((s) => live && setStatus(s && typeof s.state === "string" ? s : { state: "unavailable" }))
      .catch(() => live && setStatus({ state: "unavailable" }));
    return () => {
      live = false;
    };
  }, [refresh]);
  return status;
}

/** A typed group as it is compared: trimmed, upper case, O as 0 and I or L as 1. */
export function normaliseGroup(text: string): string {
  return text.trim().toUpperCase().replace(/O/g, "0").replace(/[IL]/g, "1");
}

/** Two different group numbers from 1 to 7, smaller first. */
export function drawGroups(random: () => number = Math.random): [number, number] {
  const first = 1 + Math.floor(random() * KEY_GROUPS);
  let second = 1 + Math.floor(random() * (KEY_GROUPS - 1));
  if (second >= first) second += 1;
  return first < second ? [first, second] : [second, first];
}

export function kitText(openedAt: number): KitText {
  return {
    fileName: translate("kit.fileName"),
    title: translate("kit.title"),
    intro: translate("kit.intro"),
    keyLabel: translate("kit.keyLabel"),
    created: translate("kit.created", { date: formatDate(openedAt) }),
    stepsTitle: translate("kit.stepsTitle"),
    steps: [translate("kit.step1"), translate("kit.step2"), translate("kit.step3")],
    warning: translate("kit.warning"),
  };
}

interface Line {
  key: MessageKey;
  error: boolean;
}

function StatusLine({ line }: { line: Line | null }) {
  if (!line) return null;
  return line.error ? (
    <p class="recovery-line error" role="alert">
      {translate(line.key, { min: MIN_PASSPHRASE })}
    </p>
  ) : (
    <p class="recovery-line" role="status" aria-live="polite">
      {translate(line.key)}
    </p>
  );
}

function KeyText({ keyText }: { keyText: string }) {
  const groups = keyText.split("-");
  return (
    <p class="recovery-key" dir="ltr">
      {groups.map((g, i) => (
        <span key={i}>
          {i > 0 && <span class="recovery-dash">-</span>}
          {g}
        </span>
      ))}
    </p>
  );
}

/** The kit as it prints: the print style hides everything else. */
export function RecoveryKitPrint({ keyText, openedAt }: { keyText: string; openedAt: number }) {
  const kit = kitText(openedAt);
  return (
    <div class="print-kit" aria-hidden="true">
      <h1>{kit.title}</h1>
      <p>{kit.intro}</p>
      <h2>{kit.keyLabel}</h2>
      <p class="print-kit-key" dir="ltr">
        {keyText}
      </p>
      <p>{kit.created}</p>
      <h2>{kit.stepsTitle}</h2>
      <ol>
        {kit.steps.map((s, i) => (
          <li key={i}>{s}</li>
        ))}
      </ol>
      <p class="print-kit-warning">{kit.warning}</p>
    </div>
  );
}

interface Strength {
  score: number;
  acceptable: boolean;
  problem: string | null;
}

export function StrengthMeter({ result }: { result: Strength | null }) {
  const score = result ? Math.max(0, Math.min(4, result.score)) : 0;
  const word = translateDynamic(`recovery.strength.${score}`);
  const tone = score >= 3 ? "accent" : score === 2 ? "muted" : "danger";
  return (
    <div class="strength">
      <div
        class="strength-bar"
        role="meter"
        aria-label={translate("recovery.strength.label")}
        aria-valuemin={0}
        aria-valuemax={4}
        aria-valuenow={score}
        aria-valuetext={word}
      >
        <span class={`strength-fill ${tone}`} style={{ width: `${(score / 4) * 100}%` }} />
      </div>
      <span class="strength-word">{word}</span>
    </div>
  );
}

type Screen = "none" | "show" | "confirm" | "passphrase";

export interface RecoverySetupProps {
  onSaved: (kind: RecoveryKind) => void;
  onCancel?: () => void;
  startWith?: RecoveryKind;
  headingLevel?: 2 | 3;
}

export function RecoverySetup({ onSaved, onCancel, startWith = "key", headingLevel = 3 }: RecoverySetupProps) {
  const [screen, setScreen] = useState<Screen>(startWith === "passphrase" ? "passphrase" : "none");
  const [keyText, setKeyText] = useState("");
  const [line, setLine] = useState<Line | null>(null);
  const [busy, setBusy] = useState(false);
  const openedAt = useRef(Date.now()).current;

  const askForKey = () => {
    setLine(null);
    newRecoveryKey<string | null>()
      .then((key) => {
        if (typeof key === "string" && key !== "") {
          setKeyText(key);
          setScreen("show");
        } else {
          setLine({ key: "recovery.failed", error: true });
        }
      })
      .catch(() => setLine({ key: "recovery.failed", error: true }));
  };
  useEffect(() => {
    if (startWith !== "passphrase") askForKey();
  }, []);

  const cancel = onCancel ? (
    <Button variant="ghost" label={translate("recovery.cancel")} onClick={onCancel} />
  ) : null;

  if (screen === "show")
    return (
      <div class="recovery-setup" data-screen="show">
        <p class="recovery-label">{translate("recovery.keyLabel")}</p>
        <KeyText keyText={keyText} />
        <p class="recovery-hint">{translate("recovery.keyHint")}</p>
        <div class="recovery-actions">
          <Button
            label={translate("recovery.saveKit")}
            onClick={() =>
              saveRecoveryKit<{ state?: string }>(keyText, kitText(openedAt))
                .then((r) => {
                  if (r?.state === "saved") setLine({ key: "recovery.kitSaved", error: false });
                  else if (r?.state !== "cancelled") setLine({ key: "recovery.kitFailed", error: true });
                })
                .catch(() => setLine({ key: "recovery.kitFailed", error: true }))
            }
          />
          <Button
            label={translate("recovery.print")}
            onClick={() =>
              printRecoveryKit<boolean>()
                .then((ok) => {
                  if (ok !== true) setLine({ key: "recovery.printFailed", error: true });
                })
                .catch(() => setLine({ key: "recovery.printFailed", error: true }))
            }
          />
          <Button
            label={translate("recovery.copy")}
            onClick={() =>
              copyRecoveryKey<boolean>(keyText)
                .then((ok) => setLine(ok === true ? { key: "recovery.copied", error: false } : { key: "recovery.copyFailed", error: true }))
                .catch(() => setLine({ key: "recovery.copyFailed", error: true }))
            }
          />
        </div>
        <StatusLine line={line} />
        <div class="recovery-footer">
          <Button
            variant="ghost"
            label={translate("recovery.usePassphrase")}
            onClick={() => {
              setLine(null);
              setScreen("passphrase");
            }}
          />
          <span class="spacer" />
          {cancel}
          <Button
            variant="primary"
            label={translate("recovery.saved.continue")}
            onClick={() => {
              setLine(null);
              setScreen("confirm");
            }}
          />
        </div>
        <RecoveryKitPrint keyText={keyText} openedAt={openedAt} />
      </div>
    );

  if (screen === "confirm")
    return (
      <ConfirmKey
        keyText={keyText}
        busy={busy}
        line={line}
        cancel={cancel}
        onBack={() => {
          setLine(null);
          setScreen("show");
        }}
        onMismatch={() => setLine(null)}
        onSave={() => {
          setBusy(true);
          setLine(null);
          saveRecoveryKey<{ state?: string }>(keyText)
            .then((r) => {
              if (r?.state === "saved") onSaved("key");
              else setLine({ key: "recovery.failed", error: true });
            })
            .catch(() => setLine({ key: "recovery.failed", error: true }))
            .finally(() => setBusy(false));
        }}
      />
    );

  if (screen === "passphrase")
    return (
      <PassphraseScreen
        headingLevel={headingLevel}
        busy={busy}
        line={line}
        cancel={cancel}
        onUseKey={askForKey}
        onSave={(passphrase) => {
          setBusy(true);
          setLine(null);
          saveRecoveryPassphrase<{ state?: string }>(passphrase)
            .then((r) => {
              if (r?.state === "saved") onSaved("passphrase");
              else if (r?.state === "weak") setLine({ key: "recovery.problem.too_guessable", error: true });
              else setLine({ key: "recovery.failed", error: true });
            })
            .catch(() => setLine({ key: "recovery.failed", error: true }))
            .finally(() => setBusy(false));
        }}
      />
    );

  return (
    <div class="recovery-setup" data-screen="none">
      <StatusLine line={line} />
    </div>
  );
}

interface ConfirmKeyProps {
  keyText: string;
  busy: boolean;
  line: Line | null;
  cancel: preact.ComponentChildren;
  onBack: () => void;
  onMismatch: () => void;
  onSave: () => void;
}

function ConfirmKey({ keyText, busy, line, cancel, onBack, onSave }: ConfirmKeyProps) {
  const [[first, second]] = useState(() => drawGroups());
  const [a, setA] = useState("");
  const [b, setB] = useState("");
  const [mismatch, setMismatch] = useState(false);
  const firstField = useRef<HTMLInputElement>(null);
  useEffect(() => firstField.current?.focus(), []);
  const groups = keyText.split("-");
  const ready = a.trim().length >= 4 && b.trim().length >= 4 && !busy;
  const submit = (event?: Event) => {
    event?.preventDefault();
    if (!ready) return;
    if (normaliseGroup(a) !== groups[first - 1] || normaliseGroup(b) !== groups[second - 1]) {
      setMismatch(true);
      return;
    }
    onSave();
  };
  const field = (n: number, value: string, set: (v: string) => void, ref?: preact.Ref<HTMLInputElement>) => (
    <label class="recovery-group">
      <span>{translate("recovery.confirm.group", { n })}</span>
      <input
        ref={ref}
        dir="ltr"
        class="mono caps"
        maxLength={4}
        value={value}
        spellcheck={false}
        autocomplete="off"
        aria-invalid={mismatch}
        onInput={(e) => {
          set(e.currentTarget.value);
          setMismatch(false);
        }}
      />
    </label>
  );
  return (
    <form class="recovery-setup" data-screen="confirm" onSubmit={submit}>
      <h3>{translate("recovery.confirm.title")}</h3>
      <p>{translate("recovery.confirm.body", { first, second })}</p>
      <div class="recovery-groups">
        {field(first, a, setA, firstField)}
        {field(second, b, setB)}
      </div>
      {mismatch && (
        <p class="recovery-line error" role="alert">
          {translate("recovery.confirm.mismatch")}
        </p>
      )}
      <StatusLine line={line} />
      <div class="recovery-footer">
        <Button label={translate("recovery.back")} disabled={busy} onClick={onBack} />
        <span class="spacer" />
        {cancel}
        <button type="submit" class="btn btn-primary" disabled={!ready}>
          <span class="btn-label">{translate(busy ? "recovery.saving" : "recovery.confirm.save")}</span>
        </button>
      </div>
    </form>
  );
}

interface PassphraseProps {
  headingLevel: 2 | 3;
  busy: boolean;
  line: Line | null;
  cancel: preact.ComponentChildren;
  onUseKey: () => void;
  onSave: (passphrase: string) => void;
}

function PassphraseScreen({ headingLevel, busy, line, cancel, onUseKey, onSave }: PassphraseProps) {
  const [first, setFirst] = useState("");
  const [again, setAgain] = useState("");
  const [result, setResult] = useState<Strength | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  const judge = (text: string) => {
    clearTimeout(timer.current);
    if (text === "") {
      setResult(null);
      return;
    }
    timer.current = setTimeout(() => {
      passphraseStrength<Strength>(text)
        .then((r) => setResult(r ?? null))
        .catch(() => setResult(null));
    }, JUDGE_DELAY_MS);
  };
  const mismatch = again !== "" && again !== first;
  const canSave = result?.acceptable === true && first === again && !busy;
  const Heading = headingLevel === 2 ? "h2" : "h3";
  const submit = (event: Event) => {
    event.preventDefault();
    if (canSave) onSave(first);
  };
  return (
    <form class="recovery-setup" data-screen="passphrase" onSubmit={submit}>
      <Heading>{translate("recovery.passphrase.title")}</Heading>
      <p id="passphrase-body">{translate("recovery.passphrase.body", { min: MIN_PASSPHRASE })}</p>
      <label class="recovery-field">
        <span>{translate("recovery.passphrase.label")}</span>
        <input
          type="password"
          autocomplete="new-password"
          aria-describedby="passphrase-body"
          value={first}
          onInput={(e) => {
            setFirst(e.currentTarget.value);
            judge(e.currentTarget.value);
          }}
        />
      </label>
      {first !== "" && <StrengthMeter result={result} />}
      {first !== "" && result?.problem && (
        <p class="recovery-line error">{translateDynamic(`recovery.problem.${result.problem}`, { min: MIN_PASSPHRASE })}</p>
      )}
      <label class="recovery-field">
        <span>{translate("recovery.passphrase.again")}</span>
        <input
          type="password"
          autocomplete="new-password"
          aria-invalid={mismatch}
          value={again}
          onInput={(e) => setAgain(e.currentTarget.value)}
        />
      </label>
      {mismatch && (
        <p class="recovery-line error" role="alert">
          {translate("recovery.passphrase.mismatch")}
        </p>
      )}
      <StatusLine line={line} />
      <div class="recovery-footer">
        <Button variant="ghost" label={translate("recovery.useKey")} onClick={onUseKey} />
        <span class="spacer" />
        {cancel}
        <button type="submit" class="btn btn-primary" disabled={!canSave}>
          <span class="btn-label">{translate(busy ? "recovery.saving" : "recovery.passphrase.save")}</span>
        </button>
      </div>
    </form>
  );
}

export function RecoverySection({ tick = 0, onChanged }: { tick?: number; onChanged?: () => void }) {
  const [counter, setCounter] = useState(0);
  const status = useRecoveryStatus(tick + counter);
  const [flow, setFlow] = useState<RecoveryKind | null>(null);
  const [done, setDone] = useState<RecoveryKind | null>(null);
  if (flow)
    return (
      <section class="recovery-section">
        <RecoverySetup
          startWith={flow}
          onCancel={() => setFlow(null)}
          onSaved={(kind) => {
            setFlow(null);
            setDone(kind);
            setCounter((c) => c + 1);
            onChanged?.();
          }}
        />
      </section>
    );
  const bad = status?.state === "none" || status?.state === "damaged";
  return (
    <section class="recovery-section">
      {done && <p role="status">{translate(done === "key" ? "recovery.done.key" : "recovery.done.passphrase")}</p>}
      <p class={`recovery-state${bad ? " error" : ""}`}>{stateLine(status)}</p>
      {status?.state === "set" && <p class="recovery-hint">{translate("recovery.replace.note")}</p>}
      <div class="recovery-actions">
        <Button
          label={translate("recovery.new")}
          onClick={() => {
            setDone(null);
            setFlow("key");
          }}
        />
        <Button
          variant="ghost"
          label={translate("recovery.newPassphrase")}
          onClick={() => {
            setDone(null);
            setFlow("passphrase");
          }}
        />
      </div>
    </section>
  );
}

function stateLine(status: RecoveryStatus | undefined): string {
  switch (status?.state) {
    case "none":
      return translate("recovery.status.none");
    case "damaged":
      return translate("recovery.status.damaged");
    case "set":
      return translate(status.kind === "passphrase" ? "recovery.status.passphrase" : "recovery.status.key", {
        date: formatDate(status.createdAt ?? 0),
      });
    default:
      return translate("recovery.status.unavailable");
  }
}

export function RecoveryBanner({ onSetUp }: { onSetUp: () => void }) {
  return (
    <div class="recovery-banner" role="status">
      <span>{translate("recovery.banner")}</span>
      <Button variant="primary" label={translate("recovery.banner.action")} onClick={onSetUp} />
    </div>
  );
}
