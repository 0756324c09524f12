// Windows made on demand as the user meets them. About, the voice-note recorder and the capture
// toast each show their page from the moment they map, never an empty box: a picture is taken
// of each as it maps. The recorder has no title bar, and closed through the window manager it
// cancels its note: the microphone (a stream on the private sound server of run_with_pulse.sh)
// closes and nothing is kept.
import assert from "node:assert/strict";
import { execFileSync, spawn, spawnSync } from "node:child_process";
import { existsSync, mkdirSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { RESULTS, appPid, byDeadline, call, shownWindows, sleep, startApp, waitFor, waitForRole } from "./harness.mjs";
import { makeLibrary, withCleanUp } from "./library.mjs";

const ready = process.env.FENNU_PULSE_READY === "1";
const WINDOW = process.env.FENNU_E2E_WINDOW;
// A page drawn in its window holds text and pictures; an empty window a colour or two.
const FEWEST_COLOURS = 16;

/** The recording streams open on the sound server. */
const sourceOutputs = () =>
  spawnSync("pactl", ["list", "short", "source-outputs"], { encoding: "utf8" }).stdout.split("\n").filter(Boolean);

/** The work folders of recordings left in the cache. */
function voiceFolders() {
  const group = join(process.env.XDG_CACHE_HOME, "fennu", "Fennu voice");
  return existsSync(group) ? readdirSync(group) : [];
}

/**
 * Runs `show`, and takes pictures of the window of `role` from the moment it maps on the screen,
 * the first as it maps, until a few show something new there. Keeps the first that does, and the
 * last, as PNGs beside the other results.
 */
async function picturesAsItMaps(role, show) {
  const folder = join(RESULTS, `shown-${role}-frames`);
  mkdirSync(folder, { recursive: true });
  const watcher = spawn(WINDOW, ["frames", role, folder, "6"], { stdio: ["ignore", "pipe", "inherit"] });
  let out = "";
  watcher.stdout.on("data", (chunk) => (out += chunk));
  const ended = new Promise((resolve) => watcher.once("exit", (code) => resolve(code)));
  try {
    await show();
    assert.equal(await byDeadline(`the ${role} window to map`, ended), 0);
  } finally {
    watcher.kill();
  }
  const pictures = out
    .trim()
    .split("\n")
    .map((line) => {
      const [index, ms, colours, same] = line.split(" ").map(Number);
      return { file: join(folder, `frame-${index}.ppm`), ms, colours, same: same === 1 };
    });
  const first = pictures.find((p) => !p.same);
  execFileSync("convert", [first.file, join(RESULTS, `shown-${role}-as-it-maps.png`)]);
  execFileSync("convert", [pictures.at(-1).file, join(RESULTS, `shown-${role}-after.png`)]);
  return pictures;
}

/**
 * From the moment it maps the window shows either what was there before (it has not drawn yet)
 * or its page, never an empty box.
 */
function assertDrawn(role, pictures) {
  const seen = pictures.map((p) => `${p.ms.toFixed(0)} ms: ${p.same ? "as before" : `${p.colours} colours`}`).join(", ");
  assert.ok(
    pictures.every((p) => p.same || p.colours >= FEWEST_COLOURS),
    `the ${role} window showed an empty box (${seen})`,
  );
}

describe("windows as the user meets them", { skip: ready ? false : process.env.FENNU_PULSE_SKIP || "no PulseAudio" }, () => {
  let app;
  let driver;
  const memoryCount = async () => (await call(driver, "app_status")).value.memoryCount;

  before(async () => {
    assert.ok(WINDOW, "FENNU_E2E_WINDOW names the window helper");
    makeLibrary();
    app = await startApp("shown");
    driver = app.driver;
  });
  after(async () => {
    await app?.stop();
  });

  it("shows the recorder drawn and without a title bar; the window manager's close cancels the note", async () => {
    const before = await memoryCount();
    const pictures = await picturesAsItMaps("recorder", async () => process.kill(appPid(), "SIGWINCH"));
    assertDrawn("recorder", pictures);
    const id = shownWindows().get("recorder");
    assert.ok(id, "the recorder window");
    // Undecorated, the window manager gives it no frame of its own.
    const extents = execFileSync("xprop", ["-id", id, "_NET_FRAME_EXTENTS"], { encoding: "utf8" });
    assert.match(extents, /= 0, 0, 0, 0\s*$/, `the recorder has a frame: ${extents}`);
    await waitFor("the recorder's stream on the sound server", () => sourceOutputs().length > 0, 100);

    execFileSync(WINDOW, ["close", "recorder"]);
    await waitForRole("recorder", false);
    await waitFor("the microphone to close", () => sourceOutputs().length === 0, 100);
    await waitFor("the recording's work folder to go", () => voiceFolders().length === 0, 100);
    // The window's page is gone with it: nothing is left that could still save the note.
    assert.equal(await memoryCount(), before);
  });

  it("shows About drawn from its first frame", async () => {
    const pictures = await picturesAsItMaps("about", async () => {
      // The application menu at the top of the main window: its first menu, then its first item.
      const main = shownWindows().get("main");
      execFileSync("xdotool", ["windowactivate", "--sync", main]);
      execFileSync("xdotool", ["mousemove", "--window", main, "20", "10", "click", "1"]);
      await sleep(500);
      execFileSync("xdotool", ["key", "Down"]);
      await sleep(200);
      execFileSync("xdotool", ["key", "Return"]);
    });
    assertDrawn("about", pictures);
    execFileSync(WINDOW, ["close", "about"]);
    await waitForRole("about", false);
  });

  it("shows the capture toast drawn from its first frame", async () => {
    await withCleanUp(
      async () => {
        assert.deepEqual(await call(driver, "set_privacy_mode", { on: true }), { ok: true, value: true });
        // A capture while privacy mode is on shows the toast that says nothing was taken.
        const pictures = await picturesAsItMaps("toast", async () => {
          assert.deepEqual(await call(driver, "start_capture", { kind: "region" }), { ok: true, value: null });
        });
        assertDrawn("toast", pictures);
        await waitForRole("toast", false);
      },
      async () => {
        await call(driver, "set_privacy_mode", { on: false });
      },
    );
  });
});
