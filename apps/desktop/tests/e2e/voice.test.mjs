// Voice notes and voice search through the real windows, recording from a private PulseAudio
// server that espeak-ng speaks into (run_with_pulse.sh): the main window's voice-note dialog, the
// recorder window of a shortcut-started note, and a dictated search filling the search field. The
// dialog holds the window while it is up: no palette, no other section.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { appPid, call, sleep, startApp, switchToPage, waitForPage, timeLeft } from "./harness.mjs";
import { By, installTestModel, Key, makeLibrary, until, waitForCount, waitForMovingLevel } from "./library.mjs";

const ready = process.env.FENNU_PULSE_READY === "1";
const TRANSCRIPT = "Where is the invoice?";

/** The fake speech program's script as the only speech model, named by a model list of its own. */
function installSpeechModel() {
  installTestModel({ id: "whisper", role: "speech", file: "ggml-base.bin", script: JSON.stringify({ segments: [[0, 900, TRANSCRIPT]] }) });
}

describe("voice notes and voice search", { skip: ready ? false : process.env.FENNU_PULSE_SKIP || "no PulseAudio" }, () => {
  let app;
  let driver;
  let main;
  const shot = (name) => app.screenshot(`-${name}`);
  const memoryCount = async () => (await call(driver, "app_status")).value.memoryCount;

  before(async () => {
    makeLibrary();
    installSpeechModel();
    app = await startApp("voice");
    driver = app.driver;
    main = await driver.getWindowHandle();
  });
  after(async () => {
    await app?.stop();
  });

  it("records a note in the dialog with a moving level and saves it", async () => {
    const before = await memoryCount();
    await driver
      .actions()
      .keyDown(Key.CONTROL)
      .keyDown(Key.SHIFT)
      .sendKeys("n")
      .keyUp(Key.SHIFT)
      .keyUp(Key.CONTROL)
      .perform();
    const dialog = await driver.wait(until.elementLocated(By.css('[role="dialog"][aria-label="New voice note"]')), timeLeft());
    await waitForMovingLevel(driver);
    await driver.wait(async () => (await driver.findElement(By.css(".note-timer")).getText()) !== "0:00", timeLeft(), "the recorder's timer to run");
    await shot("dialog-recording");
    // The dialog holds the window: neither the palette nor the settings' menu key reaches past it.
    for (const key of ["k", ","]) await driver.actions().keyDown(Key.CONTROL).sendKeys(key).keyUp(Key.CONTROL).perform();
    await sleep(500);
    assert.equal((await driver.findElements(By.css(".palette"))).length, 0, "the palette opened over the dialog");
    assert.equal((await driver.findElements(By.css("[data-view=SettingsView]"))).length, 0, "settings opened under the dialog");
    assert.ok(await dialog.isDisplayed(), "the dialog went away");
    await shot("dialog-holds-keys");
    await dialog.findElement(By.xpath(".//button[normalize-space(.)='Done']")).click();
    await driver.wait(async () => (await driver.findElements(By.css(".note-dialog"))).length === 0, timeLeft(), "the note dialog to close");
    await driver.wait(async () => (await memoryCount()) === before + 1, timeLeft(), "the note in the library");
    await shot("dialog-saved");
    assert.equal(await memoryCount(), before + 1);
  });

  it("shows the recorder window of a shortcut-started note and saves from it", async () => {
    const before = await memoryCount();
    const pid = appPid();
    assert.ok(pid, "the application's process");
    process.kill(pid, "SIGWINCH");
    const recorder = await switchToPage(driver, "recorder", main);
    await waitForMovingLevel(driver);
    await driver.wait(async () => (await driver.findElement(By.css(".note-timer")).getText()) !== "0:00", timeLeft(), "the recorder's timer to run");
    await shot("recorder-recording");
    await driver.findElement(By.xpath("//button[normalize-space(.)='Done']")).click();
    await driver.wait(until.elementLocated(By.xpath("//*[normalize-space(.)='Saved to Fennu']")), timeLeft());
    await shot("recorder-saved");
    // The window closes itself after the message.
    await driver.switchTo().window(main);
    await driver.wait(async () => !(await driver.getAllWindowHandles()).includes(recorder), timeLeft(), "the recorder stayed");
    assert.equal(await memoryCount(), before + 1);
    await waitForCount(driver, before + 1); // the main window's sidebar hears of it
    assert.equal((await call(driver, "recorder_state")).ok, false); // the main window may not ask
  });

  it("fills the search field with a dictated search", async () => {
    await driver.navigate().refresh();
    await waitForPage(driver);
    const field = await driver.findElement(By.css("#search-field"));
    await field.sendKeys("typed before");
    await driver.findElement(By.css('button[aria-label="Search by voice"]')).click();
    const stop = await driver.wait(until.elementLocated(By.css('button[aria-label="Stop listening and search"]')), timeLeft());
    assert.equal(await field.getAttribute("value"), "");
    await sleep(1500);
    await shot("search-listening");
    await stop.click();
    await driver.wait(async () => (await field.getAttribute("value")) === "Where is the invoice", timeLeft(), "the spoken words in the field");
    const mic = await driver.wait(until.elementLocated(By.css('button[aria-label="Search by voice"]')), timeLeft());
    await driver.wait(until.elementIsEnabled(mic), timeLeft());
    await driver.executeAsyncScript("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));");
    await shot("search-heard");
  });
});
