// The main window as a person drives it: the Privacy Mode banner when the mode is turned on
// elsewhere, the command palette opened and closed by its keys, the menu's keys still working for
// what the page leaves alone, an export started from the application menu, Ctrl+K recorded as
// a shortcut although the menu binds it, apps excluded from screenshots by their launchers, and
// the notice of a microphone that cannot be used.
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { RESULTS, appPid, call, shownWindows, sleep, startApp, timeLeft } from "./harness.mjs";
import { By, button, makeLibrary, until, waitForText, withCleanUp } from "./library.mjs";

const xdotool = (...args) => execFileSync("xdotool", args, { encoding: "utf8" });
const screen = (name) => execFileSync("import", ["-window", "root", join(RESULTS, `main-screen-${name}.png`)]);

/** The X window of the main window, found by its role. */
function mainWindow() {
  const id = shownWindows().get("main");
  assert.ok(id, "no main window");
  return id;
}

describe("main window", () => {
  let app;
  let driver;
  let x11;
  const target = join(process.env.HOME, "Exports");
  const shot = (name) => app.screenshot(`-${name}`);
  const shown = async (css) => {
    for (const e of await driver.findElements(By.css(css))) if (await e.isDisplayed()) return true;
    return false;
  };
  // Real key presses from the X server into the focused main window.
  const keys = async (combo) => {
    xdotool("windowactivate", "--sync", x11);
    xdotool("key", "--clearmodifiers", combo);
    await sleep(300);
  };

  before(async () => {
    makeLibrary();
    mkdirSync(target, { recursive: true });
    const picks = join(process.env.HOME, "picks.txt");
    writeFileSync(picks, `${target}\n`);
    process.env.FENNU_E2E_PICKS = picks;
    app = await startApp("main");
    driver = app.driver;
    x11 = mainWindow();
    await driver.wait(async () => shown("#search-field:not([disabled])"), timeLeft(), "the search field stays disabled");
  });
  after(async () => {
    await app?.stop();
  });

  it("shows the Privacy Mode banner when the mode is turned on elsewhere, and turns it off", async () => {
    // As the tray or its shortcut would: the native state changes, the page is not told.
    await withCleanUp(async () => {
      assert.deepEqual(await call(driver, "set_privacy_mode", { on: true }), { ok: true, value: true });
      await driver.wait(async () => shown(".main-column > .privacy-banner"), timeLeft(), "no banner");
      await shot("privacy-banner");
      await button(driver, "Turn Off").click();
      await driver.wait(async () => (await call(driver, "privacy_mode")).value === false, timeLeft(), "privacy mode stayed on");
      await driver.wait(async () => !(await shown(".privacy-banner")), timeLeft(), "the banner stayed");
    }, () => call(driver, "set_privacy_mode", { on: false }));
  });

  // No sound server runs for this test: a note started by its shortcut finds no microphone. The
  // notice offers Open Settings only where a settings program can open, which this desktop has not.
  it("tells of a microphone it cannot use, with Open Settings only where settings can be opened", async () => {
    const pid = appPid();
    assert.ok(pid, "the application's process");
    process.kill(pid, "SIGWINCH");
    const bar = await driver.wait(until.elementLocated(By.css(".notice-bar")), timeLeft(), "no notice");
    await driver.wait(async () => (await bar.getText()).includes("Fennu can’t use the microphone."), timeLeft(), "not the microphone notice");
    assert.ok((await bar.getAttribute("class")).split(" ").includes("failure"), "the notice is not drawn as a failure");
    const settingsProgram = spawnSync("sh", ["-c", "command -v gnome-control-center"]).status === 0;
    assert.equal((await call(driver, "permissions")).value?.openSettings, settingsProgram);
    await sleep(300);
    const labels = await driver.executeScript("return [...document.querySelectorAll('.notice-bar button')].map((b) => b.textContent)");
    assert.deepEqual(labels, settingsProgram ? ["Open Settings", "Dismiss"] : ["Dismiss"]);
    await shot("microphone-notice");
    await button(driver, "Dismiss").click();
    await driver.wait(async () => !(await shown(".notice-bar")), timeLeft(), "the notice stayed");
  });

  it("opens the palette with every entry on Ctrl+K and closes it on Ctrl+K", async () => {
    await keys("ctrl+k");
    await driver.wait(async () => shown(".palette"), timeLeft(), "no palette");
    await shot("palette");
    const titles = await driver.executeScript("return [...document.querySelectorAll('.palette-row .palette-title')].map((e) => e.textContent)");
    for (const entry of ["New Voice Note", "Capture Part of the Screen", "Turn On Privacy Mode", "Export Library…", "Show Welcome Again", "Keyboard shortcuts", "Use System Appearance"])
      assert.ok(titles.includes(entry), `no "${entry}" in ${JSON.stringify(titles)}`);
    const sidebarKeys = await driver.executeScript(
      "return [...document.querySelectorAll('.palette-row')].find((r) => r.textContent.startsWith('Hide Sidebar'))?.querySelector('kbd')?.textContent",
    );
    assert.equal(sidebarKeys, "Ctrl+S");
    await driver.executeScript("document.querySelector('.palette-list').scrollTop = 1e6");
    await shot("palette-end");
    // The menu binds Ctrl+K to open the palette; only the page can close it with the same keys.
    await keys("ctrl+k");
    await driver.wait(async () => !(await shown(".palette")), timeLeft(), "Ctrl+K did not close the palette");
  });

  it("leaves the menu's keys working for what the page does not take", async () => {
    await keys("ctrl+2");
    await driver.wait(async () => shown("[data-view=TimelineView]"), timeLeft(), "Ctrl+2 did not show the timeline");
    await keys("ctrl+1");
    await driver.wait(async () => shown("[data-view=SearchView]"), timeLeft(), "Ctrl+1 did not show the search");
  });

  it("starts an export from the application menu", async () => {
    // The File menu: the first menu opened by a click, then the next one, then its fourth item.
    xdotool("windowactivate", "--sync", x11);
    xdotool("mousemove", "--window", x11, "20", "10", "click", "1");
    await sleep(500);
    xdotool("key", "Right");
    await sleep(300);
    screen("file-menu");
    for (let i = 0; i < 4; i++) {
      xdotool("key", "Down");
      await sleep(150);
    }
    screen("export-item");
    xdotool("key", "Return");
    await driver.wait(async () => shown("[data-view=SettingsView]"), timeLeft(), "the settings did not open");
    await driver.wait(async () => (await call(driver, "export_state")).value?.state === "finished", timeLeft(), "no export finished");
    await waitForText(driver, "Show in Folder");
    await shot("export-from-menu");
  });

  it("records Ctrl+K as a shortcut although the menu binds it", async () => {
    await driver.findElement(By.id("settings-tab-shortcuts")).click();
    await driver.findElement(By.css("[data-shortcut-change=captureRegion]")).click();
    await waitForText(driver, "Press keys");
    await keys("ctrl+k");
    await driver.wait(async () => (await call(driver, "shortcuts")).value?.captureRegion === "control+KeyK", timeLeft(), "Ctrl+K was not recorded");
    assert.equal(await shown(".palette"), false, "the menu's palette key was taken instead");
    await shot("shortcut-ctrl-k");
    // A grab of Ctrl+K would take it from every application: give it back.
    await driver.findElement(By.css("[data-shortcut-off=captureRegion]")).click();
    await driver.wait(async () => !(await call(driver, "shortcuts")).value?.captureRegion, timeLeft(), "not turned off");
  });

  it("excludes apps whose launchers are named after their menu entries, and removes one", async () => {
    // As Wine and Steam name them.
    const launchers = join(process.env.HOME, "Launchers");
    mkdirSync(launchers, { recursive: true });
    const entries = [
      ["KeePass 2", "Exec=keepass2 %f\n"],
      ["Notepad++", "Exec=env WINEPREFIX=/home/me/.wine wine notepad++.exe\nStartupWMClass=notepad++.exe\n"],
    ];
    for (const [name, body] of entries)
      writeFileSync(join(launchers, `${name}.desktop`), `[Desktop Entry]\nType=Application\nName=${name}\n${body}`);
    const picks = join(process.env.HOME, "picks.txt");
    const listed = async () => ((await call(driver, "excluded_apps")).value ?? []).map((app) => app.bundleId);
    const alert = () => driver.executeScript("return document.querySelector('#section-excluded-title [role=alert]')?.textContent ?? ''");
    try {
      if (!(await shown("[data-view=SettingsView]"))) await button(driver, "Settings").click();
      // As on a busy machine, the list is drawn a moment after the tab (a second here), and Add
      // App… moves down then; a click aimed sooner meets it between the button's press and its
      // release, which then land on different things.
      await driver.executeScript(`
        let asked = null;
        let held = null;
        const answer = () => {
          if (!held) return;
          const data = held;
          held = null;
          window.dispatchEvent(new MessageEvent("message", { data, source: window, origin: window.location.origin }));
        };
        window.addEventListener("message", (event) => {
          const m = event.data;
          if (event.source !== window || !m || !event.isTrusted) return;
          if (m.fennu === "request" && m.cmd === "excluded_apps") asked ??= m.id;
          if (m.fennu !== "reply" || m.id !== asked) return;
          event.stopImmediatePropagation();
          held = m;
          setTimeout(answer, 1000);
          document.addEventListener("mousedown", answer, { capture: true, once: true });
        }, true);`);
      await (await driver.wait(until.elementLocated(By.id("settings-tab-privacy")), timeLeft())).click();
      const add = await driver.wait(until.elementLocated(By.xpath(`//button[normalize-space(.)="Add App…"]`)), timeLeft());
      await driver.executeScript("arguments[0].scrollIntoView({ block: 'center' })", add);
      for (const [name] of entries) {
        writeFileSync(picks, `${join(launchers, `${name}.desktop`)}\n`);
        await add.click();
        await driver.wait(async () => (await listed()).includes(name), timeLeft(), `${name} was not excluded`);
        await driver.wait(
          async () => shown(`button[aria-label=${JSON.stringify(`Remove ${name}`)}]`),
          timeLeft(),
          `${name} is not listed`,
        );
        assert.equal(await alert(), "", `adding ${name} said something`);
      }
      await shot("excluded-apps");
      // Only an app that is really listed is said to be.
      await add.click();
      await driver.wait(async () => (await alert()) === "That app is already excluded.", timeLeft(), "no duplicate line");
      // A file name that is no text cannot be kept, and the line says so.
      const odd = Buffer.concat([Buffer.from(join(launchers, "Latin")), Buffer.from([0xe9]), Buffer.from(".desktop")]);
      writeFileSync(odd, "[Desktop Entry]\nType=Application\nName=Latin\n");
      writeFileSync(picks, Buffer.concat([odd, Buffer.from("\n")]));
      await add.click();
      await driver.wait(
        async () =>
          (await alert()) ===
          "That app’s file name has characters Fennu can’t keep, such as a tab or a line break. Rename the file, then try again.",
        timeLeft(),
        "no line for a name the list cannot keep",
      );
      await shot("excluded-apps-refused");
      await driver.findElement(By.css(`button[aria-label="Remove KeePass 2"]`)).click();
      await driver.wait(async () => !(await listed()).includes("KeePass 2"), timeLeft(), "KeePass 2 was not removed");
      await driver.wait(async () => !(await shown(`button[aria-label="Remove KeePass 2"]`)), timeLeft(), "KeePass 2 is still listed");
      assert.deepEqual((await listed()).filter((id) => entries.some(([name]) => name === id)), ["Notepad++"]);
      await shot("excluded-apps-removed");
    } finally {
      writeFileSync(picks, `${target}\n`);
    }
  });
});
