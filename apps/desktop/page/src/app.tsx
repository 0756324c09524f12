// Start-up of every window: document language and direction, platform, theme, zoom, then the view
// its label picks, mounted inside the error boundary.
import type { ComponentType } from "preact";
import { render } from "preact";
import { windowLabel } from "./bridge";
import { loadBuildChannel } from "./buildChannel";
import { direction, initLocale, locale, PSEUDO_LOCALE } from "./i18n/catalog";
import { platform } from "./platform";
import { reportPageError, WindowErrorBoundary } from "./errors";
import { watchTheme } from "./theme";
import { startTextZoom } from "./zoom";
import { AboutView, CaptureOverlay, CaptureToast, MainView, QuickSearchView, RecorderView } from "./views/placeholders";

const VIEWS: Readonly<Record<string, ComponentType>> = {
  quick: QuickSearchView,
  capture: CaptureOverlay,
  toast: CaptureToast,
  recorder: RecorderView,
  about: AboutView,
};

/** The view for a window label; `main` and any unknown label get the main view. */
export function viewForLabel(label: string): ComponentType {
  return Object.prototype.hasOwnProperty.call(VIEWS, label) ? VIEWS[label]! : MainView;
}

export { loadedBuildChannel } from "./buildChannel";

export async function start(): Promise<void> {
  initLocale();
  const root = document.documentElement;
  root.lang = locale() === PSEUDO_LOCALE ? "en" : locale();
  root.dir = direction();
  root.setAttribute("data-platform", platform());
  watchTheme();
  startTextZoom();

  const label = windowLabel();
  const View = viewForLabel(label);
  const isMain = label === "main";
  if (isMain) {
    globalThis.addEventListener("error", (event) => reportPageError(event.error));
    globalThis.addEventListener("unhandledrejection", (event) => reportPageError(event.reason));
  }
  const mount = document.getElementById("root");
  if (!mount) return;
  if (isMain) await loadBuildChannel();
  render(
    <WindowErrorBoundary onError={isMain ? reportPageError : undefined}>
      <View />
    </WindowErrorBoundary>,
    mount,
  );
}
