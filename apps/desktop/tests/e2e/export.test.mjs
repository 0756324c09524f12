// Exporting a library made through the real import path from the settings, with its progress and
// the folder shown at the end, and the item viewer with its original opened and its notes (a
// failure in the danger colour, an outcome quiet). The launcher is replaced by a log of what the
// desktop was asked to open or show. An export onto a disk too small for it says the disk is full;
// one whose disk refuses a name says so, never that the library couldn't read the item.
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { call, sleep, startApp, timeLeft, waitFor } from "./harness.mjs";
import { button, By, until, waitForText } from "./library.mjs";

const fixtures = new URL("./fixtures/", import.meta.url).pathname;

function importFiles(files) {
  const run = spawnSync(process.env.FENNU_E2E_FIXTURE, [join(process.env.XDG_DATA_HOME, "fennu"), ...files], {
    encoding: "utf8",
    env: { ...process.env, ASAN_OPTIONS: "detect_leaks=0" },
  });
  assert.equal(run.status, 0, run.stderr);
  return run.stdout.trim().split("\n");
}

// The lines written whole so far: the recorder creates the file before it writes its line.
const launched = (log) => (existsSync(log) ? readFileSync(log, "utf8").split("\n").filter((line) => line !== "") : []);

describe("library export and the viewer", () => {
  let app;
  let driver;
  let ids;
  const home = process.env.HOME;
  const target = join(home, "Exports");
  const launcherLog = join(home, "launcher.log");
  // A title whose file name is long, though allowed on any disk.
  const longName = `${"Minutes of the harbour lease meeting ".repeat(4).trim()}.txt`;

  before(async () => {
    const files = join(home, "fixture");
    mkdirSync(files, { recursive: true });
    mkdirSync(target, { recursive: true });
    writeFileSync(join(files, "Report.txt"), "The quarterly report on the harbour lease.");
    writeFileSync(join(files, "recipe.txt"), "Lemon cake: flour, sugar, three eggs and two lemons.");
    writeFileSync(join(files, longName), "Minutes, in full.");
    // A long recording, so that the export runs for long enough to be seen.
    execFileSync("ffmpeg", [
      "-loglevel", "error", "-f", "lavfi", "-i", "anullsrc=r=16000:cl=mono", "-t", "1800",
      "-c:a", "pcm_s16le", join(files, "long note.wav"),
    ]);
    ids = importFiles([
      join(files, "Report.txt"),
      join(files, "recipe.txt"),
      join(fixtures, "picture.png"),
      join(files, "long note.wav"),
      join(files, longName),
    ]);
    const picks = join(home, "picks.txt");
    writeFileSync(picks, `${target}\n`);
    process.env.FENNU_E2E_PICKS = picks;
    process.env.FENNU_E2E_LAUNCHER_LOG = launcherLog;
    app = await startApp("export");
    driver = app.driver;
  });
  after(async () => {
    await app?.stop();
  });

  it("exports the library with its progress and shows the folder", async () => {
    await app.screenshot("-0-start");
    await (await button(driver, "Settings")).click();
    await (await driver.wait(until.elementLocated(By.css("#settings-tab-library")), timeLeft())).click();
    const start = await driver.wait(
      until.elementLocated(By.xpath(`//button[normalize-space(.)="Export Library…"]`)),
      timeLeft(),
    );
    await driver.executeScript("arguments[0].scrollIntoView({ block: 'center' })", start);
    await app.screenshot("-1-settings");
    await start.click();

    // The page polls every half second; the progress shows while the long recording is copied.
    let sawProgress = false;
    await waitFor("the export's progress, or its end", async () => {
      if ((await driver.findElements(By.xpath(`//*[starts-with(normalize-space(.), "Exporting ")]`))).length > 0) {
        sawProgress = true;
        await app.screenshot("-2-progress");
        return true;
      }
      return (await call(driver, "export_state")).value?.state === "finished";
    }, 20);
    const show = await driver.wait(
      until.elementLocated(By.xpath(`//button[normalize-space(.)="Show in Folder"]`)),
      timeLeft(),
    );
    await app.screenshot("-3-finished");
    assert.ok(sawProgress, "the progress was never shown");

    const state = await call(driver, "export_state");
    assert.equal(state.value.state, "finished", JSON.stringify(state));
    assert.equal(state.value.copied, 5);
    const folder = join(target, state.value.folder);
    const index = readFileSync(join(folder, "index.csv"), "utf8");
    assert.ok(index.startsWith("\uFEFFkind,title,file,added_utc,taken,place,app,original_location\n"));
    assert.equal(index.trim().split("\n").length, 6);
    // Times in one fixed form, whatever the desktop's language.
    for (const row of index.trim().split("\n").slice(1)) assert.match(row.split(",")[3], /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/, row);
    assert.deepEqual(readdirSync(folder).sort(), ["Documents", "Photos", "Voice notes", "index.csv"]);

    await show.click();
    await driver.wait(async () => launched(launcherLog).length > 0, timeLeft(), "nothing was shown");
    assert.deepEqual(launched(launcherLog), [`show file://${encodeURI(folder)}`]);
  });

  // An export onto a disk too small for the long recording: it ends saying the disk is full, not
  // "finished" with items that "couldn't be read", and leaves nothing behind.
  it("ends an export onto a disk without room for it saying so", async (t) => {
    const small = join(home, "Small disk");
    mkdirSync(small, { recursive: true });
    try {
      execFileSync("mount", ["-t", "tmpfs", "-o", "size=20m,mode=0755", "tmpfs", small], { stdio: "ignore" });
    } catch {
      return t.skip("mounting a tmpfs needs root");
    }
    try {
      writeFileSync(process.env.FENNU_E2E_PICKS, `${small}\n`);
      const start = await driver.findElement(By.xpath(`//button[normalize-space(.)="Export Library…"]`));
      await driver.executeScript("arguments[0].scrollIntoView({ block: 'center' })", start);
      await start.click();
      await waitFor("the export to fail", async () => (await call(driver, "export_state")).value?.state === "failed", 60);
      assert.deepEqual((await call(driver, "export_state")).value, { state: "failed", reason: "diskFull" });
      await waitForText(driver, "The export stopped: the disk you chose is full.");
      await app.screenshot("-3b-disk-full");
      assert.deepEqual(readdirSync(small), []);
    } finally {
      writeFileSync(process.env.FENNU_E2E_PICKS, `${target}\n`);
      execFileSync("umount", ["-l", small]);
    }
  });

  // A disk that refuses a name (here: the path with it is past the system's limit, as FAT refuses a
  // trailing space) leaves that item listed without a file, and the page tells why.
  it("tells an item whose name the disk refused apart from one the library couldn't read", async () => {
    const deep = [home];
    // Deep enough that the long name does not fit in the path, shallow enough for the others.
    while (join(...deep).length < 3960) deep.push("d".repeat(Math.min(200, 3960 - join(...deep).length)));
    const folder = join(...deep);
    mkdirSync(folder, { recursive: true });
    try {
      writeFileSync(process.env.FENNU_E2E_PICKS, `${folder}\n`);
      const start = await driver.findElement(By.xpath(`//button[normalize-space(.)="Export Library…"]`));
      await driver.executeScript("arguments[0].scrollIntoView({ block: 'center' })", start);
      await start.click();
      await waitFor("the export to finish", async () => (await call(driver, "export_state")).value?.state === "finished", 60);
      const state = (await call(driver, "export_state")).value;
      assert.equal(state.copied, 4, JSON.stringify(state));
      assert.equal(state.missing, 0, JSON.stringify(state));
      assert.equal(state.nameRefused, 1, JSON.stringify(state));
      const note = await driver.wait(
        until.elementLocated(By.xpath(`//p[normalize-space(.)="1 item has a name the disk you chose doesn’t allow and is listed without a file."]`)),
        timeLeft(),
        "no note of the refused name",
      );
      await driver.executeScript("arguments[0].scrollIntoView({ block: 'center' })", note);
      await app.screenshot("-3c-name-refused");
      assert.equal((await driver.findElements(By.xpath(`//*[contains(., "couldn’t be read")]`))).length, 0);
      const index = readFileSync(join(folder, state.folder, "index.csv"), "utf8");
      assert.ok(index.includes(`\ndocument,${longName},,`), index);
    } finally {
      writeFileSync(process.env.FENNU_E2E_PICKS, `${target}\n`);
      rmSync(join(home, deep[1]), { recursive: true, force: true });
    }
  });

  it("opens the item viewer and the original", async () => {
    await (await button(driver, "Timeline")).click();
    await sleep(1500);
    await app.screenshot("-4-timeline");
    const item = await driver.wait(
      async () => {
        for (const e of await driver.findElements(By.xpath(`//*[contains(@class, "row-title") and normalize-space(.)="recipe.txt"]`)))
          if (await e.isDisplayed()) return e;
        return null;
      },
      timeLeft(),
      "no recipe in the timeline",
    );
    await driver.executeScript("arguments[0].click()", item);
    await waitForText(driver, "Lemon cake: flour");
    await app.screenshot("-5-viewer");

    // The pane's notes: one that tells of a failure in the danger colour, an outcome quietly.
    const paneNote = async (label, text, failure, shot) => {
      await driver.executeScript(
        `const pane = [...document.querySelectorAll(".detail-pane")].find((p) => p.offsetParent !== null);
         [...pane.querySelectorAll("button")].find((b) => b.textContent === arguments[0]).click();`,
        label,
      );
      let seen;
      await driver.wait(
        async () =>
          (seen = await driver.executeScript(
            `const pane = [...document.querySelectorAll(".detail-pane")].find((p) => p.offsetParent !== null);
             const note = pane.querySelector(".status-line");
             if (!note) return null;
             const probe = document.createElement("span");
             probe.style.color = "var(--danger)";
             document.body.append(probe);
             const danger = getComputedStyle(probe).color;
             probe.remove();
             return { text: note.textContent, role: note.getAttribute("role"), danger: getComputedStyle(note).color === danger };`,
          ))?.text === text,
        timeLeft(),
        `the note "${text}"`,
      );
      assert.deepEqual(seen, { text, role: failure ? "alert" : "status", danger: failure });
      await app.screenshot(shot);
    };
    // Imported without a bookmark: nothing to select in a folder, and Open uses a copy.
    await paneNote("Show in Folder", "The original file was moved or deleted. Open still works: it uses a temporary copy.", true, "-5b-show-failed");
    await paneNote("Open", "The original was moved or deleted, so a temporary copy opened. It’s removed when you quit Fennu.", false, "-5c-opened-copy");

    const view = await call(driver, "memory_view", { id: ids[1] });
    assert.equal(view.value.state, "found");
    assert.equal(view.value.content.kind, "text");

    // Imported without a bookmark: the original opens as a private decrypted copy.
    const opened = await call(driver, "open_original", { id: ids[1] });
    assert.deepEqual(opened.value, { state: "openedCopy" });
    const last = launched(launcherLog).at(-1);
    assert.match(last, /^open file:\/\/.*\/Fennu%20open%20copies\/[0-9a-f-]{36}\/recipe\.txt$/);
    const copy = decodeURI(last.slice("open file://".length));
    assert.equal(readFileSync(copy, "utf8"), "Lemon cake: flour, sugar, three eggs and two lemons.");
    assert.equal(execFileSync("stat", ["-c", "%a", copy]).toString().trim(), "600");
  });
});
