// The right-hand pane of the search view and the timeline: the selected item in full, why it was
// found, its picture, text or recording, related items and the actions on it. Everything from the
// user's files is rendered as text.
import { useEffect, useRef, useState } from "preact/hooks";
import { exportMemory, mediaAddress, memoryView, relatedMemories, resourceUrl } from "../../client";
import { sendCommand } from "../../commandBus";
import { familyKey, translate, translateDynamic, type MessageKey } from "../../i18n/catalog";
import { formatDuration } from "../../i18n/format";
import { Button, IconButton } from "../../ui/controls";
import { isMarkdownName, ItemTitle, itemMetaLine, KindGlyph, ReasonChip, Snippet, titleText, type Item } from "../../ui/rows";
import { stripMarkdown } from "../../ui/markdown";
import { confirmForget, type OriginalActions } from "./actions";

export const TRANSCRIPT_POLL_MS = 4000;
const PICTURE_KINDS = new Set(["image", "screenshot"]);
const MEDIA_KINDS = new Set(["audio", "video", "voice_note"]);

export interface Segment {
  startMs: number;
  text: string;
}

export interface MemoryView {
  state: string;
  title?: string | null;
  content?: { kind?: string; video?: boolean; playable?: boolean; needsCodec?: boolean; text?: string };
  imageText?: string | null;
  transcript?: Segment[];
  transcriptState?: string | null;
}

/** A note of the pane: a failure in the danger colour, an outcome quiet. */
function NoteLine({ failure, text }: { failure: boolean; text: string }) {
  return (
    <p class={failure ? "status-line alert" : "status-line"} role={failure ? "alert" : "status"}>
      {text}
    </p>
  );
}

/**
 * The address the player streams a recording from. The web view's player cannot read a custom
 * scheme, so the native side streams the recording over loopback to this window alone; the player
 * reads ranges as it plays and seeks, so nothing is held whole in the page. Without an address the
 * media scheme's own address is used, and the player shows its error state.
 */
export function useMediaSource(id: string, playable: boolean): string | null {
  const [source, setSource] = useState<string | null>(null);
  useEffect(() => {
    setSource(null);
    if (!playable) return;
    let live = true;
    const direct = () => resourceUrl(id, "fennu-media");
    mediaAddress(id).then(
      (address) => live && setSource(typeof address === "string" && address !== "" ? address : direct()),
      () => live && setSource(direct()),
    );
    return () => {
      live = false;
    };
  }, [id, playable]);
  return source;
}

/** Stops a player's read at once: a detached element would otherwise read on until collected. */
function release(el: HTMLMediaElement): void {
  el.pause();
  el.removeAttribute("src");
  el.load();
}

export interface MediaPlayerProps {
  id: string;
  video: boolean;
  playable: boolean;
  moment: number | null;
  segments: readonly Segment[];
  transcriptState: string | null | undefined;
}

export function MediaPlayer({ id, video, playable, moment, segments, transcriptState }: MediaPlayerProps) {
  const player = useRef<HTMLMediaElement>(null);
  const source = useMediaSource(id, playable);
  const seek = (ms: number, play: boolean) => {
    const el = player.current;
    if (!el) return;
    el.currentTime = ms / 1000;
    if (play) el.play()?.catch(() => undefined);
  };
  useEffect(() => {
    const el = player.current;
    if (!el || moment == null) return;
    if (el.readyState >= 1) seek(moment, false);
    else {
      const once = () => seek(moment, false);
      el.addEventListener("loadedmetadata", once, { once: true });
      return () => el.removeEventListener("loadedmetadata", once);
    }
  }, [id, moment, source]);
  useEffect(() => {
    const el = player.current;
    return () => {
      if (el) release(el);
    };
  }, [source]);
  const Tag = video ? "video" : "audio";
  return (
    <div class="media-player">
      {playable ? (
        source ? (
          <Tag
            ref={player as never}
            key={source}
            class="media"
            controls
            preload="metadata"
            crossOrigin="anonymous"
            src={source}
            data-media-id={id}
          />
        ) : null
      ) : (
        <p class="muted">{translate("viewer.audioDeleted")}</p>
      )}
      {segments.length > 0 ? (
        <>
          <h3 class="detail-heading">{translate("viewer.transcript")}</h3>
          <ol class="transcript">
            {segments.map((s, i) => {
              const time = formatDuration(s.startMs);
              return (
                <li key={i}>
                  {playable ? (
                    <button
                      type="button"
                      class="transcript-time"
                      aria-label={translate("viewer.playFrom", { time })}
                      title={translate("viewer.playFrom", { time })}
                      onClick={() => seek(s.startMs, true)}
                    >
                      {time}
                    </button>
                  ) : (
                    <span class="transcript-time muted">{time}</span>
                  )}
                  <span dir="auto">{s.text}</span>
                </li>
              );
            })}
          </ol>
        </>
      ) : transcriptState && familyKey("transcript", transcriptState) !== null ? (
        <p class="muted" role="status">
          {translateDynamic(`transcript.${transcriptState}`)}
        </p>
      ) : null}
    </div>
  );
}

