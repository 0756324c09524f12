import { afterEach, beforeEach, vi } from "vitest";
import { setTransport } from "../src/bridge";
import { setLocale } from "../src/i18n/catalog";
import { rebuildFormats } from "../src/i18n/format";
import { setPlatform } from "../src/platform";


beforeEach(() => {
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
