// A library on a disk of its own (a small tmpfs) that fills up while the application is closed:
// it opens on the room it kept, says nothing new can be added, and takes new files again once
// room comes back from outside the application.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { closeSync, existsSync, mkdirSync, openSync, rmSync, statSync, writeSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { call, startApp, timeLeft } from "./harness.mjs";
import { By, makeLibrary, until, waitForText } from "./library.mjs";

const FULL = "Your disk is full.";

describe("a library on a full disk", () => {
  const disk = join(process.env.XDG_DATA_HOME, "fennu");
  const filler = join(disk, "filler");
  let mounted = false;
  let app;
  let driver;
  before(async () => {
    mkdirSync(disk, { recursive: true });
    try {
      execFileSync("mount", ["-t", "tmpfs", "-o", "size=40m,mode=0700", "tmpfs", disk], { stdio: "ignore" });
      mounted = true;
    } catch {
      return; // mounting needs root
    }
    makeLibrary();
    // Not one more byte fits.
    const fd = openSync(filler, "a", 0o600);
    const block = Buffer.alloc(1 << 20, 0x78);
    for (let size = block.length; size > 0; ) {
      try {
        writeSync(fd, block, 0, size);
      } catch {
        size = Math.floor(size / 2);
      }
    }
    closeSync(fd);
    app = await startApp("disk_full");
    driver = app.driver;
  });
  after(async () => {
    await app?.stop();
    if (mounted) execFileSync("umount", ["-l", disk]);
  });

  const addFiles = () => driver.findElement(By.xpath(`//button[contains(normalize-space(.), "Add Files")]`));

  it("opens, says nothing new can be added, and offers no Add Files", async (t) => {
    if (!mounted) return t.skip("mounting a tmpfs needs root");
    const status = await call(driver, "app_status");
    assert.equal(status.value.state, "ready", JSON.stringify(status));
    assert.equal(status.value.memoryCount, 2);
    assert.equal(status.value.diskFull, true, JSON.stringify(status));
    await waitForText(driver, FULL);
    assert.equal(await addFiles().isEnabled(), false);
    await app.screenshot("-1-full");
  });

  // The models' Download button in the settings.
  const openDownload = async () => {
    await driver.executeScript(`window.dispatchEvent(new CustomEvent("fennu:command", { detail: { kind: "goSettings" } }));`);
    await driver.wait(until.elementLocated(By.css("[data-view=SettingsView]")), timeLeft());
    await driver.findElement(By.css("#settings-tab-search")).click();
    return driver.wait(
      until.elementLocated(By.xpath(`//*[contains(@class, "model-download")]//button[normalize-space(.)="Download"]`)),
      timeLeft(),
    );
  };

  it("offers no model download while the disk is full", async (t) => {
    if (!mounted) return t.skip("mounting a tmpfs needs root");
    const download = await openDownload();
    assert.equal(await download.isEnabled(), false);
    await app.screenshot("-1b-no-download");
    await driver.executeScript(`window.dispatchEvent(new CustomEvent("fennu:command", { detail: { kind: "goSearch" } }));`);
    await driver.wait(async () => (await driver.findElements(By.css("[data-view=SettingsView]"))).length === 0, timeLeft(), "the settings to close");
  });

  it("takes new files again once room comes back from outside", async (t) => {
    if (!mounted) return t.skip("mounting a tmpfs needs root");
    rmSync(filler);
    // Looked at twice a minute, without the page asking.
    await driver.wait(async () => await addFiles().isEnabled(), timeLeft(), "the room that came back was not noticed");
    assert.notEqual((await call(driver, "app_status")).value.diskFull, true);
    assert.equal((await driver.findElements(By.xpath(`//*[contains(normalize-space(.), "${FULL}")]`))).length, 0);
    assert.ok(existsSync(join(disk, "space.reserve")) && statSync(join(disk, "space.reserve")).size === 8 * 1024 * 1024);
    await app.screenshot("-2-room-again");
    assert.equal(await (await openDownload()).isEnabled(), true);
    await app.screenshot("-2b-download-again");
  });
});
