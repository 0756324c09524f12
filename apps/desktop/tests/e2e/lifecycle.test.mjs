// The run's ends through the real process: a relaunch restarts it into a copy that takes the lock
// and draws its main window again, and a termination request or the loss of the display ends it
// with status 0 after the exit clean-up: no child process and no temporary copy or work folder.
// Closed without a tray host, the main window is minimised and stays reachable; with one, it hides
// and the tray brings it back, and a host that leaves puts it back in the window list. Ctrl+Q and
// the desktop's own Quit end it, from a failure screen of a page that never loaded too.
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

/** The page processes below `pid`. */
const webProcesses = (pid) =>
  descendants(pid).filter(({ pid: child }) => {
    try {
      return readFileSync(`/proc/${child}/comm`, "utf8").startsWith("WebKitWebProces");
    } catch {
      return false;
    }
  });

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

  /** Closes the main window `main` as its title bar's close button does. */
  function close(main) {
    spawnSync("xdotool", ["windowactivate", "--sync", main]);
    spawnSync("xdotool", ["key", "--clearmodifiers", "alt+F4"]);
  }

  /** Starts a tray host that registers with the watcher; gives it once registered. */
  async function startTrayHost() {
    const host = spawn(process.env.FENNU_E2E_TRAY_HOST, [], { stdio: ["ignore", "pipe", "inherit"] });
    let said = "";
    host.stdout.on("data", (chunk) => (said += chunk));
    await waitFor("the tray host to register", () => said.includes("registered") || host.exitCode !== null);
    assert.equal(host.exitCode, null, "the tray host ended");
    return host;
  }

  // A watcher alone shows nothing (the one started here has no host, as KDE's has none while the
  // panel's tray is removed): only a registered host's tray brings a hidden window back.
  it("makes its tray item when a tray watcher starts after it, and hides on closing only while a tray host shows it", async () => {
    const told = count("no tray watcher is running");
    await withApp(async () => {
      await waitFor("the page's tray texts", () => count("no tray watcher is running") > told);
      const items = () =>
        spawnSync(
          "gdbus",
          ["call", "--session", "--dest", "org.kde.StatusNotifierWatcher", "--object-path", "/StatusNotifierWatcher",
           "--method", "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems"],
          { encoding: "utf8" },
        ).stdout;
      const watcher = spawn("status-notifier-watcher", [], { stdio: "ignore" });
      let host = null;
      try {
        await waitFor("the item registered with the new watcher", () => /org\.kde\.StatusNotifierItem|:\d+\.\d+/.test(items()));
        assert.equal(count("a tray watcher appeared"), 1);
        await waitForRole("main");
        const main = shownWindows().get("main");

        // No host: closed, the window stays in the window list.
        close(main);
        await waitFor("the main window minimised with a watcher but no host", () => minimised(main));
        assert.ok(listed(main), "the closed main window left the window list");
        spawnSync("xdotool", ["windowactivate", "--sync", main]);
        await waitForRole("main");

        // A host shows the tray: closed, the window hides.
        const registered = count("a tray host is registered");
        host = await startTrayHost();
        await waitFor("the host heard of", () => count("a tray host is registered") > registered);
        close(main);
        await waitForRole("main", false);
        assert.equal(listed(main), false, "the hidden main window is still listed");

        // The host goes (its panel ended): the hidden window is back in the window list.
        host.kill("SIGTERM");
        await waitFor("the main window listed again", () => listed(main));
        await waitFor("the main window back minimised", () => minimised(main));
        await sleep(500);
        screenshot("lifecycle-host-gone");
        spawnSync("xdotool", ["windowactivate", "--sync", main]);
        await waitForRole("main");
      } finally {
        if (host && host.exitCode === null && host.signalCode === null) host.kill("SIGTERM");
        watcher.kill("SIGTERM");
      }
    });
  });

  it("loads its page again when the page's process dies", async () => {
    await withApp(async (app, drawn) => {
      const found = webProcesses(app.pid);
      assert.ok(found.length > 0, "no web process found");
      for (const { pid } of found) process.kill(pid, "SIGKILL");
      await waitFor("the page drawn again", () => count("main page drawn") === drawn + 1);
      assert.ok(count("page reloaded after its process ended") >= 1);
      await sleep(500);
      screenshot("lifecycle-reloaded");
    });
  });

  it("stops loading a page whose process keeps dying, and says so in its window", async () => {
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

  // Quit as this desktop's applications do: its key, and the Quit of a dock or the overview,
  // which calls the application's quit action on the bus name and path its window gives.
  const quits = [
    ["Ctrl+Q", (main) => {
      spawnSync("xdotool", ["windowactivate", "--sync", main]);
      spawnSync("xdotool", ["key", "--clearmodifiers", "ctrl+q"]);
    }],
    ["the desktop's Quit", (main) => {
      const props = spawnSync("xprop", ["-id", main, "_GTK_UNIQUE_BUS_NAME", "_GTK_APPLICATION_OBJECT_PATH"], { encoding: "utf8" }).stdout;
      const bus = props.match(/_GTK_UNIQUE_BUS_NAME\(UTF8_STRING\) = "(.+?)"/)?.[1];
      const path = props.match(/_GTK_APPLICATION_OBJECT_PATH\(UTF8_STRING\) = "(.+?)"/)?.[1];
      assert.ok(bus && path, `the window names no application on the bus: ${props}`);
      const called = spawnSync("gdbus", ["call", "--session", "--dest", bus, "--object-path", path,
        "--method", "org.gtk.Actions.Activate", "quit", "[]", "{}"], { encoding: "utf8" });
      assert.equal(called.status, 0, called.stderr);
    }],
  ];
  for (const [how, quit] of quits) {
    it(`quits on ${how}`, async () => {
      await withApp(async (app, drawn, exited) => {
        await waitForRole("main");
        quit(shownWindows().get("main"));
        assert.deepEqual(await exited, { code: 0, signal: null });
      });
    });
  }

  // Killed before its page could load, the main window never had the page's menu texts: its
  // failure screen quits without them. The page is held unanswered (a hook of test builds), so
  // each process is killed once it has asked for the page, which it can no longer draw.
  for (const [how, key] of [["its Quit button", "Return"], ["Ctrl+Q", "ctrl+q"]]) {
    it(`quits from the failure screen of a page that never loaded, with ${how}`, async () => {
      const env = { ...process.env, WEBKIT_DISABLE_COMPOSITING_MODE: "1", FENNU_E2E_HOLD_MAIN_PAGE: "1" };
      const drawn = count("main page drawn");
      const held = () => count("page request held");
      const refusals = () => logLines().filter((l) => l.includes("page not reloaded: its process ended too often") && l.includes("window=main")).length;
      const [heldBefore, refusedBefore] = [held(), refusals()];
      const app = spawn(APP, ["--automation"], { env, stdio: ["ignore", "inherit", "inherit"] });
      const exited = new Promise((resolve) => app.once("exit", (code, signal) => resolve({ code, signal })));
      try {
        // Three ends within the minute are reloaded; the fourth is not.
        for (let round = 1; round <= 4; round++) {
          await waitFor(`the page asked for (${round})`, () => {
            assert.equal(app.exitCode ?? app.signalCode, null, "the application ended before its window gave up");
            return held() >= heldBefore + round;
          });
          const found = webProcesses(app.pid);
          assert.ok(found.length > 0, `no web process found in round ${round}`);
          for (const { pid } of found) process.kill(pid, "SIGKILL");
        }
        await waitFor("the main window to give up on its page", () => refusals() > refusedBefore);
        assert.equal(count("main page drawn"), drawn, "the page loaded before its process ended");
        await waitForRole("main");
        const main = shownWindows().get("main");
        spawnSync("xdotool", ["windowactivate", "--sync", main]);
        await sleep(500);
        screenshot(`lifecycle-never-loaded-${key}`);
        spawnSync("xdotool", ["key", "--clearmodifiers", key]);
        assert.deepEqual(await exited, { code: 0, signal: null });
      } finally {
        if (app.exitCode === null && app.signalCode === null) {
          app.kill("SIGKILL");
          await exited;
        }
      }
    });
  }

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
      // Its key closes it the same way.
      spawnSync("xdotool", ["key", "--clearmodifiers", "ctrl+w"]);
      await waitFor("the main window minimised by its key", () => minimised(main));
      spawnSync("xdotool", ["windowactivate", "--sync", main]);
      await waitForRole("main");
      await sleep(500);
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

  // The menus go by keys from the menu bar's key: F10 opens the first menu, Right moves to the
  // next, Down picks the items from the top.
  function chooseFromMenu(main, menu, item, shot) {
    spawnSync("xdotool", ["windowactivate", "--sync", main]);
    spawnSync("xdotool", ["key", "--clearmodifiers", "F10"]);
    for (let i = 0; i < menu; i++) spawnSync("xdotool", ["key", "Right"]);
    for (let i = 0; i <= item; i++) spawnSync("xdotool", ["key", "Down"]);
    return sleep(400).then(() => {
      if (shot) screenshot(shot);
      spawnSync("xdotool", ["key", "Return"]);
    });
  }
  const netState = (id) => spawnSync("xprop", ["-id", id, "_NET_WM_STATE"], { encoding: "utf8" }).stdout;

  // Looked at in the screenshots: the item names what choosing it does now.
  it("names Full Screen and Maximize for the window's state", async () => {
    await withApp(async () => {
      await waitForRole("main");
      const main = shownWindows().get("main");
      const VIEW = 3;
      const WINDOW = 4;
      // View: Search, Timeline, Sidebar, Command Palette, Full Screen.
      await chooseFromMenu(main, VIEW, 4, "lifecycle-menu-enter-full-screen");
      await waitFor("full screen", () => netState(main).includes("_NET_WM_STATE_FULLSCREEN"));
      await chooseFromMenu(main, VIEW, 4, "lifecycle-menu-exit-full-screen");
      await waitFor("full screen left", () => !netState(main).includes("_NET_WM_STATE_FULLSCREEN"));
      // Window: Minimize, Maximize.
      await chooseFromMenu(main, WINDOW, 1, "lifecycle-menu-maximize");
      await waitFor("maximised", () => netState(main).includes("_NET_WM_STATE_MAXIMIZED_VERT"));
      await chooseFromMenu(main, WINDOW, 1, "lifecycle-menu-unmaximize");
      await waitFor("maximised no more", () => !netState(main).includes("_NET_WM_STATE_MAXIMIZED_VERT"));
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
