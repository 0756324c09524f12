// The about window: the icon, the product name, the version and the copyright line the native
// side reports. A press on the background moves the window.
import { useEffect, useState } from "preact/hooks";
import iconUrl from "../generated/128x128@2x.png";
import { aboutInfo, startWindowDrag } from "../client";
import { translate } from "../i18n/catalog";

export interface AboutInfo {
  name: string;
  version: string;
  copyright?: string | null;
}

function readAbout(answer: unknown): AboutInfo | null {
  if (!answer || typeof answer !== "object") return null;
  const a = answer as Record<string, unknown>;
  if (typeof a.name !== "string" || typeof a.version !== "string") return null;
  return { name: a.name, version: a.version, copyright: typeof a.copyright === "string" ? a.copyright : null };
}

export function AboutView() {
  const [info, setInfo] = useState<AboutInfo | null>(null);
  const [answered, setAnswered] = useState(false);
  useEffect(() => {
    aboutInfo()
      .then(
        (a) => setInfo(readAbout(a)),
        () => setInfo(null),
      )
      .finally(() => setAnswered(true));
  }, []);
  const onMouseDown = (e: MouseEvent) => {
    if (e.button !== 0) return;
    const target = e.target as HTMLElement | null;
    if (target?.closest("h1, p")) return;
    startWindowDrag().catch(() => undefined);
  };
  return (
    // Until the answer the window waits to be shown (`data-drawing`), then shows it whole.
    <div class="about-view" data-view="AboutView" data-drawing={answered ? undefined : ""} onMouseDown={onMouseDown}>
      <img class="about-icon" src={iconUrl} width={128} height={128} alt="" draggable={false} />
      {info && (
        <>
          <h1 class="about-name">{info.name}</h1>
          <p class="about-version">{translate("about.version", { version: info.version })}</p>
          {info.copyright ? <p class="about-copyright">{info.copyright}</p> : null}
        </>
      )}
    </div>
  );
}
