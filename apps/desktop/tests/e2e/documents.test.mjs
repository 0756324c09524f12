// A brief made from an answer in the real main window: after an answer citing three memories the
// document offers appear, the save dialog is answered with a path, and the written DOCX reads back
// with python-docx. A name typed without its extension over an older file of the full name brings
// the question before anything is replaced. Then the same brief as a PDF, printed by the toolkit's
// file printer (whose name is translated on a non-English desktop), reads back with pdftotext. A
// name that was free when chosen and is taken while the brief is written stays as it is: the brief
// is saved under "name (2)", and the Saved line says so. The save dialog opens in the folder the
// user last saved into while it is there, else in the user's Documents folder, else in the home
// folder. A brief whose answer leaves the screen while it is written is cancelled, Search says so,
// and a new brief can be made at once.
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { basename, join } from "node:path";
import { after, before, describe, it } from "node:test";
import { RESULTS, sleep, startApp, timeLeft, activeWindow, waitForNewActiveWindow } from "./harness.mjs";
import { button, By, installTestModel, lastDocumentEnd, makeLibrary, until, waitForText, watchDocuments } from "./library.mjs";

const ANSWER = "The lease ends in March [1]. It renews each year [2]. The deposit is kept [3].";
const DRAFT = "# Lease summary\nThe lease ends in March [1].\n## Terms\n- It renews each year [2]\n- The deposit is kept [3]\n";

const key = (name) => execFileSync("xdotool", ["key", "--clearmodifiers", name], { timeout: timeLeft() });

// The next window to take the focus that is none of `known`.
async function newActiveWindow(known, what) {
  const id = await waitForNewActiveWindow(what, known);
  await sleep(500);
  return id;
}

