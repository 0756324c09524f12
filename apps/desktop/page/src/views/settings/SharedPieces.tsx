// Pieces shown both in the settings and in the welcome flow: the one-time model download, the
// keep-chats switch and the crash-reports switch. Each reports its failures in place.
import { useEffect, useRef, useState } from "preact/hooks";
import {
  cancelModelDownload,
  chatDeleteAll,
  chatsSetting,
  crashReports,
  downloadModels,
  modelStatus,
  setCrashReports,
  setKeepChats,
} from "../../client";
import { CHATS_CHANGED_EVENT } from "../../commandBus";
import { translate, type MessageKey } from "../../i18n/catalog";
import { formatBytes, formatDate } from "../../i18n/format";
import { Button } from "../../ui/controls";
import { FailureLine, SettingRow } from "./Section";

export const MODEL_POLL_MS = 500;

export interface ModelStatus {
  state: string;
  doneBytes?: number;
  totalBytes?: number;
  code?: string;
  /** What happened to the failed file: unreachable, notAtSource, stopped, verification, disk, diskFull. */
  reason?: string;
  /** The feature group ("search", "rerank", "speech", "answers") of the file that failed. */
  feature?: string;
  file?: string;
  /** Bytes kept from a download that stopped, in this run or an earlier one. */
  partialBytes?: number;
}

const isStatus = (v: unknown): v is ModelStatus =>
  !!v && typeof v === "object" && typeof (v as ModelStatus).state === "string";

const stateWord = (v: unknown): string | null =>
  v && typeof v === "object" && typeof (v as { state?: unknown }).state === "string" ? (v as { state: string }).state : null;

export function downloadPercent(done: number, total: number): number {
  if (!(total > 0)) return 0;
  return Math.min(100, Math.round((done / total) * 100));
}

function installedLine(search: string | undefined): MessageKey {
  if (search === "ready" || search === "off") return "models.all.ready";
  if (search === "unavailable") return "models.unavailable";
  return "models.starting";
}

const FAILURES: Readonly<Record<string, MessageKey>> = {
  network: "models.failed.network",
  verification: "models.failed.verification",
  disk: "models.failed.disk",
};

// A feature group by the name of its switch, so a failed file says which feature it held back.
const GROUP_NAMES: Readonly<Record<string, MessageKey>> = {
  search: "features.meaning",
  rerank: "features.rerank",
  speech: "features.speech",
  answers: "features.answers",
};

/** The alert for a failed status: what happened and, for one file, to which feature. */
export function failureText(status: ModelStatus): string | null {
  const group = GROUP_NAMES[status.feature ?? ""];
  const file = status.file ?? "";
  // A busy server or a broken transfer may have kept nothing: then there is nothing to continue.
  const kept = (status.partialBytes ?? 0) > 0;
  if (status.reason === "unreachable") return translate("models.failed.unreachable");
  if (status.reason === "diskFull") return translate("library.diskFull");
  if (group && file && status.reason === "notAtSource")
    return translate("models.failed.notAtSource", { feature: translate(group), file });
  if (group && file && status.reason === "verification")
    return translate("models.failed.verificationOf", { feature: translate(group), file });
  if (group && file && status.reason === "stopped")
    return translate(kept ? "models.failed.stoppedOf" : "models.failed.stoppedOfNothingKept", { feature: translate(group), file });
  if (status.code === "network" && !kept) return translate("models.failed.networkNothingKept");
  const key = FAILURES[status.code ?? ""];
  return key ? translate(key, { size: formatBytes(status.totalBytes ?? 0) }) : null;
}

export interface ModelDownloadProps {
  feature: string;
  search?: string;
  /** The disk has no room for new content: a download would take what forgetting needs. */
  diskFull?: boolean;
  onChanged?: () => void;
}

