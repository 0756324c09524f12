// Searching in the real main window, on a library made through the library's import path: words
// with highlighted snippets, accents, patterns, kind chips, the timeline's pages, the detail pane
// with a thumbnail and a playing voice note, the command palette, forgetting from the pane, and the
// Find Similar token.
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { RESULTS, pageTimeLeft, sleep, startApp, timeLeft, waitForWindowNamed } from "./harness.mjs";
import { By, Key, until } from "./library.mjs";

const fixtures = new URL("./fixtures/", import.meta.url).pathname;
const NOTES = 205;
const EVIL = "<img src=x onerror=window.__pwned=1>";

function makeLibrary() {
  const files = join(process.env.HOME, "fixture");
  mkdirSync(files, { recursive: true });
  const texts = {
    "lease.txt": "The lease of the flat on Harbour Street ends in March.",
    "cafe.txt": "Coffee at the café on Rue Cler with Ana.",
    [`${EVIL}.txt`]: `A title that looks like markup: ${EVIL} kettle`,
  };
  for (let i = 0; i < NOTES; i++) texts[`note-${String(i).padStart(3, "0")}.txt`] = `Shopping list number ${i}: bread and kettle descaler.`;
  for (const [name, text] of Object.entries(texts)) writeFileSync(join(files, name), text);
  const paths = [...Object.keys(texts).map((n) => join(files, n)), join(fixtures, "picture.png"), join(fixtures, "voice-note.wav")];
  const out = execFileSync(process.env.FENNU_E2E_FIXTURE, [join(process.env.XDG_DATA_HOME, "fennu"), ...paths], {
    env: { ...process.env, ASAN_OPTIONS: "detect_leaks=0" },
    maxBuffer: 1 << 24,
  })
    .toString()
    .trim()
    .split("\n");
  assert.equal(out.length, paths.length);
  return out;
}

/** Answers the native confirmation with Return once it shows, photographing the screen. */
async function confirmAlert(name) {
  const window = await waitForWindowNamed("the confirmation", "from Fennu");
  await sleep(300);
  execFileSync("import", ["-window", "root", join(RESULTS, `search-${name}.png`)]);
  // A window manager that never reports the activation must not hold the run.
  spawnSync("xdotool", ["windowactivate", "--sync", window], { timeout: timeLeft() });
  execFileSync("xdotool", ["key", "--clearmodifiers", "Return"], { timeout: timeLeft() });
}

