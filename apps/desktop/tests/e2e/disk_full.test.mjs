// A library on a disk of its own (a small tmpfs) that fills up while the application is closed:
// it opens on the room it kept, says nothing new can be added, and takes new files again once
// room comes back from outside the application. Then a disk with room for new content but not
// for a large file or recording: a watched folder's other files come in while those wait, and
// Add Files tells them as needing more room. Last, a voice note the disk fills under is kept and
// saved later (with a sound server: run_with_pulse.sh).
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import {
  closeSync,
  existsSync,
  mkdirSync,
  openSync,
  rmSync,
  statSync,
  truncateSync,
  writeFileSync,
  writeSync,
} from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { appPid, call, logLines, startApp, switchToPage, timeLeft, waitFor } from "./harness.mjs";
import {
  By,
  Key,
  makeLibrary,
  putWhole,
  sidebarCount,
  until,
  waitForMovingLevel,
  waitForText,
  withCleanUp,
} from "./library.mjs";

const FULL = "Your disk is full.";
const KEPT = "Fennu kept this voice note and will save it as soon as there’s free space.";
const HOME = process.env.HOME;
const PICKS = join(HOME, "picks.txt");
const WATCHED = join(HOME, "Watched");
const PICKED = join(HOME, "Picked");
const MiB = 1024 * 1024;

// A 16 kHz mono WAV of about `bytes` bytes whose samples all hold `sample`.
const wav = (bytes, sample) => {
  const head = Buffer.alloc(44);
  const size = bytes & ~1;
  head.write("RIFF", 0);
  head.writeUInt32LE(36 + size, 4);
  head.write("WAVEfmt ", 8);
  head.writeUInt32LE(16, 16);
  head.writeUInt16LE(1, 20);
  head.writeUInt16LE(1, 22);
  head.writeUInt32LE(16000, 24);
  head.writeUInt32LE(32000, 28);
  head.writeUInt16LE(2, 32);
  head.writeUInt16LE(16, 34);
  head.write("data", 36);
  head.writeUInt32LE(size, 40);
  return Buffer.concat([head, Buffer.alloc(size, sample)]);
};

// Words of about `bytes` bytes.
const words = (bytes) => {
  const out = [];
  for (let i = 0, size = 0; size < bytes; i++) {
    out.push(`otter${i}`);
    size += out[i].length + 1;
  }
  return out.join(" ");
};

