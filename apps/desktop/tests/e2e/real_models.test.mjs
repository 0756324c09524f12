// The model features in the real main window with the real model programs beside the application
// (llama-server, whisper-cli) and the tiny random-weight models the build makes: a fixture folder
// imported through the library's import path is embedded, passages and pictures; search by
// meaning and Find Similar return rows and the second look finishes; an answer streams with
// source chips, stops, and takes a follow-up; a brief is written from it; a voice note and a video
// are transcribed; dictation ends with the field filled. Random weights write nonsense words: only
// the flow, the formats and the states are checked.
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import { copyFileSync, existsSync, mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { basename, join } from "node:path";
import { after, before, describe, it } from "node:test";
import { call, RESULTS, sleep, startApp, timeLeft, waitFor, activeWindow, waitForNewActiveWindow } from "./harness.mjs";
import { button, By, Key, until, withCleanUp } from "./library.mjs";

const HOME = process.env.HOME;
const DATA = join(process.env.XDG_DATA_HOME, "fennu");
const MODELS = process.env.FENNU_E2E_MODELS_DIR;
const LOG = join(process.env.XDG_STATE_HOME, "fennu", "logs", "fennu.log");
const fixtures = new URL("./fixtures/", import.meta.url).pathname;
const pulse = process.env.FENNU_PULSE_READY === "1";

const sha256 = (path) => createHash("sha256").update(readFileSync(path)).digest("hex");

/**
 * The made models in the library's model folder, named by the build's test-only model list; the
 * answer roles take the model that cites its first source, so answers carry source chips.
 */
function installModels() {
  assert.ok(MODELS, "FENNU_E2E_MODELS_DIR names the made models");
  const folder = join(DATA, "models");
  mkdirSync(folder, { recursive: true });
  const list = JSON.parse(readFileSync(join(MODELS, "test-models.json"), "utf8"));
  for (const entry of list.models) {
    if (entry.role.startsWith("answers")) {
      entry.file = entry.role === "answers" ? "chat-cites.gguf" : "chat-cites-large.gguf";
      copyFileSync(join(MODELS, "chat-cites.gguf"), join(folder, entry.file));
      entry.size = statSync(join(folder, entry.file)).size;
      entry.sha256 = sha256(join(folder, entry.file));
    } else {
      copyFileSync(join(MODELS, entry.file), join(folder, entry.file));
    }
  }
  const path = join(HOME, "manifest.json");
  writeFileSync(path, JSON.stringify(list));
  process.env.FENNU_E2E_MANIFEST = path;
}

/** A fixture folder of documents, a picture, a spoken WAV and a video, imported; gives the ids by name. */
function makeLibrary() {
  const folder = join(HOME, "fixture");
  mkdirSync(folder, { recursive: true });
  const texts = {
    "lease.txt": "The lease of the flat on Harbour Street ends in March. The deposit is kept by the agent.",
    "recipe.txt": "Lemon cake: flour, sugar, three eggs and two lemons. Bake for forty minutes.",
    "trip.txt": "Train to the coast on Saturday morning, back on Sunday evening.",
  };
  for (const [name, text] of Object.entries(texts)) writeFileSync(join(folder, name), text);
  execFileSync("espeak-ng", ["-w", join(folder, "reminder.wav"), "Remember to pay the rent for the flat before March."]);
  copyFileSync(join(fixtures, "picture.png"), join(folder, "picture.png"));
  copyFileSync(join(fixtures, "video.mp4"), join(folder, "video.mp4"));
  const names = [...Object.keys(texts), "reminder.wav", "picture.png", "video.mp4"];
  const out = execFileSync(process.env.FENNU_E2E_FIXTURE, [DATA, ...names.map((n) => join(folder, n))], {
    env: { ...process.env, ASAN_OPTIONS: "detect_leaks=0" },
  })
    .toString()
    .trim()
    .split("\n");
  assert.equal(out.length, names.length);
  return Object.fromEntries(names.map((n, i) => [n, out[i]]));
}

/** The command lines of the model servers this run's application started. */
function serverArgs() {
  const found = [];
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const args = readFileSync(`/proc/${entry}/cmdline`, "utf8").split("\0");
      if (args[0] === join(HOME, "bin", "llama-server")) found.push(args);
    } catch {
      // gone, or not ours
    }
  }
  return found;
}

