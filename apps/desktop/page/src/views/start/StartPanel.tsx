// The search view's body while the field is empty: the newest items, example searches and the
// Quick Search shortcut.
import { useEffect, useState } from "preact/hooks";
import { shortcuts, timeline } from "../../client";
import { translate, type MessageKey } from "../../i18n/catalog";
import { shortcutLabel } from "../../platform";
import { ItemTitle, itemMetaLine, KindGlyph, type Item } from "../../ui/rows";

const MEANING_EXAMPLES: readonly [MessageKey, MessageKey][] = [
  ["start.example.photos", "start.example.photos.about"],
  ["start.example.screenshot", "start.example.screenshot.about"],
  ["tips.exclude.example", "tips.exclude"],
];
const WORD_EXAMPLES: readonly [MessageKey, MessageKey][] = [
  ["tips.phrase.example", "tips.phrase"],
  ["tips.either.example", "tips.either"],
  ["tips.exclude.example", "tips.exclude"],
];
export const START_RECENT = 5;

export interface StartPanelProps {
  empty: boolean;
  meaning: boolean;
  tick: number;
  onTry: (text: string) => void;
  onOpen: (id: string) => void;
}

export function StartPanel({ empty, meaning, tick, onTry, onOpen }: StartPanelProps) {
  const [recent, setRecent] = useState<Item[]>([]);
  const [shortcut, setShortcut] = useState<string | null>(null);
  useEffect(() => {
    if (empty) return setRecent([]);
    let live = true;
    timeline<{ state?: string; items?: Item[] }>("all", null).then(
      (page) => live && setRecent(page?.state === "page" && Array.isArray(page.items) ? page.items.slice(0, START_RECENT) : []),
      () => live && setRecent([]),
    );
    return () => {
      live = false;
    };
  }, [empty, tick]);
  useEffect(() => {
    let live = true;
    shortcuts<{ quickSearch?: string | null }>().then(
      (s) => live && setShortcut(typeof s?.quickSearch === "string" && s.quickSearch !== "" ? s.quickSearch : null),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, []);
  return (
    <div class="start-panel">
      {empty && (
        <section>
          <h2>{translate("library.empty.title")}</h2>
          <p class="muted">{translate("library.empty.body")}</p>
        </section>
      )}
      {recent.length > 0 && (
        <section>
          <h3 class="section-heading">{translate("start.recent")}</h3>
          {recent.map((item) => (
            <button type="button" class="start-item" key={item.id} onClick={() => onOpen(item.id)}>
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
      )}
      {!empty && (
        <section>
          <h3 class="section-heading">{translate("start.try")}</h3>
          {(meaning ? MEANING_EXAMPLES : WORD_EXAMPLES).map(([example, about]) => (
            <button type="button" class="start-example" key={example} onClick={() => onTry(translate(example))}>
              <code dir="ltr">{translate(example)}</code>
              <span class="muted">{translate(about)}</span>
            </button>
          ))}
        </section>
      )}
      {shortcut && (
        <p class="start-quick muted">
          {translate("start.quick")} <kbd>{shortcutLabel(shortcut)}</kbd>
        </p>
      )}
    </div>
  );
}
