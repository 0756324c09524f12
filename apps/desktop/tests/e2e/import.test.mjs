// File import and watched folders through the real window: a folder added with the page's own
// button (the dialogs scripted under automation), a new file entering within about a second,
// found by word search, with one libraryChanged pushed to the page; a picked set of every kind
// imported; and a long import's progress line with its Cancel.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, renameSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { call, sleep, startApp, timeLeft, waitFor as waitForCondition } from "./harness.mjs";
import { By, Key, putWhole, sidebarCount, until } from "./library.mjs";

const HOME = process.env.HOME;
const WATCHED = join(HOME, "Watched");
const PICKED = join(HOME, "Picked");
const PICKS = join(HOME, "picks.txt");
const BULK = join(HOME, "Bulk");
const BULK_FILES = 3000;

// A little-endian TIFF block with GPS latitude 48° 51′ N and longitude 2° 21′ E, as an APP1
// segment put right after the JPEG's start marker.
function withGps(jpeg) {
  const tiff = Buffer.alloc(128);
  tiff.write("II", 0, "latin1");
  tiff.writeUInt16LE(42, 2);
  tiff.writeUInt32LE(8, 4);
  tiff.writeUInt16LE(1, 8);
  tiff.writeUInt16LE(0x8825, 10);
  tiff.writeUInt16LE(4, 12);
  tiff.writeUInt32LE(1, 14);
  tiff.writeUInt32LE(26, 18);
  tiff.writeUInt32LE(0, 22);
  tiff.writeUInt16LE(4, 26);
  const entry = (at, tag, type, count, value) => {
    tiff.writeUInt16LE(tag, at);
    tiff.writeUInt16LE(type, at + 2);
    tiff.writeUInt32LE(count, at + 4);
    if (typeof value === "string") tiff.write(value, at + 8, "latin1");
    else tiff.writeUInt32LE(value, at + 8);
  };
  entry(28, 1, 2, 2, "N\0");
  entry(40, 2, 5, 3, 80);
  entry(52, 3, 2, 2, "E\0");
  entry(64, 4, 5, 3, 104);
  tiff.writeUInt32LE(0, 76);
  [48, 1, 51, 1, 0, 1].forEach((v, i) => tiff.writeUInt32LE(v, 80 + 4 * i));
  [2, 1, 21, 1, 0, 1].forEach((v, i) => tiff.writeUInt32LE(v, 104 + 4 * i));
  const header = Buffer.from([0xff, 0xe1, 0, 0]);
  header.writeUInt16BE(2 + 6 + tiff.length, 2);
  return Buffer.concat([jpeg.subarray(0, 2), header, Buffer.from("Exif\0\0", "latin1"), tiff, jpeg.subarray(2)]);
}

function pdfWith(text) {
  const objects = [
    "<< /Type /Catalog /Pages 2 0 R >>",
    "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
    "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 144] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
    null,
    "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  ];
  const stream = `BT /F1 18 Tf 20 60 Td (${text}) Tj ET`;
  objects[3] = `<< /Length ${stream.length} >>\nstream\n${stream}\nendstream`;
  let out = "%PDF-1.4\n";
  const offsets = [];
  objects.forEach((body, i) => {
    offsets.push(out.length);
    out += `${i + 1} 0 obj\n${body}\nendobj\n`;
  });
  const xref = out.length;
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const o of offsets) out += `${String(o).padStart(10, "0")} 00000 n \n`;
  out += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(out, "latin1");
}

function wav(seconds = 1, rate = 16000) {
  const samples = seconds * rate;
  const data = Buffer.alloc(samples * 2);
  for (let i = 0; i < samples; i++) data.writeInt16LE(Math.round(8000 * Math.sin((2 * Math.PI * 440 * i) / rate)), i * 2);
  const head = Buffer.alloc(44);
  head.write("RIFF", 0, "latin1");
  head.writeUInt32LE(36 + data.length, 4);
  head.write("WAVEfmt ", 8, "latin1");
  head.writeUInt32LE(16, 16);
  head.writeUInt16LE(1, 20);
  head.writeUInt16LE(1, 22);
  head.writeUInt32LE(rate, 24);
  head.writeUInt32LE(rate * 2, 28);
  head.writeUInt16LE(2, 32);
  head.writeUInt16LE(16, 34);
  head.write("data", 36, "latin1");
  head.writeUInt32LE(data.length, 40);
  return Buffer.concat([head, data]);
}

