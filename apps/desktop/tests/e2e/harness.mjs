// What every end-to-end test needs: WebKitWebDriver started for the application under test, a
// session on its main window, page calls through the bridge, screenshots and the native log.
import assert from "node:assert/strict";
import { execFileSync, spawn, spawnSync } from "node:child_process";
import { existsSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { createServer } from "node:net";
import { join } from "node:path";

const require = createRequire(new URL("../../page/package.json", import.meta.url));
const { Builder, WebElement } = require("selenium-webdriver");

export const APP = process.env.FENNU_E2E_APP;
export const RESULTS = process.env.FENNU_E2E_RESULTS;
export const APP_ORIGIN = "fennu://localhost";

/**
 * The time left before the test's deadline, in ms: run.sh sets one a little before CTest's time
 * limit. Tests wait for what they need until then and then say what they waited for, rather than
 * fail a busy machine on short clocks of their own. Without a deadline 0, which selenium's waits
 * take as no limit.
 */
export function timeLeft() {
  const deadline = Number(process.env.FENNU_TEST_DEADLINE);
  return deadline ? Math.max(deadline - Date.now(), 1) : 0;
}

/**
 * How long a wait inside the page may last: until a little before the test's deadline, so that
 * the page's own answer, not the driver's script time-out, says what did not come (0: no limit).
 */
export function pageTimeLeft() {
  const left = timeLeft();
  return left && Math.max(left - 3000, 1);
}

/**
 * The time left for ending the application, in ms: until a little past the test's deadline, in
 * the margin run.sh leaves before CTest's limit. A case that waited out the deadline then still
 * leaves its stop the time to end what it started, and a stop that fails names the application,
 * not a deadline a case spent. Without a deadline 0, no limit.
 */
function stopTimeLeft() {
  const deadline = Number(process.env.FENNU_TEST_DEADLINE);
  return deadline ? Math.max(deadline + 10_000 - Date.now(), 1) : 0;
}
const AT_DEADLINE = "at the test's deadline";
const AT_STOP = "at the time kept for ending the application";

async function waitWithin(left, when, what, check, every) {
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Number(process.env.FENNU_TEST_DEADLINE) && left() <= 1) assert.fail(`gave up ${when} waiting for ${what}`);
    await sleep(every);
  }
}

/**
 * Waits until `check` (polled every `every` ms) gives a true value, and gives it; at the test's
 * deadline, fails saying what it waited for.
 */
export const waitFor = (what, check, every = 50) => waitWithin(timeLeft, AT_DEADLINE, what, check, every);

/**
 * `promise`'s outcome, or at the test's deadline a failure saying what it waited for: for steps
 * that have no time limit of their own (the driver making a session).
 */
export const byDeadline = (what, promise) => byTime(timeLeft, AT_DEADLINE, what, promise);

async function byTime(timeLeftOf, when, what, promise) {
  const left = timeLeftOf();
  if (!left) return promise;
  let timer;
  const expired = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new assert.AssertionError({ message: `gave up ${when} waiting for ${what}` })), left);
  });
  try {
    return await Promise.race([promise, expired]);
  } finally {
    clearTimeout(timer);
  }
}

// Notes the page's commands that have no reply yet, by the request and reply messages the page
// and the relay post to the window (once per page load).
const WATCH_BRIDGE = `
  if (!window.__e2eOpen) {
    const open = new Map();
    window.addEventListener("message", (event) => {
      const m = event.data;
      if (event.source !== window || !m || typeof m.id !== "number") return;
      if (m.fennu === "request") open.set(m.id, m.cmd);
      else if (m.fennu === "reply") open.delete(m.id);
    });
    window.__e2eOpen = open;
  }`;

/**
 * Waits until `element` stays put: no command the page sent is without its reply, before and
 * after two frames in which the element kept its place. A section drawn from a command's reply a
 * moment after its view opens moves what lies below it, and a click aimed before that lands
 * beside it. At the test's deadline, fails naming the commands still unanswered.
 */
