// The views of the six windows, in one place for the start-up's routing by window label.
export { MainView } from "./main";
export { RecorderView } from "./recorder";
export { QuickSearchView } from "./quick";
export { AboutView } from "./about";
export { CaptureOverlay, CaptureToast } from "./capture";
