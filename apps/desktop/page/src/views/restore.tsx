// The screen of a library this computer has no key for: unlock it with the recovery key or
// passphrase, or set it aside and start a new one.
import { useEffect, useRef, useState } from "preact/hooks";
import { restoreLibrary, startNewLibrary } from "../client";
import { translate, type MessageKey } from "../i18n/catalog";
import { Button } from "../ui/controls";
import { useRecoveryStatus, type RecoveryKind } from "./recovery";

interface Line {
  key: MessageKey;
  error: boolean;
}

function answerLine(state: unknown, kind: RecoveryKind): Line {
  switch (state) {
    case "restored":
      return { key: "restore.restored", error: false };
    case "typo":
      return { key: "restore.typo", error: true };
    case "wrong":
      return { key: kind === "key" ? "restore.wrong.key" : "restore.wrong.passphrase", error: true };
    default:
      return { key: "restore.failed", error: true };
  }
}

export function RestoreScreen() {
  const status = useRecoveryStatus();
  const kind: RecoveryKind | null = status?.state === "set" && status.kind ? status.kind : null;
  const [text, setText] = useState("");
  const [busy, setBusy] = useState(false);
  const [line, setLine] = useState<Line | null>(null);
  const field = useRef<HTMLInputElement>(null);
  useEffect(() => field.current?.focus(), [kind]);

  const unlock = (event?: Event) => {
    event?.preventDefault();
    if (!kind || text.trim() === "" || busy) return;
    setBusy(true);
    setLine(null);
    restoreLibrary<{ state?: string }>(kind, text)
      .then((r) => {
        setLine(answerLine(r?.state, kind));
        if (r?.state !== "restored") setBusy(false);
      })
      .catch(() => {
        setLine({ key: "restore.failed", error: true });
        setBusy(false);
      });
  };

  const onType = (value: string) => {
    setText(value);
    setLine(null);
  };

  const startOver = () => {
    setLine(null);
    startNewLibrary<{ state?: string }>({
      title: translate("restore.startOver.title"),
      message: translate("restore.startOver.body"),
      confirm: translate("restore.startOver.ok"),
      cancel: translate("recovery.cancel"),
    })
      .then((r) => {
        if (r?.state === "failed") setLine({ key: "restore.startOver.failed", error: true });
      })
      .catch(() => setLine({ key: "restore.startOver.failed", error: true }));
  };

  const body: MessageKey | null = !status
    ? null
    : kind === "key"
      ? "restore.body.key"
      : kind === "passphrase"
        ? "restore.body.passphrase"
        : status.state === "damaged"
          ? "restore.body.damaged"
          : "restore.body.none";
  const error = line?.error === true;
  const lineView = line ? (
    <p class={`recovery-line${error ? " error" : ""}`} role={error ? "alert" : "status"} aria-live={error ? undefined : "polite"}>
      {translate(line.key)}
    </p>
  ) : null;

  return (
    <section class="restore-screen" aria-labelledby="restore-title" data-view="RestoreScreen">
      <div class="restore-column">
        <h1 id="restore-title">{translate("restore.title")}</h1>
        {body && <p>{translate(body)}</p>}
        {kind && (
          <form class="restore-form" onSubmit={unlock}>
            <label for="restore-secret">{translate(kind === "key" ? "restore.keyLabel" : "restore.passphraseLabel")}</label>
            {kind === "key" ? (
              <input
                id="restore-secret"
                ref={field}
                type="text"
                dir="ltr"
                class="mono caps"
                placeholder={translate("restore.keyPlaceholder")}
                autocomplete="off"
                spellcheck={false}
                aria-invalid={error}
                value={text}
                onInput={(e) => onType(e.currentTarget.value)}
              />
            ) : (
              <input
                id="restore-secret"
                ref={field}
                type="password"
                autocomplete="off"
                spellcheck={false}
                aria-invalid={error}
                value={text}
                onInput={(e) => onType(e.currentTarget.value)}
              />
            )}
            {lineView}
            <div class="restore-actions">
              <button type="submit" class="btn btn-primary" disabled={busy || text.trim() === ""}>
                <span class="btn-label">{translate(busy ? "restore.unlocking" : "restore.unlock")}</span>
              </button>
            </div>
          </form>
        )}
        {!kind && line && lineView}
        {status && (
          <div class="restore-start-over">
            <Button label={translate("restore.startOver")} disabled={busy} onClick={startOver} />
            <p class="recovery-hint">{translate("restore.startOver.hint")}</p>
          </div>
        )}
      </div>
    </section>
  );
}
