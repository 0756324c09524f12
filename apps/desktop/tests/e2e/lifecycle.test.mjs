// The run's ends through the real process: a relaunch restarts it into a copy that takes the lock
// and draws its main window again, and a termination request or the loss of the display ends it
// with status 0 after the exit clean-up: no child process and no temporary copy or work folder.
// Closed without a tray host, the main window is minimised and stays reachable; with one, it hides
// and the tray brings it back.
// Started without the driver (a relaunch replaces the process the driver would talk to); its
// --automation flag makes SIGUSR2 ask for the relaunch that a new or restored library asks for.
// A quit also ends the dialogs that wait for the user; that case asks for them through the driver.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, it } from "node:test";
import { APP, RESULTS, ended, shownRoles, shownWindows, sleep, startApp, waitForRole, timeLeft, waitFor } from "./harness.mjs";

const LOG = join(process.env.XDG_STATE_HOME ?? "", "fennu", "logs", "fennu.log");
const BASES = [join(process.env.XDG_RUNTIME_DIR ?? "", "fennu"), join(process.env.XDG_CACHE_HOME ?? "", "fennu")];

const logLines = () => (existsSync(LOG) ? readFileSync(LOG, "utf8").split("\n") : []);
const count = (text) => logLines().filter((line) => line.includes(text)).length;

/** Whether the window manager lists the window (in task bars and window lists) and minimised. */
function listed(id) {
  const clients = spawnSync("xprop", ["-root", "_NET_CLIENT_LIST"], { encoding: "utf8" }).stdout;
  return (clients.match(/0x[0-9a-f]+/g) ?? []).map(Number).includes(Number(id));
}
const minimised = (id) => /Iconic/.test(spawnSync("xprop", ["-id", id, "WM_STATE"], { encoding: "utf8" }).stdout);

function screenshot(name) {
  spawnSync("import", ["-window", "root", join(RESULTS, `${name}.png`)]);
}

/** Every process below `pid`, with its start time so that a reused id is not taken for it. */
function descendants(pid) {
  const found = [];
  const walk = (parent) => {
    const listed = spawnSync("pgrep", ["-P", String(parent)], { encoding: "utf8" }).stdout;
    for (const child of listed.split("\n").filter(Boolean).map(Number)) {
      found.push({ pid: child, start: startTime(child) });
      walk(child);
    }
  };
  walk(pid);
  return found;
}

/** The start time of a live process (the 22nd field of stat); null once it has ended. */
function startTime(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
    return fields[0] === "Z" ? null : fields[19];
  } catch {
    return null;
  }
}

/** Copies and work folders such as a run leaves, in every private base; gives their folders. */
function plantLeftovers() {
  const leftovers = [];
  for (const base of BASES) {
    for (const folder of ["Fennu Quick Look/0", "Fennu open copies", "Fennu media/1-2-3"]) {
      mkdirSync(join(base, folder), { recursive: true, mode: 0o700 });
      writeFileSync(join(base, folder, "copy"), "plaintext");
      leftovers.push(join(base, folder.split("/")[0]));
    }
  }
  return leftovers;
}

function assertNoLeftovers(leftovers) {
  for (const folder of leftovers) assert.equal(existsSync(folder), false, folder);
  for (const base of BASES.filter(existsSync)) {
    const left = readdirSync(base).filter((name) => /^(Fennu |fennu-media-)/.test(name));
    assert.deepEqual(left, [], base);
  }
}

