// The library filters shared by the sidebar, the search view's kind chips and the timeline.
import type { MessageKey } from "../../i18n/catalog";

export type LibraryFilter = "documents" | "photos" | "recordings" | "screenshots" | "voiceNotes";
export type TimelineFilterName = "all" | LibraryFilter;

export const LIBRARY_FILTERS: readonly { name: LibraryFilter; label: MessageKey; kinds: readonly string[]; icon: string }[] = [
  { name: "documents", label: "timeline.documents", kinds: ["document"], icon: "document" },
  { name: "photos", label: "timeline.photos", kinds: ["image"], icon: "image" },
  { name: "recordings", label: "timeline.recordings", kinds: ["audio", "video"], icon: "audio" },
  { name: "screenshots", label: "timeline.screenshots", kinds: ["screenshot"], icon: "screenshot" },
  { name: "voiceNotes", label: "timeline.voiceNotes", kinds: ["voice_note"], icon: "voice_note" },
];

/** The filter an item kind falls under; unknown kinds count as documents. */
export function filterOfKind(kind: string): LibraryFilter {
  return LIBRARY_FILTERS.find((f) => f.kinds.includes(kind))?.name ?? "documents";
}
