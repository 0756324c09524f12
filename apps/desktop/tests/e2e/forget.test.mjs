// Forgetting a memory of a library made through the real import path: the native confirmation
// is answered on the X server, as a person would.
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { call, RESULTS, sleep, startApp, waitForPage, waitForWindowNamed } from "./harness.mjs";
import { makeLibrary } from "./library.mjs";

const TEXTS = {
  title: "Forget this item?",
  message: "It is removed from your library for good, with everything Fennu learnt from it.",
  confirm: "Forget",
  cancel: "Cancel",
};

/** Waits for the native alert, photographs the screen with it and answers with one key. */
async function answerAlert(name, key) {
  const window = await waitForWindowNamed("the confirmation", TEXTS.title);
  await sleep(300); // drawn
  execFileSync("import", ["-window", "root", join(RESULTS, `forget-${name}.png`)]);
  // Keys typed on the X server's keyboard, as a person would, into the focused alert.
  execFileSync("xdotool", ["windowactivate", "--sync", window]);
  execFileSync("xdotool", ["key", "--clearmodifiers", key]);
}

describe("forgetting a memory", () => {
  let app;
  let driver;
  let ids;
  before(async () => {
    ({ ids } = makeLibrary());
    app = await startApp("forget");
    driver = app.driver;
  });
  after(async () => {
    await app?.stop();
  });

  it("opens the library the import made", async () => {
    const status = await call(driver, "app_status");
    assert.equal(status.value.state, "ready", JSON.stringify(status));
    assert.equal(status.value.memoryCount, 2);
    await app.screenshot("-1-library");
  });

  it("keeps the memory when the alert is cancelled", async () => {
    const before = (await call(driver, "app_status")).value.memoryCount;
    const reply = call(driver, "forget_memory", { id: ids[0], confirm: TEXTS });
    await answerAlert("2-alert-cancel", "Escape");
    assert.deepEqual(await reply, { ok: true, value: { state: "cancelled" } });
    assert.equal((await call(driver, "app_status")).value.memoryCount, before);
  });

  it("forgets it for good after the confirm button", async () => {
    const before = (await call(driver, "app_status")).value.memoryCount;
    const reply = call(driver, "forget_memory", { id: ids[0], confirm: TEXTS });
    await answerAlert("3-alert-confirm", "Return");
    assert.deepEqual(await reply, { ok: true, value: { state: "deleted" } });
    await driver.navigate().refresh();
    await waitForPage(driver);
    await app.screenshot("-4-after");
    assert.equal((await call(driver, "app_status")).value.memoryCount, before - 1);
  });
});