const isFound = (v: unknown): v is MemoryView =>
  !!v && typeof v === "object" && (v as { state?: unknown }).state === "found";

export function DetailPreview({ hit, glance }: { hit: Item; glance: boolean }) {
  const [view, setView] = useState<MemoryView | null>(null);
  const [failed, setFailed] = useState(false);
  const [asked, setAsked] = useState(false);
  const kind = hit.sourceType;
  useEffect(() => {
    setView(null);
    setFailed(false);
    setAsked(false);
    if (!(PICTURE_KINDS.has(kind) || MEDIA_KINDS.has(kind) || glance)) return;
    let live = true;
    memoryView(hit.id)
      .then((v) => live && isFound(v) && setView(v))
      .catch(() => undefined)
      .finally(() => live && setAsked(true));
    return () => {
      live = false;
    };
  }, [hit.id]);
  useEffect(() => {
    if (view?.transcriptState !== "pending") return;
    let live = true;
    const timer = setInterval(() => {
      memoryView(hit.id).then(
        (v) => live && isFound(v) && v.transcriptState !== "pending" && setView(v),
        () => undefined,
      );
    }, TRANSCRIPT_POLL_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [hit.id, view?.transcriptState]);

  const content = view?.content;
  // Without a viewer answer a recording still plays: its kind says which player.
  if (content?.kind === "media" || (!view && asked && MEDIA_KINDS.has(kind)))
    return (
      <MediaPlayer
        id={hit.id}
        video={content ? !!content.video : kind === "video"}
        playable={content?.playable !== false}
        moment={hit.momentMs ?? null}
        segments={view?.transcript ?? []}
        transcriptState={view?.transcriptState}
      />
    );
  if (PICTURE_KINDS.has(kind)) {
    return (
      <>
        {content?.kind === "image" && content.needsCodec && <p class="muted">{translate("viewer.heicNeedsCodec")}</p>}
        {glance && !failed && (
          <>
            <h3 class="detail-heading">{translate("detail.picture")}</h3>
            <img
              class="detail-picture"
              src={resourceUrl(hit.id, "fennu-thumb")}
              alt={titleText(hit.title)}
              draggable={false}
              onError={() => setFailed(true)}
            />
          </>
        )}
        {view?.imageText && (
          <>
            <h3 class="detail-heading">{translate("viewer.imageText")}</h3>
            <p class="detail-text clamp-12" dir="auto">
              {view.imageText}
            </p>
          </>
        )}
      </>
    );
  }
  if (glance && content?.kind === "text" && content.text && content.text.trim() !== "") {
    const head = content.text.slice(0, 700);
    return (
      <>
        <h3 class="detail-heading">{translate("detail.beginning")}</h3>
        <p class="detail-text clamp-8" dir="auto">
          {isMarkdownName(view?.title ?? "") ? stripMarkdown(head) : head}
        </p>
      </>
    );
  }
  return null;
}

export function RelatedList({ id, onOpen }: { id: string; onOpen: (id: string) => void }) {
  const [items, setItems] = useState<Item[]>([]);
  useEffect(() => {
    setItems([]);
    let live = true;
    relatedMemories<Item[]>(id).then(
      (list) => live && Array.isArray(list) && setItems(list),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [id]);
  if (items.length === 0) return null;
  return (
    <section class="related">
      <h3 class="detail-heading">{translate("related.title")}</h3>
      {items.map((item) => (
        <button type="button" class="related-item" key={item.id} title={translate("related.open")} onClick={() => onOpen(item.id)}>
          <span class="item-tile small">
            <KindGlyph kind={item.sourceType} />
          </span>
          <span class="row-main">
            <span class="row-title" dir="auto">
              <ItemTitle title={item.title} />
            </span>
            <span class="row-meta">{itemMetaLine({ ...item, momentMs: null, snippet: null, reasons: null })}</span>
          </span>
        </button>
      ))}
    </section>
  );
}

const BinGlyph = () => (
  <svg width="16" height="16" viewBox="0 0 16 16" fill="none" stroke="currentColor" stroke-width="1.4" aria-hidden="true">
    <path d="M2.5 4h11M6 4V2.5h4V4M4 4l.8 9.5h6.4L12 4" />
  </svg>
);

export interface ResultDetailProps {
  hit: Item | null;
  onOpen: (id: string) => void;
  onForgotten: () => void;
  actions: OriginalActions;
}

export function ResultDetail({ hit, onOpen, onForgotten, actions }: ResultDetailProps) {
  const [exporting, setExporting] = useState(false);
  // A part-written export names the file and where its whole copy is.
  const [note, setNote] = useState<MessageKey | { name: string; path: string } | null>(null);
  useEffect(() => setNote(null), [hit?.id]);
  if (!hit) {
    return (
      <aside class="detail-pane empty">
        <p class="muted">{translate("detail.empty")}</p>
      </aside>
    );
  }
  const title = titleText(hit.title);
  const reasons = hit.reasons ?? [];
  const glance = !hit.snippet && reasons.length === 0;
  const doExport = () => {
    setExporting(true);
    setNote(null);
    exportMemory(hit.id)
      .then(
        (a) => {
          const reply = a as { state?: string; reason?: unknown; name?: unknown; kept?: unknown } | null;
          const state = reply?.state;
          if (state === "saved") setNote("viewer.exported");
          else if (state === "unavailable") setNote("viewer.unavailable");
          else if (state === "failed" && typeof reply?.kept === "string" && reply.kept !== "")
            setNote({ name: typeof reply.name === "string" ? reply.name : "", path: reply.kept });
          else if (state === "failed") setNote(reply?.reason === "diskFull" ? "export.diskFull" : "viewer.export.failed");
        },
        () => setNote("viewer.export.failed"),
      )
      .finally(() => setExporting(false));
  };
  const doForget = () => {
    confirmForget(hit.id, hit.title).then((state) => {
      if (state === "deleted" || state === "notFound") onForgotten();
      else if (state === "failed") setNote("forget.failed");
    });
  };
  return (
    <section class="detail-pane" aria-label={title} data-detail-id={hit.id}>
      <header class="detail-header">
        <h2 class="detail-title" dir="auto">
          <ItemTitle title={hit.title} />
        </h2>
        <p class="row-meta">{itemMetaLine(hit)}</p>
        {reasons.length > 0 && (
          <p class="row-reasons">
            {reasons.map((r, i) => (
              <ReasonChip key={`${r}-${i}`} reason={r} />
            ))}
          </p>
        )}
      </header>
      <div class="detail-actions">
        <Button variant="primary" label={translate("original.open")} title={translate("original.open.hint")} disabled={actions.busy} onClick={actions.open} />
        <Button label={translate("original.show")} title={translate("original.show.hint")} disabled={actions.busy} onClick={actions.show} />
        <Button label={translate(exporting ? "viewer.exporting" : "viewer.export")} disabled={exporting} aria-busy={exporting} onClick={doExport} />
        <Button
          variant="ghost"
          label={translate("similar.find")}
          title={translate("similar.hint")}
          onClick={() => sendCommand({ kind: "findSimilar", id: hit.id, title: hit.title ?? null })}
        />
        <span class="detail-separator" />
        <IconButton label={translate("forget.hint")} icon={<BinGlyph />} class="forget-button" onClick={doForget} />
      </div>
      {note && <NoteLine failure={note !== "viewer.exported"} text={typeof note === "string" ? translate(note) : translate("viewer.export.partial", note)} />}
      {actions.note && <NoteLine failure={actions.note !== "original.openedCopy"} text={translate(actions.note)} />}
      {hit.snippet && (
        <>
          <h3 class="detail-heading">{translate("detail.passage")}</h3>
          <Snippet text={hit.snippet} lines={4} markdown={isMarkdownName(hit.title ?? "")} />
        </>
      )}
      <DetailPreview hit={hit} glance={glance} />
      {reasons.length > 0 && (
        <>
          <h3 class="detail-heading">{translate("why.title")}</h3>
          <ul class="why-list">
            {reasons.map((r, i) => {
              const key = familyKey("why", r);
              return key ? <li key={`${r}-${i}`}>✓ {translateDynamic(key)}</li> : null;
            })}
          </ul>
        </>
      )}
      <RelatedList id={hit.id} onOpen={onOpen} />
    </section>
  );
}
