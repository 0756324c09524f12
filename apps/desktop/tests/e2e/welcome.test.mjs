// The first run through the real window on a new library: every welcome step from the demo to the
// main view (a fixture folder watched through the page's own button, the model download against a
// local server with an injected model list, a recovery key saved), then each settings tab with one
// setting changed and read back after a restart.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { mkdirSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { call, sleep, startApp, timeLeft, waitFor } from "./harness.mjs";
import { button, By, MODEL_RUNTIME, until, waitForCount, waitForText } from "./library.mjs";

const HOME = process.env.HOME;
const NOTES = join(HOME, "Notes");
const PICKS = join(HOME, "picks.txt");
const MODELS = join(HOME, "models.json");

// Model files: GGUF-looking bytes of fixed sizes, served slowly enough to be seen and cancelled.
function modelBytes(seed, size) {
  const out = Buffer.alloc(size);
  out.write("GGUF", 0, "latin1");
  for (let i = 4; i < size; i++) out[i] = (i * 31 + seed) & 0xff;
  return out;
}
const FILES = {
  "text.gguf": modelBytes(1, 3 * 1024 * 1024),
  "vision.gguf": modelBytes(2, 1024 * 1024),
  "ggml-base.bin": modelBytes(3, 512 * 1024),
};
const sha = (bytes) => createHash("sha256").update(bytes).digest("hex");

/**
 * The project's local model server: byte ranges, a throttle, a switch that corrupts a file, and a
 * hold that stops sending a file past a point, so a busy machine still sees it in progress.
 */
function startModelServer() {
  const state = { corrupt: null, hold: null, requests: [] };
  const server = createServer((req, res) => {
    const range = req.headers.range ?? null;
    state.requests.push({ url: req.url, range });
    const name = Object.keys(FILES).find((f) => req.url.endsWith(`/${f}`));
    if (!name || !req.url.startsWith("/mirror/")) {
      res.writeHead(404).end();
      return;
    }
    let body = FILES[name];
    if (state.corrupt === name) body = Buffer.from(body).fill(0x5a, 4);
    let first = 0;
    let last = body.length - 1;
    const match = range && /^bytes=(\d+)-(\d*)$/.exec(range);
    if (match) {
      first = Number(match[1]);
      if (match[2] !== "") last = Math.min(Number(match[2]), last);
      res.writeHead(206, {
        "content-length": last - first + 1,
        "content-range": `bytes ${first}-${last}/${body.length}`,
        "accept-ranges": "bytes",
      });
    } else {
      res.writeHead(200, { "content-length": body.length, "accept-ranges": "bytes" });
    }
    const slice = body.subarray(first, last + 1);
    let at = 0;
    const pump = () => {
      if (res.destroyed) return;
      if (at >= slice.length) {
        res.end();
        return;
      }
      // Past the hold the server goes quiet: a cancel must be seen without any data arriving.
      if (state.hold && state.hold.file === name && first + at >= state.hold.at) {
        setTimeout(pump, 100);
        return;
      }
      const piece = slice.subarray(at, at + 64 * 1024);
      at += piece.length;
      res.write(piece);
      setTimeout(pump, 60);
    };
    pump();
  });
  return new Promise((resolve) => {
    server.listen(0, "127.0.0.1", () => resolve({ server, state, port: server.address().port }));
  });
}

function writeModelList(port) {
  const hub = `http://127.0.0.1:${port}/hub/`;
  const entry = (id, role, file) => ({
    id,
    role,
    family: "Test",
    license: "MIT",
    source: `${hub}${id}`,
    revision: "a".repeat(40),
    file,
    size: FILES[file].length,
    sha256: sha(FILES[file]),
  });
  const manifest = {
    version: 1,
    models: [
      // The ids the runtimes look up, so search starts on this list as it would on the approved one.
      entry("embeddinggemma-2-text-q8", "embedding.text", "text.gguf"),
      {
        ...entry("embeddinggemma-2-vision-audio-q8", "embedding.vision", "vision.gguf"),
        requires: ["embeddinggemma-2-text-q8"],
      },
      entry("whisper-base-q5_1", "speech", "ggml-base.bin"),
    ],
    runtime: MODEL_RUNTIME,
  };
  writeFileSync(MODELS, JSON.stringify({ manifest, hub, mirror: `http://127.0.0.1:${port}/mirror` }));
}

const stepTitle = (driver) => driver.findElement(By.css(".welcome-title")).getText();
const waitForStep = (driver, id) =>
  driver.wait(until.elementLocated(By.css(`[data-view=WelcomeFlow][data-step=${id}]`)), timeLeft(), `no step ${id}`);
