// The Library tab of the settings: watched folders, storage, export and activity. Each section
// reads when it is shown and forgets everything when it is dropped.
import type { ComponentChildren } from "preact";
import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import {
  addWatchedFolder,
  cancelExport,
  exportLibrary,
  exportNames,
  exportState,
  libraryInfo,
  removeWatchedFolder,
  setFolderKeepCopy,
  showExport,
  watchedFolders,
} from "../../client";
import { onCommand } from "../../commandBus";
import { translate, translateDynamic, type MessageKey } from "../../i18n/catalog";
import { dayHeading, formatBytes } from "../../i18n/format";
import { Button, Switch } from "../../ui/controls";

export interface WatchedFolder {
  id: string;
  name: string;
  files: number;
  keepCopy: boolean;
}

interface LibraryInfo {
  state: string;
  databaseBytes?: number;
  filesBytes?: number;
  modelBytes?: number;
  byKind?: Array<{ kind: string; count: number }>;
  copies?: number;
  inPlace?: number;
  partialIndex?: number;
  waitingForRoom?: number;
  activity?: Array<{ hour: number; event: string; count: number }>;
}

interface ExportState {
  state: string;
  done?: number;
  total?: number;
  copied?: number;
  folder?: string;
  listed?: number;
  missing?: number;
  // Items the chosen disk refused, by why; absent when none.
  tooLarge?: number;
  nameRefused?: number;
  notWritten?: number;
  reason?: string;
}

export const WATCH_POLL_MS = 5000;
export const EXPORT_POLL_MS = 500;

function Section({ id, title, body, children }: { id: string; title: string; body: string; children: ComponentChildren }) {
  return (
    <section class="settings-section" aria-labelledby={id}>
      <h2 id={id} class="section-heading">
        {title}
      </h2>
      <p class="settings-section-body">{body}</p>
      <div class="settings-panel">{children}</div>
    </section>
  );
}

const isFolder = (v: unknown): v is WatchedFolder =>
  !!v && typeof v === "object" && typeof (v as WatchedFolder).id === "string" && typeof (v as WatchedFolder).name === "string";

function stateOf(answer: unknown): string | null {
  return answer && typeof answer === "object" && typeof (answer as { state?: unknown }).state === "string"
    ? (answer as { state: string }).state
    : null;
}

function reasonOf(answer: unknown): unknown {
  return answer && typeof answer === "object" ? (answer as { reason?: unknown }).reason : undefined;
}

function FolderIcon() {
  return (
    <svg class="folder-icon" width="16" height="16" viewBox="0 0 16 16" aria-hidden="true">
      <path d="M1.5 3.5h4l1.5 1.5h7.5v8h-13z" fill="none" stroke="currentColor" stroke-width="1.2" stroke-linejoin="round" />
    </svg>
  );
}