const logLines = () => (existsSync(LOG) ? readFileSync(LOG, "utf8").split("\n") : []);

describe("the model features with the real model programs", () => {
  let app;
  let driver;
  let ids;
  const shot = (name) => app.screenshot(`-${name}`);
  const text = (css) => driver.executeScript(`const e = document.querySelector(arguments[0]); return e ? e.textContent : null;`, css);
  const rows = () => driver.executeScript(`return [...document.querySelectorAll("#results .result-row .row-title")].map((e) => e.textContent);`);
  const search = (query) => call(driver, "search_memories", { query, limit: 20, range: null, matchCase: false });
  async function type(query) {
    const field = await driver.findElement(By.css("#search-field"));
    await field.sendKeys(Key.chord(Key.CONTROL, "a"), Key.BACK_SPACE);
    if (query) await field.sendKeys(query);
  }
  /** Waits until the search field's requests have ended: the meaning step and the second look. */
  const settled = (what) =>
    driver.wait(async () => (await driver.findElement(By.css("#search-field")).getAttribute("aria-busy")) !== "true", timeLeft(), what);

  before(async () => {
    ids = makeLibrary();
    installModels();
    app = await startApp("real-models");
    driver = app.driver;
    await driver.wait(until.elementLocated(By.css("#search-field:not([disabled])")), timeLeft());
  });
  after(async () => {
    await app?.stop();
  });

  it("embeds the passages and the picture, finds rows by meaning, and the second look finishes", async () => {
    await driver.wait(async () => (await call(driver, "app_status")).value.search === "ready", timeLeft(), "search by meaning did not start");
    // The passages embedded: a search whose words match nothing shows rows found by meaning.
    // Indexing waits while the user searches, so the search is typed again every few seconds
    // until the indexer has reached the passages.
    // Random second-look scores often drop every such row at once: the second look is off until
    // the rows have been seen and pictured, then on again, and must then finish.
    let shown = [];
    await withCleanUp(async () => {
      assert.ok((await call(driver, "set_feature_switch", { name: "rerank", on: false })).ok);
      await waitFor("rows found by meaning", async () => {
        await type("apartment rental agreement");
        for (let i = 0; i < 16 && shown.length === 0; i++) {
          await sleep(500);
          shown = await rows();
        }
        return shown.length > 0;
      });
    }, async () => assert.ok((await call(driver, "set_feature_switch", { name: "rerank", on: true })).ok));
    assert.ok(shown.every((t) => Object.keys(ids).includes(t)), JSON.stringify(shown));
    await shot("1-meaning");
    // Only the second look's end is checked, and that it ran on its own server, which stays up a
    // while after use.
    await type("apartment rental agreement");
    await settled("the second look did not finish");
    const answer = (await search("apartment rental agreement")).value;
    assert.equal(answer.refining, false);
    assert.equal(answer.meaningPending, false);
    assert.ok(
      serverArgs().some((args) => args.includes(join(DATA, "models", "rerank-text.gguf"))),
      "no second-look server ran",
    );
    await shot("1b-second-look");
    // The picture went through the same path: its vector is compared without a failure (random
    // weights leave it below the similarity floor, so no row is asked for).
    assert.equal((await call(driver, "find_similar", { id: ids["picture.png"] })).value.state, "results");
    assert.ok(logLines().every((l) => !/embedding.*(failed|error)/i.test(l)));
  });

  it("finds similar items from the detail pane", async () => {
    await type("lease");
    await driver.wait(async () => (await rows()).includes("lease.txt"), timeLeft(), "no lease row");
    await settled("the lease search did not finish");
    await (await driver.wait(until.elementLocated(By.xpath(`//*[contains(@class,"detail-pane")]//button[normalize-space(.)="Find Similar"]`)), timeLeft())).click();
    await driver.wait(async () => ((await text(".search-view .message-row")) ?? "").includes("Similar to “lease.txt”"), timeLeft(), "no similar token");
    const similar = await driver.wait(async () => {
      const got = await rows();
      return got.length > 0 ? got : null;
    }, timeLeft(), "no similar rows");
    assert.ok(!similar.includes("lease.txt"), JSON.stringify(similar));
    await shot("2-similar");
  });

  it("transcribes the voice note and the video with the real speech program", async () => {
    for (const name of ["reminder.wav", "video.mp4"]) {
      const view = await driver.wait(
        async () => {
          const got = (await call(driver, "memory_view", { id: ids[name] })).value;
          return got && got.transcriptState !== "pending" ? got : null;
        },
        timeLeft(),
        `${name} was not transcribed`,
      );
      assert.ok(
        (view.transcriptState ?? null) === null ? view.transcript.length > 0 : view.transcriptState === "noSpeech",
        `${name}: ${JSON.stringify({ state: view.transcriptState, transcript: view.transcript })}`,
      );
      for (const s of view.transcript ?? []) assert.ok(Number.isInteger(s.startMs) && s.endMs >= s.startMs, JSON.stringify(s));
    }
    await driver.executeScript(`window.dispatchEvent(new CustomEvent("fennu:command", { detail: { kind: "goTimeline" } }));`);
    await (await driver.findElement(By.xpath(`//label[contains(@class,"chip") and normalize-space(.)="Voice Notes"]`))).click();
    await driver.wait(until.elementLocated(By.css(".detail-pane audio")), timeLeft());
    await shot("3-voice-note");
    await driver.executeScript(`window.dispatchEvent(new CustomEvent("fennu:command", { detail: { kind: "goSearch" } }));`);
  });

  it("streams an answer with numbered source chips, and Stop ends one", async () => {
    await type("lease");
    await driver.wait(async () => (await rows()).length > 0, timeLeft(), "no rows for the question");
    // The first answer is stopped while it is being written. The made model writes a whole answer
    // in a fraction of a second on an idle machine, so the page itself presses Stop at the first
    // words it shows, sooner than a round trip of the driver could.
    await driver.executeScript(`
      const panel = () => document.querySelector(".answer-panel");
      const watch = new MutationObserver(() => {
        const words = panel()?.querySelector(".answer-text")?.textContent ?? "";
        const stop = [...(panel()?.querySelectorAll("button") ?? [])].find((b) => b.textContent.trim() === "Stop");
        if (words.length > 0 && stop) {
          watch.disconnect();
          window.__wordsAtStop = words.length;
          stop.click();
        }
      });
      watch.observe(document.body, { childList: true, subtree: true, characterData: true });`);
    await (await button(driver, "Ask")).click();
    await driver.wait(async () => ((await text(".answer-panel")) ?? "").includes("Stopped."), timeLeft(), "the answer did not stop");
    assert.ok((await driver.executeScript("return window.__wordsAtStop ?? 0;")) > 0, "Stop was not pressed while words were written");
    await shot("4-stopped");

    await (await button(driver, "Ask")).click();
    try {
      await driver.wait(async () => !((await text(".answer-panel")) ?? "").includes("Stopped."), timeLeft(), "the second answer did not start");
      await driver.wait(until.elementLocated(By.css(".answer-panel #follow-up-field")), timeLeft(), "the answer did not finish");
    } finally {
      await shot("5-answer");
    }
    const chips = await driver.executeScript(`return [...document.querySelectorAll(".answer-panel .answer-text button.citation")].map((b) => [b.textContent, b.getAttribute("aria-label")]);`);
    assert.ok(chips.length > 0, "no source chip");
    for (const [n, label] of chips) {
      assert.match(n, /^\d+$/);
      assert.match(label, new RegExp(`^Source ${n}: \\S`));
    }
    const sources = await driver.executeScript(`return [...document.querySelectorAll(".answer-panel .source-list .source-n")].map((e) => e.textContent);`);
    assert.ok(sources.length > 0 && sources.every((n) => /^\d+$/.test(n)), JSON.stringify(sources));
  });

  it("takes a follow-up turn", async () => {
    await (await driver.findElement(By.css("#follow-up-field"))).sendKeys("and the deposit?");
    await (await button(driver, "Send")).click();
    await driver.wait(async () => ((await text(".answer-panel .turn .answer-text")) ?? "").length > 0, timeLeft(), "the follow-up was not answered");
    await driver.wait(
      async () => (await driver.findElements(By.xpath(`//*[contains(@class,"answer-panel")]//button[normalize-space(.)="Stop"]`))).length === 0,
      timeLeft(),
      "the follow-up did not finish",
    );
    assert.match(await text(".answer-panel .turn"), /Searched your files for/);
    // Scrolled back to the first answer, nothing of it may show below the follow-up field.
    const gap = await driver.executeScript(`
      const box = document.querySelector(".answer-box");
      box.scrollTop = 0;
      const form = document.querySelector(".answer-panel .follow-up").getBoundingClientRect();
      const r = box.getBoundingClientRect();
      return box.scrollHeight > box.clientHeight ? r.top + box.clientTop + box.clientHeight - form.bottom : 0;`);
    assert.ok(Math.abs(gap) < 1, `the answer shows through ${gap} px below the follow-up field`);
    await shot("6-follow-up");
  });

  it("writes a brief from the answer", async () => {
    await driver.wait(until.elementLocated(By.css(".doc-offers")), timeLeft(), "no document offers");
    const target = join(HOME, "brief.docx");
    const main = activeWindow();
    const make = await button(driver, "Make a brief");
    await driver.executeScript("arguments[0].scrollIntoView({ block: 'center' });", make);
    await make.click();
    await waitForNewActiveWindow("the save dialog", [main]);
    await sleep(500);
    execFileSync("xdotool", ["key", "--clearmodifiers", "ctrl+a"], { timeout: timeLeft() });
    execFileSync("xdotool", ["type", "--delay", "20", target], { timeout: timeLeft() });
    execFileSync("xdotool", ["key", "--clearmodifiers", "Return"], { timeout: timeLeft() });
    await driver.wait(async () => ((await text(".doc-offers")) ?? "").includes(`Saved “${basename(target)}”`), timeLeft(), "the brief was not saved");
    await shot("7-brief");
    const read = spawnSync("/usr/bin/python3", ["-c", "import sys, docx; print(len(docx.Document(sys.argv[1]).paragraphs))", target]);
    assert.equal(read.status, 0, read.stderr.toString());
    assert.ok(Number(read.stdout.toString()) > 0);
  });

  it("fills the search field with a dictated search", { skip: pulse ? false : "no PulseAudio" }, async () => {
    await driver.executeScript(`window.dispatchEvent(new CustomEvent("fennu:command", { detail: { kind: "goSearch" } }));`);
    await type("");
    await (await driver.wait(until.elementLocated(By.css('button[aria-label="Search by voice"]')), timeLeft())).click();
    const stop = await driver.wait(until.elementLocated(By.css('button[aria-label="Stop listening and search"]')), timeLeft());
    await sleep(2500);
    await shot("9-listening");
    await stop.click();
    const mic = await driver.wait(until.elementLocated(By.css('button[aria-label="Search by voice"]')), timeLeft());
    await driver.wait(until.elementIsEnabled(mic), timeLeft());
    const field = await driver.findElement(By.css("#search-field"));
    const heard = await field.getAttribute("value");
    const message = await text(".search-message");
    assert.ok(heard.length > 0 || message !== null, "neither words nor a message after dictation");
    await shot("10-dictated");
  });
});
