// Desktop integration through the real application: the shortcut settings record a new
// quick-search combination, that combination opens the quick-search panel from the X server, the
// panel searches the fixture library and opens the chosen memory by keyboard, the application
// menu's About item opens the about window, the real file chooser and confirmation show their
// titles, and the privacy-mode and capture keys act.
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import { renameSync, rmSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { RESULTS, call, shownRoles, shownWindows, sleep, startApp, waitForPage, waitForRole, timeLeft, waitFor } from "./harness.mjs";
import { By, Key, button, makeLibrary, waitForText } from "./library.mjs";

const xdotool = (...args) => execFileSync("xdotool", args, { encoding: "utf8" });
// Real key presses from the X server, as the user's keyboard gives them. xdotool presses a key
// it first finds in another layout of the keyboard under that layout, switching to it and back
// around the press, which a user typing never does: the runs that name the keyboard press each
// key where the active layout has it.
const keyboard = process.env.FENNU_E2E_KEYBOARD;
const press = (...keys) => (keyboard ? execFileSync(keyboard, ["key", ...keys]) : xdotool("key", "--clearmodifiers", ...keys));

// The new combination is typed as Ctrl+Alt+Z. The page records the physical key, which is the one
// a US layout calls Y on a German (QWERTZ) keyboard; typing Z again must press that same key. Its
// key cap names it as the keyboard prints it, Z in both layouts. With two layouts ("us,de") the
// active one counts, here the second (German).
const QWERTZ = process.env.FENNU_E2E_LAYOUT === "de" || (process.env.FENNU_E2E_LAYOUT === "us,de" && process.env.FENNU_E2E_GROUP === "1");
const RECORDED = QWERTZ ? "control+alt+KeyY" : "control+alt+KeyZ";
const SHOWN = "Ctrl+Alt+Z";


describe("desktop integration", () => {
  let app;
  let driver;
  let main;
  let ids;
  before(async () => {
    ({ ids } = makeLibrary());
    app = await startApp("desktop");
    driver = app.driver;
    main = await driver.getWindowHandle();
  });
  after(async () => {
    await app?.stop();
  });
  const shot = (name) => app.screenshot(`-${name}`);
  // The whole screen, with the toolkit's menu bar and every window on it.
  const screen = (name) => execFileSync("import", ["-window", "root", join(RESULTS, `desktop-screen-${name}.png`)]);
  // The whole screen once it holds still: a window just shown is framed and drawn over a few
  // frames. Pictures a tenth of a second apart, at most twenty; the last one is kept.
  const stillScreen = async (name) => {
    const file = join(RESULTS, `desktop-screen-${name}.png`);
    const before = join(RESULTS, `desktop-screen-${name}-before.png`);
    screen(name);
    for (let i = 0; i < 20; i++) {
      renameSync(file, before);
      await sleep(100);
      screen(name);
      if (spawnSync("compare", ["-metric", "AE", before, file, "null:"], { encoding: "utf8" }).stderr.trim() === "0") break;
    }
    rmSync(before, { force: true });
  };

  // The default quick-search key, as GTK writes it in the Window menu: "Shift+Alt+Space".
  const QUICK = "Shift+Alt+Space";
  const kbdText = (css) => driver.executeScript(`const e = document.querySelector(arguments[0]); return e ? e.textContent : null;`, css);

  it("writes the quick-search key on the start panel as the Window menu writes it", async () => {
    await driver.wait(async () => (await kbdText(".start-quick kbd")) !== null, timeLeft(), "the start panel's quick-search key");
    assert.equal(await kbdText(".start-quick kbd"), QUICK);
    await shot("start-quick-key");
    // The Window menu, fifth of the menu bar: opened by a click on the first, then Right.
    const x11 = shownWindows().get("main");
    xdotool("windowactivate", "--sync", x11);
    xdotool("mousemove", "--window", x11, "20", "10", "click", "1");
    await sleep(500);
    for (let i = 0; i < 4; i++) {
      xdotool("key", "Right");
      await sleep(200);
    }
    await sleep(700);
    screen("window-menu");
    xdotool("key", "Escape");
    await sleep(300);
    xdotool("key", "Escape");
    await sleep(300);
  });

  it("records a new quick-search combination in the shortcut settings", async () => {
    await button(driver, "Settings").click();
    await driver.findElement(By.id("settings-tab-shortcuts")).click();
    await waitForText(driver, "Keyboard shortcuts");
    assert.equal(await kbdText('[aria-label="Quick Search"] .key-cap'), QUICK);
    await shot("shortcuts");
    await driver.findElement(By.css("[data-shortcut-change=quickSearch]")).click();
    await waitForText(driver, "Press keys");
    press("ctrl+alt+z");
    let saved;
    await driver
      .wait(async () => (saved = (await call(driver, "shortcuts")).value?.quickSearch) === RECORDED, timeLeft())
      .catch(() => assert.fail(`gave up at the test's deadline waiting for ${RECORDED} to be saved: saved ${saved}`));
    await waitForText(driver, SHOWN);
    // The status the page reads at start names the user's combination, not the default.
    assert.equal((await call(driver, "app_status")).value?.quickSearchShortcut, RECORDED);
    await shot("shortcut-recorded");
    screen("menu-bar");
  });

  it("opens the quick-search panel with its shortcut, searches and opens a memory by keyboard", async () => {
    // The driver's second browsing context is the panel: take it, then put it away.
    await driver.switchTo().newWindow("window");
    const quick = await driver.getWindowHandle();
    await waitForPage(driver, "quick");
    await driver.findElement(By.id("quick-field")).sendKeys(Key.ESCAPE);
    await waitForRole("quick", false);

    await driver.switchTo().window(main);
    press("ctrl+alt+z");
    await waitForRole("quick");
    // A borderless panel: the window manager frames the main window, not the panel.
    const frame = (role) => {
      const line = execFileSync("xprop", ["-id", shownWindows().get(role), "_NET_FRAME_EXTENTS"], { encoding: "utf8" });
      return (line.match(/=\s*(.*)$/m)?.[1] ?? "").split(",").map((n) => Number(n.trim()));
    };
    assert.ok(frame("main")[2] > 0, "the main window has no title bar");
    assert.deepEqual(frame("quick"), [0, 0, 0, 0]);
    await driver.switchTo().window(quick);
    await driver.wait(async () => driver.executeScript("return document.hasFocus()"), timeLeft(), "the panel has no focus");
    const field = driver.findElement(By.id("quick-field"));
    await driver.wait(async () => field.isEnabled(), timeLeft(), "the field stays disabled");
    await field.sendKeys("lease");
    await driver.wait(async () => (await driver.findElements(By.id("qhit-0"))).length > 0, timeLeft(), "no results");
    await shot("quick-results");
    screen("quick-results");
    const title = await driver.findElement(By.css("#qhit-0 .row-title")).getAttribute("textContent");
    assert.match(title, /lease/i);
    await field.sendKeys(Key.ENTER);
    await waitForRole("quick", false);
    // The memory is opened from the main window, which says so when its original cannot open.
    await driver.switchTo().window(main);
    await driver.wait(async () => (await driver.findElements(By.css(".notice-bar"))).length > 0, timeLeft(), "no notice in main");
    await shot("opened-from-quick");

    // The shortcut again shows it once more, with the text kept; and again hides it.
    press("ctrl+alt+z");
    await waitForRole("quick");
    await driver.switchTo().window(quick);
    assert.equal(await driver.findElement(By.id("quick-field")).getAttribute("value"), "lease");
    press("ctrl+alt+z");
    await waitForRole("quick", false);
    await driver.switchTo().window(main);

    // Shown again, it goes once the focus moves to another window; what it covered is drawn
    // again as it was (no compositor keeps it: the X server asks the window below to draw it).
    xdotool("windowactivate", "--sync", shownWindows().get("main"));
    await sleep(500);
    screen("quick-before");
    press("ctrl+alt+z");
    await waitForRole("quick");
    const info = execFileSync("xwininfo", ["-id", shownWindows().get("quick")], { encoding: "utf8" });
    const [x, y, w, h] = ["Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"].map((key) =>
      Number(info.match(new RegExp(`${key}:\\s+(-?\\d+)`))[1]),
    );
    xdotool("windowactivate", "--sync", shownWindows().get("main"));
    await waitForRole("quick", false);
    await sleep(500);
    screen("quick-left");
    const covered = (name) => {
      const file = join(RESULTS, `desktop-covered-${name}.png`);
      execFileSync("convert", [join(RESULTS, `desktop-screen-${name}.png`), "-crop", `${w}x${h}+${x}+${y}`, "+repage", file]);
      return file;
    };
    const compared = spawnSync("compare", ["-metric", "AE", "-fuzz", "3%", covered("quick-before"), covered("quick-left"), "null:"], {
      encoding: "utf8",
    });
    assert.equal(compared.stderr.trim(), "0", "pixels under the panel differ once it left");
  });

  it("opens the about window from the application menu, with the name and version", async () => {
    assert.ok(!shownRoles().includes("about"));
    // The application menu at the top of the main window: its first menu, then its first item.
    const mainWindow = shownWindows().get("main");
    xdotool("windowactivate", "--sync", mainWindow);
    xdotool("mousemove", "--window", mainWindow, "20", "10", "click", "1");
    await sleep(500);
    // On the way, the Window menu: its quick-search item names the key as the layout types it.
    press("Right", "Right", "Right", "Right");
    await sleep(300);
    screen("menu-window");
    press("Left", "Left", "Left", "Left");
    await sleep(300);
    press("Down");
    await sleep(200);
    screen("menu-open");
    press("Return");
    await waitForRole("about");
    screen("about");
    // The driver reaches the about window as its sixth browsing context. Each one on the way
    // shows its window, put away again as the application does: the capture overlay is hidden
    // between captures, the toast goes (the recorder's window goes by itself). Left, the toast
    // would cover the dialogs' titles and the overlay would be shown before its key.
    let about = null;
    const passed = [];
    for (let i = 0; i < 4 && !about; i++) {
      await driver.switchTo().newWindow("window");
      const label = await driver.executeScript("return window.__FENNU__ && window.__FENNU__.label").catch(() => null);
      if (label === "about") about = await driver.getWindowHandle();
      else passed.push([label, await driver.getWindowHandle()]);
    }
    assert.ok(about, "the about window was not reached");
    for (const [label, handle] of passed) {
      try {
        await driver.switchTo().window(handle);
        if (label === "capture") assert.deepEqual(await call(driver, "cancel_capture"), { ok: true, value: null });
        else await driver.close();
      } catch (error) {
        if (error.name !== "NoSuchWindowError") throw error;
      }
    }
    await driver.switchTo().window(about);
    await waitForPage(driver, "about");
    await waitForText(driver, "Version");
    await shot("about");
    const lines = await driver.executeScript("return [...document.querySelectorAll('h1, p')].map((e) => e.textContent)");
    assert.equal(lines[0], "Fennu");
    assert.match(lines[1], /^Version \d+\.\d+\.\d+/);
    await driver.switchTo().window(main);
    for (const role of ["capture", "toast", "recorder"]) await waitForRole(role, false);
  });

  // The visible windows whose whole title is `title`.
  const titled = (title) => {
    const found = spawnSync("xdotool", ["search", "--onlyvisible", "--name", `^${title.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}$`], {
      encoding: "utf8",
    });
    return found.stdout.split("\n").filter(Boolean);
  };
  const waitForTitle = async (title, shown = true) => {
    let found = [];
    await waitFor(`the window "${title}" to be ${shown ? "shown" : "gone"}`, () => ((found = titled(title)).length > 0) === shown, 100);
    return found[0];
  };

  // The real toolkit dialogs, once: the file chooser and the confirmation carry their titles.
  it("shows the real file chooser and confirmation under their titles", async () => {
    // The pointer off the dialogs, where it raises no tooltip in the pictures.
    xdotool("mousemove", "0", "0");
    const picked = call(driver, "import_files");
    const chooser = await waitForTitle("Add Files");
    await stillScreen("file-chooser");
    xdotool("windowactivate", "--sync", chooser);
    press("Escape");
    assert.equal((await picked).value?.cancelled, true);
    await waitForTitle("Add Files", false);

    const title = "Forget “lease”?";
    const asked = call(driver, "forget_memory", {
      id: ids[0],
      confirm: { title, message: "It is removed from the library.", confirm: "Forget", cancel: "Keep" },
    });
    const dialog = await waitForTitle(title);
    await stillScreen("confirmation");
    xdotool("windowactivate", "--sync", dialog);
    press("Escape");
    assert.deepEqual((await asked).value, { state: "cancelled" });
    await waitForTitle(title, false);
  });

  // The preview of a memory's original closes on Space and on Ctrl+Y, pressed where the layout
  // in force puts them; closed, it shows again on the next ask rather than closing.
  it("closes the preview with Space and with Ctrl+Y", async () => {
    for (const keys of ["space", "ctrl+y"]) {
      assert.deepEqual((await call(driver, "quick_look", { id: ids[0] })).value, { state: "shown" });
      const preview = await waitForTitle("lease.txt");
      xdotool("windowactivate", "--sync", preview);
      screen(`preview-${keys.replace("+", "-")}`);
      press(keys);
      await waitForTitle("lease.txt", false);
    }
    assert.deepEqual((await call(driver, "quick_look", { id: ids[0] })).value, { state: "shown" });
    await waitForTitle("lease.txt");
    assert.deepEqual((await call(driver, "quick_look", { id: ids[0] })).value, { state: "closed" });
    await waitForTitle("lease.txt", false);
  });

  it("switches privacy mode and starts a capture from their shortcuts", async () => {
    assert.deepEqual(await call(driver, "privacy_mode"), { ok: true, value: false });
    press("ctrl+alt+super+p");
    await driver.wait(async () => (await call(driver, "privacy_mode")).value === true, timeLeft(), "privacy mode stayed off");
    // The main window says so itself, though the page was never told.
    await driver.wait(async () => (await driver.findElements(By.css(".privacy-banner"))).length > 0, timeLeft(), "no banner");
    await shot("privacy-on");
    press("ctrl+alt+super+p");
    await driver.wait(async () => (await call(driver, "privacy_mode")).value === false, timeLeft(), "privacy mode stayed on");

    press("ctrl+alt+4");
    await waitForRole("capture");
    await stillScreen("capture");
  });
});