function makeFixtures() {
  mkdirSync(WATCHED, { recursive: true });
  mkdirSync(PICKED, { recursive: true });
  writeFileSync(join(WATCHED, "first.txt"), "a note that was there before the folder was added\n");
  writeFileSync(join(PICKED, "notes.txt"), "plain text about a lighthouse\n");
  writeFileSync(join(PICKED, "page.html"), "<html><body><h1>Harbour</h1><p>a web page about tides</p></body></html>");
  execFileSync("python3", [
    "-c",
    `import zipfile, sys
z = zipfile.ZipFile(sys.argv[1], "w")
z.writestr("[Content_Types].xml", '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>')
z.writestr("_rels/.rels", '<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="r1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>')
z.writestr("word/document.xml", '<?xml version="1.0"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body><w:p><w:r><w:t>a letter about the harbour master</w:t></w:r></w:p></w:body></w:document>')
z.close()`,
    join(PICKED, "letter.docx"),
  ]);
  writeFileSync(join(PICKED, "report.pdf"), pdfWith("a report about the breakwater"));
  const jpeg = join(HOME, "plain.jpg");
  execFileSync("convert", ["-size", "64x48", "gradient:red-blue", jpeg]);
  writeFileSync(join(PICKED, "photo.jpg"), withGps(Buffer.from(execFileSync("cat", [jpeg]))));
  writeFileSync(join(PICKED, "tone.wav"), wav());
  mkdirSync(BULK, { recursive: true });
  for (let i = 0; i < BULK_FILES; i++) writeFileSync(join(BULK, `note-${i}.txt`), `bulk note number ${i}\n`);
  execFileSync("ffmpeg", [
    "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=duration=1:size=64x48:rate=5",
    "-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-shortest",
    "-pix_fmt", "yuv420p", join(PICKED, "clip.mp4"),
  ]);
}

