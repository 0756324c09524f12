// The model programs missing beside the application, in the real main window, with every model
// file in place: Ask, search by meaning, Find Similar, voice search and a voice note's transcript
// each say the feature couldn't start and that reinstalling brings it back (never "get the
// download"), in the user's words; the log, not the page, names the program. Then a
// download whose hosts cannot be reached: it fails at once, and after a restart the settings
// still tell of it.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, describe, it } from "node:test";
import { call, freePort, sleep, startApp, timeLeft } from "./harness.mjs";
import { button, By, Key, MODEL_RUNTIME, until, waitForText } from "./library.mjs";

const HOME = process.env.HOME;
const DATA = join(process.env.XDG_DATA_HOME, "fennu");
const LOG = join(process.env.XDG_STATE_HOME, "fennu", "logs", "fennu.log");
const fixtures = new URL("./fixtures/", import.meta.url).pathname;

/** A library of two documents and a voice note, made through the library's import path. */
function makeLibrary() {
  const files = join(HOME, "fixture");
  mkdirSync(files, { recursive: true });
  writeFileSync(join(files, "lease.txt"), "The lease of the flat on Harbour Street ends in March.");
  writeFileSync(join(files, "recipe.txt"), "Lemon cake: flour, sugar, three eggs and two lemons.");
  const paths = [join(files, "lease.txt"), join(files, "recipe.txt"), join(fixtures, "voice-note.wav")];
  const out = execFileSync(process.env.FENNU_E2E_FIXTURE, [DATA, ...paths], { env: { ...process.env, ASAN_OPTIONS: "detect_leaks=0" } });
  assert.equal(out.toString().trim().split("\n").length, paths.length);
}

/**
 * A model list of its own: the answer and speech files in place, the second look's file not,
 * with the mirror and the hub on ports where nothing listens. Both answer models are listed and
 * in place: which one answers depends on the machine's memory (the larger with 15 GiB or more).
 */
async function installModels() {
  const hub = `http://127.0.0.1:${await freePort()}/`;
  const mirror = `http://127.0.0.1:${await freePort()}/mirror`;
  const models = join(DATA, "models");
  mkdirSync(models, { recursive: true });
  const entry = (id, role, file, bytes, installed) => {
    if (installed) writeFileSync(join(models, file), bytes);
    return {
      id,
      role,
      family: "Test",
      license: "MIT",
      source: `${hub}test/${id}`,
      revision: "a".repeat(40),
      file,
      size: bytes.length,
      sha256: createHash("sha256").update(bytes).digest("hex"),
    };
  };
  const manifest = {
    version: 1,
    models: [
      entry("answers", "answers", "answer.gguf", Buffer.from("answer model"), true),
      entry("answers-large", "answers.large", "answer-large.gguf", Buffer.from("larger answer model"), true),
      entry("whisper", "speech", "ggml-base.bin", Buffer.from("speech model"), true),
      entry("rerank", "rerank.text", "rerank.gguf", Buffer.alloc(3_000_000, 7), false),
      entry("embeddinggemma-2-text-q8", "embedding.text", "embed-text.gguf", Buffer.from("embedding model"), true),
      entry("embeddinggemma-2-vision-audio-q8", "embedding.vision", "embed-vision.gguf", Buffer.from("picture projector"), true),
    ],
    runtime: MODEL_RUNTIME,
  };
  const list = join(HOME, "models.json");
  writeFileSync(list, JSON.stringify({ manifest, hub, mirror }));
  process.env.FENNU_E2E_MODELS = list;
}

const logLines = () => readFileSync(LOG, "utf8").split("\n");
const modelState = (driver) =>
  driver.executeScript(`const m = document.querySelector(".model-download"); return m ? m.getAttribute("data-state") : null;`);

async function openSearchSettings(driver) {
  await driver.executeScript(`window.dispatchEvent(new CustomEvent("fennu:command", { detail: { kind: "goSettings" } }));`);
  await driver.wait(until.elementLocated(By.css("[data-view=SettingsView]")), timeLeft());
  await driver.findElement(By.css("#settings-tab-search")).click();
  await driver.wait(until.elementLocated(By.css(".settings-pane[data-tab=search] .model-download")), timeLeft());
}

