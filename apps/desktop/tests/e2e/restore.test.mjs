// Unlocking a library on a computer whose key store lost its key: the restore screen takes the
// recovery key, and the application relaunched afterwards opens the library. Meanwhile a voice
// note kept for another library waits, told at each start, and no voice note starts while the
// library is locked.
import assert from "node:assert/strict";
import { mkdirSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { appPid, call, shownRoles, sleep, startApp } from "./harness.mjs";
import { By, Key, makeLibrary, waitForCount, waitForText } from "./library.mjs";

// A voice note an earlier run kept for a library that is not this one: its audio (one second of
// silence), its title and its library, where the application keeps such notes.
const WAITING = join(process.env.XDG_CACHE_HOME, "fennu", "Fennu voice", "1-2-3");
function keepNoteForAnotherLibrary() {
  mkdirSync(WAITING, { recursive: true, mode: 0o700 });
  const data = 32_000;
  const wav = Buffer.alloc(44 + data);
  wav.write("RIFF", 0);
  wav.writeUInt32LE(36 + data, 4);
  wav.write("WAVEfmt ", 8);
  wav.writeUInt32LE(16, 16);
  wav.writeUInt16LE(1, 20);
  wav.writeUInt16LE(1, 22);
  wav.writeUInt32LE(16_000, 24);
  wav.writeUInt32LE(32_000, 28);
  wav.writeUInt16LE(2, 32);
  wav.writeUInt16LE(16, 34);
  wav.write("data", 36);
  wav.writeUInt32LE(data, 40);
  writeFileSync(join(WAITING, "voice.wav"), wav, { mode: 0o600 });
  writeFileSync(join(WAITING, "kept-title.txt"), "Voice note, for another library", { mode: 0o600 });
  writeFileSync(join(WAITING, "kept-library.txt"), "1", { mode: 0o600 });
}
const WAITS = "1 voice note is waiting to be saved to your library.";

describe("restoring a library", () => {
  let app;
  let driver;
  let key;
  before(async () => {
    ({ key } = makeLibrary({ recoveryKey: true, forgetKey: true }));
    keepNoteForAnotherLibrary();
    app = await startApp("restore");
    driver = app.driver;
  });
  after(async () => {
    await app?.stop();
    rmSync(WAITING, { recursive: true, force: true });
  });

  it("shows the unlock screen for a library without its key", async () => {
    const status = await call(driver, "app_status");
    assert.equal(status.value.code, "key_missing");
    await waitForText(driver, "Type your recovery key to unlock it.");
    await waitForText(driver, WAITS);
    await waitForText(driver, "Fennu saves it when your library is open again.");
    await app.screenshot("-1-locked");
  });

  it("starts no voice note while the library is locked, and says why before anyone speaks", async () => {
    const handles = await driver.getAllWindowHandles();
    process.kill(appPid(), "SIGWINCH");
    await waitForText(driver, "Voice notes can’t be recorded while your library isn’t open. Nothing was recorded.");
    await app.screenshot("-1b-no-voice-note");
    assert.ok(!shownRoles().includes("recorder"), JSON.stringify(shownRoles()));
    assert.deepEqual(await driver.getAllWindowHandles(), handles);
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
    // The note kept for another library still waits, told again at this start, and unsaved.
    await waitForText(driver, WAITS);
    await waitForText(driver, "It was recorded for another library. Fennu saves it when that library is open again.");
    assert.equal((await call(driver, "app_status")).value.memoryCount, 2);
    await app.screenshot("-4-opened");
  });
});
