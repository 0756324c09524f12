// A brief made in a kept chat that is left while the brief is being written, in the real main
// window: the native side finishes it meanwhile, another document is made from a new answer (and
// cancelled once Search is left while it is written, as that answer is never shown again), and
// the chat, opened again, tells that its brief was saved, with its name, instead of writing on for
// ever; Delete Chat and the follow-up form are free again.
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import { existsSync } from "node:fs";
import { basename, join } from "node:path";
import { after, before, describe, it } from "node:test";
import { call, sleep, startApp, timeLeft, activeWindow, waitForNewActiveWindow } from "./harness.mjs";
import { button, By, installTestModel, lastDocumentEnd, makeLibrary, until, waitForText, watchDocuments } from "./library.mjs";

const ANSWER = "The lease ends in March [1]. It renews each year [2]. The deposit is kept [3].";
const FOLLOW_UP = "The agent keeps the deposit [1].";
// Streamed slowly enough (a piece every 250 ms, some eight seconds) that a view can be left twice
// while it is written.
const DRAFT =
  "# Lease summary\nThe lease ends in March [1].\n## Terms\n- It renews each year [2] unless notice is given\n- The deposit is kept [3] by the agent\n## Notice\nNotice of an end is given in writing before March [1].\n";
const pieces = (text) => text.split(/(?<= )/);

const key = (name) => execFileSync("xdotool", ["key", "--clearmodifiers", name], { timeout: timeLeft() });

describe("a kept chat's document across a change of view", () => {
  let app;
  let driver;
  const text = (css) => driver.executeScript(`const e = document.querySelector(arguments[0]); return e ? e.textContent : null;`, css);
  const first = join(process.env.HOME, "chat-brief.docx");
  const second = join(process.env.HOME, "answer-brief.docx");

  before(async () => {
    makeLibrary({
      extraFiles: {
        "lease-renewal.txt": "The lease renews each year unless notice is given.",
        "lease-deposit.txt": "The lease deposit is kept by the agent.",
      },
    });
    // The answer, the follow-up's rewrite and its answer; every later request writes the draft.
    const script = JSON.stringify({ replies: [pieces(ANSWER), ["lease deposit"], pieces(FOLLOW_UP)], pieces: pieces(DRAFT), piece_pause_ms: 250 });
    installTestModel({ id: "answers", role: "answers", file: "answer.gguf", script });
    app = await startApp("kept-documents");
    driver = app.driver;
    await driver.wait(until.elementLocated(By.css("#search-field:not([disabled])")), timeLeft());
    assert.deepEqual((await call(driver, "set_keep_chats", { on: true, confirm: null })).value, { state: "on" });
  });
  after(async () => {
    await app?.stop();
  });

  // Asks about "lease" in the search section and waits for the finished answer.
  async function ask() {
    const field = await driver.findElement(By.css("#search-field"));
    await field.clear();
    await field.sendKeys("lease");
    await waitForText(driver, "lease.txt");
    await (await button(driver, "Ask")).click();
    await driver.wait(until.elementLocated(By.css(".answer-panel #follow-up-field")), timeLeft(), "the answer did not finish");
  }

  // Presses "Make a brief" and answers the save dialog with `target`.
  async function startBrief(target) {
    const make = await driver.wait(until.elementLocated(By.xpath(`//button[normalize-space(.)="Make a brief"]`)), timeLeft(), "no brief offered");
    // A long answer puts the offers below the fold of the section's own scrolling column.
    await driver.executeScript("arguments[0].scrollIntoView({ block: 'center' });", make);
    await sleep(300);
    const main = activeWindow();
    await make.click();
    await waitForNewActiveWindow("the save dialog", [main]);
    await sleep(500);
    key("ctrl+a");
    execFileSync("xdotool", ["type", "--delay", "20", target], { timeout: timeLeft() });
    key("Return");
  }

  const openChat = async () => {
    const entry = await driver.wait(until.elementLocated(By.xpath(`//nav//ul[contains(@class,"chats")]//button[contains(normalize-space(.),"lease")]`)), timeLeft(), "no kept chat in the sidebar");
    await entry.click();
    await driver.wait(async () => (await driver.findElements(By.css(".chat-view .turn"))).length >= 2, timeLeft(), "the kept chat did not open");
  };

  it("starts a brief in a kept chat and leaves the chat while it is written", async () => {
    await ask();
    await driver.findElement(By.css("#follow-up-field")).sendKeys("who keeps the deposit?");
    await (await button(driver, "Send")).click();
    await driver.wait(
      async () => (await driver.findElements(By.xpath(`//*[contains(@class,"answer-panel")]//button[normalize-space(.)="Stop"]`))).length === 0 &&
        ((await text(".answer-panel .turn .answer-text")) ?? "").startsWith("The agent keeps"),
      timeLeft(),
      "the follow-up was not answered",
    );
    await openChat();
    await startBrief(first);
    await driver.wait(async () => ((await text(".chat-view .doc-offers")) ?? "").includes("Writing the brief…"), timeLeft(), "the brief is not being written");
    assert.equal(await driver.findElement(By.css(".chat-delete")).isEnabled(), false);
    await app.screenshot("-1-writing-in-chat");
    await (await button(driver, "Settings")).click();
    await driver.wait(until.elementLocated(By.css("[data-view=SettingsView]")), timeLeft());
    // The native side goes on writing: the file takes its name once whole.
    await driver.wait(() => existsSync(first), timeLeft(), "the chat's brief was not written");
    await app.screenshot("-2-settings-meanwhile");
  });

  const showSearch = async () => {
    await (await button(driver, "Search")).click();
    await driver.wait(until.elementLocated(By.css("#search-field:not([disabled])")), timeLeft());
  };

  it("makes another document from a new answer, cancelled once Search is left while it is written", async () => {
    await showSearch();
    await ask();
    await watchDocuments(driver);
    await startBrief(second);
    await driver.wait(async () => ((await text(".answer-panel .doc-offers")) ?? "").includes("Writing the brief…"), timeLeft(), "the brief is not being written");
    await (await button(driver, "Settings")).click();
    await driver.wait(until.elementLocated(By.css("[data-view=SettingsView]")), timeLeft());
    await showSearch();
    await app.screenshot("-3-search-after-leaving");
    // The stopped brief is told of, with nothing offered to save.
    assert.equal(await text(".answer-panel .doc-offers"), "You left Search, so the document wasn’t finished. Nothing was saved.");
    assert.deepEqual(await lastDocumentEnd(driver), { phase: "cancelled", cancels: 1 });
    assert.ok(!existsSync(second));
  });

  it("tells in the chat, opened again, that its brief was saved, and frees the chat", async () => {
    await openChat();
    await driver.wait(
      async () => ((await text(".chat-view .doc-offers")) ?? "").includes(`Saved “${basename(first)}”`),
      timeLeft(),
      "the chat does not tell what became of its brief",
    );
    assert.ok(!((await text(".chat-view")) ?? "").includes("Writing the brief…"));
    assert.equal(await driver.findElement(By.css(".chat-delete")).isEnabled(), true);
    await driver.findElement(By.css("#follow-up-field")).sendKeys("and when?");
    assert.equal(await (await button(driver, "Send")).isEnabled(), true);
    await app.screenshot("-5-chat-again");
  });
});
