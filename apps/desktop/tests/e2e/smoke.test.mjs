// The start-up self-test of a real build under the tests' X server: FENNU_SMOKE_TEST=1 makes
// set-up try every helper mode on its samples and print the markers on standard error.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { it } from "node:test";
import { APP, RESULTS } from "./harness.mjs";

it("prints the extraction, image and PDF markers of a healthy build and leaves no PDF", async () => {
  const app = spawn(APP, [], { env: { ...process.env, FENNU_SMOKE_TEST: "1" }, stdio: ["ignore", "ignore", "pipe"] });
  let stderr = "";
  const marker = await new Promise((resolve) => {
    const timer = setTimeout(() => resolve(null), 120000);
    app.stderr.on("data", (chunk) => {
      stderr += chunk;
      const found = ["EXTRACT", "IMAGE", "PDF"].map((k) => stderr.match(new RegExp(`FENNU_SMOKE_${k}_\\S+.*\\n`)));
      if (found.every(Boolean)) {
        clearTimeout(timer);
        resolve(found.map((f) => f[0].trim()));
      }
    });
    app.once("exit", () => {
      clearTimeout(timer);
      resolve(null);
    });
  });
  app.kill("SIGTERM");
  await new Promise((resolve) => (app.exitCode !== null || app.signalCode !== null ? resolve() : app.once("exit", resolve)));
  writeFileSync(join(RESULTS, "smoke-stderr.txt"), stderr);
  assert.deepEqual(marker, ["FENNU_SMOKE_EXTRACT_OK", "FENNU_SMOKE_IMAGE_OK", "FENNU_SMOKE_PDF_OK"], stderr);
  // The printed PDFs went with the check, as did their partial files.
  for (const base of [process.env.XDG_RUNTIME_DIR && join(process.env.XDG_RUNTIME_DIR, "fennu")].filter(Boolean)) {
    if (!existsSync(base)) continue;
    const left = readdirSync(base).filter((name) => name.includes("fennu-smoke"));
    assert.deepEqual(left, [], `left in ${base}`);
  }
});