/** The watched-folder list; also the third step of the welcome flow. */
export function WatchedFolders({ onChanged }: { onChanged?: () => void }) {
  const [folders, setFolders] = useState<WatchedFolder[] | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const alive = useRef(true);
  const request = useRef(0);

  const read = useCallback(async () => {
    const mine = ++request.current;
    let list: WatchedFolder[] = [];
    try {
      const answer = await watchedFolders<unknown>();
      list = Array.isArray(answer) ? answer.filter(isFolder) : [];
    } catch {
      list = [];
    }
    if (alive.current && mine === request.current) setFolders(list);
  }, []);

  useEffect(() => {
    alive.current = true;
    void read();
    const timer = setInterval(() => void read(), WATCH_POLL_MS);
    return () => {
      alive.current = false;
      clearInterval(timer);
    };
  }, [read]);
  onCommand("libraryChanged", () => void read());

  const changed = async () => {
    await read();
    onChanged?.();
  };

  const add = async () => {
    setFailure(null);
    try {
      const s = stateOf(await addWatchedFolder<unknown>());
      if (s === "duplicate") setFailure(translate("watch.duplicate"));
      else if (s === "failed") setFailure(translate("watch.failed"));
    } catch {
      setFailure(translate("watch.failed"));
      return;
    }
    await changed();
  };

  const remove = async (folder: WatchedFolder) => {
    setFailure(null);
    try {
      const s = stateOf(
        await removeWatchedFolder<unknown>(folder.id, {
          title: translate("watch.remove.title", { name: folder.name }),
          message: translate("watch.remove.body"),
          confirm: translate("watch.remove.confirm"),
          cancel: translate("forget.cancel"),
        }),
      );
      if (s === "failed") setFailure(translate("watch.failed"));
    } catch {
      setFailure(translate("watch.failed"));
      return;
    }
    await changed();
  };

  const keepCopy = async (folder: WatchedFolder, on: boolean) => {
    try {
      if ((await setFolderKeepCopy<unknown>(folder.id, on)) === true) {
        await changed();
        return;
      }
    } catch {
      // shown below
    }
    setFailure(translate("watch.failed"));
  };

  return (
    <div class="watched-folders">
      {folders === null ? null : folders.length === 0 ? (
        <p class="watch-empty">{translate("watch.empty")}</p>
      ) : (
        <ul class="watch-list">
          {folders.map((folder) => (
            <li key={folder.id} class="watch-item">
              <div class="watch-row">
                <FolderIcon />
                <span class="watch-name" title={folder.name}>
                  {folder.name}
                </span>
                <span class="watch-count">{translate("watch.files", { count: folder.files })}</span>
                <Button
                  variant="ghost"
                  label={translate("watch.remove")}
                  aria-label={translate("watch.remove.named", { name: folder.name })}
                  onClick={() => void remove(folder)}
                />
              </div>
              <div class="watch-keep">
                <div class="watch-keep-text">
                  <span id={`keep-${folder.id}`}>
                    {translate("watch.keepCopy")}
                    <span class="visually-hidden"> {translate("watch.keepCopy.for", { name: folder.name })}</span>
                  </span>
                  <span id={`keep-hint-${folder.id}`} class="watch-hint">
                    {translate("watch.keepCopy.hint")}
                  </span>
                </div>
                <Switch
                  on={folder.keepCopy}
                  labelledBy={`keep-${folder.id}`}
                  describedBy={`keep-hint-${folder.id}`}
                  onChange={(on) => void keepCopy(folder, on)}
                />
              </div>
            </li>
          ))}
        </ul>
      )}
      <div class="watch-actions">
        <Button label={translate("watch.add")} onClick={() => void add()} />
        {failure ? (
          <span class="watch-failure" role="alert">
            {failure}
          </span>
        ) : null}
      </div>
    </div>
  );
}

/** Read when shown and again whenever `tick` changes; the last answer stays meanwhile. */
function useLibraryInfo(tick = 0): LibraryInfo | null {
  const [info, setInfo] = useState<LibraryInfo | null>(null);
  useEffect(() => {
    let alive = true;
    libraryInfo<LibraryInfo>()
      .then((answer) => alive && setInfo(answer && typeof answer === "object" ? answer : { state: "unavailable" }))
      .catch(() => alive && setInfo({ state: "unavailable" }));
    return () => {
      alive = false;
    };
  }, [tick]);
  return info;
}

const KIND_KEYS: Readonly<Record<string, MessageKey>> = {
  document: "storage.documents",
  image: "storage.photos",
  screenshot: "storage.screenshots",
  audio: "storage.audio",
  video: "storage.videos",
  voice_note: "storage.voiceNotes",
};

