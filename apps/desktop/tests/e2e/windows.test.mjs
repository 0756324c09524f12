// The windows and their bridge through the real web views: commands from the page, the window's
// permissions, the isolated relay, the content-security policy, shared storage and navigation.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { APP_ORIGIN, RESULTS, call, nativeMessages, startApp, waitForPage, timeLeft, logLines, waitFor } from "./harness.mjs";

describe("windows", () => {
  let app;
  let driver;
  let current = "windows";
  let quick; // the quick-search panel's handle, once a test has opened it
  before(async () => {
    app = await startApp("windows");
    driver = app.driver;
  });
  after(async () => {
    await app?.stop();
  });
  const shot = async (name) => {
    current = name;
    await app.screenshot(`-${name}`);
  };

  it("answers a command called from the page", async () => {
    const reply = await call(driver, "model_status", { feature: "all" });
    await shot("invoke");
    assert.equal(reply.ok, true, JSON.stringify(reply));
    assert.equal(typeof reply.value, "object");
    assert.notEqual(reply.value, null);
  });

  it("refuses a command outside the window's permissions with the exact text", async () => {
    const reply = await call(driver, "about_info");
    await shot("acl");
    assert.deepEqual(reply, { ok: false, error: "Command about_info not allowed by ACL" });
  });

  it("never lets page script reach the native handler except through the relay", async () => {
    // The page polls on its own (the status while search starts): a round is taken again when
    // one of its calls lands inside it.
    let counted = [];
    for (let round = 0; round < 5; round++) {
      const before = nativeMessages();
      const direct = await driver.executeScript(`
        const handlers = window.webkit && window.webkit.messageHandlers;
        let thrown = false;
        try { window.webkit.messageHandlers.fennu.postMessage({ cmd: "model_status", payload: '{"feature":"all"}' }); }
        catch { thrown = true; }
        return { handler: typeof (handlers && handlers.fennu), thrown };`);
      assert.deepEqual(direct, { handler: "undefined", thrown: true });
      const blocked = await call(driver, "no_such_command");
      assert.deepEqual(blocked, { ok: false, error: "Blocked IPC command" });
      // One call through the relay afterwards: only it reaches the native side.
      assert.equal((await call(driver, "model_status", { feature: "all" })).ok, true);
      counted.push(nativeMessages() - before);
      if (counted.at(-1) === 1) break;
    }
    await shot("isolation");
    assert.equal(counted.at(-1), 1, `native messages per round: ${counted}`);
  });

  it("blocks a fetch to another origin by the content-security policy", async () => {
    const outcome = await driver.executeAsyncScript(`
      const done = arguments[0];
      let violation = null;
      document.addEventListener("securitypolicyviolation", (e) => { violation = e.effectiveDirective; });
      fetch("https://example.com/").then(
        () => done({ fetched: true, violation }),
        () => setTimeout(() => done({ fetched: false, violation }), 0));`);
    await shot("csp");
    assert.deepEqual(outcome, { fetched: false, violation: "connect-src" });
  });

  it("raises a storage event in quick for a write in main", async () => {
    const main = await driver.getWindowHandle();
    // A driver's second browsing context is the quick-search panel, shown.
    await driver.switchTo().newWindow("window");
    quick = await driver.getWindowHandle();
    await waitForPage(driver, "quick");
    await driver.executeScript(`
      window.__seen = [];
      window.addEventListener("storage", (e) => window.__seen.push([e.key, e.newValue]));`);
    await driver.switchTo().window(main);
    await driver.executeScript("localStorage.setItem('e2e.shared', 'from main')");
    await driver.switchTo().window(quick);
    await driver.wait(async () => (await driver.executeScript("return window.__seen.length")) > 0, timeLeft(), "an event in the page");
    await shot("storage-quick");
    assert.deepEqual(await driver.executeScript("return window.__seen"), [["e2e.shared", "from main"]]);
    await driver.switchTo().window(main);
  });

  it("delivers a fennu:command event from the native side to the page", async () => {
    assert.ok(quick, "the storage test opens the quick-search panel first");
    const main = await driver.getWindowHandle();
    await driver.executeScript(`
      window.__kinds = [];
      window.addEventListener("fennu:command", (e) => window.__kinds.push(e.detail && e.detail.kind));`);
    // The panel's request for the search settings brings the main window forward and tells its
    // page to collect what is pending.
    await driver.switchTo().window(quick);
    assert.deepEqual(await call(driver, "open_search_settings_in_main"), { ok: true, value: null });
    await driver.switchTo().window(main);
    await driver.wait(async () => (await driver.executeScript("return window.__kinds.length")) > 0, timeLeft(), "a command in the page");
    await shot("emit");
    assert.deepEqual(await driver.executeScript("return window.__kinds"), ["collectPending"]);
  });

  it("refuses a file dropped on a view", async () => {
    await driver.executeScript(`
      window.__drags = [];
      for (const type of ["dragenter", "dragover", "drop"])
        window.addEventListener(type, (e) => window.__drags.push(e.type), true);`);
    const file = join(RESULTS, "dropped.txt");
    writeFileSync(file, "dropped on the main window");
    const { x, y, width, height } = await driver.manage().window().getRect();
    const centre = [Math.round(x + width / 2), Math.round(y + height / 2)];
    const dropped = spawnSync(process.env.FENNU_E2E_DROP_FILE, [file, ...centre.map(String)], {
      encoding: "utf8",
      timeout: timeLeft(),
      env: { ...process.env, ASAN_OPTIONS: "detect_leaks=0" }, // the toolkit's allocations at exit
    });
    await shot("drop");
    assert.match(dropped.stdout.trim(), /^refused/, dropped.stdout + dropped.stderr);
    assert.deepEqual(await driver.executeScript("return window.__drags"), []);
    assert.ok((await driver.getCurrentUrl()).startsWith(`${APP_ORIGIN}/`));
  });

  it("refuses to navigate the main view away from the page", async () => {
    const refusals = () => logLines().filter((line) => line.includes("navigation away from the page refused")).length;
    const before = refusals();
    // A refused load never finishes: the driver is not made to wait for it (whatever it then
    // reports), as the application's log says when it refused it.
    await driver.manage().setTimeouts({ pageLoad: 0 });
    try {
      await driver.get("file:///");
    } catch {
      // the refused load may be reported as a failed navigation, or as one not finished
    } finally {
      await driver.manage().setTimeouts({ pageLoad: timeLeft() || 86_400_000 });
    }
    await waitFor("the driver's navigation refused", () => refusals() > before);
    await driver.executeScript("window.location.href = 'file:///etc/hostname'");
    await waitForPage(driver);
    await shot("navigation");
    assert.ok((await driver.getCurrentUrl()).startsWith(`${APP_ORIGIN}/`));
    assert.equal(await driver.executeScript("return window.location.protocol"), "fennu:");
  });
});