export function ModelDownload({ feature, search, diskFull = false, onChanged }: ModelDownloadProps) {
  const [status, setStatus] = useState<ModelStatus | null>(null);
  const last = useRef<ModelStatus | null>(null);
  const changed = useRef(onChanged);
  changed.current = onChanged;
  const downloading = status?.state === "downloading";

  // One chain of status calls, made afresh when the group changes or a download starts or ends.
  useEffect(() => {
    let live = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const poll = (): void => {
      modelStatus<unknown>(feature)
        .then((answer) => {
          if (!live || !isStatus(answer)) return;
          if (last.current?.state === "downloading" && answer.state !== "downloading") changed.current?.();
          last.current = answer;
          setStatus(answer);
          if (answer.state === "downloading") timer = setTimeout(poll, MODEL_POLL_MS);
        })
        .catch(() => {});
    };
    poll();
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [feature, downloading]);

  const start = (): void => {
    downloadModels<unknown>(feature)
      .then(() => {
        const next = { state: "downloading", doneBytes: 0, totalBytes: last.current?.totalBytes ?? 0 };
        last.current = next;
        setStatus(next);
      })
      .catch(() => {});
  };

  if (!status) return null;
  if (status.state === "installed")
    return (
      <div class="model-download" data-state="installed">
        <p class="model-line" role="status">
          {translate(installedLine(search))}
        </p>
      </div>
    );
  if (status.state === "downloading") {
    const done = status.doneBytes ?? 0;
    const total = status.totalBytes ?? 0;
    return (
      <div class="model-download" data-state="downloading">
        <div class="model-progress-row">
          <progress
            class="model-progress"
            max={100}
            value={downloadPercent(done, total)}
            aria-label={translate("models.progress.label")}
          />
          <Button label={translate("models.cancel")} onClick={() => void cancelModelDownload<unknown>(feature).catch(() => {})} />
        </div>
        <p class="model-line" role="status">
          {translate("models.downloading", { done: formatBytes(done), total: formatBytes(total) })}
        </p>
      </div>
    );
  }
  const failure = status.state === "failed" ? failureText(status) : null;
  // An attempt that wrote nothing has nothing to continue from.
  const stopped = status.state === "missing" && typeof status.partialBytes === "number" && status.partialBytes > 0;
  return (
    <div class="model-download" data-state={status.state}>
      <p class="model-line">{translate("models.needed")}</p>
      {stopped && (
        <p class="model-line" data-stopped>
          {translate("models.stopped", { done: formatBytes(status.partialBytes ?? 0), total: formatBytes(status.totalBytes ?? 0) })}
        </p>
      )}
      {failure && (
        <p class="model-failure" role="alert">
          {failure}
        </p>
      )}
      <div class="model-actions">
        <Button
          variant="primary"
          label={translate(status.state === "failed" ? "models.retry" : "models.download")}
          disabled={diskFull}
          onClick={start}
        />
      </div>
    </div>
  );
}

interface ChatsSetting {
  keep: boolean;
  saved: number;
}

const announceChatsChanged = (): void => {
  globalThis.dispatchEvent(new Event(CHATS_CHANGED_EVENT));
};

export function KeepChatsSwitch({ deleteAll = true }: { deleteAll?: boolean }) {
  const [setting, setSetting] = useState<ChatsSetting | null | "failed">(null);
  const [failed, setFailed] = useState(false);
  const busy = useRef(false);

  useEffect(() => {
    let live = true;
    const load = (): void => {
      chatsSetting<unknown>()
        .then((answer) => {
          if (!live) return;
          const s = answer as Partial<ChatsSetting> | null;
          setSetting(s && typeof s.keep === "boolean" ? { keep: s.keep, saved: typeof s.saved === "number" ? s.saved : 0 } : "failed");
        })
        .catch(() => live && setSetting("failed"));
    };
    load();
    globalThis.addEventListener(CHATS_CHANGED_EVENT, load);
    return () => {
      live = false;
      globalThis.removeEventListener(CHATS_CHANGED_EVENT, load);
    };
  }, []);

  if (setting === null || setting === "failed") return null;

  const flip = async (on: boolean): Promise<void> => {
    if (busy.current) return;
    busy.current = true;
    setFailed(false);
    const confirm =
      !on && setting.saved > 0
        ? {
            title: translate("chats.off.title"),
            message: translate("chats.off.body", { count: setting.saved }),
            confirm: translate("chats.off.delete"),
            cancel: translate("chats.off.keep"),
          }
        : null;
    try {
      if (stateWord(await setKeepChats<unknown>(on, confirm)) === "failed") setFailed(true);
      announceChatsChanged();
    } catch {
      setFailed(true);
    } finally {
      busy.current = false;
    }
  };

  const removeAll = async (): Promise<void> => {
    setFailed(false);
    try {
      const state = stateWord(
        await chatDeleteAll<unknown>({
          title: translate("chats.deleteAll.title", { count: setting.saved }),
          message: translate("chats.deleteAll.body"),
          confirm: translate("chats.deleteAll.confirm"),
          cancel: translate("chat.delete.cancel"),
        }),
      );
      if (state === "failed") setFailed(true);
      else if (state === "deleted" || state === "notFound") announceChatsChanged();
    } catch {
      setFailed(true);
    }
  };

  return (
    <div class="keep-chats">
      <SettingRow label={translate("chats.keep")} hint={translate("chats.keep.hint")} on={setting.keep} onChange={(on) => void flip(on)} />
      {deleteAll && setting.saved > 0 && (
        <div class="setting-row">
          <span class="setting-label">{translate("chats.saved", { count: setting.saved })}</span>
          <Button label={translate("chats.deleteAll")} onClick={() => void removeAll()} />
        </div>
      )}
      <FailureLine text={failed ? translate("chats.failed") : null} />
    </div>
  );
}

interface CrashReport {
  at: number;
  sent: boolean;
  text: string;
}

interface CrashReports {
  enabled: boolean;
  canSend: boolean;
  reports: CrashReport[];
}

function readReports(answer: unknown): CrashReports | null {
  const a = answer as Partial<CrashReports> | null;
  if (!a || typeof a.enabled !== "boolean") return null;
  const reports = Array.isArray(a.reports)
    ? a.reports.filter((r): r is CrashReport => !!r && typeof r.at === "number" && typeof r.text === "string")
    : [];
  return { enabled: a.enabled, canSend: a.canSend === true, reports };
}

export function CrashReportsSwitch({ list = true }: { list?: boolean }) {
  const [reports, setReports] = useState<CrashReports | null | "failed">(null);
  const [failed, setFailed] = useState(false);
  const [open, setOpen] = useState(false);
  const live = useRef(true);

  const load = (): Promise<void> =>
    crashReports<unknown>()
      .then((answer) => {
        if (live.current) setReports(readReports(answer) ?? "failed");
      })
      .catch(() => {
        if (live.current) setReports("failed");
      });

  useEffect(() => {
    live.current = true;
    void load();
    return () => {
      live.current = false;
    };
  }, []);

  if (reports === null || reports === "failed") return null;

  const flip = async (on: boolean): Promise<void> => {
    setFailed(false);
    try {
      if ((await setCrashReports<unknown>(on)) === true) await load();
      else setFailed(true);
    } catch {
      setFailed(true);
    }
  };

  const mark = (r: CrashReport): string =>
    translate(r.sent ? "crash.sent" : reports.canSend ? "crash.waiting" : "crash.kept");

  return (
    <div class="crash-reports">
      <SettingRow label={translate("crash.label")} on={reports.enabled} onChange={(on) => void flip(on)} />
      <p class="setting-note">{translate(reports.canSend ? "crash.note" : "crash.note.devBuild")}</p>
      <FailureLine text={failed ? translate("crash.failed") : null} />
      {list && (
        <>
          <div class="setting-actions">
            <Button variant="ghost" label={translate(open ? "crash.hide" : "crash.view")} aria-expanded={open} onClick={() => setOpen((o) => !o)} />
          </div>
          {open &&
            (reports.reports.length === 0 ? (
              <p class="crash-none">{translate("crash.none")}</p>
            ) : (
              <ul class="crash-list">
                {reports.reports.map((r, i) => (
                  <li key={`${r.at}-${i}`}>
                    <p class="crash-when">
                      {formatDate(r.at)} · {mark(r)}
                    </p>
                    <pre class="crash-text" dir="ltr">
                      {r.text}
                    </pre>
                  </li>
                ))}
              </ul>
            ))}
        </>
      )}
    </div>
  );
}
