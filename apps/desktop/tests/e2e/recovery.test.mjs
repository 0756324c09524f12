// Setting up a recovery key, with its kit saved as a PDF whose key reads back, then a passphrase,
// on a new library through the real main window.
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { call, sleep, startApp, timeLeft, activeWindow, waitForNewActiveWindow } from "./harness.mjs";
import { button, By, until, waitForText } from "./library.mjs";

describe("recovery set-up on a new library", () => {
  let app;
  let driver;
  before(async () => {
    app = await startApp("recovery");
    driver = app.driver;
  });
  after(async () => {
    await app?.stop();
  });

  it("offers the set-up on a new library", async () => {
    await waitForText(driver, "Set up a recovery key");
    await app.screenshot("-1-banner");
    const status = await call(driver, "recovery_status");
    assert.deepEqual(status, { ok: true, value: { state: "none" } });
  });

  it("shows a new key, asks for two of its groups and saves it", async () => {
    await (await button(driver, "Set Up Now")).click();
    // The settings read their state before they draw the recovery section.
    await waitForText(driver, "Create New Recovery Key");
    await (await button(driver, "Create New Recovery Key")).click();
    const keyElement = await driver.wait(until.elementLocated(By.css(".recovery-key")), timeLeft());
    const key = await keyElement.getText();
    assert.match(key, /^([0-9A-Z]{4}-){6}[0-9A-Z]{4}$/);
    await app.screenshot("-2-key");

    // The kit through the save dialog; its text, key included, reads back from the PDF.
    const kit = join(process.env.HOME, "kit.pdf");
    const main = activeWindow();
    await (await button(driver, "Save Recovery Kit…")).click();
    await waitForNewActiveWindow("the save dialog", [main]);
    await sleep(500);
    execFileSync("xdotool", ["key", "--clearmodifiers", "ctrl+a"], { timeout: timeLeft() });
    execFileSync("xdotool", ["type", "--delay", "20", kit], { timeout: timeLeft() });
    execFileSync("xdotool", ["key", "--clearmodifiers", "Return"], { timeout: timeLeft() });
    await waitForText(driver, "Recovery Kit saved.");
    assert.ok(existsSync(kit));
    const read = spawnSync("pdftotext", ["-layout", kit, "-"], { encoding: "utf8" });
    assert.equal(read.status, 0, read.stderr);
    assert.ok(read.stdout.includes(key), read.stdout);
    assert.match(read.stdout, /To unlock your library/);

    await (await button(driver, "I’ve Saved It")).click();
    const body = await (await waitForText(driver, "To make sure it’s saved")).getText();
    const [, first, second] = body.match(/groups (\d) and (\d)/);
    const groups = key.split("-");
    const fields = await driver.findElements(By.css(".recovery-group input"));
    // Lower case and the letter O for a zero are forgiven.
    await fields[0].sendKeys(groups[first - 1].toLowerCase().replace(/0/g, "o"));
    await fields[1].sendKeys(groups[second - 1]);
    await app.screenshot("-3-confirm");
    await (await button(driver, "Confirm")).click();
    await waitForText(driver, "Your recovery key is set up. Keep it safe.");
    await app.screenshot("-4-saved");

    const status = await call(driver, "recovery_status");
    assert.equal(status.value.state, "set");
    assert.equal(status.value.kind, "key");
  });

  it("judges a passphrase as it is typed and saves it in place of the key", async () => {
    await (await button(driver, "Use a Passphrase")).click();
    const [first, again] = await driver.findElements(By.css(".recovery-field input"));
    await first.sendKeys("maple");
    await driver.wait(until.elementLocated(By.css("[role=meter]")), timeLeft());
    await waitForText(driver, "Use at least 12 characters.");
    await app.screenshot("-5-weak");
    await first.sendKeys(" river lantern quietly");
    await driver.wait(
      async () => (await driver.findElement(By.css("[role=meter]")).getAttribute("aria-valuenow")) >= "3",
      timeLeft(),
      "the passphrase was not judged strong",
    );
    await again.sendKeys("maple river lantern quietly");
    await app.screenshot("-6-strong");
    await (await button(driver, "Use This Passphrase")).click();
    await waitForText(driver, "Your recovery passphrase is set up.");
    await app.screenshot("-7-passphrase-saved");
    const status = await call(driver, "recovery_status");
    assert.equal(status.value.kind, "passphrase");
  });
});