describe("lifecycle", () => {
  it("relaunches into a copy that takes the lock, then quits leaving nothing behind", async () => {
    // Drawn without the GPU path, so that a capture of the X screen shows the page.
    const env = { ...process.env, WEBKIT_DISABLE_COMPOSITING_MODE: "1" };
    const app = spawn(APP, ["--automation"], { env, stdio: ["ignore", "inherit", "inherit"] });
    const exited = new Promise((resolve) => app.once("exit", (code, signal) => resolve({ code, signal })));
    try {
      await waitFor("the first start", () => count("main page drawn") === 1);
      await sleep(500);
      screenshot("lifecycle-started");

      app.kill("SIGUSR2");
      await waitFor("the relaunched copy", () => count("main page drawn") === 2);
      await sleep(500); // the fonts and the icon, for the screenshot
      screenshot("lifecycle-relaunched");
      assert.equal(app.exitCode, null, "the relaunch ended the process instead of restarting it");
      assert.equal(count("--- Fennu 1.2.5 started"), 2);
      assert.equal(count("another copy of Fennu is using this library"), 0);

      // What a run leaves that the exit clean-up must take: copies, work folders, children.
      const leftovers = plantLeftovers();
      const children = descendants(app.pid);
      assert.ok(children.length > 0, "the web views run no process of their own");

      app.kill("SIGTERM");
      assert.deepEqual(await exited, { code: 0, signal: null });
      await waitFor("the children to end", () => children.every((c) => startTime(c.pid) !== c.start));
      assertNoLeftovers(leftovers);
    } finally {
      if (app.exitCode === null && app.signalCode === null) {
        app.kill("SIGKILL");
        await exited;
      }
    }
  });

  /**
   * Runs `body` with a started application (no driver), then ends it, unless `body` did (awaiting
   * `exited`, which gives its end), with status 0.
   */
  async function withApp(body) {
    const env = { ...process.env, WEBKIT_DISABLE_COMPOSITING_MODE: "1" };
    const drawn = count("main page drawn");
    const app = spawn(APP, [], { env, stdio: ["ignore", "inherit", "inherit"] });
    const exited = new Promise((resolve) => app.once("exit", (code, signal) => resolve({ code, signal })));
    try {
      await waitFor("the start", () => count("main page drawn") === drawn + 1);
      await body(app, drawn + 1, exited);
      if (app.exitCode === null && app.signalCode === null) app.kill("SIGTERM");
      assert.deepEqual(await exited, { code: 0, signal: null });
    } finally {
      if (app.exitCode === null && app.signalCode === null) {
        app.kill("SIGKILL");
        await exited;
      }
    }
  }

  it("makes its tray item when a tray host starts after it", async () => {
    const told = count("no tray host is running");
    await withApp(async () => {
      await waitFor("the page's tray texts", () => count("no tray host is running") > told);
      const items = () =>
        spawnSync(
          "gdbus",
          ["call", "--session", "--dest", "org.kde.StatusNotifierWatcher", "--object-path", "/StatusNotifierWatcher",
           "--method", "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems"],
          { encoding: "utf8" },
        ).stdout;
      const host = spawn("status-notifier-watcher", [], { stdio: "ignore" });
      try {
        await waitFor("the item registered with the new host", () => /org\.kde\.StatusNotifierItem|:\d+\.\d+/.test(items()));
        assert.equal(count("a tray host appeared"), 1);
        // The tray brings the main window back: closed, it hides.
        await waitForRole("main");
        const main = shownWindows().get("main");
        spawnSync("xdotool", ["windowactivate", "--sync", main]);
        spawnSync("xdotool", ["key", "--clearmodifiers", "alt+F4"]);
        await waitForRole("main", false);
        assert.equal(listed(main), false, "the hidden main window is still listed");
      } finally {
        host.kill("SIGTERM");
      }
    });
  });

  it("loads its page again when the page's process dies", async () => {
    await withApp(async (app, drawn) => {
      const webProcesses = descendants(app.pid).filter(({ pid }) => {
        try {
          return readFileSync(`/proc/${pid}/comm`, "utf8").startsWith("WebKitWebProces");
        } catch {
          return false;
        }
      });
      assert.ok(webProcesses.length > 0, "no web process found");
      for (const { pid } of webProcesses) process.kill(pid, "SIGKILL");
      await waitFor("the page drawn again", () => count("main page drawn") === drawn + 1);
      assert.ok(count("page reloaded after its process ended") >= 1);
      await sleep(500);
      screenshot("lifecycle-reloaded");
    });
  });

  it("stops loading a page whose process keeps dying, and says so in its window", async () => {
    const webProcesses = (pid) =>
      descendants(pid).filter(({ pid: child }) => {
        try {
          return readFileSync(`/proc/${child}/comm`, "utf8").startsWith("WebKitWebProces");
        } catch {
          return false;
        }
      });
    const refusals = () => logLines().filter((l) => l.includes("page not reloaded: its process ended too often"));
    const before = refusals().length;
    await withApp(async (app, drawn) => {
      // Three ends within the minute are reloaded, each logged; the fourth is not.
      for (let round = 1; round <= 4; round++) {
        const found = webProcesses(app.pid);
        assert.ok(found.length > 0, `no web process found in round ${round}`);
        for (const { pid } of found) process.kill(pid, "SIGKILL");
        if (round < 4) await waitFor(`the page drawn again (${round})`, () => count("main page drawn") === drawn + round);
      }
      await waitFor("the refusal for the main window", () =>
        refusals().slice(before).some((l) => l.includes("window=main")),
      );
      assert.ok(logLines().some((l) => l.includes("page reloaded after its process ended") && l.includes("window=main reloads=3")));
      await sleep(500);
      assert.equal(count("main page drawn"), drawn + 3);
      screenshot("lifecycle-page-failed");
    });
  });

  it("minimises its main window when closed without a tray host, and quits from its menu", async () => {
    await withApp(async (app, drawn, exited) => {
      await waitForRole("main");
      const main = shownWindows().get("main");
      spawnSync("xdotool", ["windowactivate", "--sync", main]);
      spawnSync("xdotool", ["key", "--clearmodifiers", "alt+F4"]);
      await waitForRole("main", false);
      // Still in the task bar and the window list, from which the user brings it back.
      await waitFor("the main window minimised", () => minimised(main));
      assert.ok(listed(main), "the closed main window left the window list");
      await sleep(500); // the window manager's minimising drawn to its end
      screenshot("lifecycle-closed");
      spawnSync("xdotool", ["windowactivate", "--sync", main]);
      await waitForRole("main");
      await sleep(500);
      screenshot("lifecycle-back-from-list");
      // Quit, the application menu's last item.
      spawnSync("xdotool", ["mousemove", "--window", main, "20", "10", "click", "1"]);
      await sleep(500);
      spawnSync("xdotool", ["key", "Up"]);
      await sleep(300);
      screenshot("lifecycle-app-menu");
      spawnSync("xdotool", ["key", "Return"]);
      assert.deepEqual(await exited, { code: 0, signal: null });
    });
  });

  it("brings its main window back at once when started again, the quick-search panel showing", async () => {
    await withApp(async () => {
      await waitForRole("main");
      // Closed, the main window is put away; the panel comes with its shortcut.
      spawnSync("xdotool", ["windowactivate", "--sync", shownWindows().get("main")]);
      spawnSync("xdotool", ["key", "--clearmodifiers", "alt+F4"]);
      await waitForRole("main", false);
      spawnSync("xdotool", ["key", "--clearmodifiers", "alt+shift+space"]);
      await waitForRole("quick");
      screenshot("lifecycle-panel");

      // The second copy hands over to the first and ends.
      const second = spawnSync(APP, [], { env: process.env, encoding: "utf8", timeout: timeLeft() });
      assert.equal(second.status, 0, second.stderr);
      await waitForRole("main");
      await waitForRole("quick", false);
      assert.ok(shownRoles().includes("main"));
      await sleep(300);
      screenshot("lifecycle-reopened");
    });
  });

  // The file chooser and the folders' confirmations each run a loop of their own, the memory's
  // confirmation waits for its answer; open together, one above the other, as a termination
  // request comes. Each ends as cancelled and the quit goes on, the work that asked for them
  // ending with it rather than being left running. They fill the four threads of the pool that
  // commands block on, so one more ask waits behind them and comes while the quit drains: it is
  // answered as cancelled without a dialog that nothing would serve.
  it("ends its open dialogs as cancelled when told to quit", async () => {
    const app = await startApp("lifecycle-dialogs");
    const pid = app.pid();
    const leftRunning = count("work still running at quit");
    const id = "0b6f3a52-64c1-4f5e-9d8e-2a7c4e1b9f30";
    const confirm = (title) => ({ title, message: "Asked as the quit comes.", confirm: "Yes", cancel: "No" });
    const asks = [
      ["Add Files", "import_files", {}],
      ["Stop watching the folder?", "remove_watched_folder", { id, confirm: confirm("Stop watching the folder?") }],
      ["Stop watching the other folder?", "remove_watched_folder", { id, confirm: confirm("Stop watching the other folder?") }],
      ["Forget the memory?", "forget_memory", { id, confirm: confirm("Forget the memory?") }],
    ];
    const late = ["Forget the other memory?", "forget_memory", { id, confirm: confirm("Forget the other memory?") }];
    const shown = (title) =>
      spawnSync("xdotool", ["search", "--onlyvisible", "--name", `^${title.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}$`], { encoding: "utf8" }).stdout.trim() !== "";
    try {
      // Sent as the page sends commands, none waiting for its reply.
      await app.driver.executeScript(
        `for (const [cmd, payload] of arguments[0])
           window.postMessage({ fennu: "request", id: 2e6 + Math.floor(Math.random() * 1e6), cmd, payload }, window.location.origin);`,
        [...asks, late].map(([, cmd, payload]) => [cmd, payload]),
      );
      for (const [title] of asks) await waitFor(`the dialog "${title}"`, () => shown(title), 100);
      assert.ok(!shown(late[0]), "the last ask is shown before the quit: it does not wait behind the others");
      screenshot("lifecycle-dialogs-open");
      process.kill(pid, "SIGTERM");
      // Generous: a quit that waits for the user never ends at all.
      const until = Date.now() + 60_000;
      while (!ended(pid) && Date.now() < until) await sleep(100);
      const open = [...asks, late].map(([title]) => title).filter(shown);
      assert.ok(ended(pid), `the quit waits for the dialogs still shown: ${open.join(", ")}`);
      assert.equal(count("work still running at quit"), leftRunning, "work that asked was left running");
    } finally {
      // The application has ended: its session with the driver goes with the driver.
      await app.stop().catch(() => {});
    }
  });

  it("runs the exit clean-up when its display goes away", async () => {
    // A display of its own, ended under the running application as a session's end does.
    const displayFd = join(RESULTS, "display-lost");
    const xvfb = spawn("sh", ["-c", 'exec Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$1"', "sh", displayFd], {
      stdio: "ignore",
    });
    try {
      await waitFor("the display", () => existsSync(displayFd) && readFileSync(displayFd, "utf8").trim() !== "");
      const display = `:${readFileSync(displayFd, "utf8").trim()}`;
      const drawn = count("main page drawn");
      const app = spawn(APP, [], { env: { ...process.env, DISPLAY: display }, stdio: ["ignore", "inherit", "inherit"] });
      const exited = new Promise((resolve) => app.once("exit", (code, signal) => resolve({ code, signal })));
      try {
        await waitFor("the start", () => count("main page drawn") === drawn + 1);
        const leftovers = plantLeftovers();
        xvfb.kill("SIGKILL");
        assert.deepEqual(await exited, { code: 0, signal: null });
        assertNoLeftovers(leftovers);
      } finally {
        if (app.exitCode === null && app.signalCode === null) {
          app.kill("SIGKILL");
          await exited;
        }
      }
    } finally {
      if (xvfb.exitCode === null && xvfb.signalCode === null) xvfb.kill("SIGKILL");
    }
  });
});