const modelState = (driver) =>
  driver.executeScript(`const m = document.querySelector(".model-download"); return m ? m.getAttribute("data-state") : null;`);
const pageText = (driver) => driver.executeScript("return document.body.innerText;");

describe("the first run and the settings", () => {
  let app;
  let driver;
  let models;
  before(async () => {
    mkdirSync(NOTES, { recursive: true });
    writeFileSync(join(NOTES, "harbour.txt"), "The harbour master's notes about the spring tides.\n");
    writeFileSync(join(NOTES, "lease.txt"), "The lease of the flat on Harbour Street ends in March.\n");
    writeFileSync(PICKS, `${NOTES}\n`);
    models = await startModelServer();
    writeModelList(models.port);
    process.env.FENNU_E2E_PICKS = PICKS;
    process.env.FENNU_E2E_MODELS = MODELS;
    app = await startApp("welcome", { welcome: true });
    driver = app.driver;
  });
  after(async () => {
    try {
      await app?.stop();
    } finally {
      models?.server.close();
    }
  });

  it("step 1 types a demo query and shows what Fennu finds", async () => {
    await waitForStep(driver, "welcome");
    assert.equal(await stepTitle(driver), "Welcome to Fennu");
    // The demo cycles by itself; choosing the first example holds it there.
    await (await button(driver, "Photos")).click();
    await driver.wait(until.elementLocated(By.css(".demo-list.shown[data-example=photos]")), timeLeft());
    await waitFor("the typed query", async () =>
      (await driver.executeScript(`return document.querySelector(".demo-query").textContent;`)) === "7KX 214",
    );
    await sleep(400);
    await app.screenshot("-1-welcome");
    // Nothing but the demo's own texts: no catalogue key, no macOS word on Linux.
    const text = await pageText(driver);
    assert.doesNotMatch(text, /\bMac\b|macOS|Keychain|Finder|⌘/);
  });

  it("step 2 states the privacy promises", async () => {
    await (await button(driver, "Continue")).click();
    await waitForStep(driver, "privacy");
    const promises = await driver.findElements(By.css(".promise-title"));
    assert.deepEqual(await Promise.all(promises.map((p) => p.getText())), ["Works offline", "Stays on this computer", "Encrypted"]);
    await app.screenshot("-2-privacy");
  });

  it("step 3 watches a fixture folder through the page's own button", async () => {
    await (await button(driver, "Continue")).click();
    await waitForStep(driver, "folders");
    await waitForText(driver, "No folders yet.");
    await (await button(driver, "Add Folder…")).click();
    await driver.wait(until.elementLocated(By.css(".watch-item")), timeLeft());
    await waitFor("both files read", async () => (await driver.findElement(By.css(".watch-count")).getText()) === "2 files");
    assert.equal(await driver.executeScript(`return document.querySelector(".watch-name").textContent;`), "Notes");
    await app.screenshot("-3-folders");
  });

  it("step 4 downloads the models from the local server: progress, cancel, resume, a failed check", async () => {
    await (await button(driver, "Continue")).click();
    await waitForStep(driver, "meaning");
    await waitFor("the download offer", async () => (await modelState(driver)) === "missing");
    await app.screenshot("-4a-models-offer");
    // The demo's own-language example draws a Hindi query.
    await (await button(driver, "Your language")).click();
    await waitFor("the Hindi query", async () =>
      (await driver.executeScript(`return document.querySelector(".demo-query").textContent;`)) === "किराया अनुबंध",
    );
    await app.screenshot("-4a-models-own-language");

    // The Arabic file name keeps its extension at its end, as every other name does.
    await (await button(driver, "Other languages")).click();
    await driver.wait(until.elementLocated(By.css(".demo-list.shown[data-example=crossLanguage]")), timeLeft());
    await sleep(400);
    const arabic = await driver.executeScript(`
      const title = [...document.querySelectorAll(".demo-list.shown .row-title")].find((t) => t.textContent.includes("عقد"));
      const name = title.querySelector("bdi").getBoundingClientRect();
      const range = document.createRange();
      range.setStart(title.lastChild, 0);
      range.setEnd(title.lastChild, title.lastChild.length);
      return { text: title.textContent, name: name.right, extension: range.getBoundingClientRect().left };`);
    await app.screenshot("-4a-models-other-languages");
    assert.equal(arabic.text, "عقد الإيجار.pdf");
    assert.ok(arabic.extension >= arabic.name - 0.5, `".pdf" is not after the name: ${JSON.stringify(arabic)}`);

    // The demo's caption and Pause button are never left under the footer: at the default size and
    // at the smallest the window allows, scrolling the step brings its end above the footer.
    for (const [width, height] of [[1120, 720], [760, 480]]) {
      await driver.manage().window().setRect({ width, height });
      await sleep(400);
      const fit = await driver.executeScript(`
        const scroll = document.querySelector(".welcome-scroll");
        scroll.scrollTop = scroll.scrollHeight;
        const end = document.querySelector(".welcome-demo .demo-about").getBoundingClientRect();
        const footer = document.querySelector(".welcome-footer").getBoundingClientRect();
        return { end: end.bottom, footer: footer.top, footerEnd: footer.bottom, view: innerHeight, width: innerWidth,
                 overflow: scroll.scrollHeight - scroll.clientHeight };`);
      await app.screenshot(`-4a-models-end-${width}x${height}`);
      assert.ok(fit.end <= fit.footer + 0.5, `the demo ends under the footer at ${width}x${height}: ${JSON.stringify(fit)}`);
      assert.ok(fit.footerEnd <= fit.view + 0.5, `the footer is cut at ${width}x${height}: ${JSON.stringify(fit)}`);
      // At the size the window opens with, the whole step shows without scrolling.
      if (width === 1120) assert.ok(fit.overflow <= 1, `step 4 needs scrolling at the default size: ${JSON.stringify(fit)}`);
    }
    await driver.manage().window().setRect({ width: 1120, height: 720 });
    await driver.executeScript(`document.querySelector(".welcome-scroll").scrollTop = 0;`);

    models.state.hold = { file: "text.gguf", at: 1024 * 1024 };
    await (await button(driver, "Download")).click();
    await waitFor("some progress", () =>
      driver.executeScript(`const p = document.querySelector("progress.model-progress"); return p && p.value >= 20;`),
    );
    assert.match(await pageText(driver), /Downloading [\d.]+ (kB|MB) of 4\.7 MB\. You can keep using Fennu\./);
    await app.screenshot("-4b-models-progress");

    await (await button(driver, "Cancel")).click();
    await waitFor("the cancelled download", async () => (await modelState(driver)) === "missing");
    await app.screenshot("-4c-models-cancelled");

    // The vision file now arrives damaged: the text file resumes where it stopped, the other fails.
    models.state.hold = null;
    models.state.corrupt = "vision.gguf";
    const before = models.state.requests.length;
    await (await button(driver, "Download")).click();
    await waitFor("the failed check", async () => (await modelState(driver)) === "failed");
    const resumed = models.state.requests.slice(before).find((r) => r.url.endsWith("/text.gguf"));
    assert.ok(resumed && resumed.range && !resumed.range.startsWith("bytes=0-"), JSON.stringify(resumed));
    // The failed check names its file and the feature it holds back; the other files installed.
    await waitForText(
      driver,
      "“Search by meaning” wasn’t downloaded: its file vision.gguf didn’t pass Fennu’s safety check, so it was deleted. Try again.",
    );
    const failed = (await call(driver, "model_status", { feature: "all" })).value;
    assert.equal(failed.reason, "verification");
    assert.equal(failed.file, "vision.gguf");
    assert.equal((await call(driver, "model_status", { feature: "speech" })).value.state, "installed");
    await app.screenshot("-4d-models-verification");

    models.state.corrupt = null;
    await (await button(driver, "Try again")).click();
    await waitFor("the installed models", async () => (await modelState(driver)) === "installed");
    const status = await call(driver, "model_status", { feature: "all" });
    assert.deepEqual(status, { ok: true, value: { state: "installed" } });
    await app.screenshot("-4e-models-installed");
  });

  it("steps 5 and 6 show what the native side answers for chats and keys", async () => {
    await (await button(driver, "Continue")).click();
    await waitForStep(driver, "chats");
    assert.equal(await stepTitle(driver), "Keep your chats?");
    await app.screenshot("-5-chats");
    await (await button(driver, "Continue")).click();
    await waitForStep(driver, "keys");
    const names = await driver.findElements(By.css(".shortcut-name"));
    assert.equal(names.length, 5);
    await app.screenshot("-6-keys");
  });

  it("step 7 cannot be passed until a recovery key is saved", async () => {
    await (await button(driver, "Continue")).click();
    await waitForStep(driver, "recovery");
    const next = await button(driver, "Continue");
    assert.equal(await next.isEnabled(), false);
    await waitForText(driver, "Save your recovery key to finish setting up.");
    const keyElement = await driver.wait(until.elementLocated(By.css(".recovery-key")), timeLeft());
    const key = await keyElement.getText();
    await app.screenshot("-7a-recovery");
    await (await button(driver, "I’ve Saved It")).click();
    const body = await (await waitForText(driver, "To make sure it’s saved")).getText();
    const [, first, second] = body.match(/groups (\d) and (\d)/);
    const groups = key.split("-");
    const fields = await driver.findElements(By.css(".recovery-group input"));
    await fields[0].sendKeys(groups[first - 1]);
    await fields[1].sendKeys(groups[second - 1]);
    await (await button(driver, "Confirm")).click();
    await waitForText(driver, "Your recovery key is set up. Keep it safe.");
    assert.equal(await (await button(driver, "Continue")).isEnabled(), true);
    await app.screenshot("-7b-recovery-saved");
    assert.equal((await call(driver, "recovery_status")).value.state, "set");
  });

  it("step 8 offers crash reports, and finishing opens the main view", async () => {
    await (await button(driver, "Continue")).click();
    await waitForStep(driver, "done");
    await waitForText(driver, "Send crash reports");
    await app.screenshot("-8-done");
    await (await button(driver, "Start Using Fennu")).click();
    await waitForCount(driver, 2);
    await app.screenshot("-9-main");
  });

  const openSettings = async () => {
    await driver.executeScript(`window.dispatchEvent(new CustomEvent("fennu:command", { detail: { kind: "goSettings" } }));`);
    await driver.wait(until.elementLocated(By.css("[data-view=SettingsView]")), timeLeft());
  };
  const openTab = async (id) => {
    await driver.findElement(By.css(`#settings-tab-${id}`)).click();
    await driver.wait(until.elementLocated(By.css(`.settings-pane[data-tab=${id}]`)), timeLeft());
  };
  const switchState = (selector) =>
    driver.executeScript(`const s = document.querySelector(arguments[0] + " [role=switch]"); return s ? s.getAttribute("aria-checked") : null;`, selector);
  const waitForSwitch = (selector, value) =>
    waitFor(`${selector} reading ${value}`, async () => (await switchState(selector)) === value);
  const flip = async (selector) => driver.findElement(By.css(`${selector} [role=switch]`)).click();

  it("changes one setting in each tab", async () => {
    await openSettings();
    // General: the theme and the battery saver.
    await openTab("general");
    await waitForSwitch("#section-battery-title", "true");
    await driver.findElement(By.css("[data-theme-choice=dark]")).click();
    await flip("#section-battery-title");
    await waitForSwitch("#section-battery-title", "false");
    await waitFor("the dark theme", () => driver.executeScript(`return document.documentElement.getAttribute("data-theme") === "dark";`));
    await app.screenshot("-s1-general");
    // Library: a private copy of the watched folder's files.
    await openTab("library");
    await waitForSwitch(".watch-item", "false");
    await flip(".watch-item");
    await waitForSwitch(".watch-item", "true");
    await app.screenshot("-s2-library");
    // Search: a feature switch.
    await openTab("search");
    await waitForSwitch("[data-feature=places]", "true");
    await flip("[data-feature=places]");
    await waitForSwitch("[data-feature=places]", "false");
    await waitForText(driver, "Downloaded.");
    await app.screenshot("-s3-search");
    // Privacy: crash reports.
    await openTab("privacy");
    await waitForSwitch("#crash-reports", "false");
    await flip("#crash-reports");
    await waitForSwitch("#crash-reports", "true");
    await waitForText(driver, "Recovery key set up on");
    await app.screenshot("-s4-privacy");
    // Shortcuts: the keys, read from the native side.
    await openTab("shortcuts");
    await waitForText(driver, "Keyboard shortcuts");
    await app.screenshot("-s5-shortcuts");
    const text = await pageText(driver);
    assert.doesNotMatch(text, /\bMac\b|macOS|Keychain|Finder|System Settings|⌘/);
  });

  it("reads every change back after a restart, with the welcome flow finished", async () => {
    await app.stop();
    app = await startApp("welcome-restarted", { welcome: true });
    driver = app.driver;
    await waitForCount(driver, 2);
    assert.equal((await driver.findElements(By.css("[data-view=WelcomeFlow]"))).length, 0);
    assert.equal(await driver.executeScript(`return document.documentElement.getAttribute("data-theme");`), "dark");
    await openSettings();
    // The last tab shown comes back.
    await driver.wait(until.elementLocated(By.css(".settings-pane[data-tab=shortcuts]")), timeLeft());
    await openTab("general");
    await waitForSwitch("#section-battery-title", "false");
    assert.equal(await driver.findElement(By.css("[data-theme-choice=dark]")).getAttribute("class"), "theme-card chosen");
    await openTab("library");
    await waitForSwitch(".watch-item", "true");
    await openTab("search");
    await waitForSwitch("[data-feature=places]", "false");
    await openTab("privacy");
    await waitForSwitch("#crash-reports", "true");
    await app.screenshot("-s6-after-restart");
  });
});