async function settle(element) {
  const open = await element.getDriver().executeAsyncScript(
    `${WATCH_BRIDGE}
     const [element, limit, done] = arguments;
     const open = window.__e2eOpen;
     // A frame, or a short wait where a hidden page draws none.
     const frame = () => new Promise((resolve) => {
       const timer = setTimeout(resolve, 100);
       requestAnimationFrame(() => { clearTimeout(timer); setTimeout(resolve, 0); });
     });
     const place = () => { const r = element.getBoundingClientRect(); return [r.x, r.y, r.width, r.height].join(); };
     (async () => {
       const end = limit ? performance.now() + limit : Infinity;
       for (;;) {
         const [at, quiet] = [place(), open.size === 0];
         await frame();
         await frame();
         if (!element.isConnected || (quiet && open.size === 0 && place() === at)) return done(null);
         if (performance.now() > end) return done([...open.values()]);
       }
     })();`,
    element,
    pageTimeLeft(),
  );
  if (open) assert.fail(`gave up at the test's deadline waiting for the page to settle before a click; unanswered: ${open.join(", ")}`);
}

// A person clicks what has stopped moving.
const driverClick = WebElement.prototype.click;
WebElement.prototype.click = async function click() {
  await settle(this);
  return driverClick.call(this);
};

/** A port on this machine where nothing listens now (taken, then let go). */
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function waitForDriver(url) {
  await waitFor("WebKitWebDriver to listen", async () => {
    try {
      return (await fetch(`${url}/status`)).ok;
    } catch {
      return false; // not listening yet
    }
  }, 100);
}

/** The ids of the processes `pid` started. */
const childrenOf = (pid) =>
  spawnSync("pgrep", ["-P", String(pid)], { encoding: "utf8" }).stdout.split("\n").filter(Boolean).map(Number);

/**
 * True once process `pid` has ended: gone, or a zombie not yet reaped whose threads have all
 * ended. Its first thread turns zombie while the others still tear the process down with its
 * files open: the library's lock, and the socket a copy started next would hand over to.
 */
export function ended(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    if (!stat.slice(stat.lastIndexOf(")") + 2).startsWith("Z")) return false;
    return readdirSync(`/proc/${pid}/task`).every((thread) => thread === String(pid));
  } catch {
    return true;
  }
}

/**
 * Starts the driver and a session on the application's main window. Unless `welcome` is asked
 * for, the page is marked onboarded (and reloaded once when it was not), so a new, empty library
 * shows the main view rather than the first-run welcome.
 */
export async function startApp(name, { welcome = false } = {}) {
  if (!APP || !RESULTS) throw new Error("run the end-to-end tests through run.sh");
  const port = await freePort();
  const driverProcess = spawn("WebKitWebDriver", [`--port=${port}`, "--host=127.0.0.1"], {
    stdio: ["ignore", "inherit", "inherit"],
  });
  const stopDriver = async () => {
    if (driverProcess.exitCode !== null || driverProcess.signalCode !== null) return;
    const exited = new Promise((resolve) => driverProcess.once("exit", resolve));
    // An application the driver started and failed to close would outlive it and hold the
    // test runner's output open: end it with its driver. Until it has ended it holds the
    // library's lock, and a copy started next would find it taken and quit: await its end.
    const started = childrenOf(driverProcess.pid);
    spawnSync("pkill", ["-KILL", "-P", String(driverProcess.pid)]);
    driverProcess.kill("SIGTERM");
    await byTime(stopTimeLeft, AT_STOP, "the driver to end", exited);
    await waitWithin(stopTimeLeft, AT_STOP, "the application the driver started to end once killed", () => started.every(ended), 20);
  };
  const url = `http://127.0.0.1:${port}`;
  let driver;
  try {
    await waitForDriver(url);
    driver = await byDeadline(
      "the application to start under the driver",
      new Builder()
        .usingServer(url)
        .forBrowser("fennu-desktop")
        .withCapabilities({
          browserName: "fennu-desktop",
          "webkitgtk:browserOptions": { binary: APP, args: ["--automation"] },
        })
        .build(),
    );
    // Scripts that wait in the page (a command's reply) and loads end at the test's deadline too.
    const limit = timeLeft() || 86_400_000;
    await driver.manage().setTimeouts({ script: limit, pageLoad: limit });
    await waitForPage(driver);
    if (!welcome) await markOnboarded(driver);
  } catch (error) {
    await driver?.quit().catch(() => {});
    await stopDriver();
    throw error;
  }
  let stopped = false;
  return {
    driver,
    /** The id of the application's process, which the driver started. */
    pid: () => childrenOf(driverProcess.pid)[0],
    async screenshot(suffix = "") {
      // The snapshot is of the last painted frame: let the page paint what it has changed first
      // (a hidden page draws no frames, so a short wait bounds it).
      await driver.executeAsyncScript(
        `const done = arguments[0];
         let over = false;
         const end = () => { if (!over) { over = true; done(); } };
         requestAnimationFrame(() => requestAnimationFrame(end));
         setTimeout(end, 250);`,
      );
      const png = await driver.takeScreenshot();
      writeFileSync(join(RESULTS, `${name}${suffix}.png`), Buffer.from(png, "base64"));
    },
    // Once only: a test that restarts the application stops it before its `after` hook does,
    // and a second quit would fail that hook before the rest of its clean-up (a server left
    // listening keeps the test running past its deadline).
    async stop() {
      if (stopped) return;
      stopped = true;
      try {
        await byTime(stopTimeLeft, AT_STOP, "the driver to close the application", driver.quit());
      } finally {
        await stopDriver();
      }
    },
  };
}

