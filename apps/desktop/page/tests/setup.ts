import { afterEach, beforeEach, vi } from "vitest";
import { setTransport } from "../src/bridge";
import { setLocale } from "../src/i18n/catalog";
import { rebuildFormats } from "../src/i18n/format";
import { setPlatform } from "../src/platform";


beforeEach(() => {
  // jsdom plays nothing; a player's pause and load are no-ops here instead of "not implemented".
  vi.spyOn(HTMLMediaElement.prototype, "pause").mockImplementation(() => undefined);
  vi.spyOn(HTMLMediaElement.prototype, "load").mockImplementation(() => undefined);
  process.env.TZ = "UTC";
  localStorage.clear();
  setPlatform("mac");
  setLocale("en");
  rebuildFormats();
});

afterEach(() => {
  setTransport(null);
  vi.useRealTimers();
  vi.restoreAllMocks();
});
