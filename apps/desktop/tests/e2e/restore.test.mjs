// Unlocking a library on a computer whose key store lost its key: the restore screen takes the
// recovery key, and the application relaunched afterwards opens the library.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { call, sleep, startApp } from "./harness.mjs";
import { By, Key, makeLibrary, waitForCount, waitForText } from "./library.mjs";

describe("restoring a library", () => {
  let app;
  let driver;
  let key;
  before(async () => {
    ({ key } = makeLibrary({ recoveryKey: true, forgetKey: true }));
    app = await startApp("restore");
    driver = app.driver;
  });
  after(async () => {
    await app?.stop();
  });

  it("shows the unlock screen for a library without its key", async () => {
    const status = await call(driver, "app_status");
    assert.equal(status.value.code, "key_missing");
    await waitForText(driver, "Type your recovery key to unlock it.");
    await app.screenshot("-1-locked");
  });

  it("says a mistyped key is incomplete", async () => {
    const field = await driver.findElement(By.css("#restore-secret"));
    const typo = (key[0] === "A" ? "B" : "A") + key.slice(1);
    await field.sendKeys(typo, Key.RETURN);
    await waitForText(driver, "That isn’t a complete recovery key.");
    await app.screenshot("-2-typo");
  });

  it("unlocks with the key typed in lower case with spaces, and the relaunched application opens the library", async () => {
    const field = await driver.findElement(By.css("#restore-secret"));
    await driver.executeScript("arguments[0].select()", field);
    await field.sendKeys(key.toLowerCase().replace(/-/g, " "), Key.RETURN);
    await waitForText(driver, "Unlocked. Fennu is restarting.");
    await app.screenshot("-3-restored");
    // The application restarts itself after 0.6 s; this session's copy is then ended and a
    // new one started, which must find the key.
    await sleep(2000);
    // The session lost its browser with the restart, so ending it may fail; its driver and the
    // restarted copy end all the same.
    await app.stop().catch(() => {});
    app = await startApp("restore-relaunched");
    driver = app.driver;
    const status = await call(driver, "app_status");
    assert.equal(status.value.state, "ready", JSON.stringify(status));
    assert.equal(status.value.memoryCount, 2);
    await waitForCount(driver, 2);
    await app.screenshot("-4-opened");
  });
});