function StorageSection() {
  // Its counts follow the library's contents while shown, as the sidebar's do.
  const [changes, setChanges] = useState(0);
  onCommand("libraryChanged", () => setChanges((c) => c + 1));
  const info = useLibraryInfo(changes);
  let content: ComponentChildren;
  if (!info) content = <p>{translate("storage.loading")}</p>;
  else if (info.state !== "ready") content = <p>{translate("storage.unavailable")}</p>;
  else {
    const items = (count: number | undefined) => translate("storage.items", { count: count ?? 0 });
    const rows: Array<[string, string]> = [
      [translate("storage.library"), formatBytes((info.databaseBytes ?? 0) + (info.filesBytes ?? 0))],
      [translate("storage.models"), info.modelBytes ? formatBytes(info.modelBytes) : translate("storage.none")],
      ...(info.byKind ?? [])
        .filter((k) => KIND_KEYS[k.kind])
        .map((k): [string, string] => [translate(KIND_KEYS[k.kind]!), items(k.count)]),
      [translate("storage.copies"), items(info.copies)],
      [translate("storage.inPlace"), items(info.inPlace)],
    ];
    if (typeof info.partialIndex === "number")
      rows.push([
        translate("storage.partialIndex"),
        translate("storage.partialIndex.progress", { percent: Math.round(info.partialIndex * 100) }),
      ]);
    // Recordings and videos whose indexing waits until the disk has room for its work.
    if (typeof info.waitingForRoom === "number" && info.waitingForRoom > 0)
      rows.push([translate("storage.waitingForRoom"), translate("storage.waitingForRoom.items", { count: info.waitingForRoom })]);
    content = (
      <dl class="storage-list">
        {rows.map(([label, value]) => (
          <div class="storage-row" key={label}>
            <dt>{label}</dt>
            <dd>{value}</dd>
          </div>
        ))}
      </dl>
    );
  }
  return (
    <Section id="section-storage-title" title={translate("storage.title")} body={translate("storage.body")}>
      {content}
    </Section>
  );
}

let exportStarting = false;

function ExportSection() {
  const [state, setState] = useState<ExportState>({ state: "idle" });
  // A start that failed, and whether for want of room on the chosen disk.
  const [failed, setFailed] = useState<false | "failed" | "diskFull">(false);
  const [showFailed, setShowFailed] = useState(false);
  const alive = useRef(true);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const read = useCallback(async (): Promise<ExportState> => {
    let next: ExportState;
    try {
      const answer = await exportState<ExportState>();
      next = answer && typeof answer.state === "string" ? answer : { state: "failed" };
    } catch {
      next = { state: "failed" };
    }
    if (!alive.current) return next;
    setState(next);
    if (timer.current) clearTimeout(timer.current);
    if (next.state === "running") timer.current = setTimeout(() => void read(), EXPORT_POLL_MS);
    return next;
  }, []);

  useEffect(() => {
    alive.current = true;
    void read();
    return () => {
      alive.current = false;
      if (timer.current) clearTimeout(timer.current);
    };
  }, [read]);

  const start = async () => {
    if (exportStarting) return;
    exportStarting = true;
    setFailed(false);
    try {
      const answer = await exportLibrary<unknown>(
          {
            title: translate("export.confirm.title"),
            message: translate("export.confirm.body"),
            confirm: translate("export.confirm.ok"),
            cancel: translate("forget.cancel"),
          },
          exportNames(),
      );
      const s = stateOf(answer);
      if (s === "failed" || s === "busy") setFailed(reasonOf(answer) === "diskFull" ? "diskFull" : "failed");
      await read();
    } catch {
      setFailed("failed");
    } finally {
      exportStarting = false;
    }
  };

  onCommand("exportLibrary", () => {
    if (exportStarting) return;
    void read().then((s) => {
      if (s.state !== "running") void start();
    });
  });

  let content: ComponentChildren;
  if (state.state === "running") {
    const total = Math.max(1, state.total ?? 0);
    const text = translate("export.progress", { done: state.done ?? 0, total: state.total ?? 0 });
    content = (
      <>
        <div class="export-progress">
          <progress max={total} value={state.done ?? 0} aria-label={text} />
          <Button label={translate("export.cancel")} onClick={() => void cancelExport().catch(() => {}).then(() => read())} />
        </div>
        <p role="status">{text}</p>
      </>
    );
  } else {
    content = (
      <>
        {state.state === "finished" ? (
          <>
            <p>{translate("export.done", { count: state.copied ?? 0, folder: state.folder ?? "" })}</p>
            {(state.listed ?? 0) > 0 ? <p>{translate("export.listed", { count: state.listed })}</p> : null}
            {(state.missing ?? 0) > 0 ? <p>{translate("export.missing", { count: state.missing })}</p> : null}
            {(state.tooLarge ?? 0) > 0 ? <p>{translate("export.tooLarge", { count: state.tooLarge })}</p> : null}
            {(state.nameRefused ?? 0) > 0 ? <p>{translate("export.nameRefused", { count: state.nameRefused })}</p> : null}
            {(state.notWritten ?? 0) > 0 ? <p>{translate("export.notWritten", { count: state.notWritten })}</p> : null}
          </>
        ) : null}
        {state.state === "cancelled" ? <p>{translate("export.cancelled")}</p> : null}
        <div class="export-actions">
          <Button label={translate("export.start")} onClick={() => void start()} />
          {state.state === "finished" ? (
            <Button
              variant="ghost"
              label={translate("export.show")}
              onClick={() => {
                setShowFailed(false);
                showExport().then(
                  (shown) => shown === false && setShowFailed(true),
                  () => setShowFailed(true),
                );
              }}
            />
          ) : null}
          {showFailed && state.state === "finished" ? (
            <span class="watch-failure" role="alert">
              {translate("export.showFailed")}
            </span>
          ) : null}
          {failed || state.state === "failed" ? (
            <span class="watch-failure" role="alert">
              {translate(
                failed === "diskFull" || (!failed && state.reason === "diskFull") ? "export.diskFull" : "export.failed",
              )}
            </span>
          ) : null}
        </div>
      </>
    );
  }
  return (
    <Section id="section-export-title" title={translate("export.title")} body={translate("export.body")}>
      {content}
    </Section>
  );
}