describe("search in the main window", () => {
  let app;
  let driver;
  const rows = () => driver.executeScript(`return [...document.querySelectorAll("#results .result-row .row-title")].map((e) => e.textContent);`);
  const waitRows = (what, test) =>
    driver.wait(async () => {
      const got = await rows();
      return test(got) ? got : null;
    }, timeLeft(), what);
  async function search(text) {
    const field = await driver.findElement(By.css("#search-field"));
    await field.sendKeys(Key.chord(Key.CONTROL, "a"), Key.BACK_SPACE);
    if (text) await field.sendKeys(text);
  }

  before(async () => {
    makeLibrary();
    app = await startApp("search");
    driver = app.driver;
    await driver.wait(until.elementLocated(By.css("#search-field:not([disabled])")), timeLeft());
  });
  after(async () => {
    await app?.stop();
  });

  it("shows the matching rows with highlighted snippets", async () => {
    await app.screenshot("-0-start");
    await search("harbour");
    const got = await waitRows("no row for harbour", (r) => r.includes("lease.txt"));
    assert.deepEqual(got, ["lease.txt"]);
    const marked = await driver.executeScript(`return [...document.querySelectorAll("#results mark")].map((m) => m.textContent);`);
    assert.deepEqual(marked, ["Harbour"]);
    await driver.wait(until.elementLocated(By.css(".detail-pane[data-detail-id]")), timeLeft());
    await app.screenshot("-1-search-view");
  });

  it("finds café for cafe and a piece of a word by pattern", async () => {
    await search("cafe");
    await waitRows("no row for cafe", (r) => r.length === 1 && r[0] === "cafe.txt");
    await search("*arbou*");
    await waitRows("no pattern row", (r) => r.length === 1 && r[0] === "lease.txt");
  });

  it("shows text from files only as text", async () => {
    await search("markup");
    await waitRows("no markup row", (r) => r.length === 1 && r[0] === `${EVIL}.txt`);
    const pwned = await driver.executeScript("return window.__pwned === 1 || !!document.querySelector('#results img[src=x], .detail-pane img[src=x]');");
    assert.equal(pwned, false);
    await app.screenshot("-2-markup");
  });

  it("filters by kind with the chips", async () => {
    await search("kettle");
    await waitRows("no kettle rows", (r) => r.length === 20);
    const chips = await driver.executeScript(`return [...document.querySelectorAll(".search-view .kind-chips .chip")].map((c) => c.textContent);`);
    assert.deepEqual(chips, ["All 20", "Documents 20"]);
    await (await driver.findElement(By.xpath(`//button[contains(@class,"chip") and starts-with(normalize-space(.),"Documents")]`))).click();
    await waitRows("documents chip", (r) => r.length === 20);
  });

  it("pages through the timeline and shows a picture in the detail pane", async () => {
    await (await driver.findElement(By.xpath(`//nav//button[normalize-space(.)="Timeline"]`))).click();
    await driver.wait(async () => (await driver.findElements(By.css(".timeline-list .result-row"))).length === 200, timeLeft(), "first page");
    await driver.executeScript(`document.querySelector(".timeline-loading").scrollIntoView();`);
    await driver.wait(async () => (await driver.findElements(By.css(".timeline-list .result-row"))).length === NOTES + 5, timeLeft(), "second page");
    const ids = await driver.executeScript(`return [...document.querySelectorAll(".timeline-list .result-row")].map((r) => r.querySelector(".row-title").textContent);`);
    assert.equal(new Set(ids).size, ids.length);
    await driver.executeScript(`document.querySelector(".timeline-list").scrollTop = 0;`);
    await app.screenshot("-3-timeline");

    await (await driver.findElement(By.xpath(`//label[contains(@class,"chip") and normalize-space(.)="Photos"]`))).click();
    const picture = await driver.wait(until.elementLocated(By.css(".detail-pane img.detail-picture")), timeLeft());
    await driver.wait(async () => driver.executeScript("return arguments[0].complete && arguments[0].naturalWidth > 0;", picture), timeLeft(), "thumbnail");
    await app.screenshot("-4-detail-picture");
  });

  it("plays a voice note in the detail pane", async () => {
    await (await driver.findElement(By.xpath(`//label[contains(@class,"chip") and normalize-space(.)="Voice Notes"]`))).click();
    const audio = await driver.wait(until.elementLocated(By.css(".detail-pane audio[src^='http://127.0.0.1:']")), timeLeft());
    const outcome = await driver.executeAsyncScript(
      `const [audio, limit, done] = arguments;
       audio.muted = true;
       const started = Date.now();
       const check = () => {
         if (audio.ended || audio.currentTime > 0.5) done({ played: true, currentTime: audio.currentTime, duration: audio.duration });
         else if (limit && Date.now() - started > limit) done({ played: false, currentTime: audio.currentTime, error: audio.error && audio.error.code });
         else setTimeout(check, 100);
       };
       audio.play().then(check, (e) => done({ played: false, error: String(e) }));`,
      audio,
      pageTimeLeft(),
    );
    await app.screenshot("-5-detail-voice-note");
    assert.equal(outcome.played, true, JSON.stringify(outcome));
    assert.ok(Math.abs(outcome.duration - 3) < 0.1, JSON.stringify(outcome));
  });

  it("opens the palette with Ctrl+K and runs a command", async () => {
    await driver.findElement(By.css("body")).sendKeys(Key.chord(Key.CONTROL, "k"));
    const field = await driver.wait(until.elementLocated(By.css("#palette-field")), timeLeft());
    await field.sendKeys("timeline doc");
    await driver.wait(
      async () => (await driver.executeScript(`return document.querySelector(".palette-row.active")?.textContent;`)) === "Timeline: Documents",
      timeLeft(),
      "the best row",
    );
    await app.screenshot("-6-palette");
    await field.sendKeys(Key.ENTER);
    await driver.wait(async () => (await driver.findElements(By.css("#palette-field"))).length === 0, timeLeft(), "palette closed");
    const checked = await driver.executeScript(`return document.querySelector("input[name=timeline-filter]:checked").value;`);
    assert.equal(checked, "documents");
  });

  it("forgets an item from the detail pane, and a new search no longer finds it", async () => {
    await (await driver.findElement(By.xpath(`//nav//button[normalize-space(.)="Search"]`))).click();
    await search("harbour");
    await waitRows("lease before", (r) => r.length === 1);
    const bin = await driver.wait(until.elementLocated(By.css(`.detail-pane button[aria-label^="Delete from Fennu"]`)), timeLeft());
    await bin.click();
    await confirmAlert("7-forget-alert");
    await waitRows("lease gone", (r) => r.length === 0);
    await search("");
    await search("harbour");
    // The search has answered once it says it found nothing.
    await driver.wait(until.elementLocated(By.css(".search-empty")), timeLeft(), "the search to answer with nothing");
    assert.deepEqual(await rows(), []);
    await app.screenshot("-8-after-forget");
  });

  it("shows the Find Similar token as one sentence beside its remove button", async () => {
    await search("cafe");
    await waitRows("no row for cafe", (r) => r.length === 1);
    const find = `//*[contains(@class,"detail-pane")]//button[normalize-space(.)="Find Similar"]`;
    await (await driver.wait(until.elementLocated(By.xpath(find)), timeLeft())).click();
    const token = await driver.wait(until.elementLocated(By.css(".search-view .token")), timeLeft(), "no similar token");
    assert.match(await token.getText(), /^Similar to “cafe\.txt”\s*×$/);
    assert.deepEqual(await driver.executeScript("return [...arguments[0].children].map((c) => c.tagName);", token), ["SPAN", "BUTTON"]);
    await app.screenshot("-9-similar-token");
  });
});