describe("model programs missing", () => {
  let app;
  let driver;
  after(async () => {
    await app?.stop();
  });

  it("says so plainly for answers, search by meaning, Find Similar, voice search and transcripts, with a log line", async () => {
    makeLibrary();
    await installModels();
    app = await startApp("unavailable");
    driver = app.driver;
    await driver.wait(until.elementLocated(By.css("#search-field:not([disabled])")), timeLeft());
    // The set-up holds whatever the machine's memory: only the programs are missing.
    for (const feature of ["answers", "search", "speech"])
      assert.equal((await call(driver, "model_status", { feature })).value.state, "installed", feature);

    const field = await driver.findElement(By.css("#search-field"));
    await field.sendKeys("lease");
    await waitForText(driver, "lease.txt");
    await (await button(driver, "Ask")).click();
    const answer = await driver.wait(until.elementLocated(By.css(".answer-panel [role=alert]")), timeLeft());
    assert.equal(
      await answer.getText(),
      "The answer model couldn’t start. Search still works. Reinstalling Fennu brings answers back.",
    );
    assert.equal((await driver.findElements(By.xpath(`//button[normalize-space(.)="Open Settings"]`))).length, 0);
    await app.screenshot("-1-answer");

    // Search by meaning and Find Similar, whose models are in place too.
    assert.equal(
      await (await driver.findElement(By.css(".search-hint"))).getText(),
      "Search by meaning couldn’t start. Exact-word search still works. Reinstalling Fennu brings it back.",
    );
    await (await driver.findElement(By.xpath(`//*[contains(@class,"detail-pane")]//button[normalize-space(.)="Find Similar"]`))).click();
    await waitForText(driver, "Find Similar needs search by meaning, which couldn’t start. Reinstalling Fennu brings it back.");
    await app.screenshot("-1b-similar");

    await (await driver.findElement(By.css("button.voice-button"))).click();
    const voice = await driver.wait(until.elementLocated(By.css(".search-message")), timeLeft());
    assert.equal(
      await voice.getText(),
      "Voice search couldn’t start speech recognition. Typing still works. Reinstalling Fennu brings it back.",
    );
    await app.screenshot("-2-voice-search");

    await field.sendKeys(Key.chord(Key.CONTROL, "a"), Key.BACK_SPACE);
    await driver.executeScript(`window.dispatchEvent(new CustomEvent("fennu:command", { detail: { kind: "goTimeline" } }));`);
    await (await driver.findElement(By.xpath(`//label[contains(@class,"chip") and normalize-space(.)="Voice Notes"]`))).click();
    await waitForText(driver, "Speech recognition couldn’t start, so this recording has no transcript yet. Reinstalling Fennu brings speech recognition back.");
    await app.screenshot("-3-transcript");

    const lines = logLines();
    for (const [said, program] of [
      ["answer model program not found", "program=llama-server"],
      ["speech program not found", "/whisper-cli"],
      ["inference helper not found", "program=llama-server"],
    ])
      assert.ok(lines.some((l) => l.includes(said) && l.includes(program)), `the log says "${said}" naming ${program}`);
    const shown = await driver.executeScript("return document.body.innerText");
    assert.doesNotMatch(shown, /llama|whisper/i);
  });

  it("ends a download whose hosts cannot be reached at once, with nothing counted as done", async () => {
    await openSearchSettings(driver);
    await driver.wait(async () => (await modelState(driver)) === "missing", timeLeft(), "the download offer");
    const started = Date.now();
    await (await button(driver, "Download")).click();
    await driver.wait(async () => (await modelState(driver)) === "failed", timeLeft(), "the failed download");
    assert.ok(Date.now() - started < 15000, `failed after ${Date.now() - started} ms`);
    await waitForText(driver, "Fennu couldn’t reach the download server. Check your internet connection, then try again.");
    const status = (await call(driver, "model_status", { feature: "all" })).value;
    // Nothing arrived, so no partial file is left to read as a download begun.
    assert.equal(status.state, "failed");
    assert.equal(status.code, "network");
    assert.equal(status.reason, "unreachable");
    assert.equal(status.totalBytes, 3_000_000);
    assert.equal(status.partialBytes, undefined);
    assert.ok(logLines().some((l) => l.includes("model download failed")));
    await app.screenshot("-4-download-failed");
  });

  it("after a restart offers the download again, with no download that stopped after 0 bytes", async () => {
    await app.stop();
    app = null;
    await sleep(500);
    app = await startApp("unavailable-restarted");
    driver = app.driver;
    await driver.wait(until.elementLocated(By.css("#search-field:not([disabled])")), timeLeft());
    await openSearchSettings(driver);
    await driver.wait(async () => (await modelState(driver)) === "missing", timeLeft(), "the download offer");
    await waitForText(driver, "Download once.");
    assert.equal((await driver.findElements(By.css("[data-stopped]"))).length, 0);
    await app.screenshot("-5-after-restart");
  });
});