describe("a library on a full disk", () => {
  const disk = join(process.env.XDG_DATA_HOME, "fennu");
  const filler = join(disk, "filler");
  let mounted = false;
  let app;
  let driver;
  before(async () => {
    mkdirSync(disk, { recursive: true });
    try {
      execFileSync("mount", ["-t", "tmpfs", "-o", "size=80m,mode=0700", "tmpfs", disk], { stdio: "ignore" });
      mounted = true;
    } catch {
      return; // mounting needs root
    }
    makeLibrary();
    fillDisk();
    // The folder and file dialogs answer from this file.
    writeFileSync(PICKS, "");
    process.env.FENNU_E2E_PICKS = PICKS;
    app = await startApp("disk_full");
    driver = app.driver;
  });
  after(async () => {
    try {
      await app?.stop();
    } finally {
      if (mounted) execFileSync("umount", ["-l", disk]);
    }
  });

  // Not one more byte fits, then `leave` bytes are given back.
  function fillDisk(leave = 0) {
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
    if (leave > 0) truncateSync(filler, Math.max(statSync(filler).size - leave, 0));
  }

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

  // The main view, whatever view a case before left open.
  const goSearch = async () => {
    await driver.executeScript(`window.dispatchEvent(new CustomEvent("fennu:command", { detail: { kind: "goSearch" } }));`);
    await driver.wait(async () => (await driver.findElements(By.css("[data-view=SettingsView]"))).length === 0, timeLeft(), "the settings to close");
  };

  it("offers no model download while the disk is full", async (t) => {
    if (!mounted) return t.skip("mounting a tmpfs needs root");
    await withCleanUp(async () => {
      const download = await openDownload();
      assert.equal(await download.isEnabled(), false);
      await app.screenshot("-1b-no-download");
    }, goSearch);
  });

  it("takes new files again once room comes back from outside", async (t) => {
    if (!mounted) return t.skip("mounting a tmpfs needs root");
    await goSearch();
    rmSync(filler, { force: true });
    // Looked at twice a minute, without the page asking.
    await driver.wait(async () => await addFiles().isEnabled(), timeLeft(), "the room that came back was not noticed");
    assert.notEqual((await call(driver, "app_status")).value.diskFull, true);
    assert.equal((await driver.findElements(By.xpath(`//*[contains(normalize-space(.), "${FULL}")]`))).length, 0);
    assert.ok(existsSync(join(disk, "space.reserve")) && statSync(join(disk, "space.reserve")).size === 8 * 1024 * 1024);
    await app.screenshot("-2-room-again");
    assert.equal(await (await openDownload()).isEnabled(), true);
    await app.screenshot("-2b-download-again");
  });
  const folder = async () => (await call(driver, "watched_folders")).value?.[0];
  // The titles of the library's items, which are their files' names.
  const titles = async () => ((await call(driver, "timeline", { filter: "all", after: null })).value?.items ?? []).map((item) => item.title);
  const holds = async (names) => {
    const now = await titles();
    return names.every((name) => now.includes(name));
  };

  it("takes a watched folder's other files while one too large for the room left waits, then that one once room grows", async (t) => {
    if (!mounted) return t.skip("mounting a tmpfs needs root");
    const logged = logLines().length;
    // Large, with little text to index: a text of 9.5 MiB of words held the library for a minute
    // and a half on busy processors once it came in, and every command waited for it.
    const large = "a note about cormorants\n".padEnd(9.5 * MiB, " ");
    const recording = wav(15 * MiB, 1);
    const small = Array.from({ length: 7 }, (_, i) => `small${i}.txt`);
    await withCleanUp(async () => {
      // A folder that keeps copies, added from the library settings, with a file later deleted.
      mkdirSync(WATCHED, { recursive: true });
      writeFileSync(join(WATCHED, "gone.txt"), "a note about badgers\n");
      writeFileSync(PICKS, `${WATCHED}\n`);
      await driver.executeScript(`window.dispatchEvent(new CustomEvent("fennu:command", { detail: { kind: "goSettings" } }));`);
      await driver.wait(until.elementLocated(By.css("#settings-tab-library")), timeLeft(), "the Library tab");
      await driver.findElement(By.css("#settings-tab-library")).click();
      // The list read first: its empty line then moves the button down, and a click aimed before
      // that lands beside it.
      await waitForText(driver, "No folders yet.");
      await (await driver.wait(until.elementLocated(By.xpath(`//button[normalize-space(.)="Add Folder…"]`)), timeLeft(), "Add Folder…")).click();
      await driver.wait(async () => (await folder())?.files === 1, timeLeft(), "the folder's file to be taken");
      await (await driver.wait(until.elementLocated(By.css(".watch-keep [role=switch]")), timeLeft(), "the keep-copy switch")).click();
      await driver.wait(async () => (await folder())?.keepCopy === true, timeLeft(), "the folder to keep copies");

      // Room for new content, not for a 9.5 MiB file: the reserve is there, 14 MiB is free.
      fillDisk(14 * MiB);
      assert.notEqual((await call(driver, "app_status")).value.diskFull, true);
      rmSync(join(WATCHED, "gone.txt"));
      putWhole(WATCHED, "large.txt", large);
      putWhole(WATCHED, "recording.wav", recording);
      for (const [i, name] of small.slice(0, 6).entries()) putWhole(WATCHED, name, `a note about herons ${i}\n`);
      await waitFor("the six small files taken and the deleted one let go", async () => (await folder())?.files === 6 && (await holds(small.slice(0, 6))));
      // Another pass, asked for by a file that arrives: the large ones are not read again, nor told again.
      putWhole(WATCHED, small[6], "a note about herons 6\n");
      await waitFor("the later file to be taken", async () => (await folder())?.files === 7 && (await holds(small)));
      const now = await titles();
      assert.deepEqual(["large.txt", "recording.wav"].filter((name) => now.includes(name)), []);
      // Each large file told once as waiting for room, known by its size.
      const names = new Map([[Buffer.byteLength(large), "large.txt"], [recording.length, "recording.wav"]]);
      const told = logLines()
        .slice(logged)
        .filter((line) => line.includes("watched file waits for room on the disk"))
        .map((line) => names.get(Number(/bytes=(\d+)/.exec(line)?.[1])) ?? line);
      assert.deepEqual(told.sort(), ["large.txt", "recording.wav"]);
      await driver.wait(async () => (await driver.findElement(By.css(".watch-count")).getText()) === "7 files", timeLeft(), "the list saying 7 files");
      assert.equal((await driver.findElements(By.xpath(`//*[contains(normalize-space(.), "${FULL}")]`))).length, 0);
      await app.screenshot("-3-folder-waits-for-room");

      // Add Files with files too large for the room and a small one: the small one is added and
      // the large ones told as needing more room, not as files that could not be read, nor the
      // disk as full while new content still fits.
      mkdirSync(PICKED, { recursive: true });
      writeFileSync(join(PICKED, "large picked.txt"), words(9.5 * MiB));
      writeFileSync(join(PICKED, "large picked.wav"), wav(15 * MiB, 2));
      writeFileSync(join(PICKED, "small picked.txt"), "a note about grebes\n");
      writeFileSync(PICKS, ["large picked.txt", "large picked.wav", "small picked.txt"].map((name) => `${join(PICKED, name)}\n`).join(""));
      await goSearch();
      await (await driver.wait(until.elementLocated(By.css("button.add-files:not([disabled])")), timeLeft(), "Add Files")).click();
      const summary = await driver.wait(until.elementLocated(By.css(".status-line")), timeLeft(), "the import's summary");
      await driver.wait(async () => (await summary.getText()).startsWith("1 added"), timeLeft(), "the summary of one added");
      assert.equal(await summary.getText(), "1 added · 2 need more free space");
      // Files left out: drawn as a failure.
      assert.equal(await summary.getAttribute("role"), "alert");
      await app.screenshot("-4-picked-too-large");

      // Room grows from outside: the look at the disk brings the waiting files in, nothing else done.
      rmSync(filler);
      await driver.wait(async () => (await folder())?.files === 9, timeLeft(), "the waiting files to be taken once room grew");
      assert.ok(await holds(["large.txt", "recording.wav"]), JSON.stringify(await titles()));
    }, async () => {
      // The folder's files go first, so that none waits for the room given back; then the folder
      // is no longer watched. Its items are let go in the background: the next case counts only
      // what it adds.
      writeFileSync(PICKS, "");
      rmSync(PICKED, { recursive: true, force: true });
      rmSync(WATCHED, { recursive: true, force: true });
      rmSync(filler, { force: true });
      const watched = (await call(driver, "watched_folders")).value ?? [];
      const stop = { title: "Stop watching?", message: "The test is over.", confirm: "Stop", cancel: "Keep" };
      for (const { id } of watched) await call(driver, "remove_watched_folder", { id, confirm: stop });
      await waitFor("the folder no longer watched", async () => ((await call(driver, "watched_folders")).value ?? []).length === 0);
      await goSearch();
    });
  });

  // Voice notes spoken while another program fills the disk, one from the main window's dialog and
  // one from the recorder window of a shortcut-started note: Done keeps each where it was recorded
  // and says so, and each is saved once room comes back, the sidebar told without a click.
  it("keeps a voice note the disk has no room for and saves it once room returns", async (t) => {
    if (!mounted) return t.skip("mounting a tmpfs needs root");
    if (process.env.FENNU_PULSE_READY !== "1") return t.skip(process.env.FENNU_PULSE_SKIP || "no sound server");
    const main = await driver.getWindowHandle();
    // What this case adds is counted, whatever the library holds besides.
    const voiceNotes = async () =>
      ((await call(driver, "library_info")).value?.byKind ?? []).find((k) => k.kind === "voice_note")?.count ?? 0;
    const notes = await voiceNotes();
    const logged = logLines().length;
    const savedLater = () => logLines().slice(logged).filter((line) => line.includes("a voice note kept for want of room was saved")).length;
    // The sidebar, told without a click, counts the saved notes among the voice notes and in the
    // whole library.
    const counted = (added) =>
      waitFor(`the sidebar counting ${notes + added} voice notes`, async () => {
        if ((await sidebarCount(driver, "Voice Notes")) !== notes + added) return false;
        return (await sidebarCount(driver, "All items")) === (await call(driver, "app_status")).value.memoryCount;
      }, 100);
    // The meter moving, so sound reaches the recording, and two more seconds of it; then the disk
    // is filled and Done pressed. (A sound server under load can start late: a note of only what
    // the timer showed may hold less than the half second a note needs.)
    const seconds = async () => {
      const [minutes, secs] = (await driver.findElement(By.css(".note-timer")).getText()).split(":").map(Number);
      return minutes * 60 + secs;
    };
    const speakThenFill = async () => {
      await waitForMovingLevel(driver);
      const heard = await seconds();
      await driver.wait(async () => (await seconds()) >= heard + 2, timeLeft(), "two seconds of sound");
      fillDisk();
      await driver.findElement(By.xpath("//button[normalize-space(.)='Done']")).click();
      await waitForText(driver, KEPT);
    };

    await withCleanUp(async () => {
      await driver.actions().keyDown(Key.CONTROL).keyDown(Key.SHIFT).sendKeys("n").keyUp(Key.SHIFT).keyUp(Key.CONTROL).perform();
      await driver.wait(until.elementLocated(By.css('[role="dialog"][aria-label="New voice note"]')), timeLeft(), "the note dialog");
      await speakThenFill();
      await app.screenshot("-5-voice-note-kept");
      assert.equal(await voiceNotes(), notes);

      rmSync(filler);
      await counted(1);
      assert.equal(savedLater(), 1);
      await driver.wait(async () => (await driver.findElements(By.xpath(`//*[contains(normalize-space(.), "${KEPT}")]`))).length === 0, timeLeft(), "the words that the note waits to go once it is saved");
      await driver.executeScript(`window.dispatchEvent(new CustomEvent("fennu:command", { detail: { kind: "goTimeline" } }));`);
      await waitForText(driver, "Voice note, ");
      await app.screenshot("-6-voice-note-saved");

      process.kill(appPid(), "SIGWINCH");
      await switchToPage(driver, "recorder", main);
      await speakThenFill();
      await app.screenshot("-7-recorder-note-kept");
      await driver.switchTo().window(main);
      rmSync(filler);
      await counted(2);
      assert.equal(savedLater(), 2);
    }, () => rmSync(filler, { force: true }));
  });
});
