// The windows' views. Each is built out by its own feature; until then a window shows its title
// bar and the mark, so routing, theming and errors can be exercised end to end.
import type { ComponentChildren } from "preact";
import iconUrl from "../generated/128x128@2x.png";
import { TitleBar } from "../ui/controls";
import { LogoMark } from "../ui/LogoMark";

function Shell({ name, children }: { name: string; children?: ComponentChildren }) {
  return (
    <div class="placeholder-view" data-view={name}>
      <TitleBar inset>
        <span data-drag="">Fennu</span>
      </TitleBar>
      <LogoMark size={56} />
      {children}
    </div>
  );
}

export { MainView } from "./main";
export { RecorderView } from "./recorder";
export const QuickSearchView = () => <Shell name="QuickSearchView" />;
export { CaptureOverlay, CaptureToast } from "./capture";

export function AboutView() {
  return (
    <div class="placeholder-view" data-view="AboutView">
      <TitleBar>
        <span data-drag="">Fennu</span>
      </TitleBar>
      <img class="app-icon" src={iconUrl} width={128} height={128} alt="" draggable={false} />
    </div>
  );
}
