// Answers and chats in the real main window, on a library made through the real import path, with
// the fake answer server installed as the answer model: a streamed answer whose source chips open
// the cited file, a follow-up, the kept chat reopened from the sidebar, and deleting all chats
// after the native confirmation.
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { call, RESULTS, sleep, startApp, timeLeft, waitForWindowNamed } from "./harness.mjs";
import { button, By, installTestModel, makeLibrary, until, waitForText } from "./library.mjs";

const LAUNCHER_LOG = join(process.env.HOME, "launcher.log");
const FIRST = "The lease of the flat ends in **March** [1].";
const SECOND = "It is on Harbour Street [1].";

/** The fake answer server's script as the only answer model, named by a model list of its own. */
function installAnswerModel() {
  const pieces = (text) => text.split(/(?<= )/);
  // The answer, the follow-up's rewrite, the follow-up's answer.
  const script = JSON.stringify({ replies: [pieces(FIRST), ["lease flat street"], pieces(SECOND)], piece_pause_ms: 250 });
  installTestModel({ id: "answers", role: "answers", file: "answer.gguf", script });
}

/** Waits for the native alert, photographs the screen with it and answers with one key. */
async function answerAlert(title, name, key) {
  const window = await waitForWindowNamed("the confirmation", title);
  await sleep(300);
  execFileSync("import", ["-window", "root", join(RESULTS, `chat-${name}.png`)]);
  spawnSync("xdotool", ["windowactivate", "--sync", window], { timeout: timeLeft() });
  execFileSync("xdotool", ["key", "--clearmodifiers", key], { timeout: timeLeft() });
}

describe("answers and chats", () => {
  let app;
  let driver;
  let ids;
  const text = (css) => driver.executeScript(`const e = document.querySelector(arguments[0]); return e ? e.textContent : null;`, css);

  before(async () => {
    ({ ids } = makeLibrary());
    installAnswerModel();
    // What the desktop is asked to open is recorded in place of launching another program.
    process.env.FENNU_E2E_LAUNCHER_LOG = LAUNCHER_LOG;
    app = await startApp("chat");
    driver = app.driver;
    await driver.wait(until.elementLocated(By.css("#search-field:not([disabled])")), timeLeft());
    assert.deepEqual((await call(driver, "set_keep_chats", { on: true, confirm: null })).value, { state: "on" });
  });
  after(async () => {
    await app?.stop();
  });

  it("streams an answer with a source chip that opens the cited file", async () => {
    const field = await driver.findElement(By.css("#search-field"));
    await field.sendKeys("lease");
    await waitForText(driver, "lease.txt");
    // Part-way: the text grows while the writing bar shows. Noted by the page as it is drawn: a
    // busy machine's round trips can be slower than the pieces come.
    await driver.executeScript(`
      window.__partialAnswer = null;
      const watch = new MutationObserver(() => {
        const shown = document.querySelector(".answer-panel .answer-text")?.textContent;
        if (shown && shown.length > 3 && shown.length < 30) {
          watch.disconnect();
          window.__partialAnswer = shown;
        }
      });
      watch.observe(document.body, { subtree: true, childList: true, characterData: true });`);
    await (await button(driver, "Ask")).click();
    const partial = await driver.wait(
      () => driver.executeScript("return window.__partialAnswer;"),
      timeLeft(),
      "no answer being written",
    );
    assert.ok(FIRST.replace(/\*\*/g, "").startsWith(partial.trim()), partial);
    await app.screenshot("-1-writing");
    await driver.wait(until.elementLocated(By.css(".answer-panel #follow-up-field")), timeLeft(), "the answer did not finish");
    assert.equal(await text(".answer-panel .answer-text"), "The lease of the flat ends in March 1.");
    const chip = await driver.findElement(By.css(".answer-panel button.citation"));
    // The title as text keeps its name isolated from the extension, as the rows show it.
    assert.equal(await chip.getAttribute("aria-label"), "Source 1: \u2068lease\u2069.txt");
    assert.match(await text(".answer-panel .source-list"), /lease\.txt/);
    await app.screenshot("-2-answer");
    // The chip opens the cited memory through the main view's open, which remembers it as
    // recently opened.
    await chip.click();
    await driver.wait(
      async () => (await driver.executeScript(`return JSON.parse(localStorage.getItem("fennu.recent") || "[]");`))[0] === ids[0],
      timeLeft(),
      "the cited memory was not opened",
    );
    await driver.wait(
      () => existsSync(LAUNCHER_LOG) && /^open \S*lease\.txt$/m.test(readFileSync(LAUNCHER_LOG, "utf8")),
      timeLeft(),
      "the cited file was not handed to the desktop",
    );
    await app.screenshot("-2b-opened");
  });

  it("continues the chat with a follow-up", async () => {
    const followUp = await driver.findElement(By.css("#follow-up-field"));
    await followUp.sendKeys("and where is it?");
    await (await button(driver, "Send")).click();
    await driver.wait(
      async () => (await text(".answer-panel .turn .answer-text")) === "It is on Harbour Street 1.",
      timeLeft(),
      "the follow-up was not answered",
    );
    assert.match(await text(".answer-panel .turn"), /Searched your files for “lease flat street”/);
    // The turn is kept once its stream has ended, when Stop gives way.
    await driver.wait(
      async () => (await driver.findElements(By.xpath(`//*[contains(@class,"answer-panel")]//button[normalize-space(.)="Stop"]`))).length === 0,
      timeLeft(),
      "the follow-up did not finish",
    );
    await app.screenshot("-3-follow-up");
  });

  it("lists the kept chat in the sidebar and reopens it", async () => {
    const entry = await driver.wait(until.elementLocated(By.xpath(`//nav//ul[contains(@class,"chats")]//button[contains(normalize-space(.),"lease")]`)), timeLeft(), "no kept chat in the sidebar");
    await entry.click();
    await driver.wait(async () => (await driver.findElements(By.css(".chat-view .turn"))).length >= 2, timeLeft(), "the kept chat did not open with both turns");
    const turns = await driver.executeScript(`return [...document.querySelectorAll(".chat-view .turn .turn-question")].map((e) => e.textContent);`);
    assert.deepEqual(turns, ["You asked: lease", "You asked: and where is it?"]);
    assert.equal(await text(".chat-view .chat-title"), "lease");
    await app.screenshot("-4-kept-chat");
  });

  it("asks before deleting all kept chats", async () => {
    await (await button(driver, "Settings")).click();
    await (await driver.wait(until.elementLocated(By.css("#settings-tab-search")), timeLeft())).click();
    const deleteAll = await driver.wait(until.elementLocated(By.xpath(`//button[normalize-space(.)="Delete All Chats…"]`)), timeLeft(), "no Delete All Chats");
    await driver.executeScript("arguments[0].scrollIntoView({ block: 'center' });", deleteAll);
    await app.screenshot("-5-settings");
    await deleteAll.click();
    await answerAlert("Delete 1 kept chat?", "6-delete-all-alert", "Return");
    await waitForText(driver, "Follow-up questions you ask after an answer are kept here.");
    assert.deepEqual((await call(driver, "chat_list")).value, []);
    await app.screenshot("-7-after-delete");
  });
});