const ACTIVITY_KEYS: Readonly<Record<string, string>> = {
  library_created: "activity.libraryCreated",
  memory_created: "activity.added",
  memory_exported: "activity.exported",
  memory_opened_copy: "activity.openedCopy",
  memory_forgotten: "activity.forgotten",
  folder_watched: "activity.folderWatched",
  folder_unwatched: "activity.folderUnwatched",
  privacy_on: "activity.privacyOn",
  privacy_off: "activity.privacyOff",
  library_exported: "activity.libraryExported",
  recovery_set: "activity.recoverySet",
  library_restored: "activity.libraryRestored",
  recording_deleted: "activity.recordingDeleted",
  chat_deleted: "activity.chatDeleted",
  all_chats_deleted: "activity.allChatsDeleted",
};

interface ActivityDay {
  first: number;
  events: Map<string, number>;
}

/** Activity rows grouped by local day (newest first), counts summed per event in first-seen order. */
export function groupActivity(rows: ReadonlyArray<{ hour: number; event: string; count: number }>): ActivityDay[] {
  const days = new Map<string, ActivityDay>();
  for (const row of rows) {
    const d = new Date(row.hour);
    const key = `${d.getFullYear()}-${d.getMonth()}-${d.getDate()}`;
    let day = days.get(key);
    if (!day) {
      day = { first: row.hour, events: new Map() };
      days.set(key, day);
    }
    day.events.set(row.event, (day.events.get(row.event) ?? 0) + row.count);
  }
  return [...days.values()].sort((a, b) => b.first - a.first);
}

function ActivitySection() {
  const info = useLibraryInfo();
  let content: ComponentChildren;
  if (!info) content = <p>{translate("storage.loading")}</p>;
  else if (info.state !== "ready") content = <p>{translate("storage.unavailable")}</p>;
  else {
    const days = groupActivity((info.activity ?? []).filter((r) => ACTIVITY_KEYS[r.event]));
    content =
      days.length === 0 ? (
        <p>{translate("activity.none")}</p>
      ) : (
        <ul class="activity-list">
          {days.map((day) => (
            <li key={day.first}>
              <h3 class="activity-day">{dayHeading(day.first, false)}</h3>
              <p>
                {[...day.events.entries()]
                  .map(([event, count]) => translateDynamic(ACTIVITY_KEYS[event]!, { count }))
                  .join(" · ")}
              </p>
            </li>
          ))}
        </ul>
      );
  }
  return (
    <Section id="section-activity-title" title={translate("activity.title")} body={translate("activity.body")}>
      {content}
    </Section>
  );
}

export function LibrarySettings({ onChanged }: { onChanged?: () => void }) {
  return (
    <div class="library-settings" data-view="LibrarySettings">
      <Section id="section-watch-title" title={translate("watch.title")} body={translate("watch.body")}>
        <WatchedFolders onChanged={onChanged} />
      </Section>
      <StorageSection />
      <ExportSection />
      <ActivitySection />
    </div>
  );
}