async function markOnboarded(driver) {
  const reloaded = await driver.executeScript(
    `if (localStorage.getItem("fennu.onboarded") === "1") return false;
     localStorage.setItem("fennu.onboarded", "1");
     window.__FENNU_OLD_PAGE__ = true;
     location.reload();
     return true;`,
  );
  if (!reloaded) return;
  await driver.wait(
    async () => driver.executeScript("return !window.__FENNU_OLD_PAGE__;").catch(() => false),
    timeLeft(),
    "the page to reload",
  );
  await waitForPage(driver);
}

/** Waits until the window shows the page with its label and the page has mounted its view. */
export async function waitForPage(driver, label = "main") {
  await driver.wait(
    async () =>
      driver.executeScript(
        `const root = document.getElementById("root");
         return document.readyState === "complete" && !!window.__FENNU__ &&
           window.__FENNU__.label === arguments[0] && !!root && root.childElementCount > 0;`,
        label,
      ),
    timeLeft(),
    `the ${label} page did not load`,
  );
  // Its fonts loaded and two frames drawn, so a screenshot shows what the user sees.
  await driver.executeAsyncScript(
    `${WATCH_BRIDGE}
     const done = arguments[0];
     document.fonts.ready.then(() => requestAnimationFrame(() => requestAnimationFrame(() => done())));`,
  );
}

/** The application's process: the one fennu-desktop whose HOME is this run's. */
export function appPid() {
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (readFileSync(`/proc/${entry}/comm`, "utf8").trim() !== "fennu-desktop") continue;
      const env = readFileSync(`/proc/${entry}/environ`, "latin1").split("\0");
      if (env.includes(`HOME=${process.env.HOME}`)) return Number(entry);
    } catch {
      // gone, or not ours
    }
  }
  return null;
}

/**
 * Switches the driver to the window other than `from` whose page is `label`, once one shows, and
 * gives its handle; back on `from` when none shows by the deadline.
 */
export async function switchToPage(driver, label, from) {
  let found = null;
  await driver.wait(
    async () => {
      for (const handle of await driver.getAllWindowHandles()) {
        if (handle === from) continue;
        await driver.switchTo().window(handle);
        if ((await driver.executeScript("return window.__FENNU__ && window.__FENNU__.label")) === label) {
          found = handle;
          return true;
        }
      }
      await driver.switchTo().window(from);
      return false;
    },
    timeLeft(),
    `no ${label} window`,
  );
  await waitForPage(driver, label);
  return found;
}

