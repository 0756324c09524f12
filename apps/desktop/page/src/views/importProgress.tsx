// The running file import: how many of the picked files are in, and a Cancel that stops it
// between files. The page polls the native side only while an import it started runs.
import { useEffect, useRef, useState } from "preact/hooks";
import { cancelImport, importFiles, importState } from "../client";
import { translate } from "../i18n/catalog";
import { Button } from "../ui/controls";

export const IMPORT_POLL_MS = 500;

export interface ImportSummary {
  created: number;
  duplicates: number;
  skipped: number;
  failed: number;
  cancelled: boolean;
  noRoom?: number;
  diskFull?: boolean;
}

let importing = false;
const started = new Set<() => void>();
const ended = new Set<() => void>();

/** Whether an import started from this page is under way. */
export const isImporting = (): boolean => importing;

/**
 * Starts Add Files and tells the progress line to follow it; null when one runs already. A failed
 * call answers as one unreadable file.
 */
export async function addFiles(): Promise<ImportSummary | null> {
  if (importing) return null;
  importing = true;
  try {
    const answer = importFiles<ImportSummary>();
    started.forEach((follow) => follow());
    return await answer;
  } catch {
    return { created: 0, duplicates: 0, skipped: 0, failed: 1, cancelled: false };
  } finally {
    importing = false;
    // The line goes with the import's answer, not up to one poll later beside its summary.
    ended.forEach((hide) => hide());
  }
}

/** Whether an import started from this page runs, followed as it starts and ends. */
export function useImporting(): boolean {
  const [on, setOn] = useState(importing);
  useEffect(() => {
    const follow = () => setOn(true);
    const hide = () => setOn(false);
    started.add(follow);
    ended.add(hide);
    setOn(importing);
    return () => {
      started.delete(follow);
      ended.delete(hide);
    };
  }, []);
  return on;
}

interface Progress {
  done: number;
  total: number;
}

function progressOf(answer: unknown): Progress | null {
  if (!answer || typeof answer !== "object") return null;
  const a = answer as { state?: unknown; done?: unknown; total?: unknown };
  if (a.state !== "running") return null;
  return { done: typeof a.done === "number" ? a.done : 0, total: typeof a.total === "number" ? a.total : 0 };
}

export function ImportProgress() {
  const [progress, setProgress] = useState<Progress | null>(null);
  const alive = useRef(true);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);

  useEffect(() => {
    alive.current = true;
    // Bumped when the import ends: an answer to a poll sent before then is stale.
    let generation = 0;
    const read = async () => {
      timer.current = null;
      const asked = generation;
      let now: Progress | null = null;
      try {
        now = progressOf(await importState<unknown>());
      } catch {
        now = null;
      }
      if (!alive.current || asked !== generation) return;
      setProgress(now);
      // The dialog may still be open: keep looking while the import call is unanswered.
      if ((now || importing) && !timer.current) timer.current = setTimeout(() => void read(), IMPORT_POLL_MS);
    };
    const follow = () => {
      if (!timer.current) void read();
    };
    const hide = () => {
      generation += 1;
      if (timer.current) clearTimeout(timer.current);
      timer.current = null;
      setProgress(null);
    };
    started.add(follow);
    ended.add(hide);
    if (importing) follow();
    return () => {
      alive.current = false;
      started.delete(follow);
      ended.delete(hide);
      if (timer.current) clearTimeout(timer.current);
    };
  }, []);

  if (!progress) return null;
  const text = translate("import.progress", { done: progress.done, total: progress.total });
  return (
    <div class="import-progress">
      <p role="status">{text}</p>
      <progress max={Math.max(1, progress.total)} value={progress.done} aria-label={text} />
      <Button label={translate("import.cancel")} onClick={() => void cancelImport().catch(() => {})} />
    </div>
  );
}
