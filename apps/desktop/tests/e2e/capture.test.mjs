// Screen capture through the real windows: the main window asks for a capture, the capture
// overlay draws the frozen screen from fennu-capture and a drag saves a region, and the toast
// shows the saved picture from fennu-capture's "last" and brings the main window forward.
import assert from "node:assert/strict";
import { execFileSync, spawn, spawnSync } from "node:child_process";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { RESULTS, call, sleep, startApp, timeLeft, waitFor, waitForPage } from "./harness.mjs";
import { By, makeLibrary, waitForCount, waitForText } from "./library.mjs";

const imageState = `
  const img = document.querySelector(arguments[0]);
  return img ? { complete: img.complete, width: img.naturalWidth, height: img.naturalHeight } : null;`;

async function waitForImage(driver, selector) {
  let state = null;
  await driver.wait(
    async () => {
      state = await driver.executeScript(imageState, selector);
      return state && state.complete && state.width > 0;
    },
    timeLeft(),
    `no picture at ${selector}`,
  );
  return state;
}

describe("screen capture", () => {
  let app;
  let driver;
  let main;
  let other;
  before(async () => {
    makeLibrary();
    // Another program's window with words in it, under the region the test drags.
    const picture = join(RESULTS, "other-window.png");
    execFileSync("convert", ["-size", "600x300", "xc:white", "-font", "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
      "-pointsize", "32", "-fill", "black", "-annotate", "+130+120", "Harbour", picture]);
    other = spawn("display", ["-title", "Other", "-geometry", "+60+60", picture], { stdio: "ignore" });
    await waitFor("the other program's window", () => spawnSync("xdotool", ["search", "--onlyvisible", "--name", "^Other$"]).status === 0, 100);
    // The toast goes after 3 s; the driver's steps under load may take longer than that: it stays
    // until the test's deadline.
    process.env.FENNU_E2E_TOAST_MS = String(timeLeft() || 3_600_000);
    app = await startApp("capture");
    driver = app.driver;
    main = await driver.getWindowHandle();
    spawnSync("xdotool", ["search", "--onlyvisible", "--name", "^Other$", "windowraise"], { timeout: timeLeft() });
  });
  after(async () => {
    try {
      await app?.stop();
    } finally {
      other?.kill();
    }
  });

  it("draws the frozen screen in the overlay and saves a dragged region", async () => {
    await waitForCount(driver, 2);
    // The driver's second browsing context is the quick panel, its third the capture window.
    await driver.switchTo().newWindow("window");
    await waitForPage(driver, "quick");
    await driver.switchTo().window(main);
    await driver.switchTo().newWindow("window");
    const overlay = await driver.getWindowHandle();
    await waitForPage(driver, "capture");
    // Nothing is pending yet: the overlay is plain black.
    assert.equal(await driver.executeScript("return document.querySelector('.capture-frame')"), null);

    // Between captures the window is hidden, as cancelling leaves it.
    assert.deepEqual(await call(driver, "cancel_capture"), { ok: true, value: null });
    await driver.switchTo().window(main);
    assert.deepEqual(await call(driver, "start_capture", { kind: "region" }), { ok: true, value: null });
    await driver.switchTo().window(overlay);
    // The overlay reads the state when its window gains focus.
    const frame = await waitForImage(driver, ".capture-frame");
    assert.deepEqual([frame.width, frame.height], [1440, 900]);
    const state = await call(driver, "capture_state");
    assert.equal(state.ok, true);
    assert.equal(state.value.mode, "region");
    assert.equal(state.value.width, 1440);
    assert.equal(state.value.height, 900);
    // Fennu's own windows are never offered.
    assert.deepEqual(state.value.windows.filter((w) => /fennu/i.test(w.app)), []);
    await app.screenshot("-overlay");

    const body = await driver.findElement(By.css(".capture-overlay"));
    const actions = driver.actions({ async: true });
    await actions
      .move({ origin: body, x: -620, y: -350 })
      .press()
      .move({ origin: body, x: -200, y: -150, duration: 200 })
      .perform();
    await driver.wait(
      async () => (await driver.executeScript("return document.querySelector('.capture-size')?.textContent")) !== undefined,
      timeLeft(),
      "the size of the dragged region",
    );
    assert.equal(await driver.executeScript("return document.querySelector('.capture-size').textContent"), "420 × 200");
    await app.screenshot("-overlay-drag");
    await driver.actions({ async: true }).release().perform();
    // Sent: the overlay turns black and the capture is no longer pending.
    await driver.wait(
      async () => (await driver.executeScript("return document.querySelector('.capture-frame')")) === null,
      timeLeft(),
      "the overlay to turn black once the region was sent",
    );
    const after = await call(driver, "capture_state");
    assert.deepEqual(after, { ok: true, value: null });
  });

  it("shows the saved picture in the toast, which brings the main window forward", async () => {
    // The toast is a window the application makes for each capture.
    let toast = null;
    await driver.wait(
      async () => {
        for (const handle of await driver.getAllWindowHandles()) {
          await driver.switchTo().window(handle);
          const label = await driver.executeScript("return window.__FENNU__ && window.__FENNU__.label");
          if (label === "toast") {
            toast = handle;
            return true;
          }
        }
        return false;
      },
      timeLeft(),
      "no toast window",
    );
    await waitForPage(driver, "toast");
    const thumb = await waitForImage(driver, ".capture-toast-thumb");
    assert.deepEqual([thumb.width, thumb.height], [420, 200]);
    const text = await driver.executeScript("return document.querySelector('.capture-toast').textContent");
    assert.equal(text, "Saved to FennuScreenshot");
    await app.screenshot("-toast");

    await driver.switchTo().window(main);
    await driver.executeScript(`
      window.__kinds = [];
      window.addEventListener("fennu:command", (e) => window.__kinds.push(e.detail && e.detail.kind));`);
    await driver.switchTo().window(toast);
    await driver.findElement(By.css(".capture-toast-button")).click();
    await driver.switchTo().window(main);
    await driver.wait(async () => (await driver.executeScript("return window.__kinds.length")) > 0, timeLeft(), "a command in the main window");
    assert.deepEqual(await driver.executeScript("return window.__kinds"), ["collectPending"]);
    const status = await call(driver, "app_status");
    assert.equal(status.value.memoryCount, 3);
    await sleep(200);
    await app.screenshot("-main");
  });
});
