// Pictures and recordings of a library reach the page: a picture imported by the library's own
// import functions shows its thumbnail, a voice note and a video play from the loopback stream
// (a video in the detail pane, seeking too), and windows get only what they are allowed.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { call, startApp, waitForPage, timeLeft, pageTimeLeft } from "./harness.mjs";
import { By, until } from "./library.mjs";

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
  const [src, limit, done] = arguments;
  const audio = document.createElement("audio");
  audio.muted = true;
  audio.crossOrigin = "anonymous";
  audio.onerror = () => done({ played: false, error: audio.error && audio.error.code });
  audio.src = src;
  const started = Date.now();
  const check = () => {
    if (audio.currentTime > 0.5) done({ played: true, currentTime: audio.currentTime, duration: audio.duration });
    else if (limit && Date.now() - started > limit) done({ played: false, currentTime: audio.currentTime });
    else setTimeout(check, 100);
  };
  audio.play().then(check, (e) => done({ played: false, error: String(e) }));`;

describe("pictures and media", () => {
  let app;
  let driver;
  let picture;
  let note;
  let video;
  before(async () => {
    [picture, note, video] = importFixtures("picture.png", "voice-note.wav", "video.mp4");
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

  // The player (GStreamer) reads no custom scheme: the main window is handed a loopback address
  // for each recording, which streams it with ranges.
  it("plays a voice note from the stream address the main window is handed", async () => {
    const address = await call(driver, "media_address", { id: note });
    assert.equal(address.ok, true, JSON.stringify(address));
    assert.match(address.value, /^http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{64}\/[0-9a-f-]{36}$/);
    const outcome = await driver.executeAsyncScript(playAudio, address.value, pageTimeLeft());
    assert.equal(outcome.played, true, JSON.stringify(outcome));
    assert.ok(Math.abs(outcome.duration - 3) < 0.1, JSON.stringify(outcome));
    // Without the page's secret the stream gives nothing.
    const forged = address.value.replace(/\/[0-9a-f]{64}\//, `/${"0".repeat(64)}/`);
    const refused = await driver.executeAsyncScript(playAudio, forged, pageTimeLeft());
    assert.equal(refused.played, false, JSON.stringify(refused));
  });

  it("plays a video in the detail pane and seeks in it", async () => {
    await driver.executeScript(`document.getElementById("e2e-thumbnail")?.remove();`);
    await (await driver.findElement(By.xpath(`//nav//button[normalize-space(.)="Timeline"]`))).click();
    await (await driver.findElement(By.xpath(`//label[contains(@class,"chip") and normalize-space(.)="Recordings"]`))).click();
    const player = await driver.wait(until.elementLocated(By.css(`.detail-pane video[data-media-id='${video}']`)), timeLeft());
    const first = await driver.executeAsyncScript(
      `const [v, limit, done] = arguments;
       v.muted = true;
       const started = Date.now();
       const check = () => {
         if (v.currentTime > 1) done({ played: true, currentTime: v.currentTime, duration: v.duration, src: v.src, width: v.videoWidth });
         else if (limit && Date.now() - started > limit) done({ played: false, currentTime: v.currentTime, error: v.error && v.error.code, src: v.src });
         else setTimeout(check, 100);
       };
       v.play().then(check, (e) => done({ played: false, error: String(e) }));`,
      player,
      pageTimeLeft(),
    );
    assert.equal(first.played, true, JSON.stringify(first));
    assert.ok(Math.abs(first.duration - 8) < 0.2, JSON.stringify(first));
    assert.equal(first.width, 320);
    assert.match(first.src, /^http:\/\/127\.0\.0\.1:/);
    await app.screenshot("-video-playing");
    const seeked = await driver.executeAsyncScript(
      `const [v, limit, done] = arguments;
       v.pause();
       const timer = limit && setTimeout(() => done({ seeked: false, currentTime: v.currentTime }), limit);
       v.addEventListener("seeked", () => { clearTimeout(timer); done({ seeked: true, currentTime: v.currentTime }); }, { once: true });
       v.currentTime = 6.5;`,
      player,
      pageTimeLeft(),
    );
    assert.equal(seeked.seeked, true, JSON.stringify(seeked));
    assert.ok(Math.abs(seeked.currentTime - 6.5) < 0.3, JSON.stringify(seeked));
    await app.screenshot("-video-seeked");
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