describe("file import and watched folders", () => {
  let app;
  let driver;
  before(async () => {
    makeFixtures();
    writeFileSync(PICKS, `${WATCHED}\n`);
    process.env.FENNU_E2E_PICKS = PICKS;
    app = await startApp("import");
    driver = app.driver;
    // Count the libraryChanged pushes the page receives.
    await driver.executeScript(`
      window.__changes = 0;
      window.addEventListener("fennu:command", (e) => { if (e.detail && e.detail.kind === "libraryChanged") window.__changes++; });`);
  });
  after(async () => {
    await app?.stop();
  });

  const folderText = () =>
    driver.executeScript(`const item = document.querySelector(".watch-item"); return item ? item.textContent : null;`);
  // Gives the time `check` held; at the test's deadline, pictures the window and says what it
  // waited for.
  const waitFor = async (what, check, every = 25) => {
    try {
      await waitForCondition(what, check, every);
      return Date.now();
    } catch (error) {
      await app.screenshot(`-failed-${what.replace(/\W+/g, "-")}`);
      throw error;
    }
  };

  it("adds a folder from the library settings and reads what it holds", async () => {
    await driver.executeScript(
      `window.dispatchEvent(new CustomEvent("fennu:command", { detail: { kind: "goSettings" } }));`,
    );
    await waitFor("the settings' Library tab", () =>
      driver.executeScript(`document.querySelector("#settings-tab-library")?.click();
        return !!document.querySelector("[data-view=LibrarySettings]");`));
    await app.screenshot("-settings-empty");
    const add = await driver.executeScript(`
      const b = [...document.querySelectorAll("button")].find((b) => b.textContent === "Add Folder…");
      if (b) b.click();
      return !!b;`);
    assert.equal(add, true);
    await waitFor("the folder listed with its file", async () => (await folderText())?.includes("Watched1 file"));
    await app.screenshot("-folder-added");
  });

  // Two frames drawn: a view just switched to has taken its focus.
  const waitForPageFrames = () =>
    driver.executeAsyncScript("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));");

  // The words of a search for `word`'s hits, through the command the page's search field calls.
  const hitTitles = async (word) => {
    const answer = await call(driver, "search_memories", { query: word, limit: 20, range: null, matchCase: false });
    assert.equal(answer.ok, true, JSON.stringify(answer));
    return (answer.value?.hits ?? answer.value?.results ?? []).map((h) => h.title ?? h.memory?.title);
  };

  // The count of a kind in the settings' Storage section, by its label; null without its row.
  const storageCount = (label) =>
    driver.executeScript(
      `const row = [...document.querySelectorAll(".storage-row")].find((r) => r.querySelector("dt")?.textContent === arguments[0]);
       return row ? Number.parseInt(row.querySelector("dd").textContent, 10) : null;`,
      label,
    );

  it("takes a new file in within about a second, finds it by a word and tells the page once, and Storage counts it as the sidebar does", async () => {
    const before = await driver.executeScript("return window.__changes;");
    const files = async () => (await call(driver, "watched_folders")).value?.[0]?.files;
    const held = await files();
    const written = Date.now();
    putWhole(WATCHED, "arrived.txt", "a file that arrived while Fennu watched the cormorants\n");
    const listed = async () => (await files()) === held + 1;
    const entered = await waitFor("the new file in the library", listed);
    const found = await waitFor("the new file found by a word", async () => (await hitTitles("cormorants")).length === 1);
    await waitFor("a libraryChanged push", async () => (await driver.executeScript("return window.__changes;")) > before);
    // The event quiet time (a quarter second) and one pass: about a second.
    assert.ok(entered - written < 1500, `entered after ${entered - written} ms`);
    assert.ok(found - written < 1500, `found after ${found - written} ms`);
    await sleep(2500);
    assert.equal(await driver.executeScript("return window.__changes;"), before + 1);
    await waitFor("the list showing one file more", async () => (await folderText())?.includes(`${held + 1} files`));
    await app.screenshot("-file-arrived");
    // Storage, open beside the sidebar all along, reads the library again as it changes.
    let counts;
    await waitFor("Storage counting the documents as the sidebar does", async () => {
      counts = [await storageCount("Documents"), await sidebarCount(driver, "Documents")];
      return counts[1] === held + 1 && counts[0] === counts[1];
    }).catch((error) => assert.fail(`${error.message}: Storage and the sidebar count ${counts}`));
    await driver.executeScript(`document.getElementById("section-storage-title")?.scrollIntoView({ block: "start" });`);
    await app.screenshot("-storage-followed");
    // The same word typed in the main window's search field shows the file as a row.
    await driver.executeScript(`window.dispatchEvent(new CustomEvent("fennu:command", { detail: { kind: "goSearch" } }));`);
    const field = await driver.wait(until.elementLocated(By.css("#search-field:not([disabled])")), timeLeft());
    await waitForPageFrames();
    await field.sendKeys(Key.chord(Key.CONTROL, "a"), Key.BACK_SPACE);
    await field.sendKeys("cormorants");
    assert.equal(await field.getAttribute("value"), "cormorants");
    await waitFor("the row of the new file", () =>
      driver.executeScript(`return [...document.querySelectorAll("#results .result-row .row-title")].some((e) => e.textContent.includes("arrived"));`));
    await app.screenshot("-file-found");
    await field.sendKeys(Key.chord(Key.CONTROL, "a"), Key.BACK_SPACE);
  });

  it("reads the words of a picture put in the watched folder", async () => {
    // Written beside the folder and moved in whole, as a program saving a picture would.
    const drawn = join(HOME, "whiteboard.png");
    execFileSync("convert", [
      "-size", "900x240", "xc:white", "-font", "DejaVu-Sans", "-pointsize", "40", "-fill", "black",
      "-annotate", "+40+100", "Lighthouse keeper rota", "-annotate", "+40+170", "Tuesday evenings", drawn,
    ]);
    const written = Date.now();
    renameSync(drawn, join(WATCHED, "whiteboard.png"));
    // Text recognition runs in the background and yields to searches until they are 1.5 s
    // old: asked every 2 s, as a person would look again, not in a tight loop that holds it.
    const found = await waitFor("the picture found by a word it shows", async () => (await hitTitles("lighthouse")).length === 1, 2000);
    console.log(`picture found by its words after ${found - written} ms`);
  });

  it("shows a long import's progress line and stops it with Cancel", async () => {
    writeFileSync(PICKS, Array.from({ length: BULK_FILES }, (_, i) => join(BULK, `note-${i}.txt`)).join("\n") + "\n");
    await driver.executeScript(`window.dispatchEvent(new CustomEvent("fennu:command", { detail: { kind: "goSearch" } }));`);
    const add = await driver.wait(until.elementLocated(By.css("button.add-files:not([disabled])")), timeLeft());
    await add.click();
    const progressText = () =>
      driver.executeScript(`const p = document.querySelector(".import-progress [role=status]"); return p ? p.textContent : null;`);
    // Some files in, so the line shows a count that moves.
    await waitFor("the progress line past its first files", async () => {
      const m = /^Adding ([\d,]+) of ([\d,]+)…$/.exec(((await progressText()) ?? "").replace(/,/g, ""));
      return m && Number(m[1]) > 0 && Number(m[2]) === BULK_FILES;
    });
    const parts = await driver.executeScript(`
      const line = document.querySelector(".import-progress");
      const bar = line.querySelector("progress");
      const cancel = [...line.querySelectorAll("button")].find((b) => b.textContent === "Cancel");
      return { max: bar?.max, value: bar?.value, cancel: !!cancel, busy: document.querySelector("button.add-files")?.textContent };`);
    assert.equal(parts.max, BULK_FILES);
    assert.ok(parts.value > 0 && parts.value < BULK_FILES, `bar at ${parts.value}`);
    assert.equal(parts.cancel, true);
    await app.screenshot("-progress");
    await driver.executeScript(`[...document.querySelectorAll(".import-progress button")].find((b) => b.textContent === "Cancel").click();`);
    await waitFor("the progress line gone after Cancel", async () => (await progressText()) === null);
    const state = await call(driver, "import_state");
    assert.deepEqual(state.value, { state: "idle" });
    // Stopped between files: fewer than all of them are in.
    const bulk = (await hitTitles("bulk")).length;
    assert.ok(bulk > 0, "some bulk notes imported before Cancel");
    await app.screenshot("-cancelled");
  });

  // The sidebar's count of each kind, by its label.
  const kindCounts = () =>
    driver.executeScript(`return Object.fromEntries([...document.querySelectorAll(".nav-group .nav-entry")]
      .map((e) => [e.querySelector(".nav-label")?.textContent, Number(e.querySelector(".nav-count")?.textContent)]));`);

  it("imports a picked file of every kind once, each as its kind", async () => {
    const kinds = ["notes.txt", "page.html", "letter.docx", "report.pdf", "photo.jpg", "tone.wav", "clip.mp4"];
    writeFileSync(PICKS, kinds.map((k) => join(PICKED, k)).join("\n") + "\n");
    const before = await kindCounts();
    // Through the page's own button, whose summary line tells what came in.
    await driver.findElement(By.css("button.add-files:not([disabled])")).click();
    await waitFor("the summary of seven added", () =>
      driver.executeScript(`return [...document.querySelectorAll(".message-row .status-line")].some((p) => p.textContent === "7 added");`));
    // The progress line went with the answer: never "Adding 6 of 7…" beside "7 added".
    assert.equal(await driver.executeScript(`return document.querySelector(".import-progress");`), null);
    await waitFor("the sidebar counting them by kind", async () => {
      const now = await kindCounts();
      const grew = (label) => now[label] - before[label];
      return grew("All items") === 7 && grew("Documents") === 4 && grew("Photos") === 1 && grew("Recordings") === 2;
    });
    await app.screenshot("-imported");
    const again = await call(driver, "import_files");
    assert.deepEqual(again, {
      ok: true,
      value: { created: 0, duplicates: 7, skipped: 0, failed: 0, cancelled: false },
    });
    writeFileSync(PICKS, "");
    assert.deepEqual((await call(driver, "import_files")).value, {
      created: 0,
      duplicates: 0,
      skipped: 0,
      failed: 0,
      cancelled: true,
    });
  });

});
