// What the library's end-to-end tests share: a library made through the real import path, and
// finding what the page shows by its words.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { mkdirSync, renameSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { basename, dirname, join } from "node:path";
import { call, timeLeft } from "./harness.mjs";

const require = createRequire(new URL("../../page/package.json", import.meta.url));
export const { By, Key, until } = require("selenium-webdriver");

/**
 * Imports two text files into the library folder the application will open, with its key in the
 * session's key store. Gives the memory ids and, when asked for, the recovery key saved for it.
 */
export function makeLibrary({ recoveryKey = false, forgetKey = false, extraFiles = {} } = {}) {
  const fixture = process.env.FENNU_E2E_FIXTURE;
  assert.ok(fixture, "FENNU_E2E_FIXTURE names the fixture maker");
  const files = join(process.env.HOME, "fixture");
  mkdirSync(files, { recursive: true });
  writeFileSync(join(files, "lease.txt"), "The lease of the flat on Harbour Street ends in March.");
  writeFileSync(join(files, "recipe.txt"), "Lemon cake: flour, sugar, three eggs and two lemons.");
  const extra = Object.entries(extraFiles).map(([name, text]) => {
    writeFileSync(join(files, name), text);
    return join(files, name);
  });
  const options = [...(recoveryKey ? ["--recovery-key"] : []), ...(forgetKey ? ["--forget-key"] : [])];
  // libsecret keeps a few bytes for the process's life, which the leak checker would report.
  const env = { ...process.env, ASAN_OPTIONS: "detect_leaks=0" };
  const out = execFileSync(
    fixture,
    [join(process.env.XDG_DATA_HOME, "fennu"), ...options, join(files, "lease.txt"), join(files, "recipe.txt"), ...extra],
    { env },
  )
    .toString()
    .trim()
    .split("\n");
  const count = 2 + extra.length;
  assert.equal(out.length, recoveryKey ? count + 1 : count);
  return { ids: out.slice(0, count), key: recoveryKey ? out[count] : null };
}

/**
 * Puts a file into a watched folder whole, as a program saving one does: written beside the
 * folder, on its file system, then moved in. Written in place, a pass of the watch could read it
 * half written.
 */
export function putWhole(folder, name, data) {
  const beside = join(dirname(folder), `.${basename(folder)}-${name}`);
  writeFileSync(beside, data);
  renameSync(beside, join(folder, name));
}

/**
 * Runs `body`, then `cleanUp` however the body ended, so that a case that fails leaves the next
 * ones what they expect. A clean-up that fails after a body that failed is told beside the body's
 * failure, not in its place.
 */
export async function withCleanUp(body, cleanUp) {
  let failed = false;
  try {
    return await body();
  } catch (error) {
    failed = true;
    throw error;
  } finally {
    try {
      await cleanUp();
    } catch (error) {
      if (!failed) throw error;
      console.error(`the clean-up after that failure failed too: ${error.message}`);
    }
  }
}

/** The count the sidebar shows beside the entry `label` ("All items", "Voice Notes"), or null. */
export const sidebarCount = (driver, label) =>
  driver.executeScript(
    `const entry = [...document.querySelectorAll(".nav-group .nav-entry")].find((e) => e.querySelector(".nav-label")?.textContent === arguments[0]);
     const count = entry?.querySelector(".nav-count");
     return count ? Number(count.textContent) : null;`,
    label,
  );

/** The first element whose text holds `text`, once the page shows it. */
export const waitForText = (driver, text) =>
  driver.wait(until.elementLocated(By.xpath(`//*[contains(normalize-space(.), ${JSON.stringify(text)})]`)), timeLeft(), `no "${text}"`);

/** Waits until the sidebar counts `count` items in the whole library. */
export const waitForCount = (driver, count) =>
  driver.wait(
    async () => {
      const shown = await driver.findElements(By.css(".nav-group .nav-count"));
      return shown.length > 0 && (await shown[0].getText()) === String(count);
    },
    timeLeft(),
    `no "${count} items"`,
  );

const barHeights = (driver) =>
  driver.executeScript(
    "return [...document.querySelectorAll('.level-bar')].map((b) => parseFloat(b.style.height));",
  );

/** Samples the meter until a bar stands above the 4 px floor and the bars have changed. */
export async function waitForMovingLevel(driver) {
  const seen = new Set();
  await driver.wait(
    async () => {
      const heights = await barHeights(driver);
      seen.add(heights.join(","));
      return heights.some((h) => h > 4) && seen.size > 2;
    },
    timeLeft(),
    "the level meter did not move",
  );
}

/** The button whose whole text is `text`. */
export const button = (driver, text) => driver.findElement(By.xpath(`//button[normalize-space(.)=${JSON.stringify(text)}]`));

/** The runtime settings of the approved model list, which a test's own list must carry too. */
export const MODEL_RUNTIME = {
  "embeddinggemma-2": {
    pooling: "mean",
    normalize: true,
    image_tokens: 280,
    dimensions: 768,
    stored_dimensions: 256,
    query_prefix: "task: search result | query: ",
    document_prefix: "title: {title} | text: ",
    images_take_prefix: false,
    forbid_float16: true,
  },
};

/**
 * Installs one fake model (its script as the model file) and names it in a model list of its
 * own, which the application reads in place of the approved one.
 */
export function installTestModel({ id, role, file, script }) {
  const models = join(process.env.XDG_DATA_HOME, "fennu", "models");
  mkdirSync(models, { recursive: true });
  writeFileSync(join(models, file), script);
  const entry = {
    id,
    role,
    family: "Test",
    license: "MIT",
    source: `https://huggingface.co/test/${id}`,
    revision: "a".repeat(40),
    file,
    size: Buffer.byteLength(script),
    sha256: createHash("sha256").update(script).digest("hex"),
  };
  const path = join(process.env.HOME, "manifest.json");
  writeFileSync(path, JSON.stringify({ version: 1, models: [entry], runtime: MODEL_RUNTIME }));
  process.env.FENNU_E2E_MANIFEST = path;
}

/** Notes in the page, from then on, the documents it starts and its calls to cancel one. */
export const watchDocuments = (driver) =>
  driver.executeScript(`
    const seen = (window.__e2eDocs = { started: [], cancels: 0 });
    window.addEventListener("message", (event) => {
      const m = event.data;
      if (!m || typeof m !== "object") return;
      if (m.fennu === "request" && m.cmd === "cancel_document") seen.cancels++;
      if (m.fennu !== "reply" || !m.ok) return;
      try {
        const value = JSON.parse(m.result);
        if (value && value.state === "started" && typeof value.id === "number") seen.started.push(value.id);
      } catch {}
    });`);

/**
 * Once the native side no longer writes the last document the page started since
 * `watchDocuments`: its phase, and how often the page asked to cancel one.
 */
export async function lastDocumentEnd(driver) {
  const seen = await driver.executeScript("return window.__e2eDocs");
  let state;
  await driver.wait(
    async () => (state = (await call(driver, "document_state", { id: seen.started.at(-1) })).value)?.phase !== "writing",
    timeLeft(),
    "the document was still being written",
  );
  return { phase: state?.phase, cancels: seen.cancels };
}
