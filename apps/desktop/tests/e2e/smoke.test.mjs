// The start-up self-test of a real build under the tests' X server: FENNU_SMOKE_TEST=1 makes
// set-up show the quick-search panel once, try every helper mode on its samples, probe the model
// files' addresses and look for the capture sound; the page's first status request then prints
// and checks pictures, and the application ends itself with status 0.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { it } from "node:test";
import { APP, RESULTS, timeLeft } from "./harness.mjs";

it("prints every marker of a healthy build in order, ends with status 0 and leaves no PDF", async () => {
  // Its exit status is checked: the toolkit's own allocations left at exit are not the test's.
  const ASAN_OPTIONS = [process.env.ASAN_OPTIONS, "detect_leaks=0"].filter(Boolean).join(":");
  const env = { ...process.env, FENNU_SMOKE_TEST: "1", ASAN_OPTIONS };
  const app = spawn(APP, [], { env, stdio: ["ignore", "ignore", "pipe"] });
  let stderr = "";
  app.stderr.on("data", (chunk) => (stderr += chunk));
  const ended = await new Promise((resolve) => {
    // Ended at the test's deadline, so that its output says how far it came.
    const timer = timeLeft() && setTimeout(() => resolve(null), timeLeft());
    app.once("exit", (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal });
    });
  });
  if (ended === null) app.kill("SIGKILL");
  writeFileSync(join(RESULTS, "smoke-stderr.txt"), stderr);
  assert.deepEqual(ended, { code: 0, signal: null }, `the self-test did not end the run itself\n${stderr}`);
  const lines = stderr.split("\n");
  const markers = lines.filter((line) => line.startsWith("FENNU_SMOKE_"));
  // The model files' addresses cannot be reached from the tests' machine: the probe says which
  // file failed, and why.
  const download = markers.find((line) => line.startsWith("FENNU_SMOKE_DOWNLOAD_"));
  if (download === "FENNU_SMOKE_DOWNLOAD_FAILED") {
    const probe = lines.findIndex((line) => line.startsWith("model probe "));
    assert.ok(probe >= 0 && probe < lines.indexOf(download), stderr);
    assert.match(lines[probe], /^model probe [\w.-]+: \S/);
  }
  assert.deepEqual(
    markers,
    [
      "FENNU_SMOKE_PANEL_OK",
      "FENNU_SMOKE_EXTRACT_OK",
      download === "FENNU_SMOKE_DOWNLOAD_OK" ? download : "FENNU_SMOKE_DOWNLOAD_FAILED",
      "FENNU_SMOKE_SOUND_OK",
      "FENNU_SMOKE_OK",
      "FENNU_SMOKE_PDF_OK",
      "FENNU_SMOKE_IMAGE_OK",
    ],
    stderr,
  );
  // The printed PDFs went with the check, as did their partial files.
  for (const base of [process.env.XDG_RUNTIME_DIR && join(process.env.XDG_RUNTIME_DIR, "fennu")].filter(Boolean)) {
    if (!existsSync(base)) continue;
    const left = readdirSync(base).filter((name) => name.includes("fennu-smoke"));
    assert.deepEqual(left, [], `left in ${base}`);
  }
});