describe("documents", () => {
  let app;
  let driver;
  // On a busy machine the driver may fail to read a result while a native dialog closes: the read
  // is made again rather than failing the wait around it.
  const text = async (css) => {
    for (let tries = 1; ; tries++) {
      try {
        return await driver.executeScript(`const e = document.querySelector(arguments[0]); return e ? e.textContent : null;`, css);
      } catch (e) {
        if (tries >= 5 || !/Could not parse script result/.test(e?.message ?? "")) throw e;
        await sleep(200);
      }
    }
  };

  before(async () => {
    makeLibrary({
      extraFiles: {
        "lease-renewal.txt": "The lease renews each year unless notice is given.",
        "lease-deposit.txt": "The lease deposit is kept by the agent.",
      },
    });
    // The first piece waits a little, so that a file can take the chosen name while the brief is
    // written.
    const script = JSON.stringify({ replies: [ANSWER.split(/(?<= )/)], pieces: [DRAFT], first_piece_ms: 2000 });
    installTestModel({ id: "answers", role: "answers", file: "answer.gguf", script });
    // The user's Documents folder is named, and made only later.
    writeFileSync(join(process.env.XDG_CONFIG_HOME, "user-dirs.dirs"), 'XDG_DOCUMENTS_DIR="$HOME/Documents"\n');
    app = await startApp("documents");
    driver = app.driver;
    await driver.wait(until.elementLocated(By.css("#search-field:not([disabled])")), timeLeft());
  });
  after(async () => {
    await app?.stop();
  });

  it("offers a brief and six slides after an answer citing three memories", async () => {
    const field = await driver.findElement(By.css("#search-field"));
    await field.sendKeys("lease");
    await waitForText(driver, "lease.txt");
    await (await button(driver, "Ask")).click();
    await driver.wait(until.elementLocated(By.css(".answer-panel #follow-up-field")), timeLeft(), "the answer did not finish");
    await driver.wait(until.elementLocated(By.css(".doc-offers")), timeLeft(), "no document offers");
    const offers = await driver.executeScript(`return [...document.querySelectorAll(".doc-row button")].map((b) => b.textContent);`);
    assert.deepEqual(offers, ["Make a brief", "Make 6 slides"]);
    // With the print step in place, PDF is offered beside the office formats.
    const formats = await driver.executeScript(`return [...document.querySelectorAll(".doc-format select option")].map((o) => o.value);`);
    assert.ok(formats.includes("pdf"), JSON.stringify(formats));
    await app.screenshot("-1-offers");
  });

  // Makes the brief and answers the save dialog with `target`; waits for the saved note, of
  // `saved` when given. `meanwhile` runs once the brief is being written.
  async function makeBrief(target, shot, { meanwhile, saved } = {}) {
    const main = activeWindow();
    await (await button(driver, "Make a brief")).click();
    await waitForNewActiveWindow("the save dialog", [main]);
    await sleep(500);
    if (shot) execFileSync("import", ["-window", "root", join(RESULTS, shot)]);
    execFileSync("xdotool", ["key", "--clearmodifiers", "ctrl+a"], { timeout: timeLeft() });
    execFileSync("xdotool", ["type", "--delay", "20", target], { timeout: timeLeft() });
    execFileSync("xdotool", ["key", "--clearmodifiers", "Return"], { timeout: timeLeft() });
    if (meanwhile) {
      await driver.wait(async () => ((await text(".doc-offers")) ?? "").includes("Writing the brief…"), timeLeft(), "the brief was not being written");
      meanwhile();
    }
    await driver.wait(
      async () => ((await text(".doc-offers")) ?? "").includes(`Saved “${saved ?? basename(target)}”`),
      timeLeft(),
      "the brief was not saved",
    );
  }

  // Makes the brief under the name the save dialog suggests, where the dialog opened; gives the
  // name.
  async function makeBriefAsSuggested() {
    const main = activeWindow();
    await (await button(driver, "Make a brief")).click();
    await newActiveWindow([main], "the save dialog");
    key("Return");
    await driver.wait(async () => ((await text(".doc-offers")) ?? "").includes("Writing the brief…"), timeLeft(), "the brief was not being written");
    let saved = null;
    await driver.wait(async () => (saved = ((await text(".doc-offers")) ?? "").match(/Saved “(.+?)”/)?.[1] ?? null) !== null, timeLeft(), "the brief was not saved");
    return saved;
  }

  it("opens the save dialog in the folder last saved into while it is there, else in Documents, else at home", async () => {
    const home = process.env.HOME;
    const documents = join(home, "Documents");
    const chosen = join(home, "Briefs");
    // Each brief goes once looked for, so the next takes the same suggested name unasked.
    const savedIn = async (folder, what) => {
      const name = await makeBriefAsSuggested();
      assert.ok(existsSync(join(folder, name)), `${name} is not in ${what}`);
      rmSync(join(folder, name));
    };
    try {
      // Nothing saved yet, no Documents folder: home.
      await savedIn(home, "the home folder");
      // Home was saved into last: it stays the start, Documents or not.
      mkdirSync(documents);
      await savedIn(home, "the home folder saved into last");
      mkdirSync(chosen);
      await makeBrief(join(chosen, "chosen-brief.docx"));
      await savedIn(chosen, "the folder saved into last");
      // That folder gone: Documents.
      rmSync(chosen, { recursive: true, force: true });
      await savedIn(documents, "the Documents folder");
    } finally {
      rmSync(chosen, { recursive: true, force: true });
    }
  });

  it("makes a brief through the save dialog and writes a DOCX", async () => {
    const target = join(process.env.HOME, "lease-brief.docx");
    await makeBrief(target, "documents-2-save-dialog.png");
    await app.screenshot("-3-saved");
    assert.ok(existsSync(target));
    const read = spawnSync("/usr/bin/python3", ["-c", "import sys, docx; print('\\n'.join(p.text for p in docx.Document(sys.argv[1]).paragraphs))", target]);
    assert.equal(read.status, 0, read.stderr.toString());
    const paragraphs = read.stdout.toString();
    assert.match(paragraphs, /^Lease summary\n/);
    assert.match(paragraphs, /The lease ends in March \[1\]/);
    assert.match(paragraphs, /Sources/);
  });

  it("saves under the first free variant of a name taken while the brief is written", async () => {
    const target = join(process.env.HOME, "taken-brief.docx");
    await makeBrief(target, null, { meanwhile: () => writeFileSync(target, "synced in meanwhile"), saved: "taken-brief (2).docx" });
    await app.screenshot("-3b-saved-as-variant");
    assert.equal(readFileSync(target, "utf8"), "synced in meanwhile");
    assert.equal(readFileSync(join(process.env.HOME, "taken-brief (2).docx")).subarray(0, 2).toString(), "PK");
  });

  it("asks before a name typed without its extension replaces an older file", async () => {
    const older = join(process.env.HOME, "Report.docx");
    writeFileSync(older, "an older report");
    const main = activeWindow();
    await (await button(driver, "Make a brief")).click();
    const chooser = await newActiveWindow([main], "the save dialog");
    key("ctrl+a");
    execFileSync("xdotool", ["type", "--delay", "20", join(process.env.HOME, "Report")], { timeout: timeLeft() });
    // The chooser offers "Report.docx" as a completion once it has read the folder; a Return
    // typed while that list is opening is lost, as it would be for a person.
    await sleep(700);
    key("Return");
    await newActiveWindow([main, chooser], "the question about Report.docx");
    execFileSync("import", ["-window", "root", join(RESULTS, "documents-4-replace-question.png")]);
    // Declined: the chooser stays for another name and the older file is as it was.
    key("Escape");
    await sleep(700);
    assert.equal(activeWindow(), chooser, "the save dialog did not stay open");
    assert.equal(readFileSync(older, "utf8"), "an older report");
    key("Return");
    await newActiveWindow([main, chooser], "the question, asked again,");
    key("Return");
    await driver.wait(
      async () => ((await text(".doc-offers")) ?? "").includes("Saved “Report.docx”"),
      timeLeft(),
      "the brief was not saved over the older file",
    );
    await app.screenshot("-5-replaced");
    assert.equal(readFileSync(older).subarray(0, 2).toString(), "PK");
    assert.ok(!existsSync(join(process.env.HOME, "Report")));
  });

  it("makes the brief as a PDF that reads back", async () => {
    const select = await driver.findElement(By.css(".doc-format select"));
    await select.findElement(By.css("option[value=pdf]")).click();
    await driver.wait(async () => (await select.getAttribute("value")) === "pdf", timeLeft(), "PDF not chosen");
    const target = join(process.env.HOME, "lease-brief.pdf");
    await makeBrief(target, null);
    await app.screenshot("-6-saved-pdf");
    const read = spawnSync("pdftotext", ["-layout", target, "-"], { encoding: "utf8" });
    assert.equal(read.status, 0, read.stderr);
    assert.match(read.stdout, /Lease summary/);
    // The citation is raised, so it reads back on a line of its own.
    assert.match(read.stdout, /The lease ends in March/);
    assert.match(read.stdout, /Sources/);
  });
  // Last: the answer leaves the screen for good.
  it("cancels a brief whose answer leaves the screen while it is written, says so in Search, and makes a new one at once", async () => {
    await watchDocuments(driver);
    const target = join(process.env.HOME, "left-brief.docx");
    const main = activeWindow();
    await (await button(driver, "Make a brief")).click();
    await newActiveWindow([main], "the save dialog");
    key("ctrl+a");
    execFileSync("xdotool", ["type", "--delay", "20", target], { timeout: timeLeft() });
    key("Return");
    await driver.wait(async () => ((await text(".doc-offers")) ?? "").includes("Writing the brief…"), timeLeft(), "the brief was not being written");
    const nav = (label) => driver.findElement(By.xpath(`//nav//button[normalize-space(.)=${JSON.stringify(label)}]`));
    await (await nav("Settings")).click();
    await driver.wait(until.elementLocated(By.css("[data-view=SettingsView]")), timeLeft(), "the settings did not show");
    await (await nav("Search")).click();
    await driver.wait(until.elementLocated(By.css("#search-field")), timeLeft(), "the search section did not show");
    const left = "You left Search, so the document wasn’t finished. Nothing was saved.";
    await driver.wait(async () => (await text(".doc-offers [role=alert]")) === left, timeLeft(), "Search did not say the brief was stopped");
    await app.screenshot("-7-search-after-leaving");

    // At once a new answer and a new brief: it waits for the stopped one to end instead of
    // answering that another is being written.
    const again = join(process.env.HOME, "brief-again.docx");
    await (await driver.findElement(By.css("#search-field"))).sendKeys("lease");
    await waitForText(driver, "lease.txt");
    await (await button(driver, "Ask")).click();
    await driver.wait(until.elementLocated(By.css(".answer-panel #follow-up-field")), timeLeft(), "the answer did not finish");
    assert.equal(await text(".doc-offers [role=alert]"), null, "the stopped brief's words stayed beside a new answer");
    // The new answer's offers are drawn below the results' start: brought into view first.
    const offer = await driver.wait(until.elementLocated(By.css(".doc-row button")), timeLeft(), "no document offers");
    await driver.executeScript("arguments[0].scrollIntoView({ block: 'center' })", offer);
    await sleep(300);
    await makeBrief(again);
    await app.screenshot("-8-brief-again");
    assert.ok(existsSync(again));
    assert.ok(!existsSync(target));
    assert.deepEqual(await lastDocumentEnd(driver), { phase: "done", cancels: 1 });
  });
});
