// Keys that work in every window, pressed on the real X server as the user's keyboard gives them:
// Ctrl+Q quits from the quick-search panel, the About window, the capture overlay and the preview
// as it does from the main window; Ctrl+W closes the window it is pressed in, and Escape closes the
// About window, the panel and the preview, as the desktop's own applications do. Each window gets
// its key once its page runs (the log tells, the application running with --automation), as a
// user presses it on a window already drawn.
import assert from "node:assert/strict";
import { execFileSync, spawn, spawnSync } from "node:child_process";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { APP, RESULTS, byDeadline, call, ended, logLines, shownWindows, startApp, waitFor, waitForRole } from "./harness.mjs";
import { makeLibrary } from "./library.mjs";

const xdotool = (...args) => execFileSync("xdotool", args, { encoding: "utf8" });
const press = (keys) => xdotool("key", "--clearmodifiers", keys);
const screen = (name) => execFileSync("import", ["-window", "root", join(RESULTS, `keys-${name}.png`)]);
const activate = (id) => xdotool("windowactivate", "--sync", id);

/** The log's lines since the application last started. */
function thisRun() {
  const lines = logLines();
  return lines.slice(lines.findLastIndex((l) => l.includes("--- Fennu ") && l.endsWith(" started")) + 1);
}
/** The calls the page of `role` has made to the native side in this run. */
const pageCalls = (role) => thisRun().filter((l) => l.includes("script message received") && l.endsWith(` window=${role}`)).length;

/** Waits until the window of `role` is shown and its page has made `calls` calls or more in this run. */
async function shownAndRunning(role, calls = 1) {
  await waitForRole(role);
  await waitFor(`the ${role} window's page to run`, () => pageCalls(role) >= calls, 100);
  return shownWindows().get(role);
}

/** Waits for the main window's page and the application menu it fills (the tray's texts come after). */
async function mainReady() {
  await shownAndRunning("main");
  await waitFor("the page's menu texts", () => thisRun().some((l) => l.includes("no tray watcher is running")), 100);
}

// Each window other than the main one, opened as the user opens it; gives its X window.
const opens = {
  // Its shortcut shows the panel made at start.
  quick: async () => {
    press("alt+shift+space");
    return shownAndRunning("quick");
  },
  // The application menu's first item.
  about: async () => {
    activate(shownWindows().get("main"));
    press("F10");
    press("Down");
    press("Return");
    return shownAndRunning("about");
  },
  // The region capture's shortcut; the overlay reads the capture each time it is shown.
  capture: async () => {
    const read = pageCalls("capture");
    press("ctrl+alt+4");
    return shownAndRunning("capture", read + 1);
  },
};

/** The preview's window once shown (its title is the file's name). */
const previewWindow = () =>
  spawnSync("xdotool", ["search", "--onlyvisible", "--name", "^lease\\.txt$"], { encoding: "utf8" }).stdout.split("\n").find(Boolean);

describe("keys in every window", () => {
  let ids;
  before(() => {
    ({ ids } = makeLibrary());
  });

  describe("closing", () => {
    let app;
    let driver;
    before(async () => {
      app = await startApp("keys");
      driver = app.driver;
      await mainReady();
    });
    after(async () => {
      await app?.stop();
    });

    // Escape belongs to the panel's page; the other keys to the windows.
    for (const [role, keys] of [
      ["about", ["Escape", "ctrl+w"]],
      ["quick", ["Escape", "ctrl+w"]],
      ["capture", ["ctrl+w"]],
    ]) {
      for (const key of keys) {
        it(`closes the ${role} window with ${key}`, async () => {
          const window = await opens[role]();
          activate(window);
          screen(`${role}-${key}`);
          press(key);
          await waitForRole(role, false);
          assert.ok(shownWindows().has("main"), "the main window went too");
        });
      }
    }

    it("starts the next capture after one closed with Ctrl+W", async () => {
      const window = await opens.capture();
      activate(window);
      press("Escape");
      await waitForRole("capture", false);
    });

    for (const key of ["Escape", "ctrl+w"]) {
      it(`closes the preview with ${key}`, async () => {
        assert.deepEqual((await call(driver, "quick_look", { id: ids[0] })).value, { state: "shown" });
        const preview = await waitFor("the preview", previewWindow, 100);
        activate(preview);
        screen(`preview-${key}`);
        press(key);
        await waitFor("the preview to close", () => !previewWindow(), 100);
        // Closed, it shows again on the next ask rather than closing.
        assert.deepEqual((await call(driver, "quick_look", { id: ids[0] })).value, { state: "shown" });
        await waitFor("the preview again", previewWindow, 100);
        assert.deepEqual((await call(driver, "quick_look", { id: ids[0] })).value, { state: "closed" });
        await waitFor("the preview to close again", () => !previewWindow(), 100);
      });
    }
  });

  /**
   * Starts the application with no driver, runs `body`, and awaits its end with status 0, which
   * `body` brings about.
   */
  async function quitFrom(body) {
    // Its status is checked: the toolkit's own allocations left at exit are not the test's.
    const asan = [process.env.ASAN_OPTIONS, "detect_leaks=0"].filter(Boolean).join(":");
    const env = { ...process.env, ASAN_OPTIONS: asan, WEBKIT_DISABLE_COMPOSITING_MODE: "1" };
    const app = spawn(APP, ["--automation"], { env, stdio: ["ignore", "inherit", "inherit"] });
    const exited = new Promise((resolve) => app.once("exit", (code, signal) => resolve({ code, signal })));
    try {
      await mainReady();
      await body();
      assert.deepEqual(await byDeadline("the application to end", exited), { code: 0, signal: null });
    } finally {
      if (app.exitCode === null && app.signalCode === null) {
        app.kill("SIGKILL");
        await exited;
      }
    }
  }

  for (const role of ["quick", "about", "capture"]) {
    it(`quits with Ctrl+Q from the ${role} window`, async () => {
      await quitFrom(async () => {
        activate(await opens[role]());
        press("ctrl+q");
      });
    });
  }

  // The preview is asked for through the driver, whose session ends with the application.
  it("quits with Ctrl+Q from the preview", async () => {
    const app = await startApp("keys-preview");
    try {
      await mainReady();
      const pid = app.pid();
      assert.deepEqual((await call(app.driver, "quick_look", { id: ids[0] })).value, { state: "shown" });
      activate(await waitFor("the preview", previewWindow, 100));
      press("ctrl+q");
      await waitFor("the application to end", () => ended(pid), 100);
    } finally {
      await app.stop().catch(() => {});
    }
  });
});
