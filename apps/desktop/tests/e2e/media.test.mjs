// Pictures and recordings of a library reach the page through the custom schemes: a picture
// imported by the library's own import functions shows its thumbnail, a voice note plays with
// byte ranges, and windows get only what their scheme allows them.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { startApp, waitForPage } from "./harness.mjs";

const fixtures = new URL("./fixtures/", import.meta.url).pathname;

/** Imports the files into the application's library before it starts; gives their ids. */
function importFixtures(...files) {
  const library = join(process.env.XDG_DATA_HOME, "fennu");
  const run = spawnSync(process.env.FENNU_E2E_FIXTURE, [library, ...files.map((f) => join(fixtures, f))], {
    encoding: "utf8",
    // GLib keeps its one-time allocations of the key store's session to the end of a process.
    env: { ...process.env, ASAN_OPTIONS: "detect_leaks=0" },
  });
  assert.equal(run.status, 0, run.stderr);
  return run.stdout.trim().split("\n");
}

/** Loads an element of the page with the address and reports how it went. */
const loadImage = `
  const [src, done] = arguments;
  const img = document.createElement("img");
  img.onload = () => done({ loaded: true, width: img.naturalWidth, height: img.naturalHeight });
  img.onerror = () => done({ loaded: false, width: 0, height: 0 });
  img.src = src;`;

const playAudio = `
  const [src, done] = arguments;
  const audio = document.createElement("audio");
  audio.muted = true;
  audio.onerror = () => done({ played: false, error: audio.error && audio.error.code });
  audio.src = src;
  const started = Date.now();
  const check = () => {
    if (audio.currentTime > 0.5) done({ played: true, currentTime: audio.currentTime, duration: audio.duration });
    else if (Date.now() - started > 12000) done({ played: false, currentTime: audio.currentTime });
    else setTimeout(check, 100);
  };
  audio.play().then(check, (e) => done({ played: false, error: String(e) }));`;

describe("pictures and media", () => {
  let app;
  let driver;
  let picture;
  let note;
  before(async () => {
    [picture, note] = importFixtures("picture.png", "voice-note.wav");
    app = await startApp("media");
    driver = app.driver;
  });
  after(async () => {
    await app?.stop();
  });

  it("shows a picture's thumbnail in the main window", async () => {
    const src = `fennu-thumb://localhost/${picture}`;
    const outcome = await driver.executeAsyncScript(loadImage, src);
    // Shown as a result row's tile would, large enough to look at in the screenshot.
    await driver.executeAsyncScript(
      `const [src, done] = arguments;
       const figure = document.createElement("figure");
       figure.id = "e2e-thumbnail";
       figure.style.cssText = "position:fixed;left:40px;top:40px;margin:0;padding:12px;background:#fff;border:1px solid #888;z-index:9999";
       const img = document.createElement("img");
       img.onload = () => requestAnimationFrame(() => requestAnimationFrame(() => done()));
       img.onerror = () => done();
       img.src = src;
       const caption = document.createElement("figcaption");
       caption.textContent = "thumbnail " + img.src.slice(0, 40) + "…";
       caption.style.cssText = "font:12px sans-serif;color:#000;margin-top:6px";
       figure.append(img, caption);
       document.body.append(figure);`,
      src,
    );
    await app.screenshot("-thumbnail");
    assert.equal(outcome.loaded, true, JSON.stringify(outcome));
    // The helper's thumbnail keeps the picture's shape within 192 pixels.
    assert.deepEqual([outcome.width, outcome.height], [192, 144]);
  });

  // WebKitGTK's media player (GStreamer) finds no URI handler for a custom scheme, so the page
  // reads a recording's bytes from the scheme with fetch, a range at a time, and plays a blob.
  it("plays a voice note read through byte ranges", async () => {
    const outcome = await driver.executeAsyncScript(
      `const [src, done] = arguments;
       (async () => {
         const parts = [];
         let offset = 0, total = Infinity, type = "";
         while (offset < total) {
           const r = await fetch(src, { headers: { Range: "bytes=" + offset + "-" } });
           if (r.status !== 206) throw new Error("status " + r.status);
           total = Number(/\\/(\\d+)$/.exec(r.headers.get("Content-Range"))[1]);
           type = r.headers.get("Content-Type");
           const bytes = await r.arrayBuffer();
           parts.push(bytes);
           offset += bytes.byteLength;
         }
         return URL.createObjectURL(new Blob(parts, { type }));
       })().then((blob) => {
         const check = arguments[1];
         ${playAudio.replace("const [src, done] = arguments;", "")}
       }, (e) => done({ played: false, error: String(e) }));`.replace("const check = arguments[1];", "const src = blob;"),
      `fennu-media://localhost/${note}`,
    );
    assert.equal(outcome.played, true, JSON.stringify(outcome));
    assert.ok(Math.abs(outcome.duration - 3) < 0.1, JSON.stringify(outcome));
  });

  it("refuses what a window may not have", async () => {
    const capture = await driver.executeAsyncScript(loadImage, "fennu-capture://localhost/frame");
    assert.equal(capture.loaded, false);
    const notAnId = await driver.executeAsyncScript(loadImage, "fennu-thumb://localhost/not-an-id");
    assert.equal(notAnId.loaded, false);

    await driver.switchTo().newWindow("window");
    await waitForPage(driver, "quick");
    const thumbnail = await driver.executeAsyncScript(loadImage, `fennu-thumb://localhost/${picture}`);
    await driver.executeAsyncScript(
      `const [src, done] = arguments;
       const img = document.createElement("img");
       img.style.cssText = "position:fixed;left:24px;top:24px;z-index:9999;border:1px solid #888";
       img.onload = img.onerror = () => requestAnimationFrame(() => requestAnimationFrame(() => done()));
       img.src = src;
       document.body.append(img);`,
      `fennu-thumb://localhost/${picture}`,
    );
    await app.screenshot("-quick");
    assert.equal(thumbnail.loaded, true, "the quick window is trusted for thumbnails");
  });
});