/**
 * Calls a command the way the page's invoke() does: a request message to its own window, which
 * the relay takes to the native side; resolves with { ok, value } or { ok: false, error }.
 */
export function call(driver, name, args = {}) {
  // The script time-out was set at the start: a call made later would outlast the deadline by as
  // much, and a clean-up asking an application that no longer answers would then spend the time
  // kept for ending it.
  return byDeadline(`the reply to ${name}`, driver.executeAsyncScript(
    `const [name, args, done] = arguments;
     const id = 1e6 + Math.floor(Math.random() * 1e6);
     const listener = (event) => {
       const reply = event.data;
       if (event.source !== window || !reply || reply.fennu !== "reply" || reply.id !== id) return;
       window.removeEventListener("message", listener);
       done(reply.ok ? { ok: true, value: JSON.parse(reply.result) } : { ok: false, error: reply.result });
     };
     window.addEventListener("message", listener);
     window.postMessage({ fennu: "request", id, cmd: name, payload: args }, window.location.origin);`,
    name,
    args,
  ));
}

/** The lines of the application's log so far. */
export function logLines() {
  const log = join(process.env.XDG_STATE_HOME, "fennu", "logs", "fennu.log");
  return existsSync(log) ? readFileSync(log, "utf8").split("\n") : [];
}

/**
 * The script messages the native handler has taken so far from one window's page (the other
 * windows' pages, such as the quick-search panel made at start, call on their own), read from the
 * application's log.
 */
export function nativeMessages(window = "main") {
  return logLines().filter((line) => line.includes("script message received") && line.endsWith(` window=${window}`)).length;
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** The id of the window that has the focus ("" when none). */
export const activeWindow = () => spawnSync("xdotool", ["getactivewindow"], { encoding: "utf8" }).stdout.trim();

/** Waits until a window none of `known` has the focus (a dialog just asked for), and gives its id. */
export const waitForNewActiveWindow = (what, known) =>
  waitFor(what, () => {
    const id = activeWindow();
    return id !== "" && !known.includes(id) && id;
  }, 100);

/** Waits until a window whose title matches `pattern` (as xdotool takes it) is shown; gives its id. */
export const waitForWindowNamed = (what, pattern) =>
  waitFor(what, () => spawnSync("xdotool", ["search", "--onlyvisible", "--name", pattern], { encoding: "utf8" }).stdout.split("\n").find(Boolean) ?? false, 100);

/** The application's windows mapped on screen now, by role. */
export function shownWindows() {
  // Their errors are caught below: kept off the test's output.
  const x = (program, ...args) => execFileSync(program, args, { encoding: "utf8", stdio: ["ignore", "pipe", "pipe"] });
  // A window destroyed while the tree is walked fails the whole walk: read it again.
  let tree;
  for (let attempt = 1; tree === undefined; attempt++) {
    try {
      tree = x("xwininfo", "-root", "-tree");
    } catch (error) {
      if (attempt === 5) throw error;
    }
  }
  const shown = new Map();
  for (const [, id] of tree.matchAll(/^\s+(0x[0-9a-f]+) "Fennu"/gm)) {
    try {
      const info = x("xwininfo", "-id", id);
      if (!info.includes("IsViewable")) continue;
      // One mapped off every screen, while its page paints, is not shown yet.
      const field = (name) => Number(info.match(new RegExp(`${name}:\\s*(-?\\d+)`))?.[1] ?? 0);
      if (field("Absolute upper-left X") + field("Width") <= 0 || field("Absolute upper-left Y") + field("Height") <= 0) continue;
      const role = x("xprop", "-id", id, "WM_WINDOW_ROLE").match(/"(.*)"/);
      if (role) shown.set(role[1], id);
    } catch {
      // gone since the walk: not shown
    }
  }
  return shown;
}
export const shownRoles = () => [...shownWindows().keys()];

/** Waits until the window of that role is shown (or, with `shown` false, no longer shown). */
export async function waitForRole(role, shown = true) {
  await waitFor(`the ${role} window to be ${shown ? "shown" : "gone"}`, () => shownRoles().includes(role) === shown, 100);
}
