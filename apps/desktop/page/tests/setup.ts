import { afterAll, afterEach, beforeEach, vi } from "vitest";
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

// Preact runs effects after the next frame, with a 35 ms timer beside the frame request; one still
// pending when a file ends fires after jsdom is gone and calls a cancelAnimationFrame that no longer
// exists. Timers fire in order of their due time, so a later one outlasts it.
afterAll(() => new Promise<void>((resolve) => setTimeout(resolve, 50)));
