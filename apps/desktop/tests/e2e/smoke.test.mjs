// The start-up self-test of a real build under the tests' X server: FENNU_SMOKE_TEST=1 makes
// set-up try every helper mode on its samples and print the markers on standard error.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { it } from "node:test";
import { APP, RESULTS } from "./harness.mjs";

it("prints the extraction marker of a healthy build", async () => {
  const app = spawn(APP, [], { env: { ...process.env, FENNU_SMOKE_TEST: "1" }, stdio: ["ignore", "ignore", "pipe"] });
  let stderr = "";
  const marker = await new Promise((resolve) => {
    const timer = setTimeout(() => resolve(null), 120000);
    app.stderr.on("data", (chunk) => {
      stderr += chunk;
      const found = stderr.match(/FENNU_SMOKE_EXTRACT_\S+.*\n/);
      if (found) {
        clearTimeout(timer);
        resolve(found[0].trim());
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
  assert.equal(marker, "FENNU_SMOKE_EXTRACT_OK", stderr);
});
